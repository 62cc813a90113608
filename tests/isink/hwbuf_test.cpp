// The hardware buffer allocator through the IPU request log, and the
// GstBufMeta mark.
#include <stdlib.h>

#include <algorithm>

#include "isink_fixture.h"

extern "C" void hwbuffer_deconstructor(void);

namespace {

using isinktest::count;
using isinktest::requests;

const char *const kDev = "soc_ipua";
const char *const kAlloc = "0x490003";
const char *const kFree = "0x490004";

struct HwbufTest : ::testing::Test {
    ts::TempRoot root;
    // This runs even when an ASSERT has ended the test early, so no quota reaches the next test.
    void TearDown() override { unsetenv("TKSE_IPU_MEM_QUOTA"); }
    // One address serves CPU and IPU, so the record's three address fields and both out values
    // have to agree. A refused size gives null with no failure recorded here, and the caller
    // judges it.
    static mm_hwbuffer *take(int size) {
        uint32_t paddr = 0;
        void *vaddr = nullptr;
        mm_hwbuffer *b = mm_new_hw_buffer(size, &paddr, &vaddr);
        if (b) {
            EXPECT_EQ(paddr, b->paddr);
            EXPECT_EQ(vaddr, reinterpret_cast<void *>(uintptr_t(b->vaddr)));
            EXPECT_EQ(b->addr, b->paddr);
            EXPECT_EQ(b->vaddr, b->paddr);
        }
        return b;
    }
    // Sizes asked of the driver, in order.
    static std::vector<long> alloc_sizes() {
        // The first word after the code is the size as sent to the driver. Refused requests are
        // logged too, so they appear in the list.
        std::vector<long> s;
        for (auto &w : requests(kDev, kAlloc)) s.push_back(w[0]);
        return s;
    }
    static std::vector<long> freed() {
        std::vector<long> s;
        for (auto &w : requests(kDev, kFree)) s.push_back(w[0]);
        return s;
    }
};

// 600000 bytes need 147 pages, which is 602112, so the second and third buffers have one size and
// share a zone, while a single byte takes one page and lands in another zone.
TEST_F(HwbufTest, SizesRoundToPagesAndShareAZone) {
    mm_hwbuffer *one = take(1);
    ASSERT_NE(one, nullptr);
    mm_hwbuffer *a = take(600000), *b = take(602112);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(alloc_sizes(), (std::vector<long>{4096, 602112, 602112}));
    EXPECT_EQ(a->zone, b->zone);
    EXPECT_NE(a->zone, one->zone);
    const long a_addr = a->paddr, b_addr = b->paddr;
    // The zone keeps a released buffer while the other is in use.
    mm_free_hw_buffer(a);
    EXPECT_EQ(count(kDev, kFree), 0u);
    mm_free_hw_buffer(b);
    // The zone goes once its last buffer in use returns, and the one released last is freed first:
    // b, then a.
    EXPECT_EQ(freed(), (std::vector<long>{b_addr, a_addr}));
    mm_free_hw_buffer(one);
    EXPECT_EQ(count(kDev, kFree), 3u);
    mm_free_hw_buffer(nullptr);
}

TEST_F(HwbufTest, LastReleasedComesBackFirstWithoutTheDriver) {
    mm_hwbuffer *a = take(8192), *b = take(8192), *c = take(8192);
    ASSERT_TRUE(a && b && c);
    const uint32_t a_addr = a->paddr, b_addr = b->paddr, c_addr = c->paddr;
    mm_free_hw_buffer(a);
    mm_free_hw_buffer(b);
    // 5000 rounds up to 8192, the size of the zone with two idle buffers, so the one released last
    // comes back as the same record and the driver sees no fourth request.
    mm_hwbuffer *again = take(5000);
    EXPECT_EQ(again, b);
    EXPECT_EQ(again->paddr, b_addr);
    EXPECT_EQ(count(kDev, kAlloc), 3u);
    EXPECT_EQ(count(kDev, kFree), 0u);
    // Three in the zone, two given back: kept; the third destroys the zone.
    mm_free_hw_buffer(again);
    EXPECT_EQ(count(kDev, kFree), 0u);
    mm_free_hw_buffer(c);
    std::vector<long> f = freed();
    std::sort(f.begin(), f.end());
    std::vector<long> want{long(a_addr), long(b_addr), long(c_addr)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(f, want);
}

TEST_F(HwbufTest, ZonesOfOtherSizesAreLeftAlone) {
    mm_hwbuffer *small = take(4096), *big1 = take(65536), *big2 = take(65536);
    ASSERT_TRUE(small && big1 && big2);
    const uint32_t small_addr = small->paddr;
    mm_free_hw_buffer(big1);
    mm_free_hw_buffer(big2);
    EXPECT_EQ(count(kDev, kFree), 2u);
    // The small zone still works from its own buffer.
    mm_free_hw_buffer(small);
    EXPECT_EQ(freed().back(), long(small_addr));
    // The small zone went with its only buffer, so 100 bytes, rounded to one page, cost a fourth
    // driver request.
    mm_hwbuffer *again = take(100);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(count(kDev, kAlloc), 4u);
    mm_free_hw_buffer(again);
}

// Held are 8192 bytes in use and 8192 idle. Under a quota of 24576, 16384 more would make 32768
// and is refused; once the idle buffer is given back the sum is exactly 24576 and the retry
// passes. The idle buffer has the same size as kept, so a zone that is still in use gives up its
// idle memory too.
TEST_F(HwbufTest, RefusedOnceRecyclesOtherZonesAndRetries) {
    mm_hwbuffer *kept = take(8192), *idle = take(8192);
    ASSERT_TRUE(kept && idle);
    const uint32_t idle_addr = idle->paddr;
    mm_free_hw_buffer(idle);  // idle in its zone, memory still held
    // Room for one more 16 KiB only once the idle 8 KiB is gone.
    setenv("TKSE_IPU_MEM_QUOTA", "24576", 1);
    testing::internal::CaptureStdout();
    mm_hwbuffer *b = take(16384);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(b, nullptr) << out;
    EXPECT_NE(out.find("ioctl error, return"), std::string::npos) << out;
    EXPECT_NE(out.find("create_hwbuf recycle\n"), std::string::npos) << out;
    EXPECT_EQ(alloc_sizes(), (std::vector<long>{8192, 8192, 16384, 16384}));
    EXPECT_EQ(freed(), (std::vector<long>{long(idle_addr)}));
    mm_free_hw_buffer(b);
    mm_free_hw_buffer(kept);
}

TEST_F(HwbufTest, RefusedTwiceFailsAndLeavesTheOutsAlone) {
    mm_hwbuffer *kept = take(8192);
    ASSERT_NE(kept, nullptr);
    setenv("TKSE_IPU_MEM_QUOTA", "8192", 1);
    // A failed call must leave both outs as they were, so 77 and the variable's own address serve
    // as markers that have to survive.
    uint32_t paddr = 77;
    void *vaddr = &paddr;
    testing::internal::CaptureStdout();
    mm_hwbuffer *b = mm_new_hw_buffer(4096, &paddr, &vaddr);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(paddr, 77u);
    EXPECT_EQ(vaddr, &paddr);
    EXPECT_EQ(count(kDev, kAlloc), 3u);  // one granted, two refused
    for (const char *line : {"create_hwbuf recycle\ncreate_hwbuf", "create_hwbuf error\n",
                             "can not create hwbuf for size 4096\n", "mm_new_hw_buffer error\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;
    // The kept buffer is in use, so its zone was not recycled; the new
    // size's zone, left empty, is gone.
    EXPECT_EQ(count(kDev, kFree), 0u);
    EXPECT_EQ(mm_hw_zone_count(), 1);
    unsetenv("TKSE_IPU_MEM_QUOTA");
    // The failed attempt must leave the allocator usable: the same size succeeds once the quota is
    // lifted.
    mm_hwbuffer *later = take(4096);
    ASSERT_NE(later, nullptr);
    mm_free_hw_buffer(later);
    mm_free_hw_buffer(kept);
    EXPECT_EQ(count(kDev, kFree), 2u);
}

TEST_F(HwbufTest, SizesTheDriverCannotTakeAreRefused) {
    for (int size : {0, -1}) {
        uint32_t paddr = 0;
        void *vaddr = nullptr;
        EXPECT_EQ(mm_new_hw_buffer(size, &paddr, &vaddr), nullptr) << size;
    }
    EXPECT_EQ(count(kDev, kAlloc), 0u);
}

// A buffer released after the exit release (a later destructor's) still
// finds its record and zone.
TEST_F(HwbufTest, ExitReleaseFreesOnlyIdleBuffers) {
    // Here used and idle share the zone of 4096 bytes, and other has one of 12288. The exit
    // release frees idle alone, so both zones survive until used and other come back, and each is
    // then destroyed at once.
    mm_hwbuffer *used = take(4096), *idle = take(4096), *other = take(12288);
    ASSERT_TRUE(used && idle && other);
    const uint32_t idle_addr = idle->paddr, used_addr = used->paddr, other_addr = other->paddr;
    mm_free_hw_buffer(idle);
    hwbuffer_deconstructor();
    EXPECT_EQ(freed(), (std::vector<long>{long(idle_addr)}));
    EXPECT_EQ(mm_hw_zone_count(), 2);
    mm_free_hw_buffer(used);
    mm_free_hw_buffer(other);
    EXPECT_EQ(freed(), (std::vector<long>{long(idle_addr), long(used_addr), long(other_addr)}));
    // The second word of a free line is the driver's answer, where 0 means that the block was
    // taken back.
    for (auto &w : requests(kDev, kFree)) EXPECT_EQ(w[1], 0) << "free refused";
    EXPECT_EQ(mm_hw_zone_count(), 0);
}

// ---------------------------------------------------------------------------

TEST(BufMeta, BoxedRecord) {
    GType t = gst_buffer_meta_get_type();
    EXPECT_STREQ(g_type_name(t), "GstBufMeta");
    EXPECT_TRUE(G_TYPE_IS_BOXED(t));
    GstBufMeta *m = gst_buffer_meta_new();
    EXPECT_EQ(m->meta_type, t);
    EXPECT_EQ(m->physical_address, 0u);
    EXPECT_EQ(m->private_data, nullptr);
    m->physical_address = 0x48001000;
    // The pointer is set to the record itself, so the copy can show that it takes over the
    // pointer's value and does not follow it.
    m->private_data = m;
    auto *c = static_cast<GstBufMeta *>(g_boxed_copy(t, m));
    EXPECT_NE(c, m);
    EXPECT_EQ(c->meta_type, t);
    EXPECT_EQ(c->physical_address, 0x48001000u);
    EXPECT_EQ(c->private_data, m);
    g_boxed_free(t, c);
    EXPECT_EQ(gst_buffer_meta_copy(nullptr), nullptr);
    gst_buffer_meta_free(nullptr);
    gst_buffer_meta_free(m);
}

struct Released {
    int calls = 0;
    GstBufMeta *meta = nullptr;
};
// The release callback receives nothing but the meta pointer, so its calls are noted in a global
// that the test clears at its start.
Released g_released;
void on_release(gpointer meta) {
    g_released.calls++;
    g_released.meta = static_cast<GstBufMeta *>(meta);
}

TEST(BufMeta, MarkTravelsWithItsMemoryAndReleasesAtTheLastReference) {
    gst_init(nullptr, nullptr);
    g_released = {};
    static uint8_t data[256];
    GstBufMeta *m = gst_buffer_meta_new();
    m->physical_address = 0x48002000;
    GstBuffer *buf = gst_buffer_new_buf_meta_wrapped(data, sizeof data, 100, m, on_release);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(gst_buffer_get_size(buf), 100u);
    EXPECT_EQ(gst_buffer_get_buf_meta(buf), m);
    ASSERT_NE(gst_buffer_get_meta(buf, GST_BUF_META_API_TYPE), nullptr);

    GstBuffer *shared = gst_buffer_copy(buf);  // shares the memory
    EXPECT_EQ(gst_buffer_get_buf_meta(shared), m);
    // The mark belongs to the memory block. A deep copy has new memory and a region has a block of
    // its own, so neither carries it.
    GstBuffer *deep = gst_buffer_copy_deep(buf);
    EXPECT_EQ(gst_buffer_get_buf_meta(deep), nullptr);
    GstBuffer *part = gst_buffer_copy_region(buf, GST_BUFFER_COPY_ALL, 10, 20);
    EXPECT_EQ(gst_buffer_get_buf_meta(part), nullptr);
    gst_buffer_unref(deep);
    gst_buffer_unref(part);

    gst_buffer_unref(buf);
    EXPECT_EQ(g_released.calls, 0);  // the copy still holds the memory
    gst_buffer_unref(shared);
    EXPECT_EQ(g_released.calls, 1);
    EXPECT_EQ(g_released.meta, m);
    // The callback on_release takes notes and frees nothing, so the test still owns the record and
    // frees it here.
    gst_buffer_meta_free(m);

    // A size of 11 in a block of 10, or a null block, is refused, and a refusal does not call the
    // release function.
    EXPECT_EQ(gst_buffer_new_buf_meta_wrapped(data, 10, 11, m, on_release), nullptr);
    EXPECT_EQ(gst_buffer_new_buf_meta_wrapped(nullptr, 10, 10, m, on_release), nullptr);
    EXPECT_EQ(g_released.calls, 1);
    GstBuffer *plain = gst_buffer_new_allocate(nullptr, 16, nullptr);
    EXPECT_EQ(gst_buffer_get_buf_meta(plain), nullptr);
    gst_buffer_unref(plain);
}

}  // namespace
