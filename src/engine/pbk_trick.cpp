// Trick play seam: only leaving trick play (rate 0) is possible yet.
#include "pbk_player.h"

int pbk_seek_active = 0;

int pbk_set_playback_rate(PBK_PLAYER *p, int rate) {
    if (rate == 0) {
        p->play_rate = 0;
        return 1;
    }
    return 0;
}
