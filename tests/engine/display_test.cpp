// Fitting the picture into the requested area: the worked examples, the
// area request to the IPU control device and the published area.
#include <gtest/gtest.h>

#include "pbk_player.h"
#include "platform/device.h"
#include "testsupport.h"

namespace {

struct FitCase {
    PBK_RECT area;
    int pw, ph, auto_fit, rotation;
    PBK_RECT fitted;
};

TEST(DisplayFit, WorkedExamples) {
    ts::TempRoot root;
    const FitCase cases[] = {
        {{0, 0, 1280, 800}, 1920, 1080, 0, 0, {0, 40, 1280, 720}},
        {{0, 0, 1280, 800}, 800, 480, 0, 0, {240, 160, 800, 480}},
        {{0, 0, 1280, 800}, 800, 480, 1, 0, {0, 16, 1280, 768}},
        {{0, 0, 1280, 800}, 1920, 1080, 0, 90, {408, 0, 448, 800}},
        {{0, 0, 1280, 800}, 1920, 1080, 0, 270, {408, 0, 448, 800}},
        {{100, 50, 640, 480}, 1920, 1080, 0, 0, {96, 110, 640, 360}},
        {{0, 0, 1280, 800}, 1440, 1080, 0, 0, {104, 0, 1064, 800}},
        {{0, 0, 1280, 800}, 1280, 720, 0, 0, {0, 40, 1280, 720}},
        // The area's own size stays native whatever auto_fit is.
        {{8, 8, 640, 360}, 640, 360, 1, 0, {8, 8, 640, 360}},
        {{8, 8, 640, 360}, 640, 360, 0, 180, {8, 8, 640, 360}},
        // Larger in one direction only: scaled even without auto_fit.
        {{0, 0, 640, 480}, 320, 960, 0, 0, {240, 0, 160, 480}},
    };
    for (const FitCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.area.x << "," << c.area.y << " " << c.area.width
                                        << "x" << c.area.height << " picture " << c.pw << "x"
                                        << c.ph << " fit " << c.auto_fit << " rot " << c.rotation);
        PBK_DISPLAY_SETTING ds = {c.area, c.rotation, c.auto_fit};
        PBK_RECT out = {-1, -1, -1, -1};
        pbk_calc_resized_area(&ds, &out, c.pw, c.ph);
        EXPECT_EQ(out.x, c.fitted.x);
        EXPECT_EQ(out.y, c.fitted.y);
        EXPECT_EQ(out.width, c.fitted.width);
        EXPECT_EQ(out.height, c.fitted.height);
        EXPECT_EQ(g_rect, &ds);
        int32_t sent[4] = {};
        int on = 0;
        ASSERT_EQ(ipu_ctl_state(sent, &on), 0);
        EXPECT_EQ(sent[0], c.area.x);
        EXPECT_EQ(sent[1], c.area.y);
        EXPECT_EQ(sent[2], c.area.width);
        EXPECT_EQ(sent[3], c.area.height);
        EXPECT_EQ(on, 1);
        g_rect = nullptr;
    }
    // A caps structure without a size never reaches the fit; a zero size
    // would still not fault.
    PBK_DISPLAY_SETTING ds = {{0, 0, 1280, 800}, 0, 1};
    PBK_RECT out{};
    pbk_calc_resized_area(&ds, &out, 0, 0);
    EXPECT_EQ(out.width, 0);
    EXPECT_EQ(out.x, 640);
}

}  // namespace
