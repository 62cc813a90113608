// Video-sink control: publication of the requested window, the sink's window
// properties and its display switch.
//
// The fit of the picture into the window (and the window request to the IPU
// control device) is still to come: until then the fitted rectangle stays
// the requested window.
#include "pbk_player.h"

void pbk_calc_resized_area(PBK_DISPLAY_SETTING *ds, PBK_RECT *, int, int) { g_rect = ds; }

int pbk_gst_notify_display_area(PBK_GST_OBJ *obj, const PBK_RECT *area, int rotation_deg) {
    int code;
    switch (rotation_deg) {
    case 0: code = 0; break;
    case 90: code = 4; break;
    case 180: code = 3; break;
    case 270: code = 7; break;
    default: return 0;
    }
    pbk_set_int_prop(obj->video_sink, "axis-left", area->x);
    pbk_set_int_prop(obj->video_sink, "axis-top", area->y);
    pbk_set_int_prop(obj->video_sink, "disp-width", area->width);
    pbk_set_int_prop(obj->video_sink, "disp-height", area->height);
    pbk_set_int_prop(obj->video_sink, "rotation", code);
    return 1;
}

void pbk_gst_notify_set_display_mode(PBK_GST_OBJ *obj, int mode) {
    pbk_set_display_mode_on(obj->video_sink, mode);
}

void pbk_set_display_mode_on(GstElement *video_sink, int mode) {
    pbk_set_int_prop(video_sink, "disp_mode", mode);
}
