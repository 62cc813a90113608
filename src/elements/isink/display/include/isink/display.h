// What the playback engine drives in the video sink besides its properties:
// the frame-buffer and IPU selectors and the requested display area.
//
// The engine writes these; the sink reads them at every frame without a
// lock (the area changes only while the player is stopped). The records are
// the engine's interface types (PBK_RECT, PBK_DISPLAY_SETTING); they live
// here because the sink lies below the engine.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
} PBK_RECT;

typedef struct {
    PBK_RECT rect;
    int32_t rotation_deg;  // 0, 90, 180, 270
    int32_t auto_fit;      // 0 or 1
} PBK_DISPLAY_SETTING;

#ifdef __cplusplus
static_assert(sizeof(PBK_RECT) == 16, "PBK_RECT layout");
static_assert(sizeof(PBK_DISPLAY_SETTING) == 24, "PBK_DISPLAY_SETTING layout");
#endif

// Frame buffer drawn into, 0..3 ("/dev/fba".."/dev/fbd"); 1 at start.
extern int g_fb_num;
// IPU used for drawing, 0..1 ("/dev/soc_ipua", "/dev/soc_ipub"); 0 at start.
extern int g_ipu_num;
// The requested display area: null until the engine fits its first video
// stream, then the engine's live display setting. Frame buffer 1's alpha
// window is opaque inside rect.
extern PBK_DISPLAY_SETTING *g_rect;

#ifdef __cplusplus
}
#endif
