// The service playing real files: repeat re-sends at the end of a file,
// playlists cycling with repeat, the position commands.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "service_fixture.h"
#include "vcard.h"

namespace {

using svc::pbkctl;
using svc::trim;

class Playback : public svc::Service {
protected:
    void start_with_card(const std::string &pid) {
        card = vc::make_card(dir.path);
        auto env = card.env();
        if (!pid.empty()) env.push_back("TKSE_PID=" + pid);
        start(env);
    }

    // Polls a one-cell query until it answers want.
    bool wait_cell(const std::string &code, int want, int ms) {
        const std::string expect = "ok cell0=" + std::to_string(want);
        for (int waited = 0; waited < ms; waited += 50) {
            Ctl c = cmd({code, "@"});
            if (c.status == 0 && trim(c.out) == expect) return true;
            usleep(50 * 1000);
        }
        return false;
    }
    int cell(const std::vector<std::string> &args) {
        std::string out = ok(args);
        auto at = out.find("cell0=");
        return at == std::string::npos ? -999 : atoi(out.c_str() + at + 6);
    }

    using Ctl = svc::Ctl;
    vc::Card card;
};

struct RepeatCase {
    const char *name;
    std::vector<std::string> area;  // code 9 arguments
    bool playlist;                  // send a playlist of the file, not the file
    std::vector<std::string> lines;  // what process 2 receives; "@" is the path sent
};

TEST_F(Playback, RepeatResendsToProcessTwo) {
    const RepeatCase cases[] = {
        // The play command sets a0 to 0 and keeps the other area words.
        {"with an area", {"16", "8", "640", "480", "90", "1"}, false,
         {"msg code=9 args=16,8,640,480,90,1 flag=0 path=",
          "msg code=1 args=16,8,640,480,90,1 flag=0 path=@",
          "msg code=2 args=0,8,640,480,90,1 flag=0 path=@"}},
        // Width 0 is refused by the engine but stored: no area is re-sent.
        {"area of width 0", {"0", "0", "0", "480", "0", "0"}, false,
         {"msg code=1 args=0,0,0,0,0,0 flag=0 path=@", "msg code=2 args=0,0,0,0,0,0 flag=0 path=@"}},
        {"area of height 0", {"0", "0", "640", "0", "0", "0"}, false,
         {"msg code=1 args=0,0,0,0,0,0 flag=0 path=@", "msg code=2 args=0,0,0,0,0,0 flag=0 path=@"}},
        // A playlist is re-sent as the playlist, not as the entry it gave.
        {"playlist path", {"0", "0", "1280", "800", "0", "0"}, true,
         {"msg code=9 args=0,0,1280,800,0,0 flag=0 path=",
          "msg code=1 args=0,0,1280,800,0,0 flag=0 path=@",
          "msg code=2 args=0,0,1280,800,0,0 flag=0 path=@"}},
    };
    start_with_card("5");
    const std::string file = ts::media("tone880_5s.m4a");
    const std::string list = dir.path + "/list.m3u";
    ASSERT_EQ(symlink(file.c_str(), (dir.path + "/entry.m4a").c_str()), 0);
    ts::write_file(list, "entry.m4a\n");
    for (const RepeatCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.playlist ? list : file;
        auto l = svc::listen_as_2(int(c.lines.size()), 15000);
        std::vector<std::string> area = {"9"};
        area.insert(area.end(), c.area.begin(), c.area.end());
        EXPECT_EQ(ok(area), "ok");
        EXPECT_EQ(ok({"--path", path, "1"}), "ok");
        EXPECT_EQ(ok({"2", "1"}), "ok");  // repeat on, play
        EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=2 cell1=0");
        EXPECT_EQ(ok({"26", "4"}), "ok");  // one second before the end
        ASSERT_EQ(l->wait(10000), 0) << l->output();
        std::string expect;
        for (std::string line : c.lines) {
            if (line.back() == '@') line = line.substr(0, line.size() - 1) + path;
            expect += line + "\n";
        }
        EXPECT_EQ(l->output(), expect);
        // The end of stream leaves the player stopped with its settings.
        EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=0");
    }
}

// A path field with no NUL: 255 characters naming a playable file, then
// one more byte. That is a path of 256 characters (here naming a file too):
// nothing plays, and a repeat re-sends all 256, not the shorter path.
TEST_F(Playback, PathFieldWithoutNulPlaysNothing) {
    start_with_card("5");
    const std::string file = dir.path + "/" + std::string(255 - dir.path.size() - 5, 'a') + ".m4a";
    ASSERT_EQ(file.size(), 255u);
    for (const std::string &name : {file, file + "X"})
        ASSERT_EQ(symlink(ts::media("tone880_5s.m4a").c_str(), name.c_str()), 0);
    PBK_CMD_MSG *m = svc::new_msg(pbk_c_SetupAndPlay);
    ASSERT_NE(m, nullptr);
    memcpy(m->cmd_path, file.data(), 255);
    m->cmd_path[255] = 'X';
    const int32_t area[6] = {0, 0, 1280, 800, 0, 0};
    memcpy(m->cmd_args, area, sizeof area);
    ASSERT_TRUE(svc::send_raw(m));
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=1");

    // Sent while another file plays with repeat on.
    auto l = svc::listen_as_2(3, 10000);
    EXPECT_EQ(ok({"--path", ts::media("tone880_5s.m4a"), "18", "0", "0", "1280", "800", "0", "0"}),
              "ok");
    EXPECT_EQ(ok({"25", "1"}), "ok");
    m->cmd_code = pbk_c_SetVideoFile;
    ASSERT_TRUE(svc::send_raw(m));
    EXPECT_EQ(ok({"26", "4"}), "ok");
    ASSERT_EQ(l->wait(10000), 0) << l->output();
    const std::string args = " args=0,0,1280,800,0,0 flag=0 path=";
    EXPECT_EQ(l->output(), "msg code=9" + args + "\nmsg code=1" + args + file + "X\nmsg code=2" +
                               args + file + "X\n");
    Sfree(m);
}

TEST_F(Playback, NoResendWithRepeatOff) {
    start_with_card("5");
    auto l = svc::listen_as_2(1, 4000);
    EXPECT_EQ(ok({"--path", ts::media("tone880_5s.m4a"), "18", "0", "0", "1280", "800", "0", "0"}),
              "ok");
    EXPECT_EQ(ok({"25", "1"}), "ok");
    EXPECT_EQ(ok({"25", "2"}), "ok");  // other values leave it on
    EXPECT_EQ(ok({"8"}), "ok");        // terminate turns it off
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=0");
    EXPECT_EQ(ok({"--path", ts::media("tone880_5s.m4a"), "18", "0", "0", "1280", "800", "0", "0"}),
              "ok");
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=2 cell1=0");
    EXPECT_EQ(ok({"26", "4"}), "ok");
    EXPECT_TRUE(wait_cell("13", 1, 5000));
    EXPECT_EQ(l->wait(6000), 3) << l->output();
    EXPECT_EQ(output().find("gst resent"), std::string::npos) << output();
}

// Repeat is turned on with code 25, then one command either clears it
// (no re-send at the end of the file) or leaves it.
struct WriterCase {
    const char *name;
    std::vector<std::string> command;
    bool resend;
};

void PrintTo(const WriterCase &c, std::ostream *os) { *os << c.name; }

class RepeatWriter : public Playback, public testing::WithParamInterface<WriterCase> {};

TEST_P(RepeatWriter, DecidesTheResend) {
    const WriterCase &c = GetParam();
    start_with_card("5");
    auto l = svc::listen_as_2(2, c.resend ? 10000 : 4000);
    EXPECT_EQ(ok({"25", "1"}), "ok");
    EXPECT_EQ(ok(c.command), "ok");
    const std::string file = ts::media("tone880_5s.m4a");
    EXPECT_EQ(ok({"--path", file, "1"}), "ok");
    EXPECT_EQ(ok({"2", "0"}), "ok");  // a0 other than 1 leaves the flag
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=2 cell1=0");
    EXPECT_EQ(ok({"26", "4"}), "ok");
    EXPECT_TRUE(wait_cell("13", 1, 5000));
    if (c.resend) {
        ASSERT_EQ(l->wait(6000), 0) << l->output();
        EXPECT_EQ(l->output(), "msg code=1 args=0,0,0,0,0,0 flag=0 path=" + file +
                                   "\nmsg code=2 args=0,0,0,0,0,0 flag=0 path=" + file + "\n");
    } else {
        EXPECT_EQ(l->wait(6000), 3) << l->output();
        EXPECT_EQ(l->output().find("msg "), std::string::npos) << l->output();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Service, RepeatWriter,
    testing::Values(WriterCase{"Terminate2Clears", {"17"}, false},
                    WriterCase{"SetRepeatZeroClears", {"25", "0"}, false},
                    WriterCase{"SetRepeatTwoLeaves", {"25", "2"}, true},
                    WriterCase{"StopAndTerminateLeaves", {"19"}, true},
                    WriterCase{"SetupAndPlayLeaves", {"18", "0", "0", "0", "0", "0", "0"}, true}),
    [](const testing::TestParamInfo<WriterCase> &i) { return std::string(i.param.name); });

TEST_F(Playback, FailedResendIsReported) {
    start_with_card("5");  // and no process 2
    EXPECT_EQ(ok({"9", "0", "0", "640", "480", "0", "0"}), "ok");
    EXPECT_EQ(ok({"--path", ts::media("tone880_5s.m4a"), "1"}), "ok");
    EXPECT_EQ(ok({"2", "1"}), "ok");
    EXPECT_EQ(ok({"26", "4"}), "ok");
    EXPECT_TRUE(wait_output("gst resent \"pbk_c_SetDisplayArea\" command failed.\n", 5000));
    EXPECT_TRUE(wait_cell("13", 1, 2000));
    EXPECT_EQ(output().find("pbk_c_SetVideoFile"), std::string::npos) << output();
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=0");
}

TEST_F(Playback, PlaylistCyclesWithRepeat) {
    start_with_card("");  // process 2: the re-sends come back to the service
    // Absolute entries with bare line feeds, in the playlist's own directory.
    for (auto f : {"tone880_5s.m4a", "whole_8s.m4a"})
        ASSERT_EQ(symlink(ts::media(f).c_str(), (dir.path + "/" + f).c_str()), 0);
    const std::string list = dir.path + "/list.m3u";
    ts::write_file(list, dir.path + "/tone880_5s.m4a\n" + dir.path + "/whole_8s.m4a\n");

    EXPECT_EQ(ok({"25", "1"}), "ok");
    EXPECT_EQ(ok({"--path", list, "18", "0", "0", "1280", "800", "0", "0"}), "ok");
    EXPECT_EQ(cell({"12", "@"}), 5);
    EXPECT_EQ(ok({"26", "4"}), "ok");
    ASSERT_TRUE(wait_cell("12", 8, 8000)) << output();  // the second entry
    EXPECT_TRUE(wait_cell("13", 2, 2000));
    EXPECT_EQ(ok({"26", "7"}), "ok");
    ASSERT_TRUE(wait_cell("12", 5, 8000)) << output();  // the first again
    EXPECT_TRUE(wait_cell("13", 2, 2000));
    EXPECT_EQ(output().find("gst resent"), std::string::npos) << output();
}

TEST_F(Playback, WrongBodySizeDiscardsQueuedCommands) {
    start_with_card("5");
    const int pid = svc::service_pid();
    ASSERT_GT(pid, 0);
    // While the service builds and starts the pipeline, a message of the
    // wrong size and a good one queue up behind it.
    PBK_CMD_MSG *busy = svc::new_msg(pbk_c_SetupAndPlay);
    PBK_CMD_MSG *bad = svc::new_msg(pbk_c_Stop);
    PBK_CMD_MSG *good = svc::new_msg(pbk_c_Stop);
    ASSERT_TRUE(busy && bad && good);
    const std::string file = ts::media("tone440_10s.m4a");
    memcpy(busy->cmd_path, file.c_str(), file.size() + 1);
    const int32_t area[6] = {0, 0, 1280, 800, 0, 0};
    memcpy(busy->cmd_args, area, sizeof area);
    bad->msg_size = 511;
    const int flg = tkse_cre_flg(0, 0);
    bad->flag_id = good->flag_id = flg;
    bad->flag_pattern = 1;
    good->flag_pattern = 2;
    ASSERT_EQ(tkse_snd_msg(pid, busy, 0), 0);
    ASSERT_EQ(tkse_snd_msg(pid, bad, 0), 0);
    ASSERT_EQ(tkse_snd_msg(pid, good, 0), 0);
    EXPECT_TRUE(wait_output("gst-msg: error! don't know message.\n", 5000));
    // Neither flag is set and the stop was dropped: the player plays on.
    uint32_t pattern = 0;
    EXPECT_EQ(tkse_wai_flg(flg, 3, TKSE_WAI_OR, 500, &pattern), TKSE_E_TMOUT) << pattern;
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=2 cell1=0");
    tkse_del_flg(flg);
    for (auto *m : {busy, bad, good}) Sfree(m);
}

TEST_F(Playback, QueriesAfterSetFile) {
    start_with_card("5");
    EXPECT_EQ(ok({"--path", ts::media("tone880_5s.m4a"), "1"}), "ok");
    // Stopped: the first query builds the pipeline; an audio file has no
    // fitted video window.
    EXPECT_EQ(ok({"10", "@", "@", "@", "@"}), "ok cell0=0 cell1=0 cell2=0 cell3=0");
    EXPECT_EQ(ok({"12", "@"}), "ok cell0=5");
    EXPECT_EQ(ok({"24", "@", "@"}), "ok cell0=5 cell1=-1");  // no current time while stopped
    // Skips without a current time send no play-at: the player stays stopped.
    for (const char *skip : {"22", "21"}) {
        SCOPED_TRACE(skip);
        EXPECT_EQ(ok({skip}), "ok");
        EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=0");
    }
    EXPECT_EQ(ok({"2"}), "ok");
    EXPECT_EQ(ok({"24", "@", "@"}), "ok cell0=5 cell1=0");
}

// Skip forward and seek-to clamp to the cached total: 6 s of a 6.9 s file
// still plays, where the unclamped time would be refused.
TEST_F(Playback, SkipAndSeekClampToTheCachedTotal) {
    start_with_card("5");
    EXPECT_EQ(ok({"--path", ts::media("tone440_6900ms.m4a"), "18", "0", "0", "1280", "800", "0", "0"}),
              "ok");
    EXPECT_EQ(cell({"24", "@", "@"}), 6);
    for (const std::vector<std::string> &c : {std::vector<std::string>{"21"}, {"26", "100"}}) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(ok(c), "ok");
        EXPECT_EQ(cell({"11", "@"}), 6);
        EXPECT_TRUE(wait_cell("13", 1, 5000));  // to the end, then stopped
        EXPECT_EQ(ok({"2"}), "ok");
    }
}

TEST_F(Playback, PositionCommands) {
    start_with_card("5");
    EXPECT_EQ(ok({"--path", ts::media("tone440_60s.m4a"), "18", "0", "0", "1280", "800", "0", "0"}),
              "ok");
    auto near = [&](int want) {
        int t = cell({"11", "@"});
        EXPECT_GE(t, want);
        EXPECT_LE(t, want + 1);
    };
    EXPECT_EQ(ok({"26", "30"}), "ok");
    near(30);
    EXPECT_EQ(ok({"22"}), "ok");  // back ten seconds
    near(20);
    EXPECT_EQ(ok({"21"}), "ok");  // forward ten seconds
    near(30);
    EXPECT_EQ(ok({"20"}), "ok");  // from the top
    near(0);
    EXPECT_EQ(ok({"22"}), "ok");  // not before the start
    near(0);
    EXPECT_EQ(ok({"26", "-5"}), "ok");
    near(0);
    std::string times = ok({"24", "@", "@"});
    EXPECT_EQ(times.substr(0, 14), "ok cell0=60 ce") << times;

    // Setup-and-play: paused with nothing incomplete it only resumes; while
    // playing it does nothing; once stopped it sets the new file.
    const std::string other = ts::media("tone880_5s.m4a");
    EXPECT_EQ(ok({"5"}), "ok");
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=3 cell1=0");
    EXPECT_EQ(ok({"--path", other, "18", "0", "0", "1280", "800", "0", "0"}), "ok");
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=2 cell1=0");
    EXPECT_EQ(cell({"12", "@"}), 60);
    EXPECT_EQ(ok({"--path", other, "18", "0", "0", "1280", "800", "0", "0"}), "ok");
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=2 cell1=0");
    EXPECT_EQ(cell({"12", "@"}), 60);
    EXPECT_EQ(ok({"4"}), "ok");
    EXPECT_EQ(ok({"--path", other, "18", "0", "0", "1280", "800", "0", "0"}), "ok");
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=2 cell1=0");
    EXPECT_EQ(cell({"12", "@"}), 5);
    EXPECT_EQ(cell({"24", "@", "@"}), 5);  // the new file's total, not the one cached

    // Stop and terminate, then terminate while playing: stopped either way.
    EXPECT_EQ(ok({"19"}), "ok");
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=0");
    EXPECT_EQ(ok({"--path", other, "18", "0", "0", "1280", "800", "0", "0"}), "ok");
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=2 cell1=0");
    EXPECT_EQ(ok({"17"}), "ok");
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=0");
}

}  // namespace
