// Trick play through the real service: codes 6 and 7 move the current time
// at about the rate, within one tick.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "service_fixture.h"
#include "vcard.h"

namespace {

class ServiceTrick : public svc::Service {
protected:
    // The current time in seconds, with the times before the query was sent
    // and after its answer came.
    struct Reading {
        int seconds = -999;
        double before = 0, after = 0;  // seconds on the steady clock
    };
    static double now_s() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    Reading reading() {
        Reading r;
        r.before = now_s();
        std::string out = ok({"11", "@"});
        r.after = now_s();
        auto at = out.find("cell0=");
        if (at != std::string::npos) r.seconds = atoi(out.c_str() + at + 6);
        return r;
    }
    // Reads the time again once at least `span` seconds have passed since
    // `from`; the time must have moved by the rate times the time that passed
    // between the two readings (each lies between its before and after),
    // give or take `slack` seconds.
    void expect_moved(const Reading &from, double span, int rate, double slack) {
        Reading now;
        do {
            usleep(200 * 1000);
            now = reading();
        } while (now.after - from.before < span);
        const double a = rate * (now.before - from.after), b = rate * (now.after - from.before);
        const int moved = now.seconds - from.seconds;
        EXPECT_GE(moved, std::min(a, b) - slack) << output();
        EXPECT_LE(moved, std::max(a, b) + slack) << output();
    }
    vc::Card card;
};

TEST_F(ServiceTrick, FastForwardAndRewindMoveTheTime) {
    card = vc::make_card(dir.path);
    start(card.env());
    ASSERT_EQ(ok({"--path", ts::media("tone440_60s.m4a"), "18", "0", "0", "1280", "800", "0", "0"}),
              "ok");
    ASSERT_EQ(ok({"26", "10"}), "ok");  // pause, then play from 10 s
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=2 cell1=0");
    struct Step {
        const char *code;
        int rate;
    } steps[] = {{"7", 4}, {"6", -2}, {"7", 8}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.rate);
        ASSERT_EQ(ok({s.code, std::to_string(s.rate)}), "ok");
        EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=4 cell1=0");
        usleep(600 * 1000);  // past the first tick: on the grid from here on
        // One tick (rate / 2 seconds) and the truncation of both readings.
        expect_moved(reading(), 2.0, s.rate, std::abs(s.rate) / 2.0 + 1);
    }
    ASSERT_EQ(ok({"2", "0"}), "ok");
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=2 cell1=0");
    expect_moved(reading(), 1.0, 1, 1);
    EXPECT_TRUE(alive());
}

}  // namespace
