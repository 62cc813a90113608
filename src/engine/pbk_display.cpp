// Video-sink control seams.
#include "pbk_player.h"

void pbk_calc_resized_area(PBK_DISPLAY_SETTING *ds, PBK_RECT *, int, int) { g_rect = ds; }
int pbk_gst_notify_display_area(PBK_GST_OBJ *, const PBK_RECT *, int) { return 1; }
void pbk_gst_notify_set_display_mode(PBK_GST_OBJ *obj, int mode) {
    pbk_set_display_mode_on(obj->video_sink, mode);
}
void pbk_set_display_mode_on(GstElement *sink, int mode) { pbk_set_int_prop(sink, "disp_mode", mode); }
