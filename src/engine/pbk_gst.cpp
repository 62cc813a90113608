// Pipeline seams: no pipeline can be built yet, so every request that needs
// one is refused by the settings check.
#include "pbk_player.h"
#include "platform/tkse.h"

int pbk_make_gst_obj(PBK_PLAYER *, PBK_GST_OBJ *) { return 0; }
int pbk_clean_gst_obj(PBK_PLAYER *, PBK_GST_OBJ *) { return 1; }
void pbk_gst_obj_unref_elements(PBK_GST_OBJ *obj) { *obj = PBK_GST_OBJ{}; }
int pbk_wait_request_complete(PBK_PLAYER *, GstState, GstElement *) { return 0; }
int pbk_request_stop(PBK_PLAYER *p) { return pbk_wait_request_complete(p, GST_STATE_READY, nullptr); }
int pbk_request_pause(PBK_PLAYER *p) { return pbk_wait_request_complete(p, GST_STATE_PAUSED, nullptr); }
int pbk_request_play(PBK_PLAYER *p, int) { return pbk_wait_request_complete(p, GST_STATE_PLAYING, nullptr); }
void pbk_gst_notify_audio_mute(PBK_GST_OBJ *, int) { tkse_dly_tsk(50); }
int pbk_get_current_playtime(PBK_PLAYER *, int64_t *) { return 0; }
void pbk_set_int_prop(GstElement *, const char *, int) {}

gpointer pbk_g_main_loop_func_entry(gpointer data) {
    PBK_GLIB_OBJ *g = static_cast<PBK_GLIB_OBJ *>(data);
    if (g && g->loop) g_main_loop_run(g->loop);
    return nullptr;
}
