// The selectors and the requested area that the engine writes.
#include "isink/display.h"

int g_fb_num = 1;
int g_ipu_num = 0;
PBK_DISPLAY_SETTING *g_rect = nullptr;
