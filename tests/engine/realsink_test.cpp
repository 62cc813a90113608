// The engine with the real audio sink on the virtual sound card: the position
// right after a pause.
#include <gtest/gtest.h>

#include "engine/pbk.h"
#include "pbk_player.h"
#include "testsupport.h"
#include "vcard.h"

namespace {

void on_event(int) {}

int64_t position_ns() {
    gint64 pos = -1;
    EXPECT_TRUE(gst_element_query_position(g_pbk_player.gst_obj.pipeline, GST_FORMAT_TIME, &pos));
    return pos;
}

TEST(RealSink, PositionRightAfterPause) {
    ts::TempRoot root;
    ts::TempDir dir;
    vc::Card card = vc::make_card(dir.path);
    card.use();
    ASSERT_EQ(_PBK_Init(on_event), PBK_OK);
    ASSERT_EQ(PBK_SetVideoFile(ts::media("tone440_60s.m4a").c_str()), PBK_OK);
    // Each case starts from where the one before left the player (paused).
    struct Case {
        const char *what;
        int (*start)();
        int64_t ahead;  // how far past `before` the pause may land
    } cases[] = {
        {"play from stopped", [] { return PBK_Play(); }, 600 * GST_MSECOND},
        {"play at 10 s", [] { return PBK_PlayAt(10); }, 600 * GST_MSECOND},
        // The trick-play thread may seek once more (1 s) while it is joined.
        {"fast forward", [] { return PBK_FastFoward(2); }, 1600 * GST_MSECOND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.start(), PBK_OK);
        g_usleep(1200 * 1000);
        const int64_t before = position_ns();
        ASSERT_EQ(PBK_Pause(), PBK_OK);
        // Straight after the pause: where playback stood (the sink drops
        // what the card had queued, up to its buffer), and still there later.
        const int64_t at = position_ns();
        EXPECT_GE(at, before);
        EXPECT_LT(at, before + c.ahead);
        int secs = -1;
        ASSERT_EQ(PBK_GetCurrentPlayTime(&secs), PBK_OK);
        EXPECT_EQ(secs, at / GST_SECOND);
        g_usleep(300 * 1000);
        EXPECT_EQ(position_ns(), at);
    }
    PBK_Terminate();
}

}  // namespace
