// Trick play: fast forward and rewind by key-unit seeks on a half-second
// grid from a thread of its own, with the decoder in seek mode.
#include "pbk_player.h"
#include "platform/tkse.h"

int pbk_seek_active = 0;
static PBK_SEEK_PARAM seek_param;
static pthread_t pbk_seek_thread;

namespace {

constexpr int64_t kTickNs = 500000000LL;

int64_t pbk_now_ns() { return pbk_now_us() * 1000; }

// A flushing key-unit seek. 1.x starts the segment at the key frame only with
// SNAP_BEFORE (0.10's key-unit seek did so by itself); without it the sink
// clips the key frame that the decoder's seek mode shows.
constexpr GstSeekFlags kKeyUnitSeek = static_cast<GstSeekFlags>(
    GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE);

bool seek_active() { return __atomic_load_n(&pbk_seek_active, __ATOMIC_ACQUIRE) != 0; }
void set_seek_active(int v) { __atomic_store_n(&pbk_seek_active, v, __ATOMIC_RELEASE); }

void *pbk_seek_func(void *arg) {
    const PBK_SEEK_PARAM prm = *static_cast<PBK_SEEK_PARAM *>(arg);
    PBK_PLAYER *p = &g_pbk_player;
    const int64_t step = static_cast<int64_t>(prm.rate) * PBK_NS_PER_SEC / 2;
    const int64_t t0 = pbk_now_ns();
    int64_t n = 0;
    bool first = true;
    while (seek_active()) {
        int64_t elapsed = pbk_now_ns() - t0;
        // The first pass counts as a missed tick, as does a late wake-up.
        if (first || n * kTickNs < elapsed) n = elapsed / kTickNs + 1;
        first = false;
        tkse_dly_tsk(static_cast<int>((n * kTickNs - elapsed) / 1000000));
        n = n + 1;
        int64_t target = prm.start + n * step;
        if (target <= prm.lower || target >= prm.upper) {
            pbk_event_eos(p);
            break;
        }
        if (pthread_mutex_trylock(&p->mutex) != 0) continue;  // busy: skip this tick
        GstElement *pipeline = p->gst_obj.pipeline;
        gboolean ok = pipeline && gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                                          kKeyUnitSeek, target);
        pthread_mutex_unlock(&p->mutex);
        if (!ok) {
            pbk_event_error(p);
            break;
        }
    }
    return nullptr;
}

}  // namespace

int pbk_set_playback_rate(PBK_PLAYER *p, int rate) {
    if (seek_active()) {
        set_seek_active(0);
        pthread_mutex_unlock(&p->mutex);
        pthread_join(pbk_seek_thread, nullptr);
        pthread_mutex_lock(&p->mutex);
        pbk_set_int_prop(p->gst_obj.video_decoder, "seek_mode", 0);
    }
    if (rate == 0) {
        p->play_rate = 0;
        return 1;
    }
    if (p->pending_event != PBK_PENDING_NONE) return 0;
    if (!pbk_request_pause(p)) return 0;
    int64_t pos = 0;
    if (!pbk_get_current_playtime(p, &pos)) return 0;
    if (rate == 1) {
        if (!gst_element_seek(p->gst_obj.pipeline, 1.0, GST_FORMAT_TIME, kKeyUnitSeek,
                              GST_SEEK_TYPE_SET, pos, GST_SEEK_TYPE_SET, p->duration))
            return 0;
        p->play_rate = 1;
        return 1;
    }
    seek_param = PBK_SEEK_PARAM{rate, pos, 0, p->duration};
    set_seek_active(1);
    pbk_set_int_prop(p->gst_obj.video_decoder, "seek_mode", 1);
    if (pthread_create(&pbk_seek_thread, nullptr, pbk_seek_func, &seek_param) != 0) {
        set_seek_active(0);
        pbk_set_int_prop(p->gst_obj.video_decoder, "seek_mode", 0);
        return 0;
    }
    p->play_rate = rate;
    return 1;
}
