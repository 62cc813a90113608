// Player service: the command message of the UI application, the command
// thread, the engine callback and the console test loop.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "service/playlist.h"

#ifdef __cplusplus
extern "C" {
#endif

// The command message: the platform's typed-message header (type, body
// size) and a 512-byte body. Little-endian 32-bit words; this layout is what
// the UI application sends, so it is fixed byte for byte.
typedef struct {
    int32_t msg_type;       // MS_TYPE1 (25)
    int32_t msg_size;       // body size, 512
    int32_t cmd_code;       // pbk_c_*
    int32_t reserved0;
    int32_t cmd_args[6];    // integers or result-cell addresses
    uint8_t reserved1[216];
    int32_t flag_id;        // sender's event flag, 0 for none
    uint32_t flag_pattern;  // bits set in it on completion
    char cmd_path[256];     // NUL-terminated path (codes 1 and 18)
} PBK_CMD_MSG;

#ifdef __cplusplus
static_assert(sizeof(PBK_CMD_MSG) == 520, "PBK_CMD_MSG layout");
static_assert(offsetof(PBK_CMD_MSG, cmd_code) == 8, "PBK_CMD_MSG layout");
static_assert(offsetof(PBK_CMD_MSG, cmd_args) == 16, "PBK_CMD_MSG layout");
static_assert(offsetof(PBK_CMD_MSG, flag_id) == 256, "PBK_CMD_MSG layout");
static_assert(offsetof(PBK_CMD_MSG, flag_pattern) == 260, "PBK_CMD_MSG layout");
static_assert(offsetof(PBK_CMD_MSG, cmd_path) == 264, "PBK_CMD_MSG layout");
#endif

#define PBK_CMD_MSG_SIZE 520
#define PBK_CMD_BODY_SIZE 512
#define PBK_CMD_TYPE_MASK 0x01000000u  // type 25
#define PBK_REPEAT_PID 2               // destination of repeat re-sends

// Command codes.
enum {
    pbk_c_SetVideoFile = 1,
    pbk_c_Play = 2,
    pbk_c_PlayAt = 3,
    pbk_c_Stop = 4,
    pbk_c_Pause = 5,
    pbk_c_FastRewind = 6,
    pbk_c_FastFoward = 7,
    pbk_c_Terminate = 8,
    pbk_c_SetDisplayArea = 9,
    pbk_c_GetResizedArea = 10,
    pbk_c_GetCurrentPlayTime = 11,
    pbk_c_GetTotalPlayTime = 12,
    pbk_c_GetPlayerStatus = 13,
    pbk_c_IsSettingIncomplete = 14,
    pbk_c_Terminate2 = 17,
    pbk_c_SetupAndPlay = 18,
    pbk_c_StopAndTerminate = 19,
    pbk_c_PlayFromTop = 20,
    pbk_c_SkipForward = 21,
    pbk_c_SkipBackward = 22,
    pbk_c_Pause2 = 23,
    pbk_c_GetPlayTimes = 24,
    pbk_c_SetRepeat = 25,
    pbk_c_SeekTo = 26,
    pbk_c_SetFrameBuffer = 27,
    pbk_c_SetIPU = 28,
};

// Starts the engine with msg_cb as its event callback.
int PBK_Init(void);
// Engine event callback: with repeat on, an end of stream re-sends the
// display-area (when one was set), set-file and play commands to process 2.
void msg_cb(int event);
// The command thread: initialises the engine and serves command messages.
void *GST_Msg_Main(void *arg);
// Ends the service's work, on a signal: the command thread takes no further
// command (it ends at its next receive, which the caller makes fail by
// leaving the platform), playback stops, the pipeline is released and no
// repeat re-send goes out. A state wait of the command being carried out
// gives up at once; the call waits for the rest of that command.
void GST_Msg_Stop(void);
// The console test loop over standard input. Returns 0 at the end of input.
int GST_Dbg_Main(void);

#ifdef __cplusplus
}
#endif
