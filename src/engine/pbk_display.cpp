// Display-area fitting and video-sink control: the requested area goes to
// the IPU control device and to the sink (g_rect), the picture is fitted
// into it keeping its aspect ratio, and the sink gets the fitted window and
// the rotation as properties, and its display switch.
#include <fcntl.h>

#include "pbk_player.h"
#include "platform/device.h"
#include "platform/ipudev.h"

namespace {

// Fits pw x ph into the area aw x ah at ax, ay, centred.
void _pbk_calc_resized_real(int ax, int ay, int aw, int ah, PBK_RECT *out, int pw, int ph,
                            int auto_fit) {
    int w = pw, h = ph;
    if (!((aw > pw && ah > ph && !auto_fit) || (aw == pw && ah == ph))) {
        const double m = pw / double(aw) > ph / double(ah) ? pw / double(aw) : ph / double(ah);
        if (m > 0) {  // a picture without a size stays as it is
            w = int(pw / m);
            h = int(ph / m);
        }
    }
    out->x = ax + (aw - w) / 2;
    out->y = ay + (ah - h) / 2;
    out->width = w;
    out->height = h;
}

}  // namespace

void pbk_calc_resized_area(PBK_DISPLAY_SETTING *ds, PBK_RECT *out, int pw, int ph) {
    int fd = dev_open("/dev/soc_ipu", O_RDWR);
    if (fd >= 0) {
        PBK_RECT area = ds->rect;
        dev_ioctl(fd, IPU_SET_VIDEO_AREA, &area);
        dev_close(fd);
    }
    g_rect = ds;
    if (ds->rotation_deg == 90 || ds->rotation_deg == 270) {
        int t = pw;
        pw = ph;
        ph = t;
    }
    _pbk_calc_resized_real(ds->rect.x, ds->rect.y, ds->rect.width, ds->rect.height, out, pw, ph,
                           ds->auto_fit);
    out->x &= ~7;
    out->width &= ~7;
}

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
