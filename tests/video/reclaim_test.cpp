// A killed service's device memory: every run of qplay under the same root
// after a SIGKILL finds the arena as the first run did.
#include <string.h>

#include <sstream>

#include "e2e_fixture.h"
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
        auto t0 = Clock::now();
        while (!corners_shown() && since(t0) < 3 * kSlow) usleep(20 * 1000);
        ASSERT_TRUE(corners_shown()) << "no picture\n" << seen.str() << output();
        last = arena_use();
        seen << "run " << run << ": " << last << "\n";
        if (run == 0) first = last;
        if (run < kKills) qplay->kill_now();
    }
    // The 21st run finds the arena as the first did.
    EXPECT_EQ(last, first) << seen.str();
    EXPECT_EQ(ctl({"4"}), "ok");
}

}  // namespace
}  // namespace vt
