// The command service against the real qplay process: message checks,
// completion flags, result cells and its console lines.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service_fixture.h"

namespace {

using svc::Ctl;
using svc::pbkctl;
using svc::Service;

TEST_F(Service, StatusAfterStart) {
    start();
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=1");
}

TEST_F(Service, RegistersItsProgramName) {
    start({}, "player-b");
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=1");
    EXPECT_EQ(pbkctl({"13", "@"}).status, 2);  // nothing registered as "qplay"
}

TEST_F(Service, SecondServiceOnTheSameIdEndsWithAReason) {
    start();
    std::string out, err;
    EXPECT_EQ(ts::run({ts::bin("qplay")}, &out, &err), 1);
    EXPECT_NE(err.find("qplay: cannot attach to the platform at " + root.path), std::string::npos)
        << err;
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=1");  // the first one carries on
}

TEST_F(Service, CodesThatDoNothingSetTheFlag) {
    start();
    for (const char *code : {"0", "15", "16", "29", "99", "1000"}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(ok({code, "@=5", "@=6"}), "ok cell0=5 cell1=6");
    }
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=1");
}

TEST_F(Service, FailedQueriesLeaveTheirCells) {
    start();
    // Stopped with no file: every query the engine refuses keeps its cells.
    EXPECT_EQ(ok({"11", "@=77"}), "ok cell0=77");
    EXPECT_EQ(ok({"12", "@=78"}), "ok cell0=78");
    EXPECT_EQ(ok({"10", "@=1", "@=2", "@=3", "@=4"}), "ok cell0=1 cell1=2 cell2=3 cell3=4");
    // Code 24 always writes the total (0 while unknown), the current time only on success.
    EXPECT_EQ(ok({"24", "@=9", "@=9"}), "ok cell0=0 cell1=9");
}

TEST_F(Service, SetFileMarksTheFileSetting) {
    start();
    EXPECT_EQ(ok({"--path", ts::media("empty.m4a"), "1"}), "ok");
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=0");
    EXPECT_EQ(ok({"--path", dir.path + "/none.m4a", "1"}), "ok");
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=1");
    EXPECT_NE(output().find("gst_playlist: can not access playlist.\n"), std::string::npos);

    // A playlist gives the engine its entry.
    ts::write_file(dir.path + "/list.m3u", "empty.m4a\r\n");
    ts::write_file(dir.path + "/empty.m4a", "");
    EXPECT_EQ(ok({"--path", dir.path + "/list.m3u", "1"}), "ok");
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=0");
}

TEST_F(Service, PathFieldWithoutNulIsAPathTooLong) {
    start();
    // 255 characters of an existing file's path, then a further byte and no
    // NUL: a path of 256 characters, refused even though a good file was set.
    const std::string file = dir.path + "/" + std::string(255 - dir.path.size() - 5, 'a') + ".m4a";
    ASSERT_EQ(file.size(), 255u);
    ts::write_file(file, "");
    EXPECT_EQ(ok({"--path", file, "1"}), "ok");
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=0");
    PBK_CMD_MSG *m = svc::new_msg(pbk_c_SetVideoFile);
    ASSERT_NE(m, nullptr);
    memcpy(m->cmd_path, file.data(), 255);
    m->cmd_path[255] = 'X';
    ASSERT_TRUE(svc::send_raw(m));
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=1");

    // A negative code is an unknown code: nothing but the flag.
    EXPECT_EQ(ok({"--path", file, "1"}), "ok");
    m->cmd_code = -1;
    EXPECT_TRUE(svc::send_raw(m));
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=0");
    Sfree(m);
}

TEST_F(Service, DisplayAreaChecksAndIncompleteQuery) {
    start();
    // Accepted and refused areas alike leave the display setting complete;
    // code 14 answers nothing.
    EXPECT_EQ(ok({"9", "0", "0", "63", "8", "0", "0"}), "ok");
    EXPECT_EQ(ok({"9", "1216", "0", "64", "8", "0", "0"}), "ok");
    EXPECT_EQ(ok({"14", "@=3", "@=1"}), "ok cell0=3 cell1=1");
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=1");
}

TEST_F(Service, WrongBodySizeIsRejected) {
    start();
    Ctl c = cmd({"--size", "511", "--timeout", "500", "13", "@"});
    EXPECT_EQ(c.status, 3);
    EXPECT_TRUE(wait_output("gst-msg: error! don't know message.\n", 2000));
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=1");
}

TEST_F(Service, CellAddressesOutsideSharedMemoryAreNotWritten) {
    start();
    // The test's own shared block: only its aligned cells may be written.
    auto *block = static_cast<int32_t *>(Smalloc(16));
    ASSERT_NE(block, nullptr);
    memset(block, 0x11, 16);
    const auto base = uint32_t(reinterpret_cast<uintptr_t>(block));
    const std::string unaligned = std::to_string(int32_t(base + 1));
    const std::string inside = std::to_string(int32_t(base + 4));
    for (const char *bad : {"0", "4096", "-16", "2147483644"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ok({"13", bad, unaligned}), "ok");
    }
    for (int i = 0; i < 4; i++) EXPECT_EQ(block[i], 0x11111111) << i;
    EXPECT_EQ(ok({"13", "@", inside}), "ok cell0=1");
    EXPECT_EQ(block[0], 0x11111111);
    EXPECT_EQ(block[1], 1);
    EXPECT_EQ(block[2], 0x11111111);
    EXPECT_TRUE(alive());
    Sfree(block);
}

TEST_F(Service, MessageLongerThanTheBufferIsAWrongSize) {
    start();
    // Well-formed messages that do not fit the 520-byte buffer: each one is
    // refused as a wrong size, sets no flag, and the service goes on.
    for (const char *size : {"513", "600", "1024", "4096"}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(cmd({"--size", size, "--timeout", "300", "13", "@"}).status, 3);
        EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=1");
    }
    const std::string out = output();
    size_t lines = 0;
    for (size_t at = 0; (at = out.find("gst-msg: error! don't know message.\n", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 4u) << out;
    EXPECT_EQ(out.find("system error"), std::string::npos) << out;
}

TEST_F(Service, RatesAtTheEndsOfTheIntRangeAreRefused) {
    start();
    // Negating INT_MIN would be undefined: the sanitizer build catches it.
    for (const char *code : {"6", "7"})
        for (const char *rate : {"-2147483648", "2147483647", "-2147483647", "0"}) {
            SCOPED_TRACE(std::string(code) + " " + rate);
            EXPECT_EQ(ok({code, rate}), "ok");
        }
    for (const char *code : {"3", "26", "9", "14"})
        EXPECT_EQ(ok({code, "-2147483648", "-2147483648", "2147483647", "2147483647",
                      "-2147483648", "2147483647"}),
                  "ok");
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=1");
}

TEST_F(Service, SetFileNeverBlocksAndTakesOnlyRegularFiles) {
    start();
    const std::string fifo = dir.path + "/pipe.m4a", fifo_list = dir.path + "/pipe.m3u";
    const std::string subdir = dir.path + "/folder.m4a", device = dir.path + "/null.m4a";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(fifo_list.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
    ASSERT_EQ(symlink("/dev/null", device.c_str()), 0);
    // A playlist naming a FIFO: the entry exists, the engine refuses it.
    ts::write_file(dir.path + "/list.m3u", "pipe.m4a\n");
    for (const std::string &path : {fifo, subdir, device, fifo_list, dir.path + "/list.m3u"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ok({"--path", ts::media("empty.m4a"), "1"}), "ok");
        EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=0");
        // Within pbkctl's time-out: a blocked open would hold the command thread.
        EXPECT_EQ(ok({"--timeout", "2000", "--path", path, "1"}), "ok");
        EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=1");
    }
    EXPECT_NE(output().find("gst_playlist: can not open playlist.\n"), std::string::npos);
}

TEST_F(Service, EndsOnSigtermAndLeavesThePlatform) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        start();
        EXPECT_EQ(ok({"--path", ts::media("empty.m4a"), "1"}), "ok");
        ::kill(child->pid, sig);
        EXPECT_EQ(child->wait(20000), 0) << output();
        EXPECT_EQ(output().find("system error"), std::string::npos) << output();
        // Name, id and message queue are free: a new service takes them at once.
        EXPECT_EQ(pbkctl({"13", "@"}).status, 2);
        EXPECT_NE(access((root.path + "/msg/2.sock").c_str(), F_OK), 0);
    }
    // Also while the engine is still starting: the name is registered
    // first (signals taken from then on), the engine set up after.
    for (int round = 0; round < 3; ++round) {
        child.reset(new ts::Child(ts::spawn({ts::bin("qplay")})));
        for (int waited = 0; svc::service_pid() < 0 && waited < 10000; waited++) usleep(1000);
        EXPECT_EQ(child->terminate(20000), 0) << output();
        EXPECT_EQ(output().find("error"), std::string::npos) << output();
    }
}

long rss_kb(int host_pid) {
    const std::string st = ts::read_file("/proc/" + std::to_string(host_pid) + "/status");
    auto at = st.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(st.c_str() + at + 6);
}

TEST_F(Service, FloodOfAnUnreceivedTypeStaysWithinTheQueueBound) {
    // The sanitizer's quarantine would hold every freed message: keep it small.
    const char *asan = getenv("ASAN_OPTIONS");
    start({std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=1"});
    for (int i = 0; i < 5; i++) ASSERT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=1");
    const long before = rss_kb(child->pid);
    ASSERT_GT(before, 0);
    constexpr int kFlood = 20000;  // 82 MB of full-size type-1 messages
    std::vector<char> msg(8 + TKSE_MSG_MAX, 'x');
    const int32_t hdr[2] = {1, TKSE_MSG_MAX};
    memcpy(msg.data(), hdr, sizeof hdr);
    const int pid = svc::service_pid();
    ASSERT_GT(pid, 0);
    for (int i = 0; i < kFlood; i++) ASSERT_EQ(tkse_snd_msg(pid, msg.data(), 0), 0) << i;
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=1");
    const long after = rss_kb(child->pid);
    EXPECT_LT(after - before, 4096) << before << " kB before, " << after << " kB after";
    // Dropped messages are counted in the platform's log.
    std::string log = ts::read_file(root.path + "/log/tkse.log");
    ASSERT_FALSE(log.empty());
    log.pop_back();
    const long dropped = atol(log.substr(log.rfind(' ') + 1).c_str());
    EXPECT_GE(dropped, kFlood - 1024);
    EXPECT_LE(dropped, kFlood);
}

TEST_F(Service, NoCommandBufferEndsTheCommandThread) {
    // A shared segment of 1 MB, all of it taken before the service starts.
    setenv("TKSE_SMEM_MB", "1", 1);
    std::vector<void *> taken;
    for (size_t size : {size_t(4096), size_t(16)})
        while (void *p = Smalloc(size)) taken.push_back(p);
    ASSERT_FALSE(taken.empty());
    child.reset(new ts::Child(ts::spawn({ts::bin("qplay")})));
    EXPECT_TRUE(wait_output("gst-msg: error! can not allocate the command buffer.\n", 10000))
        << output();
    for (void *p : taken) Sfree(p);
    EXPECT_EQ(cmd({"--timeout", "500", "13", "@"}).status, 3);
    EXPECT_TRUE(alive());
    unsetenv("TKSE_SMEM_MB");
}

}  // namespace
