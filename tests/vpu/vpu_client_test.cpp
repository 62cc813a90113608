// The driver client's calls and call records, as the device log shows them.
#include <gtest/gtest.h>

#include <string.h>

#include <sstream>

#include "platform/device.h"
#include "testsupport.h"
#include "vpu/vpu_io.h"

namespace {

// Drives the vpu_* and IO* client calls and judges them by their return values, the records they
// fill in and the newest line of the soc_vpu request log. A log line holds the request code in
// hex, then its arguments in decimal, so comparing one string checks both the code and the order
// of the arguments. Tests open the device themselves with vpu_Init, and the open descriptor lives
// in the global vpu_fd, so it must be closed before the next test starts.
struct Client : ::testing::Test {
    ts::TempRoot root;
    // The body runs before root is destroyed, so the descriptor is closed while the temporary root
    // still exists. It also runs when an ASSERT leaves a test early.
    ~Client() override { vpu_UnInit(); }
    // Reads the log afresh at each call, so a result is a snapshot that later requests do not
    // extend.
    std::vector<std::string> log() {
        char path[4096];
        std::istringstream in(ts::read_file(dev_log_path("soc_vpu", path, sizeof path)));
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // An empty log gives an empty string, as back() on an empty vector is undefined.
    std::string last() {
        auto l = log();
        return l.empty() ? "" : l.back();
    }
};

TEST_F(Client, InitOnceUnInitAlways) {
    EXPECT_EQ(vpu_UnInit(), -1);  // closed: stays closed
    EXPECT_EQ(vpu_fd, -1);
    ASSERT_EQ(vpu_Init(), 0);
    int fd = vpu_fd;
    EXPECT_GE(fd, DEV_FD_BASE);
    EXPECT_EQ(vpu_Init(), -1);  // the first opening stays in force
    EXPECT_EQ(vpu_fd, fd);
    EXPECT_EQ(vpu_IsBusy(), 0);
    // The return is -1 whether or not the device was open, so only vpu_fd shows that it closed.
    EXPECT_EQ(vpu_UnInit(), -1);
    EXPECT_EQ(vpu_fd, -1);
    EXPECT_LT(vpu_IsBusy(), 0);  // requests to descriptor -1 fail
}

TEST_F(Client, PhyMemcpyCopiesWhileClosedAndAsksTheDeviceWhileOpen) {
    char src[] = "bitstream", dst[16] = {};
    // While closed the call returns the destination address, as memcpy does; while open it returns
    // 0 for success.
    EXPECT_EQ(vpu_phy_memcpy(dst, src, sizeof src), (intptr_t)dst);
    EXPECT_STREQ(dst, "bitstream");

    ASSERT_EQ(vpu_Init(), 0);
    vpu_mem_rec m{4096, 0, 0, 0};
    ASSERT_EQ(IOGetPhyMem(&m), 0);
    ASSERT_NE(IOGetVirtMem(&m), 0);
    void *vpu_mem = (void *)(uintptr_t)m.virt;
    EXPECT_EQ(vpu_phy_memcpy(vpu_mem, src, sizeof src), 0);
    EXPECT_STREQ((const char *)vpu_mem, "bitstream");
    // The 10 is sizeof src: nine letters and the terminator.
    EXPECT_EQ(last(), "0x561e " + std::to_string(m.virt) + " 10");
    // An ordinary destination is written through the device too; one that
    // runs out of VPU memory is refused.
    char other[16] = {};
    EXPECT_EQ(vpu_phy_memcpy(other, src, sizeof src), 0);
    EXPECT_STREQ(other, "bitstream");
    EXPECT_EQ(last(), "0x561e " + std::to_string((uintptr_t)other) + " 10");
    char *arena_end = (char *)(phys_base() + phys_size());
    // Only 4 of the 10 bytes would fit before the end of the arena.
    EXPECT_LT(vpu_phy_memcpy(arena_end - 4, src, sizeof src), 0);
}

TEST_F(Client, CallRecordsCarryEveryArgument) {
    ASSERT_EQ(vpu_Init(), 0);
    EXPECT_EQ(vpu_IsBusy(), 0);
    EXPECT_EQ(last(), "0x5600 0");  // no call record: the argument is 0
    EXPECT_EQ(vpu_WaitForInt(200), 0);
    EXPECT_EQ(last(), "0x5601 200");
    vpu_frame_rec frames[2] = {{640, 320, 0, 0x1000, 0x2000, 0x3000, 0}, {}};
    vpu_extra_buf_rec extra{0x9000, 0x17E800, 0, 0, {}};
    // The request is logged even though it is refused, so an unknown instance is enough to check
    // the arguments. In the record, 36864 and 1566720 are extra's 0x9000 and 0x17E800.
    EXPECT_LT(vpu_DecRegisterFrameBuffer(77, frames, 2, 640, &extra), 0);  // no such instance
    EXPECT_EQ(last(), "0x5609 77 4096 2 640 36864 1566720 4096 0");
    uint32_t rd = 1, wr = 1, fr = 1;
    EXPECT_LT(vpu_DecGetBitstreamBuffer(77, &rd, &wr, &fr), 0);
    EXPECT_LT(vpu_DecUpdateBitstreamBuffer(77, 123), 0);
    EXPECT_EQ(last(), "0x560c 77 123");
    vpu_dec_param_rec p{};
    p.key_search = 1;
    p.skip_mode = 2;
    p.skip_count = 1;
    EXPECT_LT(vpu_DecStartOneFrame(77, &p), 0);
    EXPECT_EQ(last(), "0x560d 77 1 2 1");
    EXPECT_LT(vpu_DecClrDispFlag(77, 4), 0);
    EXPECT_EQ(last(), "0x5610 77 4");
    EXPECT_LT(vpu_SWReset(77, 0), 0);
    EXPECT_EQ(last(), "0x5602 77 0");

    vpu_version_rec v{};
    EXPECT_EQ(vpu_GetVersionInfo(&v), 0);
    EXPECT_NE(v.fw_major | v.lib_major, 0);

    // The encoder entries make no request.
    size_t lines = log().size();
    // A nonzero start value shows that vpu_EncOpen leaves the handle alone.
    vpu_handle h = 5;
    vpu_enc_open_rec open{};
    EXPECT_EQ(vpu_EncOpen(&h, &open), 0);
    EXPECT_EQ(h, 5);
    EXPECT_EQ(vpu_EncClose(h), 0);
    EXPECT_EQ(vpu_EncGetInitialInfo(h, &v), 0);
    EXPECT_EQ(vpu_EncRegisterFrameBuffer(h, frames, 2, 640, 640, 1, 2, &extra), 0);
    EXPECT_EQ(vpu_EncStartOneFrame(h, &p), 0);
    EXPECT_EQ(vpu_EncGetOutputInfo(h, &v), 0);
    EXPECT_EQ(vpu_EncGiveCommand(h, 6, &p), 0);
    EXPECT_EQ(log().size(), lines);
}

TEST_F(Client, MemoryDescriptors) {
    ASSERT_EQ(vpu_Init(), 0);
    vpu_mem_rec m{100000, 0, 0, 0};
    ASSERT_EQ(IOGetPhyMem(&m), 0);
    EXPECT_NE(m.phys, 0u);
    EXPECT_EQ(m.drv_addr, m.phys);
    EXPECT_EQ(m.virt, 0u);
    EXPECT_TRUE(phys_contains(m.phys, 100000));
    int r = IOGetVirtMem(&m);
    EXPECT_NE(r, 0);  // success is nonzero
    EXPECT_EQ(m.virt, m.phys);
    // Both frees must leave the record as it was, so it still carries the old addresses afterwards
    // and cannot itself tell that the memory is gone.
    vpu_mem_rec copy = m;
    EXPECT_EQ(IOFreeVirtMem(&m), 0);
    EXPECT_EQ(memcmp(&m, &copy, sizeof m), 0);
    EXPECT_EQ(IOFreePhyMem(&m), 0);
    EXPECT_EQ(memcmp(&m, &copy, sizeof m), 0);
    EXPECT_LT(IOFreePhyMem(&m), 0);    // not reserved any more
    EXPECT_EQ(IOGetVirtMem(&m), 0);    // failure is 0
    vpu_mem_rec bad{0, 0, 0, 0};
    EXPECT_LT(IOGetPhyMem(&bad), 0);
}

TEST_F(Client, OpenRefusesWhatTheSystemNeverPlays) {
    ASSERT_EQ(vpu_Init(), 0);
    vpu_mem_rec ring{0x300000, 0, 0, 0};
    ASSERT_EQ(IOGetPhyMem(&ring), 0);
    // Each case differs in one field from the open accepted at the end of the test, so that field
    // is what causes the refusal.
    struct Case {
        const char *what;
        int format, map_type;
        uint32_t ring_phys;
    } cases[] = {
        {"MPEG-4", 0, 0, ring.phys},     {"JPEG", 7, 0, ring.phys},
        {"tiled frame", 2, 1, ring.phys}, {"tiled field", 2, 2, ring.phys},
        {"ring outside VPU memory", 2, 0, 0x1000},
    };
    for (const Case &c : cases) {
        vpu_dec_open_rec op{};
        op.format = c.format;
        op.map_type = c.map_type;
        op.ring_phys = c.ring_phys;
        op.ring_size = 0x300000;
        vpu_handle h = 0;
        EXPECT_LT(vpu_DecOpen(&h, &op), 0) << c.what;
        // A refused open leaves the handle at 0.
        EXPECT_EQ(h, 0) << c.what;
    }
    vpu_dec_open_rec op{};
    op.format = 2;
    op.ring_phys = ring.phys;
    op.ring_size = 0x300000;
    vpu_handle h = 0;
    ASSERT_EQ(vpu_DecOpen(&h, &op), 0);
    EXPECT_NE(h, 0);
    EXPECT_EQ(vpu_DecClose(h), 0);
    // The handle is dead after the first close, so a second one fails.
    EXPECT_LT(vpu_DecClose(h), 0);
}

}  // namespace
