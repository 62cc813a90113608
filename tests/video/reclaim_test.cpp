// A killed service's device memory: every run of qplay under the same root
// after a SIGKILL finds the arena as the first run did. A root on a small
// file system refuses what it cannot hold, and the service goes on.
#include <stdlib.h>
#include <string.h>

#include <sstream>

#include "e2e_fixture.h"
#include "own_fs.h"
#include "platform/device.h"
#include "platform/screen.h"

namespace vt {
namespace {

struct ArenaUse {
    size_t blocks = 0, bytes = 0;
    bool operator==(const ArenaUse &o) const { return blocks == o.blocks && bytes == o.bytes; }
};

ArenaUse arena_use() {
    ArenaUse u;
    u.bytes = phys_used(&u.blocks);
    return u;
}

std::ostream &operator<<(std::ostream &os, const ArenaUse &u) {
    return os << u.blocks << " blocks, " << u.bytes << " bytes";
}

// corners1080.mp4 fitted to the default area (0, 40, 1280, 720): red, green
// / blue, white quadrants.
bool corners_shown() {
    Image img = grab(1);
    if (img.empty()) return false;
    struct Corner {
        int x, y;
        double rgb[3];
    } corners[] = {{300, 200, {255, 0, 0}},
                   {940, 200, {0, 255, 0}},
                   {300, 560, {0, 0, 255}},
                   {940, 560, {255, 255, 255}}};
    for (const Corner &c : corners) {
        double m[3];
        mean_rgb(img, c.x, c.y, 40, 40, m);
        for (int k = 0; k < 3; k++)
            if (m[k] < c.rgb[k] - 24 || m[k] > c.rgb[k] + 24) return false;
    }
    return true;
}

bool wait_corners() { return ts::wait_until(corners_shown, int(3000 * kSlow), 20); }

// Blackens frame buffer 1, so that a picture seen later is a new one.
void wipe_screen() {
    screen_fb_info f{};
    if (screen_fb_get(1, &f) == 0 && f.mem_addr && phys_contains(f.mem_addr, f.mem_len))
        memset(reinterpret_cast<void *>(uintptr_t(f.mem_addr)), 0, f.mem_len);
}

TEST_F(VideoE2E, KilledServiceLeavesNoDeviceMemoryBehind) {
    constexpr int kKills = 20;
    ArenaUse first, last;
    std::ostringstream seen;  // arena use of every run
    for (int run = 0; run <= kKills; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        wipe_screen();
        start();
        ASSERT_EQ(play("corners1080.mp4"), "ok") << output();
        ASSERT_TRUE(wait_corners()) << "no picture\n" << seen.str() << output();
        last = arena_use();
        seen << "run " << run << ": " << last << "\n";
        if (run == 0) first = last;
        if (run < kKills) qplay->kill_now();
    }
    // The 21st run finds the arena as the first did.
    EXPECT_EQ(last, first) << seen.str();
    EXPECT_EQ(ctl({"4"}), "ok");
}

// The Smalloc segment (16 MiB) and a 1080p play's arena blocks (about
// 55 MiB) are reserved before they are touched: a root whose file system
// cannot hold them refuses the attach, or the play, and never faults.
TEST_F(VideoE2E, RootOnASmallFileSystem) {
    enum Expect { kNoAttach, kNoPlay, kPlays };
    struct Case {
        const char *size;
        Expect expect;
    } const cases[] = {{"4m", kNoAttach}, {"24m", kNoPlay}, {"96m", kPlays}};
    const char *fs = getenv(ts::kOwnFsVar);
    if (!fs) {
        for (size_t i = 0; i < sizeof cases / sizeof cases[0] && !IsSkipped(); i++)
            ts::expect_passes_on_own_fs(ts::current_test(), "tmpfs", std::string("size=") + cases[i].size,
                                        {"PBK_FS_CASE=" + std::to_string(i)});
        return;
    }
    const Case &c = cases[atoi(getenv("PBK_FS_CASE"))];
    SCOPED_TRACE(c.size);
    const std::string at = std::string(fs) + "/root";
    setenv("TKSE_ROOT", at.c_str(), 1);
    if (c.expect == kNoAttach) {
        card = vc::make_card(dir.path);
        qplay.reset(new ts::Child(ts::spawn({ts::bin("qplay")}, card.env())));
        EXPECT_EQ(qplay->wait(int(10000 * kSlow)), 1) << output();
        EXPECT_NE(output().find("cannot reserve " + at + "/smem.seg"), std::string::npos) << output();
        EXPECT_NE(output().find("cannot attach"), std::string::npos) << output();
        return;
    }
    start();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("play " + std::to_string(round));
        wipe_screen();
        ASSERT_EQ(play("corners1080.mp4"), "ok") << output();
        if (c.expect == kPlays) {
            EXPECT_TRUE(wait_corners()) << output();
        } else {
            EXPECT_TRUE(wait_status(kStopped, 5 * kSlow)) << output();
            EXPECT_NE(output().find("cannot hold it"), std::string::npos) << output();
        }
        ASSERT_EQ(ctl({"4"}), "ok") << output();
    }
    EXPECT_EQ(status(), kStopped);
    EXPECT_TRUE(alive()) << output();
}

}  // namespace
}  // namespace vt
