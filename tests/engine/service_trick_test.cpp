// Trick play through the real service: codes 6 and 7 move the current time
// at about the rate, within one tick.
#include <unistd.h>

#include "service_fixture.h"
#include "vcard.h"

namespace {

class ServiceTrick : public svc::Service {
protected:
    int cell(const std::vector<std::string> &args) {
        std::string out = ok(args);
        auto at = out.find("cell0=");
        return at == std::string::npos ? -999 : atoi(out.c_str() + at + 6);
    }
    vc::Card card;
};

TEST_F(ServiceTrick, FastForwardAndRewindMoveTheTime) {
    card = vc::make_card(dir.path);
    start(card.env());
    ASSERT_EQ(ok({"--path", ts::media("tone440_60s.m4a"), "18", "0", "0", "1280", "800", "0", "0"}),
              "ok");
    ASSERT_EQ(ok({"26", "20"}), "ok");  // pause, then play from 20 s
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=2 cell1=0");
    struct Step {
        const char *code;
        int rate;
    } steps[] = {{"7", 4}, {"6", -2}, {"7", 8}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.rate);
        int from = cell({"11", "@"});
        ASSERT_EQ(ok({s.code, std::to_string(s.rate)}), "ok");
        EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=4 cell1=0");
        usleep(2000 * 1000);
        int now = cell({"11", "@"});
        // Two seconds at the rate, give or take one tick (rate / 2 seconds)
        // and the truncation of both readings to whole seconds.
        int expected = from + 2 * s.rate;
        int slack = (s.rate < 0 ? -s.rate : s.rate) / 2 + 1;
        EXPECT_NEAR(now, expected, slack) << output();
    }
    ASSERT_EQ(ok({"2", "0"}), "ok");
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=2 cell1=0");
    int a = cell({"11", "@"});
    usleep(1100 * 1000);
    EXPECT_NEAR(cell({"11", "@"}), a + 1, 1);
    EXPECT_TRUE(alive());
}

}  // namespace
