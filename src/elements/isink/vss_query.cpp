// The display-device query and the texts of formats and video modes.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "vss_priv.h"

namespace {

// A positive decimal number at p (blanks first), or 0.
int32_t positive(const char *p) {
    errno = 0;
    long v = strtol(p, nullptr, 10);
    return errno || v <= 0 || v > INT32_MAX ? 0 : int32_t(v);
}

}  // namespace

extern "C" {

uint32_t fmt_from_str(const char *text) {
    uint32_t f = 0;
    for (int i = 0; text && i < 4 && text[i]; ++i) f |= uint32_t(uint8_t(text[i])) << (8 * i);
    return f;
}

int video_mode_from_str(const char *text, VideoMode *mode) {
    const char *colon = text ? strchr(text, ':') : nullptr;
    if (!colon || !mode) return -1;
    const char *x = strchr(colon + 1, 'x');
    const char *dash = x ? strchr(x + 1, '-') : nullptr;
    if (!dash) return -1;
    int interlaced;
    if (dash[-1] == 'p') interlaced = 0;
    else if (dash[-1] == 'i') interlaced = 1;
    else return -1;
    VideoMode m = {positive(colon + 1), positive(x + 1), positive(dash + 1), interlaced};
    if (!m.width || !m.height || !m.refresh) return -1;
    *mode = m;
    return 0;
}

void video_mode_to_str(char *text, const VideoMode *mode) {
    snprintf(text, VS_MODE_TEXT_SIZE, "U:%dx%d%s-%d\n", mode->width, mode->height,
             mode->interlaced ? "i" : "p", mode->refresh);
}

int queryVideoDevice(int index, VideoDeviceDesc *desc) {
    if (unsigned(index) >= VS_MAX_DEVICES || !desc) return -1;
    vss_block *block = vss_enter();
    if (!block) return -1;
    const vss_device *dev = &block->devices[index];
    desc->max_width = dev->width;
    desc->max_height = dev->height;
    if (dev->fb_num < 0) {
        vss_post();
        return -1;
    }
    desc->fb_num = dev->fb_num;
    int count = dev->mode_count < 0 ? 0 : dev->mode_count > VS_MAX_MODES ? VS_MAX_MODES : dev->mode_count;
    desc->mode_num = count;
    memcpy(desc->name, dev->name, VS_NAME_SIZE);
    desc->name[VS_NAME_SIZE - 1] = '\0';
    memcpy(desc->modes, dev->modes, sizeof(VideoMode) * size_t(count));
    vss_post();
    return 0;
}

}  // extern "C"
