// The VPU wrapper's decoder interface over the VPU stand-in: open checks,
// the codec table, calls out of sequence, configuration, the ring and the
// sequence search, as the device log shows them.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "platform/device.h"
#include "testsupport.h"
#include "vpu_dec_context.h"
#include "vpu_wrapkit.h"

namespace {

struct Wrapper : ::testing::Test {
    ts::TempRoot root;
    std::vector<std::string> log(const std::string &code = "") {
        char path[4096];
        std::istringstream in(ts::read_file(dev_log_path("soc_vpu", path, sizeof path)));
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            if (code.empty() || l.rfind(code + " ", 0) == 0 || l == code) lines.push_back(l);
        return lines;
    }
    vk::Stream load(const char *name) {
        vk::Stream st;
        EXPECT_TRUE(vk::load_stream(ts::media(name), &st)) << name;
        return st;
    }
    // Sample k of st with its codec data.
    static VpuDecInput input(vk::Stream &st, size_t k) {
        VpuDecInput in{};
        in.data = st.samples[k].data();
        in.length = (int)st.samples[k].size();
        in.codecData = st.codec_data.data();
        in.codecDataLength = (int)st.codec_data.size();
        return in;
    }
};

TEST_F(Wrapper, VersionsAndMemoryRequest) {
    wk::Decoder d;
    ASSERT_TRUE(d.ok());
    VpuWrapperVersion w{};
    ASSERT_EQ(VPU_DecGetWrapperVersionInfo(&w), VPU_DEC_OK);
    EXPECT_EQ(w.major * 10000 + w.minor * 100 + w.release, 10028);
    EXPECT_STREQ(w.build, "VPUWRAPPER_ARM_LINUX Build on Jan 30 2019 16:55:38");
    VpuDecVersion v{};
    EXPECT_EQ(VPU_DecGetVersionInfo(&v), VPU_DEC_OK);
    EXPECT_EQ(VPU_DecGetVersionInfo(nullptr), VPU_DEC_ERR_PARAM);

    VpuMemRequest m{};
    m.blocks[0].reserved[0] = 77;
    ASSERT_EQ(VPU_DecQueryMem(&m), VPU_DEC_OK);
    EXPECT_EQ(m.count, 2);
    EXPECT_EQ(m.blocks[0].alignment, 8);
    EXPECT_GE(m.blocks[0].size, 5648);  // the record's native size
    EXPECT_EQ(m.blocks[0].size % 8, 0);
    EXPECT_EQ(m.blocks[0].kind, VPU_MEM_VIRT);
    EXPECT_EQ(m.blocks[0].reserved[0], 77);
    EXPECT_EQ(m.blocks[1].alignment, 8);
    EXPECT_EQ(m.blocks[1].size, 5236736);
    EXPECT_EQ(m.blocks[1].kind, VPU_MEM_PHY);
    EXPECT_EQ(m.blocks[1].virtAddr, nullptr);
    EXPECT_EQ(VPU_DecQueryMem(nullptr), VPU_DEC_ERR_PARAM);
}

TEST_F(Wrapper, DmaMemoryRoundTrip) {
    ASSERT_EQ(VPU_DecLoad(), VPU_DEC_OK);
    EXPECT_EQ(VPU_DecLoad(), VPU_DEC_ERR_FAILURE);  // already open in this process
    VpuDmaDesc m{};
    m.size = 1 << 20;
    ASSERT_EQ(VPU_DecGetMem(&m), VPU_DEC_OK);
    EXPECT_NE(m.physAddr, 0u);
    EXPECT_EQ(m.virtAddr, m.physAddr);  // the arena maps at its physical address
    memset(reinterpret_cast<void *>(static_cast<uintptr_t>(m.virtAddr)), 0x5a, 1 << 20);
    EXPECT_EQ(VPU_DecFreeMem(&m), VPU_DEC_OK);
    EXPECT_EQ(VPU_DecFreeMem(&m), VPU_DEC_ERR_FAILURE);  // not reserved any more
    VpuDmaDesc huge{};
    huge.size = 0x7fffffff;
    EXPECT_EQ(VPU_DecGetMem(&huge), VPU_DEC_ERR_FAILURE);
    EXPECT_EQ(huge.physAddr, 0u);  // unchanged
    EXPECT_EQ(VPU_DecUnLoad(), VPU_DEC_OK);
}

// Each bad memory request is refused before any driver request.
TEST_F(Wrapper, OpenChecksTheMemoryRequest) {
    struct Case {
        const char *what;
        void (*spoil)(VpuMemRequest &);
    } cases[] = {
        {"block 0 one byte short", [](VpuMemRequest &m) { m.blocks[0].size -= 1; }},
        {"block 0 null", [](VpuMemRequest &m) { m.blocks[0].virtAddr = nullptr; }},
        {"block 0 misaligned", [](VpuMemRequest &m) { m.blocks[0].virtAddr += 4; }},
        {"block 1 virtual misaligned", [](VpuMemRequest &m) { m.blocks[1].virtAddr += 2; }},
        {"block 1 physical null", [](VpuMemRequest &m) { m.blocks[1].physAddr = nullptr; }},
        {"block 1 physical misaligned", [](VpuMemRequest &m) { m.blocks[1].physAddr += 1; }},
        {"block 1 size", [](VpuMemRequest &m) { m.blocks[1].size = 5236735; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wk::Decoder d(VPU_CODEC_H264, true, false);
        ASSERT_EQ(d.load_ret, VPU_DEC_OK);
        c.spoil(d.mem);
        size_t before = log("0x5604").size();
        EXPECT_EQ(d.open(), VPU_DEC_ERR_PARAM);
        EXPECT_EQ(log("0x5604").size(), before);
    }
}

TEST_F(Wrapper, UnknownCodecIsRefusedAfterTheRecordIsCleared) {
    for (int codec : {15, -1}) {
        wk::Decoder d(codec, true, false);
        ASSERT_EQ(d.load_ret, VPU_DEC_OK);
        memset(d.block0.data(), 0xab, d.block0.size() * 8);
        EXPECT_EQ(d.open(), VPU_DEC_ERR_PARAM);
        const unsigned char *b = reinterpret_cast<const unsigned char *>(d.block0.data());
        EXPECT_EQ(b[0], 0xab);  // the first word stays
        size_t nonzero = 0;
        for (size_t i = 4; i < (size_t)d.mem.blocks[0].size; ++i) nonzero += b[i] != 0;
        EXPECT_EQ(nonzero, 0u);
    }
    EXPECT_TRUE(log("0x5604").empty());
}

// The driver format of every wrapper codec, and what the stand-in makes of
// it: only H.264 decodes; the others are refused at open, which the wrapper
// reports as a failed driver request. DivX 3 to 6 print a notice and open.
// The open record: the reorder flag by codec (H.264 takes the caller's, here
// 0), no file play, the second work buffer at the end of block 1, word 80
// set, and for JPEG word 84 and the ring's virtual address.
TEST_F(Wrapper, CodecTableReachesTheDriver) {
    const int format[15] = {0, 5, 0, 0, 0, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9};
    const int reorder[15] = {0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1};
    for (int codec = 0; codec < 15; ++codec) {
        SCOPED_TRACE("codec " + std::to_string(codec));
        testing::internal::CaptureStdout();
        wk::Decoder d(codec, true, false);
        d.params.reorder = 0;
        d.open();
        std::string out = testing::internal::GetCapturedStdout();
        const char *notice = codec == 1 ? "DivX3" : codec == 2 ? "DivX4" : codec == 3 ? "DivX56" : nullptr;
        if (notice)
            EXPECT_EQ(out, std::string("LEVEL: 1 Error: Find ") + notice + ", not supported ! \r\n");
        else
            EXPECT_EQ(out, "");
        EXPECT_EQ(d.params.filePlay, 0);
        EXPECT_EQ(d.open_ret, codec == 6 || codec == 7 ? VPU_DEC_OK : VPU_DEC_ERR_FAILURE);
        std::vector<std::string> opens = log("0x5604");
        ASSERT_FALSE(opens.empty());
        std::istringstream words(opens.back().substr(7));
        std::vector<long> w;
        for (long v; words >> v;) w.push_back(v);
        ASSERT_EQ(w.size(), 14u);
        EXPECT_EQ(w[0], format[codec]);
        EXPECT_EQ(w[7], reorder[codec]);
        EXPECT_EQ(w[8], 0);  // file play
        EXPECT_EQ(w[9], (long)d.block1.physAddr + 0x47E800);
        EXPECT_EQ(w[10], 0x80000);
        EXPECT_EQ(w[11], 1);
        EXPECT_EQ(w[12], codec == VPU_CODEC_JPEG);
        EXPECT_EQ(w[13], codec == VPU_CODEC_JPEG ? (long)d.block1.virtAddr : 0);
    }
}

TEST_F(Wrapper, CapabilitiesAndConfiguration) {
    int answer = -1;
    EXPECT_EQ(VPU_DecGetCapability(nullptr, VPU_DEC_CAP_FILE_MODE, &answer), VPU_DEC_OK);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(VPU_DecGetCapability(nullptr, VPU_DEC_CAP_TILE, &answer), VPU_DEC_OK);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(VPU_DecGetCapability(nullptr, VPU_DEC_CAP_CONSUMED_INFO, &answer), VPU_DEC_ERR_PARAM);
    EXPECT_EQ(VPU_DecGetCapability(nullptr, 4, &answer), VPU_DEC_ERR_PARAM);
    wk::Decoder d;
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(VPU_DecGetCapability(d.h, VPU_DEC_CAP_CONSUMED_INFO, &answer), VPU_DEC_OK);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(VPU_DecGetCapability(d.h, VPU_DEC_CAP_RESOLUTION_CHANGE, &answer), VPU_DEC_OK);
    EXPECT_EQ(answer, 1);

    struct Cfg {
        int cmd, value, ret;
    } cfgs[] = {
        {VPU_DEC_CFG_SKIP_MODE, 5, VPU_DEC_ERR_PARAM}, {VPU_DEC_CFG_SKIP_MODE, -1, VPU_DEC_ERR_PARAM},
        {VPU_DEC_CFG_INPUT_MODE, 3, VPU_DEC_ERR_PARAM}, {VPU_DEC_CFG_INPUT_MODE, 2, VPU_DEC_OK},
        {VPU_DEC_CFG_INPUT_MODE, 0, VPU_DEC_OK},       {VPU_DEC_CFG_BUFFER_DELAY, 0, VPU_DEC_OK},
        {3, 0, VPU_DEC_ERR_PARAM},                      {VPU_DEC_CFG_SKIP_MODE, 4, VPU_DEC_OK},
    };
    for (Cfg c : cfgs) EXPECT_EQ(VPU_DecConfig(d.h, c.cmd, &c.value), c.ret) << c.cmd << " " << c.value;
    int v = 0;
    EXPECT_EQ(VPU_DecConfig(nullptr, VPU_DEC_CFG_SKIP_MODE, &v), VPU_DEC_ERR_HANDLE);
    EXPECT_EQ(VPU_DecReset(nullptr), VPU_DEC_OK);
    EXPECT_EQ(VPU_DecReset(d.h), VPU_DEC_OK);
    EXPECT_EQ(VPU_DecFlushAll(nullptr), VPU_DEC_ERR_HANDLE);
    EXPECT_EQ(VPU_DecClose(nullptr), VPU_DEC_ERR_HANDLE);
}

// The skip values reach every decode-parameter record: key-frame search,
// skip mode, skip count. Until a frame is decoded only I frames are asked for.
TEST_F(Wrapper, SkipModesReachTheFrameStart) {
    vk::Stream st = load("v720_main.mp4");
    wk::Decoder d;
    ASSERT_TRUE(d.ok());
    int zero = 0;
    ASSERT_EQ(VPU_DecConfig(d.h, VPU_DEC_CFG_BUFFER_DELAY, &zero), VPU_DEC_OK);
    wk::Player p(d);
    ASSERT_TRUE(p.play(st, 0, 3, false));
    const int expect[5][3] = {{0, 0, 0}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {1, 0, 0}};
    int k = 4;
    for (int mode : {1, 2, 3, 4, 0}) {
        ASSERT_EQ(VPU_DecConfig(d.h, VPU_DEC_CFG_SKIP_MODE, &mode), VPU_DEC_OK);
        size_t before = log("0x560d").size();
        ASSERT_TRUE(p.chain(st.samples[k].data(), (int)st.samples[k].size(), st.codec_data));
        ++k;
        std::vector<std::string> starts = log("0x560d");
        ASSERT_GT(starts.size(), before);
        std::istringstream words(starts.back().substr(7));
        int handle, key, skip, count;
        words >> handle >> key >> skip >> count;
        EXPECT_EQ(key, expect[mode][0]) << mode;
        EXPECT_EQ(skip, expect[mode][1]) << mode;
        EXPECT_EQ(count, expect[mode][2]) << mode;
    }
    // The first start of the stream asked for I frames only.
    std::istringstream first(log("0x560d").front().substr(7));
    int handle, key, skip, count;
    first >> handle >> key >> skip >> count;
    EXPECT_EQ(skip, 1);
}

// Calls out of sequence leave the decoder as it was.
TEST_F(Wrapper, CallsOutOfSequence) {
    vk::Stream st = load("quadrants.mp4");
    wk::Decoder d;
    ASSERT_TRUE(d.ok());
    VpuDecStreamInfo info{};
    EXPECT_EQ(VPU_DecGetInitialInfo(d.h, &info), VPU_DEC_ERR_SEQUENCE);
    EXPECT_EQ(VPU_DecRegisterFrameBuffer(d.h, nullptr, 0), VPU_DEC_ERR_SEQUENCE);
    VpuDecOutputFrame out{};
    EXPECT_EQ(VPU_DecGetOutputFrame(d.h, &out), VPU_DEC_ERR_SEQUENCE);

    VpuDecInput in = input(st, 0);
    unsigned bits = 0;
    ASSERT_EQ(VPU_DecDecodeBuf(d.h, &in, &bits), VPU_DEC_OK);
    ASSERT_EQ(bits, VPU_DEC_BUF_INIT_DONE | VPU_DEC_BUF_INPUT_TAKEN);
    EXPECT_EQ(VPU_DecDecodeBuf(d.h, &in, &bits), VPU_DEC_ERR_SEQUENCE);  // state 1
    ASSERT_EQ(VPU_DecGetInitialInfo(d.h, &info), VPU_DEC_OK);
    EXPECT_EQ(VPU_DecGetInitialInfo(d.h, &info), VPU_DEC_ERR_SEQUENCE);
    EXPECT_EQ(VPU_DecDecodeBuf(d.h, &in, &bits), VPU_DEC_ERR_SEQUENCE);  // state 2

    // 31 frames are refused; 30 are taken.
    std::vector<VpuFrameBufferDesc> none(31);
    EXPECT_EQ(VPU_DecRegisterFrameBuffer(d.h, none.data(), 31), VPU_DEC_ERR_PARAM);
    d.info = info;
    ASSERT_EQ(VPU_DecRegisterFrameBuffer(d.h, nullptr, 0), VPU_DEC_ERR_FAILURE);  // the device wants frames
    ASSERT_EQ(d.start(30), VPU_DEC_ERR_SEQUENCE);  // the info was read already
    ASSERT_EQ(VPU_DecFlushAll(d.h), VPU_DEC_OK);   // state 2: flushes the ring only
}

// A sequence the VPU cannot decode is refused with its own answer at every
// step (never taken as "no header yet"); the decoder stays in state 0.
TEST_F(Wrapper, UndecodableSequenceIsRefused) {
    for (const char *file : {"h264_10bit.mp4", "h264_422.mp4"}) {
        SCOPED_TRACE(file);
        vk::Stream st = load(file);
        wk::Decoder d;
        ASSERT_TRUE(d.ok());
        size_t infos = log("0x5608").size();
        for (size_t k = 0; k < 3; ++k) {
            VpuDecInput in = input(st, k);
            unsigned bits = 0;
            EXPECT_EQ(VPU_DecDecodeBuf(d.h, &in, &bits), VPU_DEC_ERR_NOT_SUPPORTED);
            EXPECT_EQ(bits, VPU_DEC_BUF_INPUT_TAKEN);
            EXPECT_EQ(d.h->state, VPU_DEC_STATE_OPEN);
        }
        EXPECT_EQ(log("0x5608").size(), infos + 3);
    }
}

// A negative input length is refused before anything reaches the ring, in
// the sequence search and while decoding.
TEST_F(Wrapper, NegativeInputLengthIsRefused) {
    vk::Stream st = load("quadrants.mp4");
    wk::Decoder d;
    ASSERT_TRUE(d.ok());
    auto refused = [&](const char *when) {
        SCOPED_TRACE(when);
        size_t requests = log().size();
        int state = d.h->state;
        VpuDecInput in = input(st, 1);
        in.length = -1;
        unsigned bits = 0x5a5a;
        EXPECT_EQ(VPU_DecDecodeBuf(d.h, &in, &bits), VPU_DEC_ERR_PARAM);
        EXPECT_EQ(bits, 0x5a5au);
        EXPECT_EQ(log().size(), requests);  // not even the ring queried
        EXPECT_EQ(d.h->state, state);
    };
    refused("state 0");
    VpuDecInput in = input(st, 0);
    unsigned bits = 0;
    ASSERT_EQ(VPU_DecDecodeBuf(d.h, &in, &bits), VPU_DEC_OK);
    ASSERT_TRUE(bits & VPU_DEC_BUF_INIT_DONE);
    ASSERT_EQ(d.start(), VPU_DEC_OK);
    refused("state 3");
}

TEST_F(Wrapper, ThirtyFramesAndOutputFetchedOnce) {
    vk::Stream st = load("quadrants.mp4");
    wk::Decoder d;
    ASSERT_TRUE(d.ok());
    int zero = 0;
    ASSERT_EQ(VPU_DecConfig(d.h, VPU_DEC_CFG_BUFFER_DELAY, &zero), VPU_DEC_OK);
    VpuDecInput in = input(st, 0);
    unsigned bits = 0;
    ASSERT_EQ(VPU_DecDecodeBuf(d.h, &in, &bits), VPU_DEC_OK);
    ASSERT_EQ(d.start(30), VPU_DEC_OK);

    // The first I frame is decoded on its own and shown at once (complete
    // once the next unit has begun).
    uint32_t rd, wr, before;
    VpuDecInput second = input(st, 1);
    ASSERT_EQ(VPU_DecDecodeBuf(d.h, &second, &bits), VPU_DEC_OK);
    EXPECT_TRUE(bits & VPU_DEC_BUF_SHOW) << std::hex << bits;
    vpu_DecGetBitstreamBuffer(*reinterpret_cast<vpu_handle *>(d.h), &rd, &wr, &before);
    VpuDecInput next = input(st, 2);
    EXPECT_EQ(VPU_DecDecodeBuf(d.h, &next, &bits), VPU_DEC_ERR_SEQUENCE);  // state 5
    uint32_t after;
    vpu_DecGetBitstreamBuffer(*reinterpret_cast<vpu_handle *>(d.h), &rd, &wr, &after);
    EXPECT_EQ(after, before);  // nothing consumed
    EXPECT_EQ(VPU_DecFlushAll(d.h), VPU_DEC_ERR_FAILURE);  // fetch the frame first

    VpuDecOutputFrame out{};
    ASSERT_EQ(VPU_DecGetOutputFrame(d.h, &out), VPU_DEC_OK);
    EXPECT_EQ(VPU_DecGetOutputFrame(d.h, &out), VPU_DEC_ERR_SEQUENCE);
    EXPECT_EQ(out.picType, VPU_PIC_IDR);
    VpuFrameBufferDesc *all[VPU_DEC_MAX_FRAMES];
    int count = 0;
    ASSERT_EQ(VPU_DecAllRegFrameInfo(d.h, all, &count), VPU_DEC_OK);
    ASSERT_EQ(count, 30);
    EXPECT_NE(std::find(all, all + count, out.frame), all + count);
    EXPECT_NE(out.frame, &d.frames[0]);  // the wrapper's own copy
    EXPECT_EQ(out.frame->physY, d.frames[out.frame - all[0]].physY);
    EXPECT_EQ(out.extra->cropRight, 640);
    EXPECT_EQ(out.extra->cropBottom, 480);
    EXPECT_EQ(out.extra->sampleAspect, 65536u);

    // Given back once; the second time makes no request.
    size_t clears = log("0x5610").size();
    EXPECT_EQ(VPU_DecOutFrameDisplayed(d.h, out.frame), VPU_DEC_OK);
    EXPECT_EQ(log("0x5610").size(), clears + 1);
    EXPECT_EQ(VPU_DecOutFrameDisplayed(d.h, out.frame), VPU_DEC_OK);
    EXPECT_EQ(log("0x5610").size(), clears + 1);
    EXPECT_EQ(VPU_DecOutFrameDisplayed(d.h, &d.frames[0]), VPU_DEC_ERR_PARAM);  // not a registered copy
    EXPECT_EQ(VPU_DecOutFrameDisplayed(nullptr, out.frame), VPU_DEC_ERR_HANDLE);
}

// Sequence search: fewer than 512 bytes buffered asks for more input without
// an initial-information request; the codec data goes into the ring once.
TEST_F(Wrapper, SequenceSearchWaitsForData) {
    vk::Stream st = load("quadrants.mp4");
    wk::Decoder d;
    ASSERT_TRUE(d.ok());
    std::vector<uint8_t> small(st.samples[0].begin(), st.samples[0].begin() + 100);
    VpuDecInput in{};
    in.data = small.data();
    in.length = (int)small.size();
    in.codecData = st.codec_data.data();
    in.codecDataLength = (int)st.codec_data.size();
    unsigned bits = 0;
    ASSERT_LT(2 * small.size() + st.codec_data.size(), 512u);
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(VPU_DecDecodeBuf(d.h, &in, &bits), VPU_DEC_OK);
        EXPECT_EQ(bits, VPU_DEC_BUF_INPUT_TAKEN | VPU_DEC_BUF_NEED_INPUT);
    }
    EXPECT_TRUE(log("0x5608").empty());
    std::vector<std::string> updates = log("0x560c");
    ASSERT_EQ(updates.size(), 3u);  // codec data, then the inputs
    std::string cd = " " + std::to_string(st.codec_data.size()), input = " " + std::to_string(small.size());
    EXPECT_EQ(updates[0].substr(updates[0].size() - cd.size()), cd);
    EXPECT_EQ(updates[1].substr(updates[1].size() - input.size()), input);
    EXPECT_EQ(updates[2].substr(updates[2].size() - input.size()), input);
}

// Decoding waits until the buffer delay is buffered while input keeps
// coming; the end-of-stream marker starts a frame whatever is buffered, and
// is written only once.
TEST_F(Wrapper, BufferDelayAndEndOfStreamMarker) {
    vk::Stream st = load("v720_main.mp4");
    wk::Decoder d;
    ASSERT_TRUE(d.ok());
    wk::Player p(d);
    uint32_t rd, wr, fr;
    vpu_handle inst = *reinterpret_cast<vpu_handle *>(d.h);
    size_t i = 0;
    for (;;) {  // up to 60000 bytes buffered
        ASSERT_LT(i, st.samples.size());
        vpu_DecGetBitstreamBuffer(inst, &rd, &wr, &fr);
        if (VPU_DEC_RING_SIZE - fr + st.samples[i].size() >= 60000) break;
        ASSERT_TRUE(p.chain(st.samples[i].data(), (int)st.samples[i].size(), st.codec_data));
        ++i;
    }
    ASSERT_GT(i, 2u);
    EXPECT_EQ(p.run.inits, 1);
    EXPECT_TRUE(log("0x560d").empty());
    unsigned nothing = p.run.bits.back();
    EXPECT_EQ(nothing, VPU_DEC_BUF_INPUT_TAKEN | VPU_DEC_BUF_NEED_INPUT);

    // An input without data starts a frame once 512 bytes are buffered.
    VpuDecInput none{};
    unsigned bits = 0;
    ASSERT_EQ(VPU_DecDecodeBuf(d.h, &none, &bits), VPU_DEC_OK);
    EXPECT_EQ(log("0x560d").size(), 1u) << std::hex << bits << " " << std::dec << VPU_DEC_RING_SIZE - fr;
    VpuDecOutputFrame out{};
    if (bits & VPU_DEC_BUF_SHOW) {
        ASSERT_EQ(VPU_DecGetOutputFrame(d.h, &out), VPU_DEC_OK);
    }

    size_t ends = 0;
    for (int k = 0; k < 3; ++k) {
        const uint8_t marker = 0;
        VpuDecInput eos{};
        eos.data = const_cast<uint8_t *>(&marker);
        ASSERT_EQ(VPU_DecDecodeBuf(d.h, &eos, &bits), VPU_DEC_OK);
        if (bits & VPU_DEC_BUF_SHOW) {
        ASSERT_EQ(VPU_DecGetOutputFrame(d.h, &out), VPU_DEC_OK);
    }
        EXPECT_FALSE(bits & VPU_DEC_BUF_NEED_INPUT);
    }
    for (const std::string &l : log("0x560c")) ends += l.size() > 2 && l.substr(l.size() - 2) == " 0";
    EXPECT_EQ(ends, 1u);
    EXPECT_EQ(log("0x560d").size(), 4u);
}

// An input that straddles the ring's end is written in two pieces with two
// updates, the second at the ring's start.
TEST_F(Wrapper, InputStraddlingTheRingEnd) {
    vk::Stream st = load("v720_main.mp4");
    wk::Decoder d;
    ASSERT_TRUE(d.ok());
    wk::Player p(d);
    vpu_handle inst = *reinterpret_cast<vpu_handle *>(d.h);
    uint32_t ring = d.block1.physAddr, rd = 0, wr = 0, fr = 0;
    for (size_t i = 0; i < st.samples.size(); ++i) {
        vpu_DecGetBitstreamBuffer(inst, &rd, &wr, &fr);
        uint32_t n = (uint32_t)st.samples[i].size();
        bool straddles = wr + n > ring + VPU_DEC_RING_SIZE;
        size_t updates = log("0x560c").size();
        ASSERT_TRUE(p.chain(st.samples[i].data(), (int)n, st.codec_data));
        if (!straddles) continue;
        std::vector<std::string> u = log("0x560c");
        ASSERT_EQ(u.size(), updates + 2);
        std::string first = " " + std::to_string(ring + VPU_DEC_RING_SIZE - wr);
        std::string second = " " + std::to_string(n - (ring + VPU_DEC_RING_SIZE - wr));
        EXPECT_EQ(u[updates].substr(u[updates].size() - first.size()), first);
        EXPECT_EQ(u[updates + 1].substr(u[updates + 1].size() - second.size()), second);
        return;
    }
    FAIL() << "no input straddled the ring's end";
}

// Inputs without a sequence header: the 501st fails its step; the end-of-
// stream marker in its place ends the stream instead.
TEST_F(Wrapper, SequenceSearchGivesUp) {
    for (bool marker : {true, false}) {  // the end of the stream resets the counters
        SCOPED_TRACE(marker ? "marker" : "input");
        wk::Decoder d;
        ASSERT_TRUE(d.ok());
        std::vector<uint8_t> junk(600, 0x11);
        VpuDecInput in{};
        in.data = junk.data();
        in.length = 4;
        unsigned bits = 0;
        for (int k = 0; k < 500; ++k) ASSERT_EQ(VPU_DecDecodeBuf(d.h, &in, &bits), VPU_DEC_OK) << k;
        if (marker) in.length = 0;
        int r = VPU_DecDecodeBuf(d.h, &in, &bits);
        if (marker) {
            EXPECT_EQ(r, VPU_DEC_OK);
            EXPECT_EQ(bits, VPU_DEC_BUF_EOS);
            // Ended: an input without data asks for more.
            VpuDecInput none{};
            EXPECT_EQ(VPU_DecDecodeBuf(d.h, &none, &bits), VPU_DEC_OK);
            EXPECT_EQ(bits, VPU_DEC_BUF_NEED_INPUT | VPU_DEC_BUF_INPUT_TAKEN);
        } else {
            EXPECT_EQ(r, VPU_DEC_ERR_FAILURE);
            EXPECT_EQ(VPU_DecDecodeBuf(d.h, &in, &bits), VPU_DEC_OK);  // the counters start again
        }
        VPU_DecClose(d.h);
        d.h = nullptr;
    }
}

// The log level's digit turns the dumps on: bit 2 the bitstream, bit 4 the
// pictures; a letter or an empty file none.
TEST_F(Wrapper, LogLevelDumps) {
    vk::Stream st = load("quadrants.mp4");
    std::string fs = root.path + "/fs";
    mkdir(fs.c_str(), 0755);
    mkdir((fs + "/etc").c_str(), 0755);
    mkdir((fs + "/sdc").c_str(), 0755);
    struct Case {
        const char *level;
        bool bits, yuv;
    } cases[] = {{"6", true, true}, {"2", true, false}, {"a", false, false}, {"", false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("level '") + c.level + "'");
        ts::write_file(fs + "/etc/vpu_log_level", c.level);
        unlink((fs + "/sdc/temp_wrapper.bit").c_str());
        unlink((fs + "/sdc/temp_wrapper.yuv").c_str());
        // Each process starts without the dump files.
        if (fpBitstream) fclose(fpBitstream);
        if (fpYUV) fclose(fpYUV);
        fpBitstream = fpYUV = nullptr;
        {
            wk::Decoder d(VPU_CODEC_H264, true, false);
            d.params.picWidth = 640;
            d.params.picHeight = 480;
            ASSERT_EQ(d.open(), VPU_DEC_OK);
            wk::Player p(d);
            ASSERT_TRUE(p.play(st, 0, 20));
        }
        struct stat sb;
        bool bits = stat((fs + "/sdc/temp_wrapper.bit").c_str(), &sb) == 0;
        EXPECT_EQ(bits, c.bits);
        if (bits) {
            size_t total = st.codec_data.size();
            for (int k = 0; k <= 20; ++k) total += st.samples[k].size();
            EXPECT_EQ((size_t)sb.st_size, total);
        }
        bool yuv = stat((fs + "/sdc/temp_wrapper.yuv").c_str(), &sb) == 0;
        EXPECT_EQ(yuv, c.yuv);
        if (yuv) {
            EXPECT_GT(sb.st_size, 0);
            EXPECT_EQ(sb.st_size % (640 * 480 * 3 / 2), 0);
        }
    }
}

}  // namespace
