// Rules of the VPU wrapper that a plain decode does not show: the stall
// limits, the consumed-input correction, the tiled frame records, and the
// output report's rules for repeats, damaged pictures, frames given back,
// skips, flushes and restarts (over the stand-in, with the decoder record
// set up by hand where a stream cannot reach a case).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "platform/device.h"
#include "testsupport.h"
#include "vpu_dec_context.h"
#include "vpu_wrapkit.h"

namespace {

// A decoder record of its own, cleared, in the given state.
struct HandMade {
    explicit HandMade(int state) : mem((sizeof(VpuDecContext) + 7) / 8, 0) { ctx()->state = state; }
    VpuDecContext *ctx() { return reinterpret_cast<VpuDecContext *>(mem.data()); }
    std::vector<uint64_t> mem;
};

struct StallCase {
    const char *name;
    int state;
    int init_size, dec_size, null_loop;  // counters before the step
    int length;                          // the step's input, taken; 0: the end-of-stream marker
    bool ok;
    unsigned bits;  // afterwards
    int state_after;
};

const StallCase kStalls[] = {
    {"init size at the limit", VPU_DEC_STATE_OPEN, 0x2C0000 - 10, 0, 0, 10, true, 1, 0},
    {"init size beyond", VPU_DEC_STATE_OPEN, 0x2C0000 - 10, 0, 0, 11, false, 1, 0},
    {"init size beyond, the marker ends the stream", VPU_DEC_STATE_OPEN, 0x2C0001, 0, 0, 0, true,
     VPU_DEC_BUF_EOS, VPU_DEC_STATE_EOS},
    {"decoded size at the limit", VPU_DEC_STATE_DEC, 0, 0xC800000 - 1, 0, 1, true, 1, 3},
    {"decoded size beyond", VPU_DEC_STATE_STARTFRAME, 0, 0xC800000, 0, 1, false, 1, 4},
    {"steps at the limit", VPU_DEC_STATE_DEC, 0, 0, 499999, 5, true, 1, 3},
    {"steps beyond", VPU_DEC_STATE_DEC, 0, 0, 500000, 5, false, 1, 3},
    {"steps beyond, the marker ends the stream", VPU_DEC_STATE_DEC, 0, 0, 500000, 0, true,
     VPU_DEC_BUF_EOS, VPU_DEC_STATE_EOS},
};

void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }

class StallLimits : public ::testing::TestWithParam<StallCase> {};

TEST_P(StallLimits, EndHopelessLoops) {
    const StallCase &c = GetParam();
    HandMade m(c.state);
    total_init_size = c.init_size;
    total_init_loop = 0;
    total_dec_size = c.dec_size;
    total_dec_loop = 0;
    total_null_loop = c.null_loop;
    unsigned char data[16] = {};
    VpuDecInput in{};
    in.data = data;
    in.length = c.length;
    unsigned bits = VPU_DEC_BUF_INPUT_TAKEN;
    int ok = 1;
    VpuCheckDeadLoop(m.ctx(), &in, &bits, &ok);
    EXPECT_EQ(ok != 0, c.ok);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(m.ctx()->state, c.state_after);
    if (!c.ok) {
        EXPECT_EQ(total_init_size + total_dec_size + total_init_loop + total_dec_loop, 0);
    }
    total_init_size = total_dec_size = total_null_loop = 0;
}

INSTANTIATE_TEST_SUITE_P(Wrapper, StallLimits, ::testing::ValuesIn(kStalls),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             std::replace_if(n.begin(), n.end(), [](char ch) { return !isalnum(ch); }, '_');
                             return n;
                         });

// A decoded frame whose start address lies outside the ring is taken to
// start where the last one ended, unless nothing was consumed since the
// open or a flush.
TEST(WrapperRules, ConsumedInputCorrection) {
    constexpr uint32_t kRing = 0x10000, kEnd = kRing + 1000;
    struct Case {
        const char *what;
        uint32_t start, last_end;
        int consumed;         // the frame's bytes afterwards
        uint32_t start_after;
    } cases[] = {
        {"below the ring", 0x10, kRing + 100, 200, kRing + 100},
        {"beyond the ring", kEnd + 1, kRing + 100, 200, kRing + 100},
        {"inside the ring", kRing + 150, kRing + 100, 77, kRing + 150},
        {"nothing consumed yet", 0x10, kEnd, 77, 0x10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HandMade m(VPU_DEC_STATE_DEC);
        VpuDecContext *ctx = m.ctx();
        ctx->consumedOn = 1;
        ctx->ringPhys = kRing;
        ctx->ringEnd = kEnd;
        ctx->lastConsumedEnd = c.last_end;
        vpu_output_info_rec rec{};
        rec.start_phys = c.start;
        rec.end_phys = kRing + 300;
        rec.consumed = 77;
        EXPECT_EQ(VpuSaveDecodedFrameInfo(ctx, -1, &rec, nullptr), 1);
        EXPECT_EQ(rec.consumed, c.consumed);
        EXPECT_EQ(rec.start_phys, c.start_after);
        EXPECT_EQ(ctx->consumedLength, c.consumed);
        EXPECT_EQ(ctx->lastConsumedEnd, kRing + 300);
    }
}

// Tiled maps pack the plane addresses into the driver's frame record; a
// linear map copies them.
TEST(WrapperRules, TiledFrameRecords) {
    struct Case {
        int map;
        uint32_t y, cb, cr;
    } cases[] = {
        {VPU_MAP_LINEAR, 0x12345678, 0x23456789, 0x2345a000},
        {VPU_MAP_TILED_FRAME, 0x12345234, 0x56000000, 0},
        {VPU_MAP_TILED_FIELD, 0x12345234, 0x56345674, 0x56780000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.map);
        HandMade m(VPU_DEC_STATE_REGFRAME);
        m.ctx()->mapType = c.map;
        VpuFrameBufferDesc f[2] = {};
        for (int i = 0; i < 2; ++i) {
            f[i].strideY = 1280;
            f[i].strideC = 640;
            f[i].physY = 0x12345678;
            f[i].physCb = 0x23456789;
            f[i].physCr = 0x2345a000;
            f[i].physYBottom = 0x34567000;
            f[i].physCBottom = 0x45678abc;
            f[i].physMv = 0x5000 + i;
        }
        VPU_DecRegisterFrameBuffer(m.ctx(), f, 2);  // the driver refuses the hand-made instance
        for (int i = 0; i < 2; ++i) {
            const vpu_frame_rec &r = m.ctx()->drvFrames[i];
            EXPECT_EQ(r.index, i);
            EXPECT_EQ(r.stride_y, 1280);
            EXPECT_EQ(r.stride_c, 640);
            EXPECT_EQ(r.y_phys, c.y);
            EXPECT_EQ(r.cb_phys, c.cb);
            EXPECT_EQ(r.cr_phys, c.cr);
            EXPECT_EQ(r.mv_phys, 0x5000u + i);
        }
    }
}

// The frame indexes given back to the VPU (request 0x5610) from entry `from` on.
std::vector<long> given_back(size_t from) {
    std::vector<long> out;
    auto r = vk::device_requests(VPU_REQ_DEC_CLR_DISP);
    for (size_t i = from; i < r.size(); ++i) out.push_back(r[i][1]);
    return out;
}

// Decode steps over a stream without a buffer delay, one sample at a time.
struct Stepper {
    Stepper(const char *media, int codec_delay = 0) {
        EXPECT_TRUE(vk::load_stream(ts::media(media), &st));
        if (!d.ok()) return;
        VPU_DecConfig(d.h, VPU_DEC_CFG_BUFFER_DELAY, &codec_delay);
    }
    VpuDecContext *ctx() { return d.h; }
    // One step; registers the frames at the sequence start and takes a
    // frame out when one is shown (into *out).
    unsigned step(VpuDecOutputFrame *out = nullptr) {
        VpuDecInput in{};
        const uint8_t marker = 0;
        bool end = next >= st.samples.size();
        in.data = const_cast<uint8_t *>(end ? &marker : st.samples[next].data());
        in.length = end ? 0 : (int)st.samples[next].size();
        in.codecData = st.codec_data.data();
        in.codecDataLength = (int)st.codec_data.size();
        unsigned bits = 0;
        ret = VPU_DecDecodeBuf(d.h, &in, &bits);
        if (bits & VPU_DEC_BUF_INIT_DONE) {
            EXPECT_EQ(d.start(), VPU_DEC_OK);
        }
        if (bits & (VPU_DEC_BUF_SHOW | VPU_DEC_BUF_SHOW_DAMAGED)) {
            VpuDecOutputFrame o{};
            EXPECT_EQ(VPU_DecGetOutputFrame(d.h, &o), VPU_DEC_OK);
            if (out) *out = o;
        }
        if (bits & VPU_DEC_BUF_CONSUMED_INFO) {
            VpuDecConsumedInfo ci{};
            VPU_DecGetConsumedFrameInfo(d.h, &ci);
        }
        if ((bits & VPU_DEC_BUF_INPUT_TAKEN) && !end) ++next;
        return bits;
    }
    int index(const VpuFrameBufferDesc *f) { return int(f - ctx()->frames); }

    wk::Decoder d;
    vk::Stream st;
    size_t next = 0;
    int ret = 0;
};

constexpr unsigned kShown = VPU_DEC_BUF_SHOW | VPU_DEC_BUF_SHOW_DAMAGED;

struct WrapperStream : ::testing::Test {
    ts::TempRoot root;
};

// The VPU shows again a frame that is already out: it goes back to the VPU
// at once and counts as dropped. The frame output last, decoded again and
// shown next: a repeat, with no new output frame.
TEST_F(WrapperStream, FrameAlreadyOutAndShownTwice) {
    for (bool in_sync : {false, true}) {
        SCOPED_TRACE(in_sync ? "same frame twice" : "frame already out");
        Stepper s("reorder_max.mp4");  // all intra: display order is decode order
        ASSERT_TRUE(s.d.ok());
        VpuDecOutputFrame first{};
        unsigned bits = 0;
        for (int k = 0; k < 20 && !(bits & kShown); ++k) bits = s.step(&first);
        ASSERT_TRUE(bits & VPU_DEC_BUF_SHOW);
        const int i = s.index(first.frame);
        // The frame is freed behind the wrapper's back; the VPU decodes into it next.
        ASSERT_EQ(vpu_DecClrDispFlag(s.ctx()->handle, i), 0);
        if (in_sync) s.ctx()->dispState[i] = VPU_DISP_FREE;
        size_t clears = vk::device_requests(VPU_REQ_DEC_CLR_DISP).size();
        bits = 0;
        VpuDecOutputFrame out{};
        for (int k = 0; k < 100 && !(bits & (kShown | VPU_DEC_BUF_REPEAT | VPU_DEC_BUF_DROPPED)); ++k)
            bits = s.step(&out);
        ASSERT_EQ(s.ret, VPU_DEC_OK);
        if (in_sync) {
            EXPECT_EQ(bits & ~(VPU_DEC_BUF_INPUT_TAKEN | VPU_DEC_BUF_CONSUMED_INFO), VPU_DEC_BUF_REPEAT);
            EXPECT_EQ(s.ctx()->state, VPU_DEC_STATE_DEC);
            EXPECT_TRUE(given_back(clears).empty());
        } else {
            EXPECT_EQ(bits & ~(VPU_DEC_BUF_INPUT_TAKEN | VPU_DEC_BUF_CONSUMED_INFO), VPU_DEC_BUF_DROPPED);
            EXPECT_EQ(given_back(clears), std::vector<long>{i});
        }
        VpuDecOutputFrame none{};
        EXPECT_EQ(VPU_DecGetOutputFrame(s.d.h, &none), VPU_DEC_ERR_SEQUENCE);
    }
}

// Pictures shown before a key picture are damaged; so are the first five B
// pictures before a reference, even once a key picture counts as shown. The
// picture types of frames decoded and not yet shown are rewritten.
TEST_F(WrapperStream, DamagedPictures) {
    struct Case {
        const char *what;
        int type;      // rewritten to, for the first `rewrites` pictures shown
        int rewrites;
        bool key_shown;  // set by hand after the open
        int damaged;     // the first pictures shown damaged
    } cases[] = {{"P before a key picture", VPU_PIC_P, 3, false, -1},
                 {"five B pictures before a reference", VPU_PIC_B, 7, true, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Stepper s("quadrants.mp4");
        ASSERT_TRUE(s.d.ok());
        s.ctx()->keyWait = 0;  // frames are shown in decode order's delay
        s.ctx()->keyShown = c.key_shown;
        std::vector<int> types;
        std::vector<bool> damaged;
        for (int k = 0; k < 200 && types.size() < 12; ++k) {
            if ((int)types.size() < c.rewrites) {
                for (int i = 0; i < s.ctx()->frameCount; ++i)
                    if (s.ctx()->dispState[i] == VPU_DISP_DECODED) {
                        s.ctx()->decoded[i].picType = c.type;
                        s.ctx()->decoded[i].picTypeExt = 0;
                    }
            }
            VpuDecOutputFrame out{};
            unsigned bits = s.step(&out);
            ASSERT_EQ(s.ret, VPU_DEC_OK);
            if (!(bits & kShown)) continue;
            types.push_back(out.picType);
            damaged.push_back(bits & VPU_DEC_BUF_SHOW_DAMAGED);
            VPU_DecOutFrameDisplayed(s.d.h, out.frame);
        }
        ASSERT_EQ(types.size(), 12u);
        for (int k = 0; k < c.rewrites; ++k) ASSERT_EQ(types[k], c.type) << k;
        bool key = false;
        for (size_t k = 0; k < types.size(); ++k) {
            bool want = c.damaged >= 0 ? (int)k < c.damaged
                                       : !key && types[k] != VPU_PIC_I && types[k] != VPU_PIC_IDR;
            key = key || types[k] == VPU_PIC_I || types[k] == VPU_PIC_IDR;
            EXPECT_EQ(damaged[k], want) << k << " type " << types[k];
        }
    }
}

// Skip mode B: every frame the VPU skips is reported as dropped (the
// stand-in shows no frame in a step that skips one).
TEST_F(WrapperStream, SkippedFramesAreReported) {
    Stepper s("quadrants.mp4");
    ASSERT_TRUE(s.d.ok());
    int skip_b = VPU_DEC_SKIP_B;
    ASSERT_EQ(VPU_DecConfig(s.d.h, VPU_DEC_CFG_SKIP_MODE, &skip_b), VPU_DEC_OK);
    int skipped = 0, reported = 0;
    for (int k = 0; k < 400; ++k) {
        size_t reports = vk::device_requests(VPU_REQ_DEC_OUTPUT_INFO).size();
        VpuDecOutputFrame out{};
        unsigned bits = s.step(&out);
        ASSERT_EQ(s.ret, VPU_DEC_OK);
        auto r = vk::device_requests(VPU_REQ_DEC_OUTPUT_INFO);
        int here = 0;
        for (size_t j = reports; j < r.size(); ++j) here += r[j][2] == -2;
        skipped += here;
        EXPECT_EQ((bits & VPU_DEC_BUF_DROPPED) != 0, here > 0) << k;
        reported += (bits & VPU_DEC_BUF_DROPPED) != 0;
        if (bits & kShown) VPU_DecOutFrameDisplayed(s.d.h, out.frame);
        if (bits & VPU_DEC_BUF_EOS) break;
    }
    EXPECT_GT(skipped, 10);
    EXPECT_EQ(reported, skipped);
}

// A flush while a frame runs: its output report is read and its display
// frame goes back to the VPU. Frames decoded and not shown keep their state
// through the flush and go back when decoding restarts; frames out stay out.
TEST_F(WrapperStream, FlushOfARunningFrameAndTheRestart) {
    Stepper s("quadrants.mp4");
    ASSERT_TRUE(s.d.ok());
    std::vector<VpuFrameBufferDesc *> out_frames;
    for (int k = 0; k < 40 || s.ctx()->state != VPU_DEC_STATE_DEC; ++k) {
        ASSERT_LT(k, 200);
        VpuDecOutputFrame out{};
        unsigned bits = s.step(&out);
        ASSERT_EQ(s.ret, VPU_DEC_OK);
        if (bits & kShown) out_frames.push_back(out.frame);
        while (out_frames.size() > 2) {
            VPU_DecOutFrameDisplayed(s.d.h, out_frames.front());
            out_frames.erase(out_frames.begin());
        }
    }
    // A frame starts behind the wrapper's back, as if its step had not come back.
    vpu_dec_param_rec param{};
    VpuDecInput in{};
    in.data = s.st.samples[s.next].data();
    in.length = (int)s.st.samples[s.next].size();
    ASSERT_EQ(VpuFillData(s.ctx()->handle, s.ctx(), in.data, in.length, 1, 0), 1);
    ASSERT_EQ(vpu_DecStartOneFrame(s.ctx()->handle, &param), 0);
    s.ctx()->state = VPU_DEC_STATE_STARTFRAME;

    size_t reports = vk::device_requests(VPU_REQ_DEC_OUTPUT_INFO).size();
    size_t clears = vk::device_requests(VPU_REQ_DEC_CLR_DISP).size();
    ASSERT_EQ(VPU_DecFlushAll(s.d.h), VPU_DEC_OK);
    EXPECT_EQ(s.ctx()->state, VPU_DEC_STATE_EOS);
    auto r = vk::device_requests(VPU_REQ_DEC_OUTPUT_INFO);
    ASSERT_EQ(r.size(), reports + 1);
    const long shown = r.back()[1];
    ASSERT_GE(shown, 0);
    EXPECT_EQ(given_back(clears), std::vector<long>{shown});
    EXPECT_EQ(s.ctx()->dispState[shown], VPU_DISP_FREE);

    std::set<long> decoded, out;
    for (int i = 0; i < s.ctx()->frameCount; ++i) {
        if (s.ctx()->dispState[i] == VPU_DISP_DECODED) decoded.insert(i);
        if (s.ctx()->dispState[i] == VPU_DISP_OUT) out.insert(i);
    }
    ASSERT_FALSE(decoded.empty());
    ASSERT_EQ(out.size(), out_frames.size());
    clears = vk::device_requests(VPU_REQ_DEC_CLR_DISP).size();
    s.step();  // real input restarts decoding
    std::vector<long> back = given_back(clears);
    EXPECT_EQ(std::set<long>(back.begin(), back.begin() + std::min(back.size(), decoded.size())), decoded);
    for (long i : back) EXPECT_EQ(out.count(i), 0u) << i;
}

// The stream's crop rectangle reaches the stream information.
TEST_F(WrapperStream, StreamInformationCrop) {
    Stepper s("v1080_high.mp4");
    ASSERT_TRUE(s.d.ok());
    unsigned bits = s.step();
    ASSERT_TRUE(bits & VPU_DEC_BUF_INIT_DONE);
    EXPECT_EQ(s.d.info.picHeight, 1088);
    EXPECT_EQ(s.d.info.cropLeft, 0);
    EXPECT_EQ(s.d.info.cropTop, 0);
    EXPECT_EQ(s.d.info.cropRight, 1920);
    EXPECT_EQ(s.d.info.cropBottom, 1080);
}

// No frame starts while fewer than 512 bytes are buffered, unless the end
// of the stream is written.
TEST_F(WrapperStream, FrameStartWaitsFor512Bytes) {
    Stepper s("quadrants.mp4");
    ASSERT_TRUE(s.d.ok());
    // The parameter sets and 500 bytes: the sequence is found, and the
    // 500 bytes stay buffered.
    VpuDecInput in{};
    in.data = s.st.samples[0].data();
    in.length = 500;
    in.codecData = s.st.codec_data.data();
    in.codecDataLength = (int)s.st.codec_data.size();
    unsigned bits = 0;
    ASSERT_EQ(VPU_DecDecodeBuf(s.d.h, &in, &bits), VPU_DEC_OK);
    ASSERT_TRUE(bits & VPU_DEC_BUF_INIT_DONE) << std::hex << bits;
    ASSERT_EQ(s.d.start(), VPU_DEC_OK);
    VpuDecInput none{};
    ASSERT_EQ(VPU_DecDecodeBuf(s.d.h, &none, &bits), VPU_DEC_OK);
    EXPECT_TRUE(vk::device_requests(VPU_REQ_DEC_START_FRAME).empty());
    const uint8_t marker = 0;
    VpuDecInput eos{};
    eos.data = const_cast<uint8_t *>(&marker);
    ASSERT_EQ(VPU_DecDecodeBuf(s.d.h, &eos, &bits), VPU_DEC_OK);
    EXPECT_EQ(vk::device_requests(VPU_REQ_DEC_START_FRAME).size(), 1u);
}

// While the sequence is searched, an input the ring cannot take fails the
// step with no result bits, and nothing of it is written.
TEST_F(WrapperStream, FullRingRefusesInputDuringTheSequenceSearch) {
    wk::Decoder d;
    ASSERT_TRUE(d.ok());
    std::vector<uint8_t> junk(0x280000, 0x11);
    VpuDecInput in{};
    in.data = junk.data();
    in.length = (int)junk.size();
    unsigned bits = 0;
    ASSERT_EQ(VPU_DecDecodeBuf(d.h, &in, &bits), VPU_DEC_OK);
    ASSERT_EQ(bits, VPU_DEC_BUF_INPUT_TAKEN | VPU_DEC_BUF_NEED_INPUT);
    size_t updates = vk::device_requests(VPU_REQ_DEC_UPDATE_BITS).size();
    in.length = 0x80001;  // one byte more than is free
    EXPECT_EQ(VPU_DecDecodeBuf(d.h, &in, &bits), VPU_DEC_ERR_FAILURE);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(vk::device_requests(VPU_REQ_DEC_UPDATE_BITS).size(), updates);
    total_init_size = total_init_loop = 0;
}

}  // namespace

namespace {

// With field-skip reporting, skips wait and each joins the next frame shown
// or dropped.
TEST_F(WrapperStream, PendingSkipsJoinTheNextFrames) {
    Stepper s("quadrants.mp4");
    ASSERT_TRUE(s.d.ok());
    std::vector<unsigned> shown;
    for (int k = 0; k < 200 && shown.size() < 4; ++k) {
        VpuDecOutputFrame out{};
        unsigned bits = s.step(&out);
        ASSERT_EQ(s.ret, VPU_DEC_OK);
        if (!(bits & kShown)) continue;
        if (shown.empty()) {
            s.ctx()->fieldSkip = 1;
            s.ctx()->pendingSkips = 2;
        }
        shown.push_back(bits & VPU_DEC_BUF_SKIPPED);
        VPU_DecOutFrameDisplayed(s.d.h, out.frame);
    }
    EXPECT_EQ(shown, (std::vector<unsigned>{0, VPU_DEC_BUF_SKIPPED, VPU_DEC_BUF_SKIPPED, 0}));
    EXPECT_EQ(s.ctx()->pendingSkips, 0);
}

}  // namespace

namespace {

// While frames decode, an input the ring cannot take is left with the
// caller: the step takes nothing and writes nothing (and fails when no
// output came either), and the same input is taken once frames have made
// room.
TEST_F(WrapperStream, FullRingLeavesTheInputWithTheCaller) {
    Stepper s("v720_main.mp4");
    ASSERT_TRUE(s.d.ok());
    int never = 0x7fffffff;  // no frame starts while input keeps coming
    ASSERT_EQ(VPU_DecConfig(s.d.h, VPU_DEC_CFG_BUFFER_DELAY, &never), VPU_DEC_OK);
    unsigned bits = VPU_DEC_BUF_INPUT_TAKEN;
    size_t updates = 0;
    for (int k = 0; k < 1000 && (bits & VPU_DEC_BUF_INPUT_TAKEN); ++k) {
        ASSERT_LT(s.next, s.st.samples.size());
        updates = vk::device_requests(VPU_REQ_DEC_UPDATE_BITS).size();
        bits = s.step();
        ASSERT_EQ(s.ret, VPU_DEC_OK);
    }
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(vk::device_requests(VPU_REQ_DEC_UPDATE_BITS).size(), updates);
    uint32_t rd, wr, free_bytes;
    vpu_DecGetBitstreamBuffer(s.ctx()->handle, &rd, &wr, &free_bytes);
    EXPECT_LT(free_bytes, s.st.samples[s.next].size());
    // A frame found running that brings no output report: with the input
    // not taken either, the step fails.
    s.ctx()->state = VPU_DEC_STATE_STARTFRAME;
    bits = s.step();
    EXPECT_EQ(s.ret, VPU_DEC_ERR_FAILURE);
    EXPECT_EQ(bits & VPU_DEC_BUF_INPUT_TAKEN, 0u);
    EXPECT_EQ(vk::device_requests(VPU_REQ_DEC_UPDATE_BITS).size(), updates);
    int zero = 0;
    ASSERT_EQ(VPU_DecConfig(s.d.h, VPU_DEC_CFG_BUFFER_DELAY, &zero), VPU_DEC_OK);
    const size_t waiting = s.next;
    for (int k = 0; k < 100 && s.next == waiting; ++k) {
        VpuDecOutputFrame out{};
        bits = s.step(&out);
        ASSERT_EQ(s.ret, VPU_DEC_OK);
        if (bits & kShown) VPU_DecOutFrameDisplayed(s.d.h, out.frame);
    }
    EXPECT_EQ(s.next, waiting + 1);
}

}  // namespace

namespace {

// The decode step's answers for file play and JPEG before any state is
// looked at (hand-made records: the stand-in opens neither).
TEST(WrapperRules, FilePlayAndJpegSteps) {
    struct Case {
        const char *what;
        int codec, file_play, seq_chunk, state;
        int frames_out;  // of two registered frames
        int input;       // 0 none, 1 the end-of-stream marker, 2 data
        int ret;
        unsigned bits;
        int state_after;
    } cases[] = {
        {"file play, nothing", VPU_CODEC_H264, 1, 0, VPU_DEC_STATE_DEC, 0, 0, VPU_DEC_OK,
         VPU_DEC_BUF_NEED_INPUT | VPU_DEC_BUF_INPUT_TAKEN, VPU_DEC_STATE_DEC},
        {"JPEG end, a frame free", VPU_CODEC_JPEG, 1, 0, VPU_DEC_STATE_DEC, 1, 1, VPU_DEC_OK, VPU_DEC_BUF_EOS,
         VPU_DEC_STATE_EOS},
        {"JPEG end, no frame free", VPU_CODEC_JPEG, 1, 0, VPU_DEC_STATE_DEC, 2, 1, VPU_DEC_OK,
         VPU_DEC_BUF_NO_FRAME | VPU_DEC_BUF_NO_SHOW, VPU_DEC_STATE_DEC},
        {"JPEG, nothing", VPU_CODEC_JPEG, 0, 0, VPU_DEC_STATE_DEC, 0, 0, VPU_DEC_OK,
         VPU_DEC_BUF_NEED_INPUT | VPU_DEC_BUF_INPUT_TAKEN, VPU_DEC_STATE_DEC},
        {"JPEG, nothing, sequence chunk pending", VPU_CODEC_JPEG, 1, 1, VPU_DEC_STATE_INIT_OK, 0, 0,
         VPU_DEC_ERR_SEQUENCE, 0, VPU_DEC_STATE_INIT_OK},
        {"JPEG picture, no frame free", VPU_CODEC_JPEG, 1, 0, VPU_DEC_STATE_DEC, 2, 2, VPU_DEC_OK,
         VPU_DEC_BUF_NO_FRAME | VPU_DEC_BUF_NO_SHOW, VPU_DEC_STATE_DEC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HandMade m(c.state);
        VpuDecContext *ctx = m.ctx();
        ctx->codec = c.codec;
        ctx->filePlay = ctx->jpegFile = c.file_play;
        ctx->seqChunk = c.seq_chunk;
        ctx->frameCount = 2;
        for (int i = 0; i < c.frames_out; ++i) ctx->dispState[i] = VPU_DISP_OUT;
        unsigned char data[8] = {};
        VpuDecInput in{};
        if (c.input) in.data = data;
        if (c.input == 2) in.length = 8;
        unsigned bits = 0;
        EXPECT_EQ(VPU_DecDecodeBuf(ctx, &in, &bits), c.ret);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(ctx->state, c.state_after);
    }
    total_init_size = total_init_loop = total_dec_size = total_dec_loop = total_null_loop = 0;
}

// A flush before the first output report changes nothing.
TEST_F(WrapperStream, FlushBeforeAnyOutputChangesNothing) {
    Stepper s("quadrants.mp4", 65536);
    ASSERT_TRUE(s.d.ok());
    ASSERT_TRUE(s.step() & VPU_DEC_BUF_INIT_DONE);
    ASSERT_EQ(s.ctx()->state, VPU_DEC_STATE_DEC);
    ASSERT_FALSE(s.ctx()->gotReport);
    EXPECT_EQ(VPU_DecFlushAll(s.d.h), VPU_DEC_OK);
    EXPECT_EQ(s.ctx()->state, VPU_DEC_STATE_DEC);
    EXPECT_TRUE(vk::device_requests(VPU_REQ_DEC_BITS_FLUSH).empty());
}

}  // namespace
