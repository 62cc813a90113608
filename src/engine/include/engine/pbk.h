// Playback engine interface: one player per process, driven synchronously
// by PBK_ requests; end of stream and errors come back through a callback.
#pragma once

#include <stdint.h>

#include "isink/display.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of the PBK_ requests.
#define PBK_OK 0          // done
#define PBK_ERR_FAILED 1  // failed while being carried out
#define PBK_ERR_PARAM 2   // argument out of range, or media file rejected
#define PBK_ERR_STATUS 3  // refused in the current status

// Player status (one byte).
#define PBK_STATUS_NOT_INITIALIZED 0
#define PBK_STATUS_STOPPED 1
#define PBK_STATUS_PLAYING 2
#define PBK_STATUS_PAUSED 3
#define PBK_STATUS_FAST_PLAYING 4

// Bit numbers of the settings masks.
#define PBK_SETTING_FILE_PATH 0
#define PBK_SETTING_DISPLAY_AREA 1

// Event codes passed to the callback.
#define PBK_EVENT_EOS 0
#define PBK_EVENT_ERROR 1

typedef void (*PBK_ASYNC_EVENT_CALLBACK)(int event);

// PBK_RECT and PBK_DISPLAY_SETTING come with the video sink's globals
// (isink/display.h): g_fb_num, g_ipu_num and g_rect.

// Starts the engine with the given callback (may be null). A second call is
// refused with PBK_ERR_STATUS.
int _PBK_Init(PBK_ASYNC_EVENT_CALLBACK cb);

int PBK_SetVideoFile(const char *path);
int PBK_Play(void);
int PBK_PlayAt(int seconds);
int PBK_Pause(void);
int PBK_Stop(void);
int PBK_FastFoward(int rate);   // 2, 4 or 8
int PBK_FastRewind(int rate);   // -2, -4 or -8
int PBK_SetDisplayArea(int x, int y, int width, int height, int rotation, int auto_fit);
int PBK_GetResizedArea(PBK_RECT *area);
int PBK_GetCurrentPlayTime(int *seconds);
int PBK_GetTotalPlayTime(int *seconds);
// Always PBK_OK. *incomplete gets the incomplete-settings mask.
int PBK_GetPlayerStatus(uint8_t *status, int *incomplete);
// Nonzero when `setting` is marked in the incomplete-settings mask.
int PBK_IsSettingIncomplete(int incomplete, int setting);
void PBK_SetFrameBuffer(int index);
void PBK_SetIPU(int index);
// Always PBK_OK: ends trick play, releases the pipeline, ends display.
int PBK_Terminate(void);
// For a process that is ending: a state wait in progress gives up at once,
// and every later one gives up unless its state is reached at once (as a
// stop or a release always is). Takes no engine lock; any thread; for good.
void PBK_AbortStateWaits(void);

#ifdef __cplusplus
}
#endif
