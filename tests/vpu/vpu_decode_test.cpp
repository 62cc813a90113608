// Decoding generated H.264 streams through the client and the stand-in.
#include <gtest/gtest.h>

#include <random>

#include "testsupport.h"
#include "vpu_testkit.h"

namespace {

struct Decode : ::testing::Test {
    ts::TempRoot root;
};

int count_steps(const vk::Run &run, int dec_idx) {
    int n = 0;
    for (const vk::Step &s : run.steps) n += s.ret == 0 && s.out.dec_idx == dec_idx;
    return n;
}

vk::Stream load(const char *name) {
    vk::Stream st;
    EXPECT_TRUE(vk::load_stream(ts::media(name), &st)) << name;
    return st;
}

TEST_F(Decode, FullHdStreamInOrderWithFfmpegPixels) {
    vk::Stream st = load("v1080_high.mp4");
    vk::Session s;
    vk::Run run = vk::run_stream(s, st, vk::RunOptions{}, true);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(s.info.width, 1920);
    EXPECT_EQ(s.info.height, 1088);
    EXPECT_EQ(s.info.crop_left, 0);
    EXPECT_EQ(s.info.crop_top, 0);
    EXPECT_EQ(s.info.crop_right, 1920);
    EXPECT_EQ(s.info.crop_bottom, 1080);
    EXPECT_EQ(s.info.fr_num, 60);  // time_scale 60, 2 x num_units_in_tick 1
    EXPECT_EQ(s.info.fr_den, 2);
    EXPECT_EQ(s.info.profile, 100);
    EXPECT_EQ(s.info.interlace, 0);
    EXPECT_EQ(s.info.min_frames, 2 + 1);  // reorder depth 2, no delay of its own
    EXPECT_TRUE(run.violations.empty()) << run.violations.front();
    EXPECT_EQ(count_steps(run, -1), 0);  // minimum + 6 always suffices

    // One decoded index per sample, in decode order, with its own size.
    size_t k = 0;
    int wraps = 0;
    for (const vk::Step &step : run.steps) {
        if (step.ret != 0 || step.out.dec_idx < 0) continue;
        ASSERT_LT(k, st.samples.size());
        EXPECT_EQ(step.out.consumed, (int)st.samples[k].size()) << "sample " << k;
        EXPECT_EQ(step.out.pic_type_ext & 1, k % 30 == 0 ? 1 : 0) << "sample " << k;
        if (k % 30 == 0) {
            EXPECT_EQ(step.out.pic_type, 0);
        }
        EXPECT_EQ(step.out.dec_width, 1920);
        EXPECT_EQ(step.out.dec_height, 1088);
        EXPECT_EQ(step.out.crop_bottom, 1080);
        EXPECT_EQ(step.out.progressive, 1);
        EXPECT_EQ(step.out.status, 0);
        EXPECT_EQ(step.out.more_in_chunk, 0);
        uint32_t span = (step.out.end_phys - step.out.start_phys + vk::Session::kRing) % vk::Session::kRing;
        EXPECT_EQ(span, (uint32_t)step.out.consumed);
        if (step.out.end_phys < step.out.start_phys) ++wraps;
        ++k;
    }
    EXPECT_EQ(k, st.samples.size());
    EXPECT_GT(wraps, 0);  // the 10 s stream is larger than the ring

    // Every picture shown once, in display order, as ffmpeg decodes it.
    std::vector<std::string> want = vk::ffmpeg_frame_md5(ts::media("v1080_high.mp4"));
    ASSERT_EQ(want.size(), st.samples.size());
    EXPECT_EQ(run.md5, want);
    // The end: drained pictures carry no decoded index, then -1 once, then -19.
    ASSERT_GE(run.steps.size(), 2u);
    EXPECT_EQ(run.steps[run.steps.size() - 2].out.disp_idx, -1);
    EXPECT_EQ(run.steps[run.steps.size() - 3].out.dec_idx, -3);
    EXPECT_EQ(run.steps.back().ret, VPU_START_END_OF_STREAM);
    EXPECT_EQ(s.start(), VPU_START_END_OF_STREAM);
}

// Planar output, Annex-B input, and the deepest reordering a level allows (a strict decoder
// holds 15 pictures back) within the minimum + 6 buffers.
TEST_F(Decode, PixelsAndBudgetAcrossLayouts) {
    struct Case {
        const char *file;
        bool interleave;
        int reorder;
        bool annexb;
    } cases[] = {{"quadrants.mp4", false, 2, false},
                 {"quadrants.mp4", true, 2, true},
                 {"reorder_max.mp4", true, 15, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        vk::Stream st = load(c.file);
        if (c.annexb) st = vk::to_annexb(st);
        vk::Session s(c.interleave);
        vk::Run run = vk::run_stream(s, st, vk::RunOptions{}, true);
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(s.info.min_frames, c.reorder + 1);
        EXPECT_EQ((int)s.frames.size(), s.info.min_frames + 6);
        EXPECT_TRUE(run.violations.empty());
        EXPECT_EQ(count_steps(run, -1), 0);
        EXPECT_EQ(run.md5, vk::ffmpeg_frame_md5(ts::media(c.file)));
        size_t k = 0;
        for (const vk::Step &step : run.steps) {
            if (step.ret == 0 && step.out.dec_idx >= 0 && k < st.samples.size()) {
                EXPECT_EQ(step.out.consumed, (int)st.samples[k++].size());
            }
        }
        EXPECT_EQ(k, st.samples.size());
    }
}

// No delay of the device's own: with a reorder depth of 2 the first picture
// leaves at the third decoded unit, then one per unit, and the drain gives
// the last two.
TEST_F(Decode, PicturesLeaveAsSoonAsDisplayOrderAllows) {
    vk::Stream st = load("quadrants.mp4");
    vk::Session s;
    vk::Run run = vk::run_stream(s, st, vk::RunOptions{});
    ASSERT_TRUE(run.ok);
    EXPECT_TRUE(run.violations.empty()) << run.violations.front();
    int decoded = 0, first_shown = -1, drained = 0;
    for (const vk::Step &step : run.steps) {
        if (step.ret != 0) continue;
        decoded += step.out.dec_idx >= 0;
        if (step.out.disp_idx >= 0 && first_shown < 0) first_shown = decoded;
        if (step.out.dec_idx >= 0 && decoded >= 3) {
            EXPECT_GE(step.out.disp_idx, 0) << "unit " << decoded;
        }
        drained += step.out.dec_idx == -3 && step.out.disp_idx >= 0;
    }
    EXPECT_EQ(first_shown, 3);
    EXPECT_EQ(drained, 2);
}

// Skip mode 1: every key frame is shown at the start that decoded it, with
// ffmpeg's pixels.
TEST_F(Decode, SkipModeOneShowsEachKeyFrameAtOnce) {
    vk::Stream st = load("v720_main.mp4");
    vk::Session s;
    vk::RunOptions opt;
    opt.skip_mode = 1;
    vk::Run run = vk::run_stream(s, st, opt, true);
    ASSERT_TRUE(run.ok);
    EXPECT_TRUE(run.violations.empty()) << run.violations.front();
    int keys = 0;
    for (const vk::Step &step : run.steps)
        if (step.ret == 0 && step.out.dec_idx >= 0) {
            EXPECT_EQ(step.out.disp_idx, step.out.dec_idx);
            ++keys;
        }
    EXPECT_EQ(keys, (int)st.samples.size() / 30);
    std::vector<std::string> want = vk::ffmpeg_frame_md5(ts::media("v720_main.mp4"));
    ASSERT_EQ(run.md5.size(), (size_t)keys);
    for (int k = 0; k < keys; ++k) EXPECT_EQ(run.md5[k], want[30 * k]) << "key frame " << k;
}

// A seek: flush in the middle, then skip mode 1 (only I and IDR units) until
// a frame is decoded: the P and B units up to the next IDR are skipped with
// their bytes accounted, and the pictures from there on are ffmpeg's.
TEST_F(Decode, FlushThenSkipModeOneResumesAtNextIdr) {
    vk::Stream st = load("v720_main.mp4");
    vk::Session s;
    vk::RunOptions first;
    first.last = 44;
    first.end = false;
    vk::Run a = vk::run_stream(s, st, first);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(s.flush_all(), 0);
    uint32_t rd, wr, fr;
    vpu_DecGetBitstreamBuffer(s.handle, &rd, &wr, &fr);
    EXPECT_EQ(rd, s.ring.phys);
    EXPECT_EQ(wr, s.ring.phys);
    EXPECT_EQ(fr, vk::Session::kRing);

    vk::RunOptions second;
    second.first = 45;
    second.key_wait = true;
    vk::Run b = vk::run_stream(s, st, second, true);
    ASSERT_TRUE(b.ok);
    EXPECT_TRUE(b.violations.empty());
    std::vector<const vk::Step *> taken;
    for (const vk::Step &step : b.steps)
        if (step.ret == 0 && step.out.dec_idx != -1 && step.out.dec_idx != -3) taken.push_back(&step);
    ASSERT_GT(taken.size(), 16u);
    for (int k = 0; k < 15; ++k) {  // samples 45..59
        EXPECT_EQ(taken[k]->out.dec_idx, -2) << "sample " << 45 + k;
        EXPECT_EQ(taken[k]->out.consumed, (int)st.samples[45 + k].size());
    }
    EXPECT_GE(taken[15]->out.dec_idx, 0);
    EXPECT_EQ(taken[15]->out.pic_type_ext & 1, 1);
    EXPECT_EQ(taken[15]->out.consumed, (int)st.samples[60].size());
    std::vector<std::string> want = vk::ffmpeg_frame_md5(ts::media("v720_main.mp4"));
    ASSERT_EQ(want.size(), st.samples.size());
    EXPECT_EQ(b.md5, std::vector<std::string>(want.begin() + 60, want.end()));
}

// Skip mode 2 skips exactly the non-reference B units.
TEST_F(Decode, SkipModeTwoSkipsOnlyNonReferenceB) {
    vk::Stream st = load("quadrants.mp4");
    int nonref = 0;
    for (const auto &smp : st.samples) {  // the first slice's nal_ref_idc
        for (size_t at = 0; at + 4 < smp.size();) {
            uint8_t h = smp[at + 4];
            if ((h & 0x1f) == 1 || (h & 0x1f) == 5) {
                nonref += ((h >> 5) & 3) == 0;
                break;
            }
            at += 4 + ((size_t)smp[at] << 24 | smp[at + 1] << 16 | smp[at + 2] << 8 | smp[at + 3]);
        }
    }
    ASSERT_GT(nonref, 0);
    vk::Session s;
    vk::RunOptions opt;
    opt.skip_mode = 2;
    vk::Run run = vk::run_stream(s, st, opt);
    ASSERT_TRUE(run.ok);
    EXPECT_TRUE(run.violations.empty());
    EXPECT_EQ(count_steps(run, -2), nonref);
    int decoded = 0, shown = 0;
    for (const vk::Step &step : run.steps) {
        decoded += step.ret == 0 && step.out.dec_idx >= 0;
        shown += step.ret == 0 && step.out.disp_idx >= 0;
        if (step.ret == 0 && step.out.dec_idx == -2) {
            EXPECT_EQ(step.out.pic_type, 2);
        }
    }
    EXPECT_EQ(decoded, (int)st.samples.size() - nonref);
    EXPECT_EQ(shown, decoded);
}

// No free buffer: E = -1 and the unit stays; a cleared buffer comes back,
// and a picture whose buffer is cleared while still decoding never shows.
TEST_F(Decode, BuffersReturnOnlyWhenCleared) {
    vk::Stream st = load("quadrants.mp4");
    vk::Session s;
    ASSERT_TRUE(s.write(st.codec_data));
    size_t next = 0;
    while (next < 40) ASSERT_TRUE(s.write(st.samples[next++]));
    ASSERT_EQ(s.initial_info(), 0);
    int count = s.info.min_frames;
    ASSERT_EQ(s.register_frames(count), 0);
    std::vector<int> given, shown;
    vpu_output_info_rec o{};
    for (int i = 0; i < 3 * count; ++i) {
        ASSERT_EQ(s.start(), 0);
        o = s.output();
        if (o.disp_idx >= 0) shown.push_back(o.disp_idx);
        if (o.dec_idx == -1) break;
        ASSERT_GE(o.dec_idx, 0);
        given.push_back(o.dec_idx);
    }
    ASSERT_EQ(o.dec_idx, -1);
    ASSERT_EQ((int)given.size(), count);  // every buffer given once before
    std::vector<int> sorted = given;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    uint32_t rd0, wr, fr, rd1;
    vpu_DecGetBitstreamBuffer(s.handle, &rd0, &wr, &fr);
    ASSERT_EQ(s.start(), 0);
    o = s.output();
    EXPECT_EQ(o.dec_idx, -1);
    vpu_DecGetBitstreamBuffer(s.handle, &rd1, &wr, &fr);
    EXPECT_EQ(rd1, rd0);  // the unit waits in the ring

    // Clear one shown buffer and the newest, still decoding.
    ASSERT_FALSE(shown.empty());
    int pending = given.back();
    ASSERT_EQ(std::count(shown.begin(), shown.end(), pending), 0);
    ASSERT_EQ(vpu_DecClrDispFlag(s.handle, shown.front()), 0);
    ASSERT_EQ(vpu_DecClrDispFlag(s.handle, pending), 0);
    EXPECT_LT(vpu_DecClrDispFlag(s.handle, count), 0);
    EXPECT_LT(vpu_DecClrDispFlag(s.handle, -1), 0);
    std::vector<int> again;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(s.start(), 0);
        o = s.output();
        ASSERT_GE(o.dec_idx, 0);
        again.push_back(o.dec_idx);
        EXPECT_NE(o.disp_idx, pending);
        if (o.disp_idx >= 0) shown.push_back(o.disp_idx);
    }
    std::sort(again.begin(), again.end());
    std::vector<int> want = {std::min(shown.front(), pending), std::max(shown.front(), pending)};
    EXPECT_EQ(again, want);
    // Drain: the cleared picture never comes out.
    for (size_t i = 1; i < shown.size(); ++i) vpu_DecClrDispFlag(s.handle, shown[i]);
    s.end_stream();
    int later = 0;
    for (int i = 0; i < 200; ++i) {
        int r = s.start();
        if (r == VPU_START_END_OF_STREAM) break;
        ASSERT_EQ(r, 0);
        o = s.output();
        if (o.disp_idx >= 0) {
            ++later;
            vpu_DecClrDispFlag(s.handle, o.disp_idx);
        }
        if (o.dec_idx == -1) FAIL() << "no buffer after clearing all";
    }
    // 40 units, one of them discarded.
    EXPECT_EQ((int)shown.size() + later, 39);
}

// Damaged data of every kind is answered, never crashes, and never reports
// an index outside the registered frames.
TEST_F(Decode, CorruptInputIsAnswered) {
    vk::Stream clean = load("quadrants.mp4");
    std::mt19937 rng(7);
    auto noise = [&](std::vector<uint8_t> &v, size_t from) {
        for (size_t i = from; i < v.size(); ++i) v[i] = (uint8_t)rng();
    };
    struct Case {
        const char *what;
        void (*damage)(vk::Stream &, decltype(noise) &);
    } cases[] = {
        {"bit flips", [](vk::Stream &st, decltype(noise) &) {
             for (size_t i = 3; i < st.samples.size(); i += 5)
                 for (size_t b = 8; b < st.samples[i].size(); b += 37) st.samples[i][b] ^= 0x5a;
         }},
        {"noise payloads", [](vk::Stream &st, decltype(noise) &n) {
             for (size_t i = 7; i < st.samples.size(); i += 11) n(st.samples[i], 5);
         }},
        {"impossible NAL length", [](vk::Stream &st, decltype(noise) &) {
             st.samples[20][0] = 0x7f;
             st.samples[90][0] = 0x00, st.samples[90][1] = 0x30;  // 3 MiB: more than the ring
         }},
        {"truncated samples", [](vk::Stream &st, decltype(noise) &) {
             for (size_t i = 2; i < st.samples.size(); i += 9) st.samples[i].resize(st.samples[i].size() / 2);
             st.samples.back().resize(3);
         }},
        {"garbage units", [](vk::Stream &st, decltype(noise) &n) {
             for (size_t i = 10; i < st.samples.size(); i += 13) {
                 st.samples[i].assign(300, 0);
                 n(st.samples[i], 0);
             }
         }},
    };
    int empty_reports = 0;  // nothing decoded, nothing to display: status bit 0x10
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vk::Stream st = clean;
        c.damage(st, noise);
        vk::Session s;
        vk::Run run = vk::run_stream(s, st, vk::RunOptions{});
        ASSERT_TRUE(run.ok);
        EXPECT_TRUE(run.violations.empty()) << run.violations.front();
        for (const vk::Step &step : run.steps) {
            EXPECT_TRUE(step.ret == 0 || step.ret == VPU_START_NEED_DATA || step.ret == VPU_START_END_OF_STREAM);
            empty_reports += step.ret == 0 && (step.out.status & 0x10);
        }
    }
    EXPECT_GT(empty_reports, 0);
}

// A NAL length that fits the ring but not behind the bytes before it in its
// unit can never complete: the device skips to the write pointer and goes on
// instead of waiting for data that can never fit.
TEST_F(Decode, NalReachingPastTheRingIsSkipped) {
    vk::Stream st = load("v720_main.mp4");
    std::vector<uint8_t> &smp = st.samples[30];
    const uint8_t aud[] = {0, 0, 0, 2, 9, 0xf0};
    smp.insert(smp.begin(), aud, aud + sizeof aud);
    uint32_t len = vk::Session::kRing - 4 - 3;  // + the AUD's 6 bytes + 4: past the ring
    for (int k = 0; k < 4; ++k) smp[6 + k] = (uint8_t)(len >> (24 - 8 * k));
    vk::Session s;
    vk::Run run = vk::run_stream(s, st, vk::RunOptions{});
    ASSERT_TRUE(run.ok);
    EXPECT_TRUE(run.violations.empty());
    int decoded = 0;
    for (const vk::Step &step : run.steps) decoded += step.ret == 0 && step.out.dec_idx >= 0;
    EXPECT_GT(decoded, (int)st.samples.size() - 40);  // only what was buffered is lost
}

}  // namespace
