// Console test loop: single-letter commands on standard input drive the
// engine by hand.
#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/pbk.h"
#include "platform/tkse.h"
#include "service/service.h"

namespace {

// The loop in GST_Dbg_Main reads a word into this buffer and passes its first character to
// command(), so "play" acts like "p". Commands that need values read further words from the same
// input, so "e 30" on one line seeks to 30 seconds.
char sCommand[128];
char last_filename[128];
int g_isExit;
int play_cnt;

// choose_file maps the digits 1 to 6 onto indexes 0 to 5 and copies the entry with strcpy into a
// 128-byte buffer. A change in the number of entries also needs its digit checks, menu loop and
// menu numbers changed.
const char *const tst_file[6] = {
    "/sdc/movie/test1.mp4", "/sdc/movie/test2.mp4", "/sdc/movie/test3.mp4",
    "/sdc/music/test1.m4a", "/sdc/music/test2.m4a", "/sdc/music/test3.m4a",
};

const char kHelp[] =
    "---BUILT IN API MODE---\n"
    "a : PBK_Pause\n"
    "c : PBK_FastFoward/PBK_FastRewind\n"
    "d : PBK_GetTotalPlayTime\n"
    "e : PBK_PlayAt\n"
    "f : PBK_SetVideoFile\n"
    "h : help\n"
    "l : PBK_GetCurrentPlayTime\n"
    "p : PBK_Play\n"
    "s : PBK_Stop\n"
    "w : wait\n"
    "x : exit\n"
    "y : PBK_GetResizedArea\n"
    "z : PBK_SetDisplayArea\n";

// Reads one whitespace-delimited word into buf, keeping at most max - 1
// characters (the rest of a longer word is dropped). False at the end of
// input, with buf left as it was.
bool read_word(char *buf, size_t max) {
    // An int, so that EOF stays distinct from every character value.
    int c;
    do c = getchar();
    while (c != EOF && isspace(c));
    if (c == EOF) return false;
    size_t n = 0;
    // Reading goes on after buf is full; otherwise the tail of a long word would be taken as the
    // next word. The whitespace that ends the word is consumed too. A word cut short by the end of
    // input still counts, and the next call returns false.
    for (; c != EOF && !isspace(c); c = getchar())
        if (n + 1 < max) buf[n++] = char(c);
    buf[n] = '\0';
    return true;
}

// Returns the engine's result, or -1 without calling the engine when input ends before all six
// numbers are read.
int SetDisplayArea() {
    printf("LOOP TEST\n");
    printf("start scanf[x y width height rotate auto]\n");
    int v[6];
    for (int &x : v) {
        // Twelve bytes hold the longest int, the 11 characters of "-2147483648", and the NUL. A
        // word that is not a number becomes 0.
        char w[12] = "";
        if (!read_word(w, sizeof w)) return -1;
        x = atoi(w);
    }
    int r = PBK_SetDisplayArea(v[0], v[1], v[2], v[3], v[4], v[5]);
    if (r != 0) printf("Error PBK_SetDisplayArea() %d\n", r);
    return r;
}

// Returns the duration in milliseconds, or -1 when the engine cannot give one.
int GetDuration() {
    int sec = 0;
    int r = PBK_GetTotalPlayTime(&sec);
    if (r != PBK_OK) {
        printf("Error PBK_GetTotalPlayTime() %d\n", r);
        return -1;
    }
    printf("PBK_GetTotalPlayTime() duration = %d\n", sec);
    // The test comes before the multiplication so that it cannot overflow: 2147483 seconds gives
    // 2147483000, while 2147484 gives INT_MAX.
    return sec > INT_MAX / 1000 ? INT_MAX : sec * 1000;  // a file's duration is not trusted
}

// Asks again until the word starts with 1 to 8; only that first character counts, so "12" picks
// entry 1. If input ends first, the engine's file is left as it was.
void choose_file() {
    printf("switch file\n");
    char path[128] = "";
    for (;;) {
        printf("start scanf\n");
        for (int i = 0; i < 6; i++) printf(" [%d]%s\n", i + 1, tst_file[i]);
        printf(" [7]%s\n [8]Any files are specified.\n", last_filename);
        char w[128];
        if (!read_word(w, sizeof w)) return;
        if (w[0] >= '1' && w[0] <= '6') {
            strcpy(path, tst_file[w[0] - '1']);
        } else if (w[0] == '7') {
            strcpy(path, last_filename);
        } else if (w[0] == '8') {
            printf("start scanf[file]\n");
            // The name ends at the first whitespace, so a path with spaces cannot be entered.
            if (!read_word(path, sizeof path)) return;
        } else {
            continue;
        }
        break;
    }
    printf("End scanf file:%s\n", path);
    // The path goes to the engine as typed, without the get_playlist_data step that the command
    // thread's set_video_file takes.
    int r = PBK_SetVideoFile(path);
    if (r != PBK_OK) printf("Error PBK_SetVideoFile() %d\n", r);
}

void command(char c) {
    int r;
    switch (c) {
    case 'a':
        printf("switch pause\n");
        if ((r = PBK_Pause()) != PBK_OK) printf("Error PBK_Pause() %d\n", r);
        break;
    case 'c': {
        printf("start scanf[rate]\n");
        char w[128];
        if (!read_word(w, sizeof w)) break;
        printf("End scanf rate:%s\n", w);
        int rate = atoi(w);
        // Zero, and so a word that is not a number, goes to rewind. The sign is kept: "-4" calls
        // PBK_FastRewind(-4).
        if (rate > 0) {
            if ((r = PBK_FastFoward(rate)) != PBK_OK) printf("PBK_FastFoward Error %d\n", r);
        } else {
            if ((r = PBK_FastRewind(rate)) != PBK_OK) printf("PBK_FastRewind Error %d\n", r);
        }
        break;
    }
    case 'd':
        GetDuration();
        break;
    case 'e': {
        printf("start scanf[seektime(sec)]\n");
        char w[128];
        if (!read_word(w, sizeof w)) break;
        printf("End scanf seektime:%s sec\n", w);
        if ((r = PBK_PlayAt(atoi(w))) != PBK_OK) printf("Error PBK_PlayAt() %d\n", r);
        break;
    }
    case 'f':
        choose_file();
        break;
    case 'g': {
        uint8_t st = 0;
        int inc = 0;
        PBK_GetPlayerStatus(&st, &inc);
        printf("PlayerStatus = %d\n", st);
        if (inc != 0)
            printf("Incomplete=%d  IsSettingIncomplete(PBK_SETTING_FILE_PATH)=%d\n", inc,
                   PBK_IsSettingIncomplete(inc, PBK_SETTING_FILE_PATH));
        break;
    }
    case 'h':
        printf("%s", kHelp);
        break;
    case 'l': {
        int sec = 0;
        if ((r = PBK_GetCurrentPlayTime(&sec)) == PBK_OK)
            printf("PBK_GetCurrentPlayTime elapse = %d\n", sec);
        else
            printf("Error PBK_GetCurrentPlayTime() %d\n", r);
        break;
    }
    case 'p':
        printf("switch play cnt = %d\n", ++play_cnt);
        if ((r = PBK_Play()) != PBK_OK) printf("Error PBK_Play() %d\n", r);
        break;
    case 's':
        printf("switch stop\n");
        if ((r = PBK_Stop()) != PBK_OK) printf("Error PBK_Stop() %d\n", r);
        break;
    case 'w':
        printf("switch wait %d sec\n", 0);
        tkse_dly_tsk(0);
        break;
    case 'x':
        printf("switch exit\n");
        // This ends the engine's playback, not the loop, which goes on to read the next command.
        if ((r = PBK_Terminate()) != PBK_OK) printf("Error PBK_Terminate() %d\n", r);
        break;
    case 'y': {
        printf("switch get size\n");
        PBK_RECT a;
        if ((r = PBK_GetResizedArea(&a)) == PBK_OK)
            printf("PBK_GetResizedArea() x = %d y = %d width = %d height = %d\n", a.x, a.y,
                   a.width, a.height);
        else
            printf("Error PBK_GetResizedArea() %d\n", r);
        break;
    }
    case 'z':
        SetDisplayArea();
        break;
    default:
        printf("Unkown Command\n");
        break;
    }
}

}  // namespace

// PBK_Init registers msg_cb, as for the command thread. That thread is what sets the repeat flag,
// so when this loop runs alone an end of stream re-sends nothing. Returns the error code, before
// reading any input, if the engine fails to start.
extern "C" int GST_Dbg_Main(void) {
    int r = PBK_Init();
    if (r != 0) {
        printf("Error PBK_Init() %d\n", r);
        return r;
    }
    printf("%s", kHelp);
    last_filename[0] = '\0';
    printf("before while\n");
    while (!g_isExit) {
        sCommand[0] = ' ';
        printf("Start scanf\n");
        // The end of input ends the loop (nothing else does).
        if (!read_word(sCommand, sizeof sCommand)) break;
        printf("End scanf\n");
        command(sCommand[0]);
    }
    printf("after while\n");
    return 0;
}
