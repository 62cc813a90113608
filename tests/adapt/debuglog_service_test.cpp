// The real service at the framework's highest debug level with a debug file:
// it plays a file, nothing of the framework's debug log reaches its output,
// its own console lines are those of a run without debugging, and the file
// exists and is empty.
#include "service_fixture.h"
#include "vcard.h"

namespace {

class DebugLevel : public svc::Service {
protected:
    // Plays a file for a while, makes the service print one console line,
    // stops; returns everything the service wrote.
    std::string play_with(const std::vector<std::string> &extra_env, const std::string &capture) {
        vc::Card card = vc::make_card(dir.path + "/" + capture);
        auto env = card.env();
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        start(env);
        EXPECT_EQ(ok({"--path", ts::media("tone880_5s.m4a"), "18", "0", "0", "1280", "800", "0",
                      "0"}),
                  "ok");
        usleep(1500 * 1000);
        EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=2 cell1=0");  // playing
        EXPECT_EQ(cmd({"--size", "511", "--timeout", "500", "13", "@"}).status, 3);
        EXPECT_TRUE(wait_output("gst-msg: error! don't know message.\n", 2000));
        EXPECT_EQ(ok({"4"}), "ok");
        EXPECT_GT(vc::sound_seconds(vc::read_capture(card)), 1.0);
        child->kill_now();
        std::string out = output();
        child.reset();
        return out;
    }
};

TEST_F(DebugLevel, NothingFromTheFrameworkLogAndAnEmptyFile) {
    ASSERT_EQ(mkdir((dir.path + "/plain").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir.path + "/debug").c_str(), 0700), 0);
    const std::string plain = play_with({}, "plain");
    const std::string file = dir.path + "/gst.log";
    ts::write_file(file, "from an earlier run\n");
    const std::string debug = play_with({"GST_DEBUG=9", "GST_DEBUG_FILE=" + file}, "debug");
    EXPECT_EQ(plain, "gst-msg: error! don't know message.\n");
    EXPECT_TRUE(debug == plain) << debug.substr(0, 2000);
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
    EXPECT_EQ(ts::read_file(file), "");
}

}  // namespace
