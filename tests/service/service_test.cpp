// The command service against the real qplay process: message checks,
// completion flags, result cells and its console lines.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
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

TEST_F(Service, PathFieldWithoutNulIsCut) {
    start();
    // 255 characters of an existing file's path, then a further byte and no NUL.
    const std::string file = dir.path + "/" + std::string(255 - dir.path.size() - 5, 'a') + ".m4a";
    ASSERT_EQ(file.size(), 255u);
    ts::write_file(file, "");
    PBK_CMD_MSG *m = svc::new_msg(pbk_c_SetVideoFile);
    ASSERT_NE(m, nullptr);
    memcpy(m->cmd_path, file.data(), 255);
    m->cmd_path[255] = 'X';
    ASSERT_TRUE(svc::send_raw(m));
    EXPECT_EQ(ok({"13", "@", "@"}), "ok cell0=1 cell1=0");

    // A negative code is an unknown code: nothing but the flag.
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

TEST_F(Service, FailedReceiveEndsTheCommandThread) {
    start();
    Ctl c = cmd({"--size", "600", "--timeout", "500", "13", "@"});
    EXPECT_EQ(c.status, 3);
    EXPECT_TRUE(wait_output("gst-msg: error! system error. type != MS_TYPE1. er=", 2000));
    char expect[80];
    snprintf(expect, sizeof expect, "er=%x\n", unsigned(TKSE_E_LIMIT));
    EXPECT_NE(output().find(expect), std::string::npos) << output();
    EXPECT_EQ(cmd({"--timeout", "500", "13", "@"}).status, 3);
    EXPECT_TRUE(alive());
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
