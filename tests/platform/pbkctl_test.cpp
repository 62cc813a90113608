// pbkctl, the UI stand-in, against tkse_peer and against the test itself.
#include <string.h>

#include <chrono>
#include <thread>

#include "pbkctl/ui_msg.h"
#include "platform/tkse.h"
#include "platform_fixture.h"

namespace {

using Pbkctl = PlatformTest;

// What one finished pbkctl run left behind. The two streams stay apart, so a test can require an
// empty stdout next to an exact error text.
struct Result {
    int status;
    std::string out, err;
};

// Blocks until pbkctl has ended, so a peer that should answer must be spawned and ready before
// this call.
Result pbkctl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {ts::bin("pbkctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r;
    r.status = ts::run(argv, &r.out, &r.err);
    return r;
}

TEST_F(Pbkctl, SendsCommandAndPrintsCellsAfterTheFlag) {
    ts::Child p = ts::spawn(peer_argv());
    ASSERT_TRUE(ready(p));
    Result r = pbkctl({"--path", "/sdc/list.m3u", "13", "@", "@=5", "-7", "0x10", "010"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok cell0=13 cell1=14\n");
    std::string o = p.output();
    // The match stops at "args=" because the first two arguments stand for the cells and have no
    // fixed value to compare with.
    EXPECT_NE(o.find("rcv type=25 size=512 code=13 args="), std::string::npos) << o;
    // Five arguments follow the code 13. The last three arrive as -7, 0x10 = 16 and 010 = 10, and
    // the unused sixth slot reads 0.
    EXPECT_NE(o.find(",-7,16,10,0 flag="), std::string::npos) << o;  // a leading 0 is still decimal
    EXPECT_NE(o.find("pattern=1 "), std::string::npos) << o;
    EXPECT_NE(o.find("path=/sdc/list.m3u"), std::string::npos) << o;
    EXPECT_EQ(o.find("flag=0 "), std::string::npos) << o;
}

TEST_F(Pbkctl, CellsKeepInitialValuesWithoutFlag) {
    ts::Child p = ts::spawn(peer_argv());
    ASSERT_TRUE(ready(p));
    // Type 3 is not taken by the peer, so nothing writes the cells.
    Result r = pbkctl({"--root", root.path, "--no-flag", "--type", "3", "0", "@=7", "@"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With no writer the cells show their starting values: 7 from "@=7", and -1 for a plain "@".
    EXPECT_EQ(r.out, "ok cell0=7 cell1=-1\n");
}

TEST_F(Pbkctl, TimeoutWhenThePeerNeverSetsTheFlag) {
    ts::Child p = ts::spawn(peer_argv({"--no-flag"}));
    ASSERT_TRUE(ready(p));
    auto t0 = std::chrono::steady_clock::now();
    Result r = pbkctl({"--timeout", "300", "1", "@"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "timeout: no completion flag\n");
    EXPECT_EQ(r.out, "");
    // The clock starts before the process does, so start-up time only adds to the 300 ms and a
    // lower bound is enough.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

TEST_F(Pbkctl, NoSuchService) {
    Result r = pbkctl({"1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "no such service: qplay\n");
    // A service is running now, but under a different name. The look-up must still fail, because
    // it goes by name.
    ts::Child p = ts::spawn(peer_argv({"--name", "other"}));
    ASSERT_TRUE(ready(p));
    r = pbkctl({"--to", "another", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "no such service: another\n");
}

TEST_F(Pbkctl, LongerBodyFailsTheReceiveAndTheNextMessageWorks) {
    ts::Child p = ts::spawn(peer_argv());
    ASSERT_TRUE(ready(p));
    Result r = pbkctl({"--size", "600", "--timeout", "300", "1"});
    // The peer's receive fails on the 600-byte body, so no flag is set and pbkctl runs into its
    // own timeout.
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(p.wait_output("rcv -34", 2000)) << p.output();  // TKSE_E_LIMIT
    // The same peer answers again, which shows that the long message was taken off its queue and
    // does not block it.
    r = pbkctl({"2", "@"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok cell0=2\n");
}

TEST_F(Pbkctl, BadArgumentsExitOne) {
    // Among the less obvious cases: the row of eight numbers is a code plus seven arguments, one
    // more than cmd_args holds, and "08x" has a valid start but trailing text.
    std::vector<std::vector<std::string>> cases = {
        {},
        {"x"},
        {"1", "@x"},
        {"1", "@=y"},
        {"1", "1", "2", "3", "4", "5", "6", "7"},
        {"--type", "0", "1"},
        {"--size", "-1", "1"},
        {"--timeout"},
        {"--path", std::string(256, 'a'), "1"},
        {"--bogus", "1"},
        {"1", "08x"},
        {"--to", "", "1"},
    };
    auto run_all = [&] {
        for (auto &c : cases) {
            Result r = pbkctl(c);
            EXPECT_EQ(r.status, 1) << (c.empty() ? "" : c[0]) << " " << r.err;
            EXPECT_NE(r.err, "");
        }
    };
    run_all();  // refused before any look-up: no "no such service"
    ts::Child p = ts::spawn(peer_argv());
    ASSERT_TRUE(ready(p));
    // The same cases again with a live service, so that a command sent by mistake would show up in
    // the peer's output.
    run_all();
    EXPECT_EQ(p.output().find("rcv "), std::string::npos);  // nothing was sent
}

// Sends from this process to the listener once its id is bound.
int send_when_bound(int pid, const ui_cmd_msg &m) {
    int r = TKSE_E_NOEXS;
    // Only "no such process" is retried, for 250 rounds of 20 ms or about 5 s. Success and every
    // other error end the loop at once.
    for (int i = 0; i < 250 && r == TKSE_E_NOEXS; ++i) {
        r = tkse_snd_msg(pid, &m, 0);
        if (r == TKSE_E_NOEXS) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return r;
}

TEST_F(Pbkctl, ListenPrintsEachMessage) {
    ts::Child l = ts::spawn({ts::bin("pbkctl"), "listen", "--as", "7", "--count", "2", "--timeout", "10000"});
    ui_cmd_msg m = {};
    m.msg_type = 25;
    m.msg_size = 512;
    m.cmd_code = 9;
    // Gives -1, 99, 199 and so on up to 5 * 100 - 1 = 499, so a swapped, lost or unsigned argument
    // would change the printed line.
    for (int i = 0; i < 6; ++i) m.cmd_args[i] = i * 100 - 1;
    ASSERT_EQ(send_when_bound(7, m), 0);
    m.cmd_code = 1;
    memset(m.cmd_args, 0, sizeof m.cmd_args);
    m.flag_id = 12;
    strcpy(m.cmd_path, "/sdc/a b.m3u");
    // No retry is needed here: the first send succeeded, so the listener is bound and waits for
    // its second message.
    ASSERT_EQ(tkse_snd_msg(7, &m, 0), 0);
    EXPECT_EQ(l.wait(5000), 0);
    EXPECT_EQ(l.output(),
              "msg code=9 args=-1,99,199,299,399,499 flag=0 path=\n"
              "msg code=1 args=0,0,0,0,0,0 flag=12 path=/sdc/a b.m3u\n");
}

TEST_F(Pbkctl, ListenTakesIdTwoAndExitsOnTakenIdOrTimeout) {
    ts::Child l = ts::spawn({ts::bin("pbkctl"), "listen", "--count", "1"});
    ui_cmd_msg m = {};
    m.msg_type = 25;
    m.msg_size = 512;
    ASSERT_EQ(send_when_bound(2, m), 0);  // the default id is 2
    EXPECT_EQ(l.wait(5000), 0);

    // The first listener has ended by now, so id 2 is free for this holder to claim through
    // TKSE_PID.
    ts::Child holder = ts::spawn(peer_argv({"--name", "holder"}), {"TKSE_PID=2"});
    ASSERT_TRUE(ready(holder));
    Result r = pbkctl({"listen", "--timeout", "100"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("process id 2 is taken"), std::string::npos) << r.err;
    // Id 8 is free, so this listener does start, gets no message and ends with the timeout status
    // 3 instead of 1.
    r = pbkctl({"listen", "--as", "8", "--timeout", "100"});
    EXPECT_EQ(r.status, 3);
}

}  // namespace
