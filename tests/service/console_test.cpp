// The console test loop through its standard input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"
#ifdef PBK_TEST_VCARD
#include "vcard.h"
#endif

namespace {

// Runs the qplay-console binary on scripted command words and compares its entire standard output
// with an expected transcript. Each test passes Cmd pairs to expect_session, which joins the
// inputs into one stream and the outputs into one text, and run_console starts the program once
// for that stream. Player state therefore carries over from one pair to the next, so the order of
// pairs within a session matters.
const char kHelp[] =
    "---BUILT IN API MODE---\na : PBK_Pause\nc : PBK_FastFoward/PBK_FastRewind\n"
    "d : PBK_GetTotalPlayTime\ne : PBK_PlayAt\nf : PBK_SetVideoFile\nh : help\n"
    "l : PBK_GetCurrentPlayTime\np : PBK_Play\ns : PBK_Stop\nw : wait\nx : exit\n"
    "y : PBK_GetResizedArea\nz : PBK_SetDisplayArea\n";

const std::string kMenu =
    "start scanf\n [1]/sdc/movie/test1.mp4\n [2]/sdc/movie/test2.mp4\n [3]/sdc/movie/test3.mp4\n"
    " [4]/sdc/music/test1.m4a\n [5]/sdc/music/test2.m4a\n [6]/sdc/music/test3.m4a\n"
    " [7]\n [8]Any files are specified.\n";

// One command word of the loop (with the words it reads itself) and what
// it prints after "End scanf".
struct Cmd {
    std::string input;
    // Must end with a line feed, since the next "Start scanf" is appended directly after it.
    std::string output;
};

std::string run_console(const std::string &input) {
    ts::TempDir d;
    const std::string in = d.path + "/input";
    ts::write_file(in, input);
    std::string out, err;
    // The shell takes the two paths as $0 and $1, so special characters in them need no escaping,
    // and exec makes the exit status the console's own.
    int st = ts::run({"/bin/sh", "-c", "exec \"$0\" < \"$1\"", ts::bin("qplay-console"), in}, &out,
                     &err);
    EXPECT_EQ(st, 0) << err;
    return out;
}

void expect_session(const std::vector<Cmd> &cmds) {
    std::string input, expect = std::string(kHelp) + "before while\n";
    for (auto &c : cmds) {
        input += c.input + "\n";
        expect += "Start scanf\nEnd scanf\n" + c.output;
    }
    // At end of input the loop has already announced another read, so the last "Start scanf" has
    // no matching "End scanf".
    expect += "Start scanf\nafter while\n";
    EXPECT_EQ(run_console(input), expect);
}

class Console : public testing::Test {
protected:
    ts::TempRoot root;
};

TEST_F(Console, StatusAndRefusalsWithoutAFile) {
    // The play count rises even when playing is refused, and "play" acts as "p", hence 1 and then
    // 2.
    expect_session({
        {"g", "PlayerStatus = 1\nIncomplete=1  IsSettingIncomplete(PBK_SETTING_FILE_PATH)=1\n"},
        {"p", "switch play cnt = 1\nError PBK_Play() 3\n"},
        {"play", "switch play cnt = 2\nError PBK_Play() 3\n"},
        {"a", "switch pause\nError PBK_Pause() 3\n"},
        {"s", "switch stop\n"},
        {"l", "Error PBK_GetCurrentPlayTime() 3\n"},
        {"d", "Error PBK_GetTotalPlayTime() 3\n"},
        {"y", "switch get size\nError PBK_GetResizedArea() 3\n"},
        {"e 5", "start scanf[seektime(sec)]\nEnd scanf seektime:5 sec\nError PBK_PlayAt() 3\n"},
        {"w", "switch wait 0 sec\n"},
    });
}

TEST_F(Console, FastPlayRates) {
    // Zero and non-numeric rates take the rewind branch. With no file set, 3 gives error 2 while 8
    // gives error 3, so the rate is checked before the player state.
    expect_session({
        {"c -4", "start scanf[rate]\nEnd scanf rate:-4\nPBK_FastRewind Error 3\n"},
        {"c 0", "start scanf[rate]\nEnd scanf rate:0\nPBK_FastRewind Error 2\n"},
        {"c abc", "start scanf[rate]\nEnd scanf rate:abc\nPBK_FastRewind Error 2\n"},
        {"c 3", "start scanf[rate]\nEnd scanf rate:3\nPBK_FastFoward Error 2\n"},
        {"c 8", "start scanf[rate]\nEnd scanf rate:8\nPBK_FastFoward Error 3\n"},
    });
}

TEST_F(Console, TerminateKeepsReading) {
    expect_session({
        {"x", "switch exit\n"},
        {"x", "switch exit\n"},
        {"g", "PlayerStatus = 1\nIncomplete=1  IsSettingIncomplete(PBK_SETTING_FILE_PATH)=1\n"},
    });
}

#ifdef PBK_TEST_VCARD
TEST_F(Console, TerminateEndsPlaybackAndKeepsReading) {
    ts::TempDir d;
    vc::make_card(d.path).use();  // inherited by the console
    const std::string file = ts::media("tone880_5s.m4a");
    // The seek comes after the pause, so the clock stands still and the elapsed time reads exactly
    // 2.
    expect_session({
        {"f 8 " + file, "switch file\n" + kMenu + "start scanf[file]\nEnd scanf file:" + file + "\n"},
        {"p", "switch play cnt = 1\n"},
        {"g", "PlayerStatus = 2\n"},
        {"d", "PBK_GetTotalPlayTime() duration = 5\n"},
        {"y", "switch get size\nPBK_GetResizedArea() x = 0 y = 0 width = 0 height = 0\n"},
        {"a", "switch pause\n"},
        {"e 2", "start scanf[seektime(sec)]\nEnd scanf seektime:2 sec\n"},
        {"l", "PBK_GetCurrentPlayTime elapse = 2\n"},
        {"x", "switch exit\n"},
        {"g", "PlayerStatus = 1\n"},
        {"l", "Error PBK_GetCurrentPlayTime() 3\n"},
    });
}
#endif

TEST_F(Console, FileMenuAndDisplayArea) {
    const std::string empty = ts::media("empty.m4a");
    // Choice 9 is out of range and shows the menu again before 1 is read. For the area, width 63
    // is refused and 64 accepted, here ending at 1216 + 64 = 1280. The twelve-digit 000000000064
    // would be a valid 64 if read whole, so its refusal shows the cut.
    expect_session({
        {"f 9 1", "switch file\n" + kMenu + kMenu +
                      "End scanf file:/sdc/movie/test1.mp4\nError PBK_SetVideoFile() 2\n"},
        {"f 7", "switch file\n" + kMenu + "End scanf file:\nError PBK_SetVideoFile() 2\n"},
        {"f 8 " + empty, "switch file\n" + kMenu + "start scanf[file]\nEnd scanf file:" + empty + "\n"},
        {"g", "PlayerStatus = 1\n"},
        {"z 0 0 63 8 0 0", "LOOP TEST\nstart scanf[x y width height rotate auto]\n"
                           "Error PBK_SetDisplayArea() 2\n"},
        {"z 1216 0 64 8 0 0", "LOOP TEST\nstart scanf[x y width height rotate auto]\n"},
        // Words longer than their buffers are cut, the rest dropped.
        {"z 0 0 000000000064 8 0 0", "LOOP TEST\nstart scanf[x y width height rotate auto]\n"
                                         "Error PBK_SetDisplayArea() 2\n"},
    });
}

TEST_F(Console, UnknownAndHelp) {
    // The 300-character word must yield a single answer, which shows that its tail is not read as
    // further commands.
    expect_session({
        {"b", "Unkown Command\n"},
        {"q", "Unkown Command\n"},
        {std::string(300, 'k'), "Unkown Command\n"},
        {"h", kHelp},
    });
}

}  // namespace
