// Process services and device layer, across real processes where it matters.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "pbkctl/ui_msg.h"
#include "platform/device.h"
#include "platform/tkse.h"
#include "platform_fixture.h"

namespace {

// Converts a name for the tkse calls. A byte yields at most one code, so strlen plus one for the
// terminator is always enough room. Callers pass data() of the temporary, which lives until the
// end of that full expression, so the pointer must not be kept.
std::vector<TC> tc(const char *s) {
    std::vector<TC> v(strlen(s) + 1);
    eucstotcs(v.data(), s, v.size());
    return v;
}

struct Msg {  // a typed message of any body size
    std::vector<char> b;
    // The size field counts the body only, not the 8 header bytes, and the body starts as zeros.
    // The size must not be negative: for -1 the sum 8 + (size_t)-1 wraps to 7, less than the
    // header. A test that needs a negative size patches the field afterwards.
    Msg(int type, int size) : b(8 + (size_t)size, 0) {
        memcpy(b.data(), &type, 4);
        memcpy(b.data() + 4, &size, 4);
    }
    char *p() { return b.data(); }
};

// The cast drops fractions, so 149.9 ms counts as 149. The lower bounds in the tests leave a few
// milliseconds of room for this.
int64_t ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// A forked process that runs work (its platform calls), hands the words it
// returns to the test and then stays until killed, holding what it took.
struct Holder {
    pid_t pid = -1;
    std::vector<uint32_t> words;
    explicit Holder(pid_t child) : pid(child) {}
    explicit Holder(const std::function<std::vector<uint32_t>()> &work) {
        int fd[2];
        if (pipe(fd) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fd[0]);
            std::vector<uint32_t> w = work();
            uint32_t n = (uint32_t)w.size();
            bool ok = write(fd[1], &n, 4) == 4 && write(fd[1], w.data(), 4 * w.size()) == ssize_t(4 * w.size());
            close(fd[1]);
            if (!ok) _exit(1);
            for (;;) pause();
        }
        close(fd[1]);
        uint32_t n = 0;
        if (read(fd[0], &n, 4) == 4) {
            words.resize(n);
            if (read(fd[0], words.data(), 4 * n) != ssize_t(4 * n)) words.clear();
        }
        close(fd[0]);
    }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    ~Holder() { kill9(); }
    void kill9() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

// A holder of platform id `id` with a process block of each size, filled with
// 0xa5; its words are the blocks' addresses (0 for a failed one).
Holder phys_holder(int id, std::vector<size_t> sizes) {
    return Holder([id, sizes] {
        std::vector<uint32_t> v;
        bool attached = tkse_attach(id) == id;
        for (size_t n : sizes) {
            uint32_t a = attached ? phys_alloc_proc(n, 4096) : 0;
            if (a) memset((void *)(uintptr_t)a, 0xa5, n);
            v.push_back(a);
        }
        return v;
    });
}

bool all_bytes(uint32_t a, size_t n, uint8_t value) {
    const auto *p = (const uint8_t *)(uintptr_t)a;
    for (size_t i = 0; i < n; ++i)
        if (p[i] != value) return false;
    return true;
}

using Messages = PlatformTest;
using Names = PlatformTest;
using Flags = PlatformTest;
using Smem = PlatformTest;
using Phys = PlatformTest;
using Devices = PlatformTest;
using Processes = PlatformTest;

TEST_F(Messages, CommandCrossesWholeAndReceiverAnswersThroughCellAndFlag) {
    ts::Child p = ts::spawn(peer_argv());
    ASSERT_TRUE(ready(p));
    int32_t pid = 0;
    ASSERT_EQ(tkse_get_nam(tc("qplay").data(), &pid), 0);
    ASSERT_GT(pid, 0);
    // The receiver must be another process, or the shared cell and flag below would prove nothing.
    ASSERT_NE(pid, tkse_getpid());

    auto *cell = static_cast<int32_t *>(Smalloc(4));
    ASSERT_NE(cell, nullptr);
    EXPECT_GE((uintptr_t)cell, 0x40000000u);
    // The cell's address travels in a 32-bit signed argument. Below this limit it fits and stays
    // positive, and it keeps clear of the sanitizer's shadow memory.
    EXPECT_LT((uintptr_t)cell + 4, kAsanShadow);
    *cell = -1;
    int fid = tkse_cre_flg(0, 0);
    ASSERT_GT(fid, 0);

    ui_cmd_msg m = {};
    m.msg_type = MS_TYPE1;
    m.msg_size = 512;
    m.cmd_code = 13;
    m.cmd_args[0] = (int32_t)(uintptr_t)cell;
    m.cmd_args[1] = 77;
    // Gives 1, 8, 15 and so on, cut to a byte, so shifted or missing bytes change the checksum
    // that is compared below.
    for (size_t i = 0; i < sizeof m.reserved1; ++i) m.reserved1[i] = (uint8_t)(i * 7 + 1);
    m.flag_id = fid;
    m.flag_pattern = 4;
    strcpy(m.cmd_path, "/media/clip.mp4");
    ASSERT_EQ(tkse_snd_msg(pid, &m, 0), 0);

    uint32_t got = 0;
    // This wait comes before the cell is read: the flag is the peer's sign that its answer is
    // there.
    ASSERT_EQ(tkse_wai_flg(fid, 4, TKSE_WAI_OR, 5000, &got), 0) << p.output();
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(*cell, 13);  // written by the other process through the same address
    char sum[32];
    // The peer prints a checksum of what it received. Taking it here over the whole struct,
    // reserved bytes included, shows that every part arrived unchanged.
    snprintf(sum, sizeof sum, "sum=%08x", fnv1a(&m, sizeof m));
    EXPECT_NE(p.output().find(sum), std::string::npos) << p.output();
    EXPECT_NE(p.output().find("path=/media/clip.mp4"), std::string::npos);
    // Flag and cell are released only after the answer, since until then the peer may still write
    // through the address.
    tkse_del_flg(fid);
    Sfree(cell);
}

TEST_F(Messages, TypeMaskLeavesOthersQueuedAndClearDiscards) {
    int me = tkse_getpid();
    ASSERT_GT(me, 0);
    int types[] = {3, 25, 3, 7};
    for (int i = 0; i < 4; ++i) {
        Msg m(types[i], 4);
        // The body carries the send position, which tells the two messages of type 3 apart.
        memcpy(m.p() + 8, &i, 4);
        ASSERT_EQ(tkse_snd_msg(me, m.p(), 0), 0);
    }
    char buf[520];
    int seq = -1;
    ASSERT_EQ(tkse_rcv_msg(TKSE_TYPE_MASK(25), buf, sizeof buf, TKSE_NOWAIT), 25);
    memcpy(&seq, buf + 8, 4);
    // Position 1 is the type 25 message. It is taken although position 0, of type 3, was sent
    // earlier and stays queued.
    EXPECT_EQ(seq, 1);
    ASSERT_EQ(tkse_rcv_msg(TKSE_TYPE_MASK(7) | TKSE_TYPE_MASK(3), buf, sizeof buf, TKSE_NOWAIT), 3);
    memcpy(&seq, buf + 8, 4);
    EXPECT_EQ(seq, 0);  // oldest matching first
    // Of the two type 3 messages position 0 is gone, so the clear discards just position 2 and
    // returns 1. The type 7 message is untouched and comes out below.
    EXPECT_EQ(tkse_clr_msg(TKSE_TYPE_MASK(3), 0x7fffffff), 1);
    EXPECT_EQ(tkse_rcv_msg(TKSE_TYPE_MASK(3), buf, sizeof buf, TKSE_NOWAIT), TKSE_E_NOEXS);
    EXPECT_EQ(tkse_rcv_msg(0xffffffffu, buf, sizeof buf, TKSE_NOWAIT), 7);
    auto t0 = std::chrono::steady_clock::now();
    // The queue is empty by now, so even a mask with all bits set has to wait out its time.
    EXPECT_EQ(tkse_rcv_msg_tmo(0xffffffffu, buf, sizeof buf, 150), TKSE_E_TMOUT);
    EXPECT_GE(ms_since(t0), 140);
}

TEST_F(Messages, WaitingReceiveGetsLaterMessageAndSurvivesSignals) {
    int me = tkse_getpid();
    signal(SIGUSR1, [](int) {});
    pthread_t main_thread = pthread_self();
    const int main_tid = ts::thread_id();
    std::thread t([&] {
        EXPECT_TRUE(ts::wait_asleep(main_tid, 5000));
        pthread_kill(main_thread, SIGUSR1);  // must not end the wait
        EXPECT_TRUE(ts::wait_asleep(main_tid, 5000));
        Msg m(25, 512);
        tkse_snd_msg(me, m.p(), 0);
    });
    char buf[520];
    EXPECT_EQ(tkse_rcv_msg(TKSE_TYPE_MASK(25), buf, sizeof buf, TKSE_WAIT), 25);
    t.join();
}

TEST_F(Messages, FlagWaitAndSleepSurviveSignals) {
    signal(SIGUSR1, [](int) {});
    int id = tkse_cre_flg(0, 0);
    ASSERT_GT(id, 0);
    pthread_t main_thread = pthread_self();
    std::thread t([&] {
        // Six signals 40 ms apart span 240 ms, enough to hit both the flag wait and the delay of
        // 120 ms each.
        for (int i = 0; i < 6; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            pthread_kill(main_thread, SIGUSR1);
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tkse_wai_flg(id, 1, TKSE_WAI_OR, 120, nullptr), TKSE_E_TMOUT);
    EXPECT_GE(ms_since(t0), 115);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tkse_dly_tsk(120), 0);
    EXPECT_GE(ms_since(t0), 115);
    t.join();
}

// Datagrams written straight into a queue's socket that are not whole typed
// messages never come out of a receive.
TEST_F(Messages, MalformedDatagramsAreNotDelivered) {
    // Asking for the id attaches this process, so its queue's socket exists before the raw sends.
    int me = tkse_getpid();
    ASSERT_GT(me, 0);
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/msg/%d.sock", tkse_root(), me);
    auto raw = [&](int32_t type, int32_t size, size_t len) {
        std::vector<char> b(len, 0);
        // Only a datagram of at least 8 bytes has room for the header. A shorter one goes out as
        // plain zeros.
        if (len >= 8) {
            memcpy(b.data(), &type, 4);
            memcpy(b.data() + 4, &size, 4);
        }
        ASSERT_EQ(sendto(s, b.data(), len, 0, (sockaddr *)&a, sizeof a), (ssize_t)len);
    };
    raw(25, 512, 100);  // shorter than its header says
    raw(25, 4, 520);    // longer
    raw(0, 512, 520);   // no type
    // The type masks have 32 bits and type 0 is refused, so 33 lies just past the last type a mask
    // can name.
    raw(33, 512, 520);
    raw(25, 0, 4);      // no whole header
    // The one well-formed datagram, 8 + 512 = 520 bytes. It is sent last, so the receive has to
    // step over the five bad ones to reach it.
    raw(7, 512, 520);
    close(s);
    char buf[520];
    EXPECT_EQ(tkse_rcv_msg(0xffffffffu, buf, sizeof buf, TKSE_NOWAIT), 7);
    // A count of 0 shows that the bad datagrams were not left in the queue either.
    EXPECT_EQ(tkse_clr_msg(0xffffffffu, 0), 0);
    EXPECT_EQ(tkse_rcv_msg(0xffffffffu, buf, sizeof buf, TKSE_NOWAIT), TKSE_E_NOEXS);
}

TEST_F(Messages, ThreadsWaitingOnDifferentTypesEachGetTheirOwn) {
    int me = tkse_getpid();
    int got[2] = {0, 0};
    std::atomic<int> tid[2] = {{0}, {0}};
    auto wait_for = [&](int slot, int type) {
        tid[slot] = ts::thread_id();
        char buf[64];
        for (int i = 0; i < 20; ++i)
            if (tkse_rcv_msg_tmo(TKSE_TYPE_MASK(type), buf, sizeof buf, 5000) == type) ++got[slot];
    };
    std::thread a(wait_for, 0, 3), b(wait_for, 1, 25);
    for (auto &t : tid)  // both receives are in progress
        EXPECT_TRUE(ts::wait_until([&] { return t != 0; }, 5000) && ts::wait_asleep(t, 5000));
    for (int i = 0; i < 20; ++i) {
        Msg m25(25, 8), m3(3, 8);
        ASSERT_EQ(tkse_snd_msg(me, m25.p(), 0), 0);  // 25 first: the thread on the socket may be the other
        ASSERT_EQ(tkse_snd_msg(me, m3.p(), 0), 0);
        if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    a.join();
    b.join();
    EXPECT_EQ(got[0], 20);
    EXPECT_EQ(got[1], 20);
}

TEST_F(Messages, FullQueueFailsTheSendAfterAWhileAndKeepsOrder) {
    int me = tkse_getpid();
    int sent = 0, r = 0;
    auto t0 = std::chrono::steady_clock::now();
    // Nobody receives here, so the queue must fill up. The limit of 64 only keeps the loop finite
    // if it does not.
    for (; sent < 64; ++sent) {
        Msg m(25, 4);
        memcpy(m.p() + 8, &sent, 4);
        // Leaving by break skips the increment, so sent counts the accepted messages only and must
        // equal the number read back.
        if ((r = tkse_snd_msg(me, m.p(), 0)) != 0) break;
    }
    EXPECT_EQ(r, TKSE_E_QOVR);
    // The failing send first waits for room, for nearly two seconds by this bound, before it
    // reports the full queue.
    EXPECT_GE(ms_since(t0), 1900);
    char buf[520];
    int n = 0, seq = -1;
    for (; tkse_rcv_msg(TKSE_TYPE_MASK(25), buf, sizeof buf, TKSE_NOWAIT) == 25; ++n) {
        memcpy(&seq, buf + 8, 4);
        EXPECT_EQ(seq, n);
    }
    EXPECT_EQ(n, sent);
    EXPECT_GT(n, 0);
    Msg again(25, 4);
    EXPECT_EQ(tkse_snd_msg(me, again.p(), 0), 0);  // room again
}

TEST_F(Messages, OversizedMessageIsDiscardedAndBadInputRefused) {
    int me = tkse_getpid();
    // With its header the first message takes 608 bytes, more than the 520 of buf, while the
    // second fits exactly.
    Msg big(25, 600), ok(25, 512);
    ASSERT_EQ(tkse_snd_msg(me, big.p(), 0), 0);
    ASSERT_EQ(tkse_snd_msg(me, ok.p(), 0), 0);
    char buf[520];
    // A known filler makes it visible which bytes the failed receive wrote.
    memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(tkse_rcv_msg(TKSE_TYPE_MASK(25), buf, sizeof buf, TKSE_WAIT), TKSE_E_LIMIT);
    int32_t hdr[3];
    memcpy(hdr, buf, sizeof hdr);
    EXPECT_EQ(hdr[0], 25);   // the header tells its type and real size
    EXPECT_EQ(hdr[1], 600);
    EXPECT_EQ(hdr[2], 0x55555555);  // and nothing of the body is written
    EXPECT_EQ(tkse_rcv_msg(TKSE_TYPE_MASK(25), buf, sizeof buf, TKSE_NOWAIT), 25);  // the next is whole
    EXPECT_EQ(tkse_rcv_msg(TKSE_TYPE_MASK(25), buf, sizeof buf, TKSE_NOWAIT), TKSE_E_NOEXS);

    Msg huge(25, TKSE_MSG_MAX + 1), untyped(0, 4), negative(25, 0);
    int32_t minus = -1;
    // Patched in after construction, because Msg cannot be built with a negative size.
    memcpy(negative.p() + 4, &minus, 4);
    EXPECT_EQ(tkse_snd_msg(me, nullptr, 0), TKSE_E_PAR);
    EXPECT_EQ(tkse_snd_msg(me, huge.p(), 0), TKSE_E_PAR);
    EXPECT_EQ(tkse_snd_msg(me, untyped.p(), 0), TKSE_E_PAR);
    EXPECT_EQ(tkse_snd_msg(me, negative.p(), 0), TKSE_E_PAR);
    // Id 0 is a bad argument, while 999 is a possible id that no process holds, hence the two
    // different errors.
    EXPECT_EQ(tkse_snd_msg(0, ok.p(), 0), TKSE_E_PAR);
    EXPECT_EQ(tkse_snd_msg(999, ok.p(), 0), TKSE_E_NOEXS);
    EXPECT_EQ(tkse_rcv_msg(TKSE_TYPE_MASK(25), nullptr, 520, TKSE_NOWAIT), TKSE_E_PAR);
    EXPECT_EQ(tkse_rcv_msg(TKSE_TYPE_MASK(25), buf, 0, TKSE_NOWAIT), TKSE_E_PAR);
}

// Messages of a type that nobody receives: the queue keeps the newest up to
// its bound and logs what it dropped; the wanted type still gets through.
TEST_F(Messages, UnreceivedTypesAreBoundedOldestFirst) {
    const int me = tkse_getpid();
    constexpr int kSent = 3000;
    std::atomic<int> got{0}, rx_tid{0};
    std::thread rx([&] {
        rx_tid = ts::thread_id();
        char buf[520];
        got = tkse_rcv_msg_tmo(TKSE_TYPE_MASK(25), buf, sizeof buf, 30000);
    });
    // The receive is in progress.
    EXPECT_TRUE(ts::wait_until([&] { return rx_tid != 0; }, 5000) && ts::wait_asleep(rx_tid, 5000));
    for (int i = 0; i < kSent; ++i) {
        Msg m(1, 4);
        memcpy(m.p() + 8, &i, 4);
        ASSERT_EQ(tkse_snd_msg(me, m.p(), 0), 0) << i;
    }
    Msg wanted(25, 4);
    ASSERT_EQ(tkse_snd_msg(me, wanted.p(), 0), 0);
    rx.join();
    EXPECT_EQ(got, 25);

    char buf[520];
    int kept = 0, first = -1, seq = -1;
    while (tkse_rcv_msg(TKSE_TYPE_MASK(1), buf, sizeof buf, TKSE_NOWAIT) == 1) {
        memcpy(&seq, buf + 8, 4);
        if (kept++ == 0) first = seq;
    }
    EXPECT_GT(kept, 0);
    EXPECT_LE(kept, 1024);
    EXPECT_EQ(seq, kSent - 1);           // the newest are kept,
    EXPECT_EQ(first, kSent - kept);      // in order, without a gap
    // The log counts every drop: its last line holds the total.
    std::string log = ts::read_file(root.path + "/log/tkse.log");
    ASSERT_FALSE(log.empty());
    log.pop_back();
    long total = atol(log.substr(log.rfind(' ') + 1).c_str());
    EXPECT_EQ(total, kSent - kept) << log.substr(log.rfind('\n') + 1);
    EXPECT_EQ(log.rfind("0x1 " + std::to_string(me) + " ", 0), 0u);
}

TEST_F(Messages, DetachEndsWaitsReleasesEverythingAndNeverReattaches) {
    const int me = tkse_getpid();
    ASSERT_GT(me, 0);
    ASSERT_EQ(tkse_cre_nam(tc("gone").data(), me, 0), 0);
    const int flg = tkse_cre_flg(0, 0);
    ASSERT_GT(flg, 0);
    void *block = Smalloc(64);
    ASSERT_NE(block, nullptr);
    std::atomic<int> got{0}, rx_tid{0};
    std::thread rx([&] {
        rx_tid = ts::thread_id();
        char buf[520];
        got = tkse_rcv_msg(TKSE_TYPE_MASK(25), buf, sizeof buf, TKSE_WAIT);
    });
    EXPECT_TRUE(ts::wait_until([&] { return rx_tid != 0; }, 5000) && ts::wait_asleep(rx_tid, 5000));
    EXPECT_EQ(tkse_detach(), 0);
    rx.join();
    EXPECT_EQ(got, TKSE_E_DLT);
    char buf[520];
    EXPECT_EQ(tkse_rcv_msg(TKSE_TYPE_MASK(25), buf, sizeof buf, TKSE_WAIT), TKSE_E_DLT);
    EXPECT_EQ(tkse_getpid(), TKSE_E_DLT);
    EXPECT_EQ(Smalloc(16), nullptr);
    EXPECT_EQ(tkse_detach(), TKSE_E_DLT);
    EXPECT_FALSE(tkse_smem_valid(reinterpret_cast<uintptr_t>(block), 4));
    int32_t data = 0;
    EXPECT_EQ(tkse_get_nam(tc("gone").data(), &data), TKSE_E_NOEXS);
    uint32_t pattern = 0;
    EXPECT_EQ(tkse_ref_flg(flg, &pattern), TKSE_E_ID);
    // Its id is free for the next process at once.
    ts::Child next = ts::spawn(peer_argv({"--name", "next"}), {"TKSE_PID=" + std::to_string(me)});
    ASSERT_TRUE(ready(next)) << next.output();
    EXPECT_NE(next.output().find("ready pid=" + std::to_string(me)), std::string::npos);
}

TEST_F(Messages, ProcessThatDiedCanNoLongerBeReachedAndItsNameIsFree) {
    ASSERT_GT(tkse_getpid(), 0);  // before the peer, so its id is not handed to us later
    ts::Child p = ts::spawn(peer_argv({"--name", "svc"}));
    ASSERT_TRUE(ready(p));
    int32_t pid = 0;
    ASSERT_EQ(tkse_get_nam(tc("svc").data(), &pid), 0);
    // A killed process cannot detach, so its name stays registered until another call notices that
    // the holder is dead.
    p.kill_now();
    Msg m(25, 512);
    EXPECT_EQ(tkse_snd_msg(pid, m.p(), 0), TKSE_E_NOEXS);
    EXPECT_EQ(tkse_get_nam(tc("svc").data(), &pid), TKSE_E_NOEXS);
    EXPECT_EQ(tkse_cre_nam(tc("svc").data(), 5, 0), 0);  // the stale entry is replaced
}

TEST_F(Names, RegisterLookUpRefuseDuplicateDelete) {
    int32_t v = 0;
    EXPECT_EQ(tkse_cre_nam(tc("qplay").data(), 42, 0x01000006), 0);
    EXPECT_EQ(tkse_cre_nam(tc("qplay").data(), 43, 0), TKSE_E_OBJ);
    // "qplay2" and, further down, "qpla" differ from "qplay" only in length, so a look-up that
    // compared just a prefix would fail here.
    EXPECT_EQ(tkse_cre_nam(tc("qplay2").data(), 44, 0), 0);
    EXPECT_EQ(tkse_get_nam(tc("qplay").data(), &v), 0);
    // Still 42: the refused second registration did not overwrite the first.
    EXPECT_EQ(v, 42);
    EXPECT_EQ(tkse_get_nam(tc("qpla").data(), &v), TKSE_E_NOEXS);
    EXPECT_EQ(tkse_del_nam(tc("qplay").data()), 0);
    EXPECT_EQ(tkse_get_nam(tc("qplay").data(), &v), TKSE_E_NOEXS);
    EXPECT_EQ(tkse_get_nam(tc("qplay2").data(), &v), 0);
    EXPECT_EQ(v, 44);
    TC empty[1] = {0};
    // The name must be terminated by hand. It is refused for its 300 characters, not for a missing
    // end.
    std::vector<TC> longname(300, 'a');
    longname.push_back(0);
    EXPECT_EQ(tkse_cre_nam(nullptr, 1, 0), TKSE_E_PAR);
    EXPECT_EQ(tkse_cre_nam(empty, 1, 0), TKSE_E_PAR);
    EXPECT_EQ(tkse_cre_nam(longname.data(), 1, 0), TKSE_E_PAR);
    EXPECT_EQ(tkse_get_nam(tc("qplay2").data(), nullptr), TKSE_E_PAR);
}

TEST(Eucs, ConvertsAsciiAndTwoByteCodesAndTruncates) {
    TC out[8];
    EXPECT_EQ(eucstotcs(out, "qplay", 8), 5);
    EXPECT_EQ(out[0], 'q');
    EXPECT_EQ(out[4], 'y');
    EXPECT_EQ(out[5], 0);
    // Six bytes become four codes: a, the pairs a4 a2 and 8e b1, and z. The last hex escape ends
    // before z because z is not a hex digit.
    EXPECT_EQ(eucstotcs(out, "a\xa4\xa2\x8e\xb1z", 8), 4);
    EXPECT_EQ(out[1], 0xa4a2);
    EXPECT_EQ(out[2], 0x8eb1);
    EXPECT_EQ(out[3], 'z');
    EXPECT_EQ(eucstotcs(out, "\xa4", 8), 1);  // a lone lead byte stays itself
    EXPECT_EQ(out[0], 0xa4);
    // Four slots hold three codes and the terminator. The result counts what was written, not the
    // length of the source.
    EXPECT_EQ(eucstotcs(out, "abcdef", 4), 3);
    EXPECT_EQ(out[3], 0);
    EXPECT_LT(eucstotcs(nullptr, "a", 4), 0);
}

TEST_F(Flags, WaitTimesOutAndHonoursModes) {
    int id = tkse_cre_flg(0, 0);
    ASSERT_GT(id, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tkse_wai_flg(id, 1, TKSE_WAI_OR, 120, nullptr), TKSE_E_TMOUT);
    EXPECT_GE(ms_since(t0), 110);
    EXPECT_LT(ms_since(t0), 2000);

    uint32_t out = 0;
    ASSERT_EQ(tkse_set_flg(id, 0x3), 0);
    EXPECT_EQ(tkse_wai_flg(id, 0x7, TKSE_WAI_AND, 0, nullptr), TKSE_E_TMOUT);
    EXPECT_EQ(tkse_wai_flg(id, 0x6, TKSE_WAI_OR, 0, &out), 0);
    EXPECT_EQ(out, 0x3u);
    EXPECT_EQ(tkse_wai_flg(id, 0x3, TKSE_WAI_AND | TKSE_WAI_CLR, 0, &out), 0);
    ASSERT_EQ(tkse_ref_flg(id, &out), 0);
    EXPECT_EQ(out, 0u);
    tkse_set_flg(id, 0xf0);
    tkse_clr_flg(id, 0x30);
    tkse_ref_flg(id, &out);
    EXPECT_EQ(out, 0x30u);

    const int main_tid = ts::thread_id();
    std::thread t([id, main_tid] {
        EXPECT_TRUE(ts::wait_asleep(main_tid, 5000));
        tkse_set_flg(id, 0x100);
    });
    EXPECT_EQ(tkse_wai_flg(id, 0x100, TKSE_WAI_OR, 5000, &out), 0);
    t.join();

    std::thread d([id, main_tid] {
        EXPECT_TRUE(ts::wait_asleep(main_tid, 5000));
        tkse_del_flg(id);
    });
    EXPECT_EQ(tkse_wai_flg(id, 0x1000, TKSE_WAI_OR, 5000, nullptr), TKSE_E_ID);  // deleted under the wait
    d.join();
    EXPECT_EQ(tkse_set_flg(id, 1), TKSE_E_ID);
    EXPECT_EQ(tkse_set_flg(0, 1), TKSE_E_ID);
    EXPECT_EQ(tkse_wai_flg(tkse_cre_flg(0, 0), 0, TKSE_WAI_OR, 0, nullptr), TKSE_E_PAR);
}

TEST_F(Smem, ValidOnlyWhollyInsideLiveBlocks) {
    auto *p = static_cast<char *>(Smalloc(32));
    auto *q = static_cast<char *>(Smalloc(8));
    ASSERT_TRUE(p && q);
    EXPECT_EQ((uintptr_t)p % 16, 0u);
    EXPECT_LT((uintptr_t)q + 8, kAsanShadow);
    // A range may end exactly at the block's end but not pass it: p + 28 with 4 bytes ends at 32
    // and is valid, p + 29 ends at 33 and is not.
    struct Case {
        const char *at;
        size_t len;
        int valid;
    } cases[] = {
        {p, 4, 1}, {p + 28, 4, 1}, {p + 29, 4, 0}, {p - 4, 4, 0}, {p + 32, 4, 0}, {p, 32, 1}, {p, 33, 0}, {q, 4, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tkse_smem_valid((uintptr_t)c.at, c.len), c.valid) << (c.at - p) << "+" << c.len;
    int local = 0;
    EXPECT_EQ(tkse_smem_valid((uintptr_t)&local, 4), 0);
    EXPECT_EQ(tkse_smem_valid(0, 4), 0);
    // The end of this range wraps round to 1, so a check that only compared the sum with an upper
    // limit would accept it.
    EXPECT_EQ(tkse_smem_valid(UINTPTR_MAX - 2, 4), 0);
    Sfree(p);
    EXPECT_EQ(tkse_smem_valid((uintptr_t)p, 4), 0);
    EXPECT_EQ(tkse_smem_valid((uintptr_t)q, 4), 1);
    Sfree(q + 4);  // not a block start: ignored
    EXPECT_EQ(tkse_smem_valid((uintptr_t)q, 4), 1);
    Sfree(q);
    Sfree(nullptr);
    // One tebibyte can never fit below the 2 GiB limit, so the request must fail cleanly without
    // disturbing the segment.
    EXPECT_EQ(Smalloc((size_t)1 << 40), nullptr);
    EXPECT_EQ(Smalloc(32), p);  // freed space is reused
}

TEST_F(Smem, ExhaustedSegmentReturnsNullAndRecovers) {
    setenv("TKSE_SMEM_MB", "1", 1);
    std::vector<void *> v;
    while (void *p = Smalloc(64 * 1024)) v.push_back(p);
    // 1 MiB holds at most 16 blocks of 64 KiB. The lower bound of 14 leaves room for bookkeeping.
    EXPECT_GE(v.size(), 14u);
    EXPECT_LE(v.size(), 16u);
    Sfree(v.back());
    EXPECT_NE(Smalloc(1024), nullptr);
}

// Sfree frees only a block that the calling, attached process holds: not
// another process's, and nothing after the caller's detach (which reclaimed
// its blocks for others to take).
TEST_F(Smem, FreeTouchesOnlyTheCallersOwnBlocks) {
    auto smalloc32 = [] { return std::vector<uint32_t>{(uint32_t)(uintptr_t)Smalloc(32)}; };
    ASSERT_EQ(tkse_getpid(), 3);
    Holder other(smalloc32);
    ASSERT_EQ(other.words.size(), 1u);
    ASSERT_NE(other.words[0], 0u);
    Sfree((void *)(uintptr_t)other.words[0]);
    EXPECT_EQ(tkse_smem_valid(other.words[0], 32), 1);

    void *mine = Smalloc(32);
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(tkse_detach(), 0);
    Holder next(smalloc32);  // takes id 3 again and the block the detach gave back
    ASSERT_EQ(next.words.size(), 1u);
    ASSERT_EQ(next.words[0], (uint32_t)(uintptr_t)mine);
    Sfree(mine);
    EXPECT_EQ(tkse_smem_valid(next.words[0], 32), 1);
}

TEST_F(Phys, AlignedBelowShadowExhaustibleAndReusable) {
    setenv("TKSE_PHYS_MB", "8", 1);
    ASSERT_EQ(phys_size(), (size_t)8 << 20);
    uint32_t a = phys_alloc(100, 16);
    uint32_t b = phys_alloc(5000, 1 << 20);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b % (1 << 20), 0u);
    EXPECT_LT((uintptr_t)b + 5000, kAsanShadow);
    EXPECT_TRUE(phys_contains(b, 5000));
    // At least, not exactly: the allocator may round a block up.
    EXPECT_GE(phys_block_size(b), 5000u);
    memset((void *)(uintptr_t)b, 0x5a, 5000);  // physical address == CPU address
    EXPECT_EQ(phys_alloc(8 << 20, 16), 0u);    // does not fit any more
    EXPECT_EQ(phys_alloc(64, 3), 0u);          // alignment not a power of two
    EXPECT_EQ(phys_alloc(0, 16), 0u);
    // An address inside a block is not its start, so the free is refused and b stays allocated.
    EXPECT_LT(phys_free(b + 16), 0);
    EXPECT_EQ(phys_free(a), 0);
    EXPECT_EQ(phys_free(b), 0);
    EXPECT_LT(phys_free(b), 0);
    EXPECT_EQ(phys_block_size(b), 0u);
    // Succeeds only if the two freed blocks and the gaps around them have merged back into one
    // range of the full 8 MiB.
    uint32_t all = phys_alloc(8 << 20, 4096);
    EXPECT_EQ(all, (uint32_t)phys_base());
    EXPECT_EQ(phys_alloc(16, 16), 0u);
    EXPECT_EQ(phys_free(all), 0);
}

// Freed memory comes back zeroed, also the ends of a block that share a page
// with a live neighbour.
TEST_F(Phys, NewBlocksReadAsZeroAfterDirtyFrees) {
    setenv("TKSE_PHYS_MB", "8", 1);
    auto zero = [](uint32_t a, size_t n) {
        const auto *p = (const uint8_t *)(uintptr_t)a;
        for (size_t i = 0; i < n; ++i)
            if (p[i]) return false;
        return true;
    };
    // Covers less than a page, exactly one page, a page and a part, and many pages, assuming 4 KiB
    // pages.
    for (size_t size : {size_t(100), size_t(4096), size_t(5000), size_t(3 << 20)}) {
        uint32_t head = phys_alloc(48, 16);        // shares the first page
        uint32_t a = phys_alloc(size, 16);
        uint32_t tail = phys_alloc(48, 16);        // shares the last page
        ASSERT_TRUE(head && a && tail);
        ASSERT_TRUE(zero(a, size)) << size;
        memset((void *)(uintptr_t)head, 0x11, 48);
        memset((void *)(uintptr_t)a, 0x5a, size);
        memset((void *)(uintptr_t)tail, 0x22, 48);
        ASSERT_EQ(phys_free(a), 0);
        uint32_t again = phys_alloc(size, 16);
        // The same address must come back, or the zero check below would look at memory that was
        // never dirtied.
        ASSERT_EQ(again, a);
        EXPECT_TRUE(zero(again, size)) << size;
        // The last byte of head and the first of tail lie next to the freed range, so zeroing too
        // much would hit them first.
        EXPECT_EQ(((const uint8_t *)(uintptr_t)head)[47], 0x11);  // neighbours keep theirs
        EXPECT_EQ(((const uint8_t *)(uintptr_t)tail)[0], 0x22);
        for (uint32_t b : {head, again, tail}) EXPECT_EQ(phys_free(b), 0);
    }
}

TEST_F(Phys, SecondProcessSeesTheSameMemoryAtTheSameAddress) {
    setenv("TKSE_PHYS_MB", "8", 1);
    // Moves the next block away from the start of the memory, so the peer has to use the address
    // it is given.
    phys_alloc(4096, 16);
    uint32_t a = phys_alloc(8192, 4096);
    ASSERT_NE(a, 0u);
    auto *p = (uint8_t *)(uintptr_t)a;
    for (int i = 0; i < 8192; ++i) p[i] = (uint8_t)(i * 13);
    std::string out;
    // The peer inherits TKSE_PHYS_MB through the environment and reads at the bare number, with no
    // translation between the processes.
    ASSERT_EQ(ts::run({ts::bin("tkse_peer"), "--read-phys", std::to_string(a), "8192"}, &out), 0) << out;
    char want[64];
    snprintf(want, sizeof want, "phys block=8192 sum=%08x\n", fnv1a(p, 8192));
    EXPECT_EQ(out, want);
}

// A process's blocks outlive it until its id is taken again; the new holder
// finds them reclaimed and cleared. Another live holder's blocks and the
// device's stay.
TEST_F(Phys, NewHolderOfAnIdReclaimsWhatTheLastOneLeft) {
    setenv("TKSE_PHYS_MB", "8", 1);
    uint32_t dev = phys_alloc(4096, 4096);
    ASSERT_NE(dev, 0u);
    memset((void *)(uintptr_t)dev, 0x11, 4096);
    Holder other = phys_holder(10, {4096});
    std::vector<uint32_t> left;
    {
        Holder dead = phys_holder(9, {100000, 1 << 20});
        left = dead.words;
        ASSERT_EQ(left.size(), 2u);
        ASSERT_TRUE(left[0] && left[1]);
        dead.kill9();
    }
    ASSERT_EQ(other.words.size(), 1u);
    size_t blocks = 0;
    EXPECT_EQ(phys_used(&blocks), 4096u + 100000u + (1u << 20) + 4096u);
    EXPECT_EQ(blocks, 4u);  // a dead holder's blocks stay until reclaimed

    Holder again = phys_holder(9, {});
    EXPECT_EQ(phys_used(&blocks), 2u * 4096u);
    EXPECT_EQ(blocks, 2u);
    EXPECT_EQ(phys_block_size(left[0]), 0u);
    EXPECT_TRUE(all_bytes(left[0], 100000, 0));  // cleared
    EXPECT_TRUE(all_bytes(left[1], 1 << 20, 0));
    EXPECT_EQ(phys_block_size(other.words[0]), 4096u);
    EXPECT_TRUE(all_bytes(other.words[0], 4096, 0xa5));
    EXPECT_TRUE(all_bytes(dev, 4096, 0x11));
}

// An allocation that finds no room first reclaims the blocks of ids that no
// live process holds, and nothing else: not a live holder's, not the
// device's, not the caller's own.
TEST_F(Phys, NoRoomReclaimsOnlyBlocksOfIdsNoLiveProcessHolds) {
    setenv("TKSE_PHYS_MB", "8", 1);
    uint32_t dev = phys_alloc(1 << 20, 4096);
    uint32_t mine = phys_alloc_proc(1 << 20, 4096);
    ASSERT_TRUE(dev && mine);
    memset((void *)(uintptr_t)dev, 0x11, 1 << 20);
    memset((void *)(uintptr_t)mine, 0x22, 1 << 20);
    Holder live = phys_holder(12, {1 << 20});
    uint32_t gone;
    {
        Holder dead = phys_holder(11, {4 << 20});
        ASSERT_EQ(dead.words.size(), 1u);
        gone = dead.words[0];
        dead.kill9();
    }
    // A process that uses the arena since then (and so holds the dead one's
    // slot of the arena's users) does not make its blocks look alive.
    Holder next([] {
        phys_used(nullptr);
        return std::vector<uint32_t>{};
    });
    ASSERT_EQ(live.words.size(), 1u);
    ASSERT_TRUE(gone && live.words[0]);
    EXPECT_EQ(phys_free(live.words[0]), -EPERM);  // not the caller's

    uint32_t a = phys_alloc_proc(5 << 20, 4096);  // only fits in the dead holder's room
    ASSERT_NE(a, 0u);
    EXPECT_TRUE(all_bytes(a, 5 << 20, 0));  // what was reclaimed reads as zero
    EXPECT_EQ(phys_block_size(gone), a == gone ? (size_t)5 << 20 : 0u);
    EXPECT_EQ(phys_alloc_proc(1 << 20, 4096), 0u);  // nothing more may go
    EXPECT_TRUE(all_bytes(live.words[0], 1 << 20, 0xa5));
    EXPECT_TRUE(all_bytes(dev, 1 << 20, 0x11));
    EXPECT_TRUE(all_bytes(mine, 1 << 20, 0x22));
    size_t blocks = 0;
    EXPECT_EQ(phys_used(&blocks), (size_t)8 << 20);
    EXPECT_EQ(blocks, 4u);
}

// On a file system that cannot punch holes (ramfs) freed memory is cleared
// by hand: new blocks still read as zero.
TEST_F(Phys, NewBlocksReadAsZeroWithoutHolePunching) {
    ts::expect_passes_on_own_fs("Phys.NewBlocksReadAsZeroAfterDirtyFrees", "ramfs", "mode=0700");
}

// A block the file system cannot hold is refused as one that finds no room
// (before it is ever touched), and a freed block's space goes back to it.
TEST_F(Phys, SmallFileSystemRefusesBlocksItCannotHoldAndGetsFreedSpaceBack) {
    if (!getenv(ts::kOwnFsVar)) return ts::expect_passes_on_own_fs(ts::current_test(), "tmpfs", "size=12m");
    setenv("TKSE_SMEM_MB", "1", 1);
    setenv("TKSE_PHYS_MB", "64", 1);
    constexpr size_t k8M = 8 << 20;
    uint32_t a = phys_alloc_proc(k8M, 4096);
    ASSERT_NE(a, 0u);
    memset((void *)(uintptr_t)a, 0x11, k8M);
    EXPECT_EQ(phys_alloc(k8M, 4096), 0u);  // the arena has room, the file system has not
    ASSERT_EQ(phys_free(a), 0);
    ASSERT_NE(phys_alloc(16, 16), 0u);      // takes the first page of a's room
    uint32_t b = phys_alloc(k8M, k8M);      // beyond it: fits only in the space a gave back
    ASSERT_NE(b, 0u);
    EXPECT_GE(b, a + k8M);
    EXPECT_TRUE(all_bytes(b, k8M, 0));
    memset((void *)(uintptr_t)b, 0x22, k8M);
}

// Segments an earlier build left sparse get their space when a process maps
// them, before it touches them.
TEST_F(Phys, SparseSegmentsLeftByAnEarlierBuildAreReservedWhenMapped) {
    setenv("TKSE_SMEM_MB", "1", 1);
    std::string out;
    ts::run({ts::bin("pbkctl"), "--timeout", "100", "13", "@"}, &out);  // makes them
    const char *names[] = {"smem.seg", "flags.seg"};
    auto held = [&](const char *name) {
        struct stat st {};
        EXPECT_EQ(stat((root.path + "/" + name).c_str(), &st), 0) << name;
        return uint64_t(st.st_blocks) * 512 >= uint64_t(st.st_size);
    };
    for (const char *name : names) {
        SCOPED_TRACE(name);
        int fd = open((root.path + "/" + name).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << out;
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        // All but the first page, which holds the layout words.
        ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096, st.st_size - 4096), 0);
        close(fd);
        ASSERT_FALSE(held(name));
    }
    ASSERT_GT(tkse_attach(0), 0);
    for (const char *name : names) EXPECT_TRUE(held(name)) << name;
    EXPECT_EQ(tkse_detach(), 0);
}

// A block table of another layout (an earlier build's, with its arena) is
// refused, naming the process, while a process of an earlier build uses the
// root; the service and pbkctl of this build work on. Once that process has
// gone the table is made anew, while they still run.
TEST_F(Phys, ForeignTableIsMadeAnewOnceNoEarlierBuildUsesTheRoot) {
    setenv("TKSE_PHYS_MB", "8", 1);
    // An earlier layout: the same first words, 16-byte block records.
    std::string old(8 + 40 + 4 + 8192 * 16, '\0');
    const uint32_t head[2] = {0x50485932, 16u << 20};
    memcpy(&old[0], head, sizeof head);
    ts::write_file(root.path + "/phys.meta", old);
    ts::write_file(root.path + "/phys.mem", std::string(16 << 20, '\x5a'));
    ts::Child peer = ts::spawn(peer_argv());
    ASSERT_TRUE(ready(peer)) << peer.output();
    // An earlier build's process holds id 7: its lock file names its host
    // process only.
    Holder earlier([this] {
        int fd = open((root.path + "/pid/7.lock").c_str(), O_RDWR | O_CREAT, 0600);
        bool ok = fd >= 0 && flock(fd, LOCK_EX) == 0 && dprintf(fd, "%d\n", (int)getpid()) > 0;
        return std::vector<uint32_t>{ok};
    });
    ASSERT_EQ(earlier.words, std::vector<uint32_t>{1});

    std::string err = root.path + "/child.err";
    pid_t c = fork();
    if (c == 0) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        _exit(phys_alloc(4096, 4096) == 0 && phys_size() == 0 ? 0 : 1);
    }
    int st = -1;
    ASSERT_EQ(waitpid(c, &st, 0), c);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::string text = ts::read_file(err);
    EXPECT_NE(text.find("foreign layout"), std::string::npos) << text;
    EXPECT_NE(text.find("process " + std::to_string(earlier.pid) + " (platform id 7)"), std::string::npos)
        << text;

    std::string out, cerr;
    EXPECT_EQ(ts::run({ts::bin("pbkctl"), "13", "@", "@"}, &out, &cerr), 0) << cerr;
    EXPECT_EQ(out, "ok cell0=13 cell1=14\n");
    EXPECT_EQ(cerr, "");

    earlier.kill9();
    ASSERT_GT(tkse_getpid(), 0);  // attached, as the peer is: this build maps no old table
    uint32_t a = phys_alloc(16 << 20, 4096);
    EXPECT_EQ(a, 0u);  // the new table's arena is 8 MiB
    a = phys_alloc(8 << 20, 4096);
    ASSERT_NE(a, 0u);
    EXPECT_TRUE(all_bytes(a, 8 << 20, 0));  // nothing of the old arena
}

// A process that detached but lives keeps its blocks; once it ends they are
// reclaimed.
TEST_F(Phys, DetachedLiveProcessKeepsItsBlocks) {
    setenv("TKSE_PHYS_MB", "8", 1);
    Holder a([] {
        std::vector<uint32_t> v;
        uint32_t b = tkse_attach(9) == 9 ? phys_alloc_proc(4 << 20, 4096) : 0;
        if (b) memset((void *)(uintptr_t)b, 0xa5, 4 << 20);
        v.push_back(b);
        v.push_back(b && tkse_detach() == 0);
        return v;
    });
    ASSERT_EQ(a.words.size(), 2u);
    ASSERT_NE(a.words[0], 0u);
    ASSERT_EQ(a.words[1], 1u);
    EXPECT_EQ(phys_alloc_proc(6 << 20, 4096), 0u);  // only fits in the detached process's room
    EXPECT_EQ(phys_block_size(a.words[0]), (size_t)4 << 20);
    EXPECT_TRUE(all_bytes(a.words[0], 4 << 20, 0xa5));
    a.kill9();
    EXPECT_NE(phys_alloc_proc(6 << 20, 4096), 0u);
}

// A process that lost its hold on the arena while it lives (it closed every
// descriptor, as a daemon does) loses its blocks; its late free of an address
// that another process now holds frees nothing.
TEST_F(Phys, LateFreeNeverFreesAnotherProcesssBlock) {
    setenv("TKSE_PHYS_MB", "8", 1);
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t c = fork();
    if (c == 0) {
        uint32_t a = tkse_attach(9) == 9 ? phys_alloc_proc(4 << 20, 4096) : 0;
        if (a) memset((void *)(uintptr_t)a, 0xa5, 4 << 20);
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != up[1] && fd != down[0]) close(fd);
        int32_t r = 0;
        bool ok = write(up[1], &a, 4) == 4 && read(down[0], &r, 1) == 1;
        r = ok ? phys_free(a) : 1;
        ok = write(up[1], &r, 4) == 4;
        for (;;) pause();
    }
    close(up[1]);
    close(down[0]);
    Holder gone(c);  // killed at the end
    uint32_t a = 0;
    ASSERT_EQ(read(up[0], &a, 4), 4);
    ASSERT_NE(a, 0u);
    uint32_t b = phys_alloc_proc(6 << 20, 4096);  // reclaims the lost blocks
    ASSERT_EQ(b, a);
    memset((void *)(uintptr_t)b, 0xbb, 6 << 20);
    int32_t r = 1;
    ASSERT_EQ(write(down[1], "g", 1), 1);
    ASSERT_EQ(read(up[0], &r, 4), 4);
    EXPECT_EQ(r, -EPERM);
    EXPECT_EQ(phys_block_size(b), (size_t)6 << 20);
    EXPECT_TRUE(all_bytes(b, 6 << 20, 0xbb));
    close(up[0]);
    close(down[1]);
}

TEST_F(Devices, SocIpuKeepsAreaAndDisplayStateAndLogsEachRequest) {
    int fd = dev_open("/dev/soc_ipu", O_RDWR);
    ASSERT_GE(fd, DEV_FD_BASE);
    int32_t rect[4] = {10, -20, 640, 480};
    EXPECT_EQ(dev_ioctl(fd, 0x490007UL, rect), 0);
    int32_t area[4] = {};
    int on = -1;
    ASSERT_EQ(ipu_ctl_state(area, &on), 0);
    // Setting the area also switches the display on. The second request then switches it off and
    // leaves the area alone.
    EXPECT_EQ(on, 1);
    EXPECT_EQ(std::vector<int32_t>(area, area + 4), std::vector<int32_t>(rect, rect + 4));
    EXPECT_EQ(dev_ioctl(fd, 0x490008UL, 0), 0);
    ASSERT_EQ(ipu_ctl_state(area, &on), 0);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(area[2], 640);  // the last area stays
    // An unknown request fails but is logged like the others, as the third log line below shows.
    EXPECT_EQ(dev_ioctl(fd, 0x490099UL, 5), -EINVAL);
    EXPECT_EQ(dev_close(fd), 0);
    // Requests on a closed descriptor fail and leave no trace: the log read below has only the
    // three earlier lines.
    EXPECT_LT(dev_ioctl(fd, 0x490008UL, 0), 0);

    char path[512];
    EXPECT_EQ(ts::read_file(dev_log_path("soc_ipu", path, sizeof path)),
              "0x490007 10 -20 640 480\n0x490008 0\n0x490099 5\n");
    EXPECT_EQ(ts::read_file(root.path + "/state/soc_ipu"), "on=0 x=10 y=-20 width=640 height=480\n");
}

TEST_F(Devices, FixedPathsMapUnderFsOnlyWhenPresent) {
    std::string fs = std::string(tkse_root()) + "/fs";
    mkdir((fs + "/etc").c_str(), 0700);
    mkdir((fs + "/sdc").c_str(), 0700);
    ts::write_file(fs + "/etc/vpu_log_level", "3\n");
    char out[512];
    // Only etc and sdc exist under fs, so paths in other folders come back unchanged. So does one
    // with ".." parts, which would otherwise lead out of fs.
    struct Case {
        const char *path;
        std::string want;
    } cases[] = {
        {"/etc/vpu_log_level", fs + "/etc/vpu_log_level"},
        {"/sdc/new.m3u", fs + "/sdc/new.m3u"},  // being created: its folder is there
        {"/sda0/movie.mp4", "/sda0/movie.mp4"},
        {"/usr/share/gst-soc-plugins.conf", "/usr/share/gst-soc-plugins.conf"},
        {"/sdc/../../etc/passwd", "/sdc/../../etc/passwd"},
        {"/tmp/clip.mp4", "/tmp/clip.mp4"},
        {"relative/sdc/x", "relative/sdc/x"},
    };
    for (const Case &c : cases) EXPECT_EQ(dev_map_path(c.path, out, sizeof out), c.want);
    char tiny[8];
    // A result that does not fit comes back as an empty string, never as a shortened path that
    // could name another file.
    EXPECT_STREQ(dev_map_path("/etc/vpu_log_level", tiny, sizeof tiny), "");

    FILE *f = dev_fopen("/etc/vpu_log_level", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fgetc(f), '3');
    fclose(f);
    EXPECT_EQ(dev_access("/etc/vpu_log_level", R_OK), 0);
    EXPECT_EQ(dev_access("/dev/soc_vpu", F_OK), 0);
    int fd = dev_open("/sdc/new.m3u", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Ordinary files get plain descriptors below DEV_FD_BASE, which is how they differ from the
    // devices.
    ASSERT_LT(fd, DEV_FD_BASE);
    EXPECT_EQ(dev_write(fd, "x", 1), 1);
    EXPECT_EQ(dev_close(fd), 0);
    EXPECT_EQ(ts::read_file(fs + "/sdc/new.m3u"), "x");
    EXPECT_EQ(dev_open("/dev/no_such_device_here", O_RDWR), -1);
    EXPECT_EQ(dev_ioctl(DEV_FD_BASE + 99, 1UL, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Processes, IdsFromThreeUpAndOnRequest) {
    // Holds because every test has a fresh root and this is its first process.
    EXPECT_EQ(tkse_getpid(), 3);
    EXPECT_EQ(tkse_attach(0), 3);  // already attached
    ts::Child a = ts::spawn(peer_argv({"--name", "a"}));
    ts::Child b = ts::spawn(peer_argv({"--name", "b"}), {"TKSE_PID=9"});
    ASSERT_TRUE(ready(a) && ready(b));
    EXPECT_NE(a.output().find("ready pid=4"), std::string::npos) << a.output();
    EXPECT_NE(b.output().find("ready pid=9"), std::string::npos) << b.output();
    // The process that holds id 9 is still running, so a second request for it must end the
    // start-up instead of falling back to another id.
    ts::Child c = ts::spawn(peer_argv({"--name", "c"}), {"TKSE_PID=9"});
    EXPECT_EQ(c.wait(5000), 1);  // id taken
}

TEST_F(Processes, ServiceStartUpObjectTakesIdTwo) {
    ts::Child svc = ts::spawn({ts::bin("tkse_peer_svc")});
    ASSERT_TRUE(ready(svc));
    EXPECT_NE(svc.output().find("ready pid=2"), std::string::npos) << svc.output();
    // TKSE_PID wins over the service's usual id 2, which the first service still holds.
    ts::Child other = ts::spawn({ts::bin("tkse_peer_svc"), "--name", "x"}, {"TKSE_PID=6"});
    ASSERT_TRUE(ready(other));
    EXPECT_NE(other.output().find("ready pid=6"), std::string::npos) << other.output();
}

TEST_F(Processes, ForkedChildAttachesAnewAndReachesItsParent) {
    int parent = tkse_getpid();
    ASSERT_EQ(parent, 3);
    pid_t c = fork();
    if (c == 0) {
        // The child inherits the memory of an attached process, yet it must notice the fork and
        // get an id of its own, here 4.
        int me = tkse_getpid();
        Msg m(25, 4);
        memcpy(m.p() + 8, &me, 4);
        // _exit ends the child at once, so it does not run the rest of the test or the fixture's
        // clean-up, which belong to the parent.
        _exit(me == 4 && tkse_snd_msg(parent, m.p(), 0) == 0 ? 0 : 1);
    }
    int st = -1;
    waitpid(c, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    char buf[520];
    int from = 0;
    ASSERT_EQ(tkse_rcv_msg_tmo(TKSE_TYPE_MASK(25), buf, sizeof buf, 2000), 25);
    memcpy(&from, buf + 8, 4);
    EXPECT_EQ(from, 4);
    // The child's attach and exit must not have changed the parent's own id.
    EXPECT_EQ(tkse_getpid(), 3);
}

// Threads that make their process's first platform calls at once: none of
// them gets a flag or a block that the attach then reclaims as a previous
// holder's.
TEST_F(Processes, ConcurrentFirstCallsKeepWhatTheyMade) {
    // A race may not show in one try, so it gets 20. The parent makes no platform call itself, so
    // each forked child starts unattached.
    for (int round = 0; round < 20; ++round) {
        pid_t c = fork();
        if (c == 0) {
            constexpr int kThreads = 8;
            int flag[kThreads];
            void *mem[kThreads];
            std::atomic<int> go{0};
            std::vector<std::thread> ts;
            for (int i = 0; i < kThreads; ++i)
                ts.emplace_back([&, i] {
                    // The threads spin here until all have been created, so that their first calls
                    // fall as close together as possible.
                    while (!go.load()) {
                    }
                    flag[i] = tkse_cre_flg(0, 0);
                    mem[i] = Smalloc(16);
                });
            go = 1;
            for (auto &t : ts) t.join();
            uint32_t pat;
            for (int i = 0; i < kThreads; ++i)
                if (flag[i] <= 0 || tkse_ref_flg(flag[i], &pat) != 0 || !mem[i] ||
                    !tkse_smem_valid((uintptr_t)mem[i], 16))
                    _exit(1);
            _exit(0);
        }
        int st = -1;
        ASSERT_EQ(waitpid(c, &st, 0), c);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "round " << round;
    }
}

// Processes that attach at once to a new root on a file system that holds
// one Smalloc segment (16 MiB) but not two all attach: one builds it.
TEST_F(Processes, ConcurrentFirstAttachesOnASmallFileSystemShareTheSegment) {
    if (!getenv(ts::kOwnFsVar)) return ts::expect_passes_on_own_fs(ts::current_test(), "tmpfs", "size=24m");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < 8; ++i) {
        pid_t c = fork();
        if (c == 0) {
            char b;
            close(go[1]);
            if (read(go[0], &b, 1) != 0) _exit(2);  // until the test closes the pipe
            _exit(tkse_attach(0) > 0 && Smalloc(16) ? 0 : 1);
        }
        kids.push_back(c);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t c : kids) {
        int st = -1;
        ASSERT_EQ(waitpid(c, &st, 0), c);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
}

// The shared segments' locks are robust: a process that dies holding one
// (here: killed inside its critical section) does not block the others.
TEST_F(Processes, HolderDyingUnderASharedLockBlocksNoOne) {
    setenv("TKSE_PHYS_MB", "8", 1);
    // Using the flags, the shared memory and the physical memory once creates the three segment
    // files that the holders open below.
    int fid = tkse_cre_flg(0, 0);
    ASSERT_GT(fid, 0);
    ASSERT_NE(Smalloc(16), nullptr);
    ASSERT_NE(phys_alloc(4096, 16), 0u);
    for (const char *seg : {"flags.seg", "smem.seg", "phys.meta"}) {
        SCOPED_TRACE(seg);
        std::string file = std::string(tkse_root()) + "/" + seg;
        pid_t holder = fork();
        if (holder == 0) {
            // Every segment starts with two words, then its lock.
            int fd = open(file.c_str(), O_RDWR);
            void *p = fd < 0 ? MAP_FAILED : mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED) _exit(2);
            // The lock lies 8 bytes in, behind two 4-byte words. It must be taken through the
            // mapped file, as other processes see it.
            int r = pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(static_cast<char *>(p) + 8));
            _exit(r == 0 ? 0 : 3);  // dies holding it
        }
        int st = -1;
        ASSERT_EQ(waitpid(holder, &st, 0), holder);
        // Codes 2 and 3 mean that the holder could not map the file or take the lock, so a broken
        // set-up is not mistaken for a blocked lock.
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

        // The calls run in a process of their own, because one stuck on a lock could not be ended
        // from inside the test.
        pid_t user = fork();
        if (user == 0) {
            void *m = Smalloc(32);
            uint32_t a = phys_alloc(4096, 4096);
            bool ok = tkse_set_flg(fid, 1) == 0 && tkse_wai_flg(fid, 1, TKSE_WAI_OR, 0, nullptr) == 0 && m &&
                      tkse_smem_valid((uintptr_t)m, 32) && a && phys_free(a) == 0;
            _exit(ok ? 0 : 1);
        }
        auto t0 = std::chrono::steady_clock::now();
        int r = 0;
        // Polls instead of waiting, so that a blocked child is noticed after 5 s and killed, and
        // the loop can go on to the next segment.
        while ((r = waitpid(user, &st, WNOHANG)) == 0 && ms_since(t0) < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (r == 0) {
            kill(user, SIGKILL);
            waitpid(user, &st, 0);
            ADD_FAILURE() << "blocked on the dead holder's lock";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
}

// Another mapping where a fixed segment belongs: a clear failure, no crash,
// and the rest of the platform still works.
TEST_F(Processes, TakenFixedRangeFailsClearly) {
    std::string err = root.path + "/child.err";
    pid_t c = fork();
    if (c == 0) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Sends the child's stderr to a file before the first platform call, so the parent can
        // read the messages afterwards.
        dup2(fd, 2);
        // One page at the start of each range is enough to collide. MAP_FIXED_NOREPLACE either
        // gets that very address or fails, and never replaces a mapping.
        for (uintptr_t at : {(uintptr_t)0x40000000, (uintptr_t)0x48000000})
            if (mmap((void *)at, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) !=
                (void *)at)
                _exit(2);
        // Both allocators must report failure, while the id and the flags, which do not depend on
        // these ranges, still work.
        bool ok = tkse_getpid() > 0 && Smalloc(16) == nullptr && phys_alloc(4096, 16) == 0 &&
                  tkse_cre_flg(0, 0) > 0;
        _exit(ok ? 0 : 1);
    }
    int st = -1;
    ASSERT_EQ(waitpid(c, &st, 0), c);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::string text = ts::read_file(err);
    EXPECT_NE(text.find("Smalloc) unavailable"), std::string::npos) << text;
    EXPECT_NE(text.find("address range at 0x40000000 is taken"), std::string::npos) << text;
    EXPECT_NE(text.find("address range at 0x48000000 is taken"), std::string::npos) << text;
}

TEST_F(Processes, UnusableRootGivesNegativeResults) {
    // Nothing can be created under this path in /proc, so the attach and each call that relies on
    // it must fail with a result, not a crash.
    setenv("TKSE_ROOT", "/proc/no/such/root", 1);
    Msg m(25, 512);
    EXPECT_LT(tkse_attach(0), 0);
    EXPECT_LT(tkse_getpid(), 0);
    EXPECT_EQ(Smalloc(16), nullptr);
    EXPECT_LT(tkse_cre_flg(0, 0), 0);
    EXPECT_LT(tkse_snd_msg(3, m.p(), 0), 0);
    EXPECT_LT(tkse_cre_nam(tc("x").data(), 1, 0), 0);
    EXPECT_EQ(phys_alloc(16, 16), 0u);
    EXPECT_EQ(dev_open("/dev/soc_ipu", O_RDWR), -1);
    // Returns nothing to check. It only has to come back without crashing when there is no place
    // for a log.
    dev_log("soc_ipu", 1, 0);
}

}  // namespace
