// The display-control block and the display-device query: configuration
// texts and the devices they give, video mode texts, sharing between
// processes and between roots.
#include <vector>

#include "vss_fixture.h"

namespace {

using vt::in_child;

// Checks how configuration texts become devices by comparing one table row with two views: the
// answers of queryVideoDevice and the records in the shared block. Each text is queried in a
// forked child that has not reached the block yet, and the answers come back through a shared
// mapping. The other tests cover refused calls, a block already filled by another process, a
// second root, and the texts of modes and formats. The root must have its files and frame-buffer
// sizes set before the first query, since the block is filled then and later edits to the file are
// not seen.
struct Dev {
    std::string name;
    // A text without main_fb_num expects main_fb to equal fb, as in the first row: 1 and 1.
    int fb, main_fb;
    const char *format;
    // Compared only with the block's record. Texts that leave these keys out expect 1 and 4.
    int close, vsmax;
    // A device with modes that is its own main frame buffer expects 0 x 0. An overlay expects its
    // main frame buffer's size even when it has modes.
    int w, h;  // what the query answers
    std::vector<VideoMode> modes;
};

struct ConfigCase {
    const char *what;
    const char *text;  // null: no configuration file
    // The position here is the device index, so skipped sections leave no gap: in the third case
    // "d" is device 0 although four sections come before it.
    std::vector<Dev> want;
};

// The fields are width, height, refresh and interlaced, so only k480i is an interlaced mode.
const VideoMode k720p{1280, 720, 60, 0}, k480i{720, 480, 30, 1}, k800p{1280, 800, 60, 0},
    k1080p{1920, 1080, 50, 0};

// Frame buffer 1 is set to 1024 x 600, the others stay at 1280 x 800.
const ConfigCase kConfigs[] = {
    {"one device with the defaults", "[lcd]\nfb_num = 1\nformat = RGBP\n",
     {{"lcd", 1, 1, "RGBP", 1, 4, 1024, 600, {}}}},
    {"all keys", "[tv]\nfb_num=2\nmain_fb_num=2\nformat=UYVY\nclose=0\nvsmax=2\nmode0=U:1280x720p-60\n",
     {{"tv", 2, 2, "UYVY", 0, 2, 0, 0, {k720p}}}},
    {"sections that are no device leave the record to the next",
     "[a]\nformat=RGBP\n[b]\nfb_num=1\n[c]\nfb_num=-1\nformat=RGBP\n[other]\nkey=1\n"
     "[d]\nfb_num=0\nformat=RGB\n",
     {{"d", 0, 0, "RGB", 1, 4, 1280, 800, {}}}},
    {"seven devices: the seventh is not read",
     "[d1]\nfb_num=0\nformat=RGBP\n[d2]\nfb_num=1\nformat=RGBP\n[d3]\nfb_num=2\nformat=RGBP\n"
     "[d4]\nfb_num=3\nformat=RGBP\n[d5]\nfb_num=0\nformat=YUYV\n[d6]\nfb_num=1\nformat=YUYV\n"
     "[d7]\nfb_num=2\nformat=YUYV\n",
     {{"d1", 0, 0, "RGBP", 1, 4, 1280, 800, {}},
      {"d2", 1, 1, "RGBP", 1, 4, 1024, 600, {}},
      {"d3", 2, 2, "RGBP", 1, 4, 1280, 800, {}},
      {"d4", 3, 3, "RGBP", 1, 4, 1280, 800, {}},
      {"d5", 0, 0, "YUYV", 1, 4, 1280, 800, {}},
      {"d6", 1, 1, "YUYV", 1, 4, 1024, 600, {}}}},
    {"mode 1 without mode 0: no modes, and the size is read from the frame buffer",
     "[a]\nfb_num=1\nformat=RGBP\nmode1=U:1280x720p-60\n", {{"a", 1, 1, "RGBP", 1, 4, 1024, 600, {}}}},
    {"an invalid mode 0, then a valid mode 1", "[a]\nfb_num=1\nformat=RGBP\nmode0=U:0x720p-60\nmode1=X:720x480i-30\n",
     {{"a", 1, 1, "RGBP", 1, 4, 0, 0, {k480i}}}},
    {"four valid modes: the first three",
     "[a]\nfb_num=1\nformat=RGBP\nmode0=U:1280x720p-60\nmode1=X:720x480i-30\nmode2=U:1280x800p-60\n"
     "mode3=U:1920x1080p-50\n",
     {{"a", 1, 1, "RGBP", 1, 4, 0, 0, {k720p, k480i, k800p}}}},
    {"a long section name is cut to 7 characters", "[verylongname]\nfb_num=1\nformat=RGBP\n",
     {{"verylon", 1, 1, "RGBP", 1, 4, 1024, 600, {}}}},
    {"an overlay takes the resolution of the display it overlays",
     "[ovl]\nfb_num=0\nmain_fb_num=1\nformat=UYVY\n[base]\nfb_num=0\nformat=RGBP\n",
     {{"ovl", 0, 1, "UYVY", 1, 4, 1024, 600, {}}, {"base", 0, 0, "RGBP", 1, 4, 1280, 800, {}}}},
    {"an overlay with modes still reads its main frame buffer",
     "[ovl]\nfb_num=0\nmain_fb_num=1\nformat=UYVY\nmode0=U:1920x1080p-50\n",
     {{"ovl", 0, 1, "UYVY", 1, 4, 1024, 600, {k1080p}}}},
    {"frame-buffer numbers that name no frame buffer", "[a]\nfb_num=4\nformat=RGBP\n[b]\nfb_num=1\nmain_fb_num=9\nformat=RGBP\n",
     {}},
    {"no configuration file", nullptr, {}},
};

// Filled by the child and read by the parent. Entry 6 is the first index past the devices, and
// entry 7 holds the answer for index -1.
struct Answer {
    int rc[8];
    VideoDeviceDesc d[8];
};

using Config = vt::VssTest;

TEST_F(Config, DevicesFromConfigurationTexts) {
    fb_resolution(1, 1024, 600);
    auto *ans = static_cast<Answer *>(
        mmap(nullptr, sizeof(Answer), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(ans, MAP_FAILED);
    for (const ConfigCase &c : kConfigs) {
        SCOPED_TRACE(c.what);
        unlink((root.path + "/fs/sdc/vssconfig").c_str());
        if (c.text) config(c.text);
        dev_shm_unlink("/shmem/vss_shmem");  // a new block for each text
        dev_sem_unlink("/nsem/vss_lock");
        memset(ans, 0x5a, sizeof *ans);
        ASSERT_EQ(in_child([ans] {
                      for (int i = 0; i < 8; ++i) ans->rc[i] = queryVideoDevice(i == 7 ? -1 : i, &ans->d[i]);
                      return 0;
                  }),
                  0);
        vss_block b = block();
        EXPECT_EQ(b.initialised, 1);
        EXPECT_EQ(sem_value(), 1) << "the semaphore is posted";
        for (int i = 0; i < VSS_SLOTS; ++i) {
            EXPECT_EQ(b.slots[i].id, i + 1);
            EXPECT_EQ(b.slots[i].state, VS_STATE_FREE);
        }
        for (int i = 0; i < VSS_DEVICES; ++i) {
            SCOPED_TRACE("device " + std::to_string(i));
            const vss_device &r = b.devices[i];
            EXPECT_EQ(r.id, i + 1);
            if (size_t(i) >= c.want.size()) {
                EXPECT_EQ(ans->rc[i], -1);
                EXPECT_EQ(r.fb_num, -1);
                EXPECT_EQ(r.main_fb_num, -1);
                continue;
            }
            const Dev &w = c.want[size_t(i)];
            ASSERT_EQ(ans->rc[i], 0);
            const VideoDeviceDesc &d = ans->d[i];
            EXPECT_STREQ(d.name, w.name.c_str());
            EXPECT_EQ(d.fb_num, w.fb);
            EXPECT_EQ(d.max_width, w.w);
            EXPECT_EQ(d.max_height, w.h);
            ASSERT_EQ(d.mode_num, int(w.modes.size()));
            for (size_t k = 0; k < w.modes.size(); ++k) {
                EXPECT_EQ(d.modes[k].width, w.modes[k].width);
                EXPECT_EQ(d.modes[k].height, w.modes[k].height);
                EXPECT_EQ(d.modes[k].refresh, w.modes[k].refresh);
                EXPECT_EQ(d.modes[k].interlaced, w.modes[k].interlaced);
            }
            EXPECT_EQ(std::string(r.name, strnlen(r.name, sizeof r.name)), w.name);
            EXPECT_EQ(r.name[sizeof r.name - 1], '\0');
            EXPECT_EQ(r.fb_num, w.fb);
            EXPECT_EQ(r.main_fb_num, w.main_fb);
            EXPECT_EQ(r.format, fmt_from_str(w.format));
            EXPECT_EQ(r.close, w.close);
            EXPECT_EQ(r.vsmax, w.vsmax);
            EXPECT_EQ(r.opened, 0);
            EXPECT_EQ(r.vs_count, 0);
        }
        EXPECT_EQ(ans->rc[6], -1) << "index 6";
        EXPECT_EQ(ans->rc[7], -1) << "index -1";
    }
    munmap(ans, sizeof *ans);
}

// The root is new for each test, so if either object exists at the end, one of these refused calls
// created it.
TEST_F(Config, RefusedIndexesDoNotTouchTheBlock) {
    VideoDeviceDesc d;
    EXPECT_EQ(queryVideoDevice(6, &d), -1);
    EXPECT_EQ(queryVideoDevice(-1, &d), -1);
    EXPECT_EQ(queryVideoDevice(0x7fffffff, &d), -1);
    // The index is valid here; the null result pointer alone is the reason for refusal.
    EXPECT_EQ(queryVideoDevice(0, nullptr), -1);
    struct stat st;
    EXPECT_NE(stat((root.path + "/fs/shmem/vss_shmem").c_str(), &st), 0);
    EXPECT_NE(stat((root.path + "/fs/nsem/vss_lock").c_str(), &st), 0);
}

TEST_F(Config, BlockBesideAnotherObjectAndSharedWithASecondProcess) {
    // Another object of the same kind: its status word equals the block's.
    int other = dev_shm_open("/shmem/other", O_RDWR | O_CREAT, 0666);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ftruncate(other, 4096), 0);
    close(other);
    umask(027);
    config("[lcd]\nfb_num=1\nformat=RGBP\n");
    VideoDeviceDesc d;
    ASSERT_EQ(queryVideoDevice(0, &d), 0);
    EXPECT_STREQ(d.name, "lcd");
    EXPECT_EQ(ts::read_file(root.path + "/fs/shmem/other"), std::string(4096, '\0'));
    struct stat st;
    ASSERT_EQ(stat((root.path + "/fs/shmem/vss_shmem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(stat((root.path + "/fs/nsem/vss_lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(umask(027), mode_t(027)) << "the process keeps its umask";

    // The file changes and the block is edited in place: a second process
    // sees the block, not the file.
    config("[new]\nfb_num=2\nformat=UYVY\n[more]\nfb_num=3\nformat=UYVY\n");
    vss_block *b = map_block();
    ASSERT_NE(b, nullptr);
    strcpy(b->devices[0].name, "edited");
    b->devices[1].width = 321;  // an unused record's size is still copied
    b->devices[1].height = 123;
    munmap(b, sizeof *b);
    std::string out;
    ASSERT_EQ(ts::run({ts::bin("vss_peer"), "query"}, &out), 0);
    EXPECT_NE(out.find("dev 0 edited fb=1 1280x800 modes=0\ndone\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("_getVideoDeviceInfo"), std::string::npos) << "no second fill";
    memset(&d, 0x5a, sizeof d);
    EXPECT_EQ(queryVideoDevice(1, &d), -1);
    EXPECT_EQ(d.max_width, 321);
    EXPECT_EQ(d.max_height, 123);
    EXPECT_EQ(d.fb_num, 0x5a5a5a5a) << "nothing else";
    EXPECT_EQ(sem_value(), 1);
}

TEST_F(Config, TwoRootsStayApart) {
    config("[lcd]\nfb_num=1\nformat=RGBP\n");
    VideoDeviceDesc d;
    ASSERT_EQ(queryVideoDevice(0, &d), 0);
    // This root's semaphore stays taken: the other root's user never waits on it.
    sem_t *mine = dev_sem_open("/nsem/vss_lock", 0);
    ASSERT_NE(mine, SEM_FAILED);
    // The count is now 0, so anyone waiting on this semaphore would block until the post below.
    ASSERT_EQ(sem_wait(mine), 0);

    ts::TempDir other;
    ASSERT_EQ(mkdir((other.path + "/fs").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((other.path + "/fs/sdc").c_str(), 0700), 0);
    ts::write_file(other.path + "/fs/sdc/vssconfig", "[tv]\nfb_num=2\nformat=UYVY\nmode0=U:1280x720p-60\n");
    // The other root is given in the child's environment only; this process stays on its own.
    ts::Child c = ts::spawn({ts::bin("vss_peer"), "query"}, {"TKSE_ROOT=" + other.path});
    // The wait is bounded, so a child stuck on the held semaphore fails the test instead of
    // hanging it.
    ASSERT_EQ(c.wait(10000), 0) << c.output();
    EXPECT_NE(c.output().find("dev 0 tv fb=2 0x0 modes=1\ndone\n"), std::string::npos) << c.output();
    sem_post(mine);
    EXPECT_EQ(block().devices[0].fb_num, 1);
    EXPECT_STREQ(block().devices[0].name, "lcd");
}

// The mode is compared only when rc is 0; refused texts leave it empty.
struct ModeCase {
    const char *text;
    int rc;
    VideoMode mode;
};

TEST(ModeText, ParseAndPrint) {
    const ModeCase cases[] = {
        {"U:1280x800p-60", 0, {1280, 800, 60, 0}},
        {"X:720x480i-30", 0, {720, 480, 30, 1}},
        {"U:  1920x1080p-50", 0, {1920, 1080, 50, 0}},
        {"S:1280x720p-60\n", 0, {1280, 720, 60, 0}},
        {"any thing:640x480p-75", 0, {640, 480, 75, 0}},
        {"1280x800p-60", -1, {}},
        {"U:0x800p-60", -1, {}},
        {"U:1280x0p-60", -1, {}},
        {"U:1280x800p-0", -1, {}},
        {"U:1280x800q-60", -1, {}},
        {"U:1280x800p60", -1, {}},
        {"U:1280800p-60", -1, {}},
        {"U:1280x-60", -1, {}},
        {"U:-1280x800p-60", -1, {}},
        {"U:1280x800p--60", -1, {}},
        {"", -1, {}},
    };
    for (const ModeCase &c : cases) {
        VideoMode m{-7, -7, -7, -7};
        EXPECT_EQ(video_mode_from_str(c.text, &m), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(m.width, c.mode.width) << c.text;
            EXPECT_EQ(m.height, c.mode.height) << c.text;
            EXPECT_EQ(m.refresh, c.mode.refresh) << c.text;
            EXPECT_EQ(m.interlaced, c.mode.interlaced) << c.text;
        } else {
            EXPECT_EQ(m.width, -7) << "untouched: " << c.text;
        }
    }
    EXPECT_EQ(video_mode_from_str(nullptr, nullptr), -1);
    char text[VS_MODE_TEXT_SIZE];
    VideoMode m{1280, 800, 60, 0};
    video_mode_to_str(text, &m);
    EXPECT_STREQ(text, "U:1280x800p-60\n");
    m = {720, 480, 30, 1};
    video_mode_to_str(text, &m);
    EXPECT_STREQ(text, "U:720x480i-30\n");
    m = {INT32_MIN, INT32_MIN, INT32_MIN, 1};
    video_mode_to_str(text, &m);
    EXPECT_STREQ(text, "U:-2147483648x-2147483648i--2147483648\n");

    EXPECT_EQ(fmt_from_str("RGBP"), 0x50424752u);
    EXPECT_EQ(fmt_from_str("UYVYX"), 0x59565955u);
    EXPECT_EQ(fmt_from_str("RGB"), 0x00424752u);
    EXPECT_EQ(fmt_from_str(""), 0u);
}

}  // namespace
