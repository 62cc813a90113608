// Playlist resolution fed random and mutated ".m3u" files: long lines,
// carriage-return and line-feed mixes, NUL bytes, self-reference, 10,000
// lines. Under the sanitizer build this also checks for reads past the
// buffers and for leaks. PBK_FUZZ_SEED and PBK_FUZZ_PLAYLISTS choose the run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "service/playlist.h"
#include "testsupport.h"

namespace {

// An unset or empty variable gives def. Base 0 lets strtol take hexadecimal and octal too, so
// "0x10" is 16 and "010" is 8; text that is no number gives 0.
long setting(const char *name, long def) {
    const char *v = getenv(name);
    return v && *v ? strtol(v, nullptr, 0) : def;
}

// The size test comes first because s.size() - n would wrap for a string shorter than ext. Case
// counts: "d.M4A" does not end with ".m4a".
bool ends_with(const std::string &s, const char *ext) {
    const size_t n = strlen(ext);
    return s.size() >= n && s.compare(s.size() - n, n, ext) == 0;
}

// Every choice draws from the one rng, so adding or moving a draw changes all the playlists that
// follow for a given seed. names must be filled before line() runs, since pick(0) would divide by
// zero.
struct Gen {
    std::mt19937 rng;
    std::string dir;
    std::vector<std::string> names;  // line texts worth using

    uint32_t pick(size_t n) { return uint32_t(rng() % n); }

    // Six of the eight picks fall to default, so most lines start from a usable name and reach the
    // path checks, not just the format error.
    std::string line() {
        switch (pick(8)) {
        case 0: {  // long, of any bytes but a line feed
            std::string s(200 + pick(600), 'a');
            for (char &c : s)
                if (pick(4) == 0) c = char(rng() == '\n' ? 'x' : rng());
            return s;
        }
        case 1: {  // any bytes, NUL included
            std::string s(pick(40), '\0');
            for (char &c : s) c = char(rng());
            return s;
        }
        default: {
            std::string s = names[pick(names.size())];
            // size() + 1 allows an insert at the very end and keeps pick's argument above zero for
            // the empty name.
            if (pick(6) == 0) s.insert(pick(s.size() + 1), 1, '\0');
            if (pick(8) == 0) s.insert(pick(s.size() + 1), 1, '\r');
            return s;
        }
        }
    }

    std::string end() {
        // Repeated entries are weights: "\n" and "\r\n" come up twice in eight. The empty ending
        // joins a line to the next one.
        static const char *ends[] = {"\n", "\r\n", "\r\n", "\n", "\r", "\n\r", "\r\r\n", ""};
        return ends[pick(sizeof ends / sizeof ends[0])];
    }

    std::string playlist() {
        std::string s;
        const size_t lines = pick(50) == 0 ? 10000 : pick(40);
        for (size_t i = 0; i < lines; ++i) s += line() + end();
        // Mutations of the whole text.
        for (int n = int(pick(4)); n-- > 0 && !s.empty();) {
            switch (pick(3)) {
            // Needs a non-empty s. An erase can empty it, which is why the loop tests that before
            // each mutation.
            case 0: s[pick(s.size())] = char(rng()); break;
            // erase stops at the end of the string, so a count reaching past it is harmless.
            case 1: s.erase(pick(s.size()), pick(300)); break;
            default: s.insert(pick(s.size() + 1), std::string(pick(300), char(rng())));
            }
        }
        return s;
    }
};

TEST(PlaylistFuzz, AnyPlaylistGivesABoundedAnswer) {
    const long seed = setting("PBK_FUZZ_SEED", 1), count = setting("PBK_FUZZ_PLAYLISTS", 2500);
    ts::TempDir d;
    const std::string dir = d.path;
    for (const char *f : {"a.m4a", "b.mp4", "c.m4a.m4a", "d.M4A", "sub/e.m4a"}) {
        // Has to exist before "sub/e.m4a" is written; on later passes mkdir just fails and its
        // result is ignored.
        mkdir((dir + "/sub").c_str(), 0700);
        ts::write_file(dir + "/" + f, "");
    }
    // The FIFO and the folder carry playable extensions, so they can be returned as entries: the
    // checks below ask only that the path exists.
    mkfifo((dir + "/pipe.m4a").c_str(), 0600);
    mkdir((dir + "/folder.mp4").c_str(), 0700);
    // Its path starts with the text of dir without lying inside it, which is the case the prefix
    // check below lets through.
    mkdir((dir + "-sibling").c_str(), 0700);
    ts::write_file(dir + "-sibling/f.m4a", "");
    const std::string lists[] = {dir + "/list.m3u", dir + "/sub/other.m3u"};

    Gen g{std::mt19937(uint32_t(seed)), dir, {}};
    for (const char *n : {"a.m4a", "b.mp4", "c.m4a.m4a", "d.M4A", "sub/e.m4a", "pipe.m4a",
                          "folder.mp4", "list.m3u", "sub/other.m3u", "./a.m4a", "../a.m4a",
                          ".hidden", "#EXTM3U", "#EXTINF:10,a", "", "none.m4a", "a.m4a "})
        g.names.push_back(n);
    for (const char *n : {"/a.m4a", "/b.mp4", "/sub/e.m4a", "/list.m3u", "/none.mp4", "/"})
        g.names.push_back(dir + n);
    g.names.push_back(dir + "-sibling/f.m4a");
    g.names.push_back(std::string(300, '/'));

    // Indexed by the negated result, 0 for success to 4 for a format error.
    long calls = 0, found = 0, by_result[5] = {};
    double slowest = 0;
    for (long i = 0; i < count; ++i) {
        SCOPED_TRACE("playlist " + std::to_string(i) + " of seed " + std::to_string(seed));
        const std::string &list = lists[g.pick(2)];
        ts::write_file(list, g.playlist());
        // Repeated calls on one path move through its entries, and a later round may rewrite that
        // path with a shorter text while a read position is still held. The count sits in the loop
        // header so that continue does not skip it.
        for (int k = 1 + int(g.pick(4)); k-- > 0; ++calls) {
            // Buffers of their exact sizes: the sanitizer sees any access past them.
            std::unique_ptr<char[]> in(new char[list.size() + 1]);
            memcpy(in.get(), list.c_str(), list.size() + 1);
            std::unique_ptr<char[]> out(new char[PLAYLIST_PATH_MAX]);
            // With no zero byte beforehand, a missing terminator makes strnlen return
            // PLAYLIST_PATH_MAX and the length check fails.
            memset(out.get(), 'z', PLAYLIST_PATH_MAX);
            const auto t0 = std::chrono::steady_clock::now();
            const int r = get_playlist_data(in.get(), out.get());
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            slowest = std::max(slowest, s);
            ASSERT_LT(s, 2.0);
            // Also guards the index on the next line, so it must be an ASSERT and come first.
            ASSERT_TRUE(r >= PLAYLIST_ERR_FORMAT && r <= PLAYLIST_OK) << r;
            ++by_result[-r];
            const size_t len = strnlen(out.get(), PLAYLIST_PATH_MAX);
            ASSERT_LT(len, size_t(PLAYLIST_PATH_MAX));
            const std::string o(out.get(), len);
            if (r != PLAYLIST_OK) {
                EXPECT_EQ(o, "");
                continue;
            }
            ++found;
            // An entry of the playlist's directory (or one whose name begins
            // with it), an existing ".mp4" or ".m4a".
            const size_t dirlen = list.rfind('/');
            // dirlen leaves out the slash: for "/t/x/list.m3u" it is 4, and both "/t/x/a.m4a" and
            // "/t/x-sibling/f.m4a" match "/t/x".
            EXPECT_EQ(o.compare(0, dirlen, list, 0, dirlen), 0) << o;
            EXPECT_TRUE(ends_with(o, ".mp4") || ends_with(o, ".m4a")) << o;
            EXPECT_EQ(access(o.c_str(), F_OK), 0) << o;
        }
        // EXPECT failures do not end the test, so this stops after the first failing playlist and
        // still prints the summary with its seed.
        if (HasFailure()) break;
    }
    printf("playlist fuzz seed %ld: %ld playlists, %ld calls: %ld entries found, "
           "%ld format errors, %ld unopenable, %ld unreadable, %ld missing; slowest call %.1f ms\n",
           seed, count, calls, found, by_result[4], by_result[2], by_result[3], by_result[1],
           slowest * 1000);
}

}  // namespace
