// The command message as the UI application sends it: the platform's typed
// message (8-byte header of type and body size) with a 512-byte body.
#pragma once
#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#define UI_MSG_TYPE 25
#define UI_MSG_BODY 512

typedef struct ui_cmd_msg {
    int32_t msg_type;
    int32_t msg_size;
    int32_t cmd_code;
    int32_t reserved0;
    int32_t cmd_args[6];  // integers or addresses of result cells
    uint8_t reserved1[216];
    int32_t flag_id;  // 0: no completion flag
    uint32_t flag_pattern;
    char cmd_path[256];
} ui_cmd_msg;

static_assert(sizeof(ui_cmd_msg) == 520, "command message layout");
static_assert(offsetof(ui_cmd_msg, cmd_code) == 8, "command message layout");
static_assert(offsetof(ui_cmd_msg, cmd_args) == 16, "command message layout");
static_assert(offsetof(ui_cmd_msg, flag_id) == 256, "command message layout");
static_assert(offsetof(ui_cmd_msg, flag_pattern) == 260, "command message layout");
static_assert(offsetof(ui_cmd_msg, cmd_path) == 264, "command message layout");
