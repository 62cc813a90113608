// Message fuzzing of the live service: random and mutated command messages,
// wrong headers and raw datagrams of 0 to 65,000 bytes. After every message
// the service must answer a status query within 1 s, and no byte next to the
// result cells may change. PBK_FUZZ_SEED and PBK_FUZZ_COUNT choose the run
// (CI: a fixed seed and a bounded count).
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <random>

#include "service_fixture.h"
#include "vcard.h"

namespace {

long setting(const char *name, long def) {
    const char *v = getenv(name);
    return v && *v ? strtol(v, nullptr, 0) : def;
}

constexpr int kCells = 16;
constexpr size_t kCanary = 64;
constexpr uint32_t kDone = 0x10;

class Fuzz : public svc::Service {
protected:
    void SetUp() override {
        card = vc::make_card(dir.path);
        start(card.env());
        ASSERT_FALSE(HasFatalFailure());
        pid = svc::service_pid();
        ASSERT_GT(pid, 0);
        // Canary blocks on both sides of the result cells, all three adjacent.
        lo = static_cast<uint8_t *>(Smalloc(kCanary));
        cells = static_cast<int32_t *>(Smalloc(kCells * 4));
        hi = static_cast<uint8_t *>(Smalloc(kCanary));
        ASSERT_TRUE(lo && cells && hi);
        ASSERT_EQ(reinterpret_cast<uint8_t *>(cells), lo + kCanary + 16);
        ASSERT_EQ(hi, reinterpret_cast<uint8_t *>(cells) + kCells * 4 + 16);
        memset(lo, 0xa5, kCanary);
        memset(hi, 0x5a, kCanary);
        canary = around();
        flag = tkse_cre_flg(0, 0);
        query_flag = tkse_cre_flg(0, 0);
        ASSERT_GT(flag, 0);
        ASSERT_GT(query_flag, 0);
        query = svc::new_msg(pbk_c_GetPlayerStatus);
        ASSERT_NE(query, nullptr);

        const std::string d = dir.path;
        ASSERT_EQ(mkfifo((d + "/pipe.m4a").c_str(), 0600), 0);
        ASSERT_EQ(mkdir((d + "/folder.mp4").c_str(), 0700), 0);
        ts::write_file(d + "/list.m3u", "tone.m4a\n" + d + "/tone.m4a\r\npipe.m4a\n../x.m4a\n");
        ASSERT_EQ(symlink(ts::media("tone880_5s.m4a").c_str(), (d + "/tone.m4a").c_str()), 0);
        paths = {"", ts::media("tone880_5s.m4a"), ts::media("empty.m4a"), ts::media("empty.mp4"),
                 ts::media("not_mp4.mp4"), d + "/list.m3u", d + "/pipe.m4a", d + "/folder.mp4",
                 d + "/none.m4a", d + "/list.m3u/x.m4a", std::string(255, '/'),
                 "/dev/zero", "relative.m4a"};
    }

    void TearDown() override {
        Sfree(query);
        tkse_del_flg(flag);
        tkse_del_flg(query_flag);
        svc::Service::TearDown();
    }

    // Bytes of the canary blocks and of the block headers between them and
    // the cells: nothing may write there.
    std::vector<uint8_t> around() const {
        const uint8_t *c = reinterpret_cast<const uint8_t *>(cells);
        const uint8_t *l = lo, *h = hi + kCanary;
        std::vector<uint8_t> v(l, c);
        v.insert(v.end(), c + kCells * 4, h);
        return v;
    }

    bool in_canary(uint32_t a) const {
        const uintptr_t x = a, l = uintptr_t(lo) - 16, h = uintptr_t(hi) + kCanary;
        const uintptr_t cl = uintptr_t(cells), ch = cl + kCells * 4;
        return x + 4 > l && x < h && !(x >= cl && x + 4 <= ch);
    }

    uint32_t cell_addr(int k) const { return uint32_t(uintptr_t(cells) + 4 * k); }

    // A word for an argument: an edge value, a result cell, an address
    // just outside or across a cell, or anything else but a canary address.
    int32_t word() {
        static const int32_t edges[] = {0,  1,   -1,   2,   4,   8,   -2,   -4,  -8,  3,
                                        10, 64,  800,  1280, 90, 180, 270,  7,   255, 4096,
                                        INT_MIN, INT_MAX, INT_MIN + 1, INT_MAX - 3};
        switch (pick(6)) {
        case 0:
        case 1: return edges[pick(sizeof edges / sizeof edges[0])];
        case 2: return int32_t(cell_addr(int(pick(kCells))));
        case 3: {  // cell block edges: headers on both sides, misaligned cells
            static const int off[] = {-16, -12, -8, -4, -3, -1, 1, 2, 3, 61, 62, 63, 64, 68, 76};
            return int32_t(cell_addr(0) + off[pick(sizeof off / sizeof off[0])]);
        }
        default: {
            uint32_t a;
            do a = pick(2) ? uint32_t(rng()) : 0x40000000u + uint32_t(rng() % (16u << 20));
            while (in_canary(a));
            return int32_t(a);
        }
        }
    }

    uint32_t pick(size_t n) { return uint32_t(rng() % n); }

    // A well-formed command: a code (mostly known ones), argument words and
    // a path, then a few mutations of body bytes, words and the path.
    void command(PBK_CMD_MSG *m, bool mutate) {
        memset(m, 0, sizeof *m);
        m->msg_type = MS_TYPE1;
        m->msg_size = PBK_CMD_BODY_SIZE;
        // A third of them drive playback: the file plays, pauses, seeks,
        // plays fast, with plausible arguments.
        static const int32_t playing[] = {1, 2, 3, 5, 6, 7, 18, 18, 20, 21, 22, 26, 4, 19};
        static const int32_t plausible[] = {0, 1, 2, 4, 8, -2, -4, -8, 3, 1280, 800};
        const bool drive = pick(3) == 0;
        m->cmd_code = drive ? playing[pick(sizeof playing / sizeof playing[0])]
                            : pick(10) == 0 ? int32_t(rng()) : int32_t(pick(31));
        for (int32_t &a : m->cmd_args)
            a = drive && pick(2) ? plausible[pick(sizeof plausible / sizeof plausible[0])] : word();
        if (drive && m->cmd_code == 18 && pick(2)) {
            const int32_t area[6] = {0, 0, 1280, 800, 0, 0};
            memcpy(m->cmd_args, area, sizeof area);
        }
        const std::string &p = drive && pick(2) ? paths[1] : paths[pick(paths.size())];
        memcpy(m->cmd_path, p.data(), std::min(p.size(), sizeof m->cmd_path));
        if (!mutate) return;
        auto *b = reinterpret_cast<uint8_t *>(m);
        for (int n = 1 + int(pick(8)); n-- > 0;) {
            const uint32_t at = 8 + pick(PBK_CMD_MSG_SIZE - 8);
            switch (pick(4)) {
            case 0: b[at] = uint8_t(rng()); break;
            case 1: b[at] ^= uint8_t(1u << pick(8)); break;
            case 2: {
                const int32_t w = word();
                memcpy(b + (at & ~3u), &w, 4);
                break;
            }
            default: memset(m->cmd_path + pick(256), int(rng() & 0xff), 1 + pick(8)); break;
            }
        }
    }

    // Sends a datagram straight to the service's message socket.
    bool raw(const std::vector<uint8_t> &d) {
        const std::string path = root.path + "/msg/" + std::to_string(pid) + ".sock";
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int buf = 1 << 20;
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
        bool ok = sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
                  ssize_t(d.size());
        close(s);
        return ok;
    }

    // What the service makes of a datagram d of n bytes: kDropped (the
    // platform drops it, or it is of another type), kWrongSize, or a
    // command, which then gets our flag (*flagged).
    static constexpr int32_t kDropped = -1000, kWrongSize = -1001;
    int32_t delivered(uint8_t *d, size_t n, bool *flagged) {
        int32_t hdr[2] = {0, 0};
        if (n >= 8) memcpy(hdr, d, 8);
        if (n < 8 || n > 8 + TKSE_MSG_MAX || hdr[0] != MS_TYPE1 || hdr[1] < 0 ||
            size_t(hdr[1]) + 8 != n)
            return kDropped;
        if (hdr[1] != PBK_CMD_BODY_SIZE) return kWrongSize;
        auto *m = reinterpret_cast<PBK_CMD_MSG *>(d);
        m->flag_id = flag;
        m->flag_pattern |= kDone;
        tkse_clr_flg(flag, 0);
        *flagged = true;
        return m->cmd_code;
    }

    size_t refusals_printed() const {
        const std::string out = output();
        size_t n = 0;
        for (size_t at = 0; (at = out.find("don't know message", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }
    bool wait_refusals(size_t n) const {
        for (int waited = 0; waited < 5000; waited += 2) {
            if (refusals_printed() >= n) return true;
            usleep(2000);
        }
        return false;
    }

    // Status query into the first two cells; false when no answer came
    // within ms.
    bool status(int ms) {
        tkse_clr_flg(query_flag, 0);
        query->cmd_args[0] = int32_t(cell_addr(0));
        query->cmd_args[1] = int32_t(cell_addr(1));
        query->flag_id = query_flag;
        query->flag_pattern = 1;
        cells[0] = cells[1] = -7;
        return tkse_snd_msg(pid, query, 0) == 0 &&
               tkse_wai_flg(query_flag, 1, TKSE_WAI_OR, ms, nullptr) == 0 && cells[0] >= 1 &&
               cells[0] <= 4 && cells[1] >= 0 && cells[1] <= 3;
    }

    vc::Card card;
    int pid = 0, flag = 0, query_flag = 0;
    uint8_t *lo = nullptr, *hi = nullptr;
    int32_t *cells = nullptr;
    std::vector<uint8_t> canary;
    PBK_CMD_MSG *query = nullptr;
    std::vector<std::string> paths;
    std::mt19937 rng;
};

TEST_F(Fuzz, MessagesNeverStopTheServiceNorWriteStray) {
    const long seed = setting("PBK_FUZZ_SEED", 1), count = setting("PBK_FUZZ_COUNT", 4000);
    rng.seed(uint32_t(seed));
    auto *m = static_cast<PBK_CMD_MSG *>(Smalloc(sizeof(PBK_CMD_MSG)));
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> big(8 + TKSE_MSG_MAX);
    enum { kRandom, kMutated, kHeader, kRaw, kKinds };
    long sent[kKinds] = {}, done = 0, hangs = 0, strays = 0;
    size_t refusals = 0;
    long statuses[5] = {};  // status seen after each message
    for (long i = 0; i < count; ++i) {
        SCOPED_TRACE("message " + std::to_string(i) + " of seed " + std::to_string(seed));
        const int kind = int(pick(kKinds));
        bool flagged = false;
        int32_t code = 0;
        if (kind == kRandom || kind == kMutated) {
            command(m, kind == kMutated);
            if (kind == kRandom) {  // every body byte random
                auto *b = reinterpret_cast<uint8_t *>(m);
                for (size_t k = 8; k < sizeof *m; ++k) b[k] = uint8_t(rng());
                for (int32_t &a : m->cmd_args) a = word();
            }
            code = m->cmd_code;
            // Mostly our flag, so the command is known to be done before the
            // status query; else any id, on a quick command.
            flagged = pick(8) != 0;
            if (flagged) {
                m->flag_id = flag;
                m->flag_pattern = kDone | uint32_t(rng());
            } else {
                static const int32_t quick[] = {0, 10, 11, 12, 13, 14, 15, 16, 24, 25, 27, 28, 99};
                m->cmd_code = quick[pick(sizeof quick / sizeof quick[0])];
            }
            tkse_clr_flg(flag, 0);
            ASSERT_EQ(tkse_snd_msg(pid, m, 0), 0);
        } else if (kind == kHeader) {  // another type or body size, any body
            const int32_t type = pick(3) ? MS_TYPE1 : int32_t(1 + pick(32));
            const int32_t size = pick(2) ? int32_t(pick(TKSE_MSG_MAX + 1))
                                         : int32_t(PBK_CMD_BODY_SIZE + int(pick(9)) - 4);
            for (size_t k = 8; k < 8 + size_t(size); ++k) big[k] = uint8_t(rng());
            memcpy(big.data(), &type, 4);
            memcpy(big.data() + 4, &size, 4);
            code = delivered(big.data(), 8 + size_t(size), &flagged);
            ASSERT_EQ(tkse_snd_msg(pid, big.data(), 0), 0);
        } else {  // raw datagram: any length, any header
            std::vector<uint8_t> d(pick(4) ? pick(1100) : pick(65001));
            for (auto &c : d) c = uint8_t(rng());
            if (d.size() >= 8 && pick(2)) {
                const int32_t hdr[2] = {MS_TYPE1, int32_t(pick(2) ? d.size() - 8 : rng())};
                memcpy(d.data(), hdr, 8);
            }
            code = delivered(d.data(), d.size(), &flagged);
            ASSERT_TRUE(raw(d)) << d.size() << " bytes";
        }
        ++sent[kind];
        // A wrong size discards the commands queued behind it, so the status
        // query waits until the service has refused it and then cleared the
        // queue (probes sent before the clear are lost, as the sender's are).
        if (code == kWrongSize) {
            bool cleared = wait_refusals(++refusals);
            for (int probe = 0; cleared && probe < 20 && !status(250); ++probe) {
            }
            if (!cleared) {
                ++hangs;
                ADD_FAILURE() << "a message of the wrong size was not refused";
            }
        }
        if (flagged) {
            if (tkse_wai_flg(flag, kDone, TKSE_WAI_OR, 20000, nullptr) == 0) {
                ++done;
            } else {
                ++hangs;
                ADD_FAILURE() << "code " << code << " never completed";
            }
        }
        if (!status(1000)) {
            ++hangs;
            ADD_FAILURE() << "no status within 1 s after a message of kind " << kind;
        } else {
            ++statuses[cells[0]];
        }
        if (around() != canary) {
            ++strays;
            ADD_FAILURE() << "a byte next to the result cells changed";
        }
        ASSERT_TRUE(alive()) << output();
        if (HasFailure()) break;
    }
    Sfree(m);
    const size_t wrong = refusals_printed();
    printf("fuzz seed %ld: %ld messages (%ld random, %ld mutated, %ld other header, %ld raw); "
           "%ld carried out, %zu refused as a wrong size; then stopped %ld, playing %ld, paused %ld, "
           "fast %ld; %ld hangs, %ld stray writes, crashed: %s\n",
           seed, count, sent[kRandom], sent[kMutated], sent[kHeader], sent[kRaw], done, wrong,
           statuses[1], statuses[2], statuses[3], statuses[4], hangs, strays,
           alive() ? "no" : "yes");
}

}  // namespace
