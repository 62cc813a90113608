// Playlist resolution over generated playlists in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "service/playlist.h"
#include "testsupport.h"

namespace {

struct Step {
    int result;
    std::string out;  // expected output; "@/" stands for the directory and '/'
};

struct Case {
    const char *name;
    std::string playlist;         // "@/" expands to the directory and '/'
    std::vector<std::string> files;  // created empty in the directory
    std::vector<Step> steps;      // successive calls with the same playlist
};

std::string expand(const std::string &s, const std::string &dir) {
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
        if (s.compare(i, 2, "@/") == 0) {
            r += dir + "/";
            i++;
        } else {
            r += s[i];
        }
    }
    return r;
}

struct Resolved {
    int result;
    std::string out;
    std::string printed;
};

Resolved resolve(const std::string &path) {
    char out[PLAYLIST_PATH_MAX];
    memset(out, 'Z', sizeof out);
    testing::internal::CaptureStdout();
    int r = get_playlist_data(path.c_str(), out);
    fflush(stdout);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(memchr(out, '\0', sizeof out), nullptr);
    return {r, out, printed};
}

const std::string kLong(256, 'x');

const Case kCases[] = {
    {"absolute CRLF cycles", "@/a.m4a\r\n@/b.mp4\r\n", {"a.m4a", "b.mp4"},
     {{0, "@/a.m4a"}, {0, "@/b.mp4"}, {0, "@/a.m4a"}}},
    {"absolute LF resolves too", "@/a.m4a\n@/b.mp4\n", {"a.m4a", "b.mp4"},
     {{0, "@/a.m4a"}, {0, "@/b.mp4"}, {0, "@/a.m4a"}}},
    {"relative CRLF resolves too", "a.m4a\r\nb.mp4\r\n", {"a.m4a", "b.mp4"},
     {{0, "@/a.m4a"}, {0, "@/b.mp4"}, {0, "@/a.m4a"}}},
    {"relative LF", "b.mp4\n", {"b.mp4"}, {{0, "@/b.mp4"}, {0, "@/b.mp4"}}},
    {"last line without a line feed", "a.m4a\nb.m4a", {"a.m4a", "b.m4a"},
     {{0, "@/a.m4a"}, {0, "@/b.m4a"}, {0, "@/a.m4a"}}},
    {"empty playlist", "", {}, {{-4, ""}, {-4, ""}}},
    {"blank lines only", "\n\r\n\n", {}, {{-4, ""}}},
    {"dot lines skipped", "./a.m4a\n.b.m4a\n..\nc.m4a\n", {"a.m4a", ".b.m4a", "c.m4a"},
     {{0, "@/c.m4a"}, {0, "@/c.m4a"}}},
    {"other extensions and missing files skipped",
     "c.mp3\nA.M4A\nd.m4a.bak\nmissing.m4a\n@/missing.mp4\nb.m4a\n",
     {"c.mp3", "A.M4A", "d.m4a.bak", "b.m4a"}, {{0, "@/b.m4a"}}},
    {"absolute entry outside the directory skipped", "/nonexistent/a.m4a\n/a.m4a\na.m4a\n",
     {"a.m4a"}, {{0, "@/a.m4a"}}},
    // A line of 256 bytes or more is cut after 256 bytes and the byte after
    // the cut is skipped: here the rest of the line is a playable entry.
    {"long line cut", kLong + "Yb.m4a\na.m4a\n", {"b.m4a", "a.m4a"},
     {{0, "@/b.m4a"}, {0, "@/a.m4a"}, {0, "@/b.m4a"}}},
    {"long line alone", kLong + kLong + "\n", {}, {{-4, ""}}},
    {"long absolute line", "/" + kLong + "\n", {}, {{-4, ""}}},
    {"binary bytes", std::string("\0\x01\xff/\r\r\n\0a.m4a\n\x80\x80", 16), {"a.m4a"},
     {{-4, ""}}},
};

TEST(Playlist, Table) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        ts::TempDir d;
        for (auto &f : c.files) ts::write_file(d.path + "/" + f, "");
        const std::string list = d.path + "/list.m3u";
        ts::write_file(list, expand(c.playlist, d.path));
        for (size_t i = 0; i < c.steps.size(); i++) {
            SCOPED_TRACE("call " + std::to_string(i + 1));
            Resolved r = resolve(list);
            EXPECT_EQ(r.result, c.steps[i].result);
            if (c.steps[i].result == 0) {
                EXPECT_EQ(r.out, expand(c.steps[i].out, d.path));
            } else if (c.steps[i].result == -4) {
                EXPECT_EQ(r.printed, "gst_playlist: playlist format error.\n");
                EXPECT_EQ(r.out, "");
            }
        }
    }
}

TEST(Playlist, OtherPlaylistResetsPosition) {
    ts::TempDir d;
    for (auto f : {"a.m4a", "b.m4a", "c.m4a"}) ts::write_file(d.path + "/" + f, "");
    ts::write_file(d.path + "/one.m3u", "a.m4a\nb.m4a\n");
    ts::write_file(d.path + "/two.m3u", "c.m4a\n");
    EXPECT_EQ(resolve(d.path + "/one.m3u").out, d.path + "/a.m4a");
    EXPECT_EQ(resolve(d.path + "/two.m3u").out, d.path + "/c.m4a");
    EXPECT_EQ(resolve(d.path + "/one.m3u").out, d.path + "/a.m4a");
    // A path that is not a playlist leaves the position alone.
    EXPECT_EQ(resolve(d.path + "/c.m4a").out, d.path + "/c.m4a");
    EXPECT_EQ(resolve(d.path + "/one.m3u").out, d.path + "/b.m4a");
}

TEST(Playlist, NonPlaylistPaths) {
    ts::TempDir d;
    const std::string media = d.path + "/clip.mp4";
    ts::write_file(media, "");
    Resolved r = resolve(media);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, media);
    EXPECT_EQ(r.printed, "");

    // Existing paths pass unchanged whatever their extension; ".m3u" must be exact.
    ts::write_file(d.path + "/list.M3U", "clip.mp4\n");
    EXPECT_EQ(resolve(d.path + "/list.M3U").out, d.path + "/list.M3U");
    ts::write_file(d.path + "/list.m3u.mp4", "clip.mp4\n");
    EXPECT_EQ(resolve(d.path + "/list.m3u.mp4").out, d.path + "/list.m3u.mp4");

    for (auto missing : {d.path + "/none.mp4", d.path + "/none.m3u"}) {
        r = resolve(missing);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.printed, "gst_playlist: can not access playlist.\n");
    }
}

TEST(Playlist, OnlyARegularFileIsOpenedAsAPlaylist) {
    // A FIFO would block the open until someone wrote to it.
    ts::TempDir d;
    const std::string dir = d.path + "/folder.m3u", fifo = d.path + "/pipe.m3u",
                      dev = d.path + "/null.m3u";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/null", dev.c_str()), 0);
    for (const std::string &path : {dir, fifo, dev}) {
        SCOPED_TRACE(path);
        Resolved r = resolve(path);
        EXPECT_EQ(r.result, -2);
        EXPECT_EQ(r.printed, "gst_playlist: can not open playlist.\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(Playlist, PlaylistChangesBetweenCalls) {
    ts::TempDir d;
    for (auto f : {"a.m4a", "b.m4a", "c.m4a"}) ts::write_file(d.path + "/" + f, "");
    const std::string list = d.path + "/list.m3u";
    ts::write_file(list, "a.m4a\nb.m4a\nc.m4a\n");
    EXPECT_EQ(resolve(list).out, d.path + "/a.m4a");
    EXPECT_EQ(resolve(list).out, d.path + "/b.m4a");
    // The file shrinks below the read position: the next call wraps.
    ts::write_file(list, "c.m4a\n");
    EXPECT_EQ(resolve(list).out, d.path + "/c.m4a");
}

TEST(Playlist, EntryLengthBounds) {
    ts::TempDir d;
    const std::string list = d.path + "/list.m3u";
    // The directory, its '/' and the entry fill exactly 255 characters.
    const size_t room = 255 - d.path.size() - 1;
    const std::string fits = std::string(room - 4, 'n') + ".m4a";
    const std::string too_long = std::string(room - 3, 'n') + ".m4a";
    ts::write_file(d.path + "/" + fits, "");
    ts::write_file(d.path + "/" + too_long, "");
    ts::write_file(list, too_long + "\r\n" + fits + "\r\n");
    Resolved r = resolve(list);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, d.path + "/" + fits);
    EXPECT_EQ(r.out.size(), 255u);
}

TEST(Playlist, CutAbsoluteLineLosesItsLastByte) {
    ts::TempDir d;
    const std::string list = d.path + "/list.m3u";
    // A 255-character path, then one more byte: the line is cut after 256
    // bytes, the byte after the cut (its line feed) skipped, and the entry
    // is the cut line without its last byte.
    const std::string file = d.path + "/" + std::string(255 - d.path.size() - 5, 'n') + ".m4a";
    ASSERT_EQ(file.size(), 255u);
    ts::write_file(file, "");
    ts::write_file(d.path + "/b.m4a", "");
    ts::write_file(list, file + "X\nb.m4a\n");
    EXPECT_EQ(resolve(list).out, file);
    EXPECT_EQ(resolve(list).out, d.path + "/b.m4a");
    EXPECT_EQ(resolve(list).out, file);
}

TEST(Playlist, AbsoluteEntryMustBeginWithThePlaylistDirectory) {
    ts::TempDir d, other;
    const std::string list = d.path + "/list.m3u";
    ts::write_file(other.path + "/a.m4a", "");
    ts::write_file(d.path + "/b.m4a", "");
    // Existing and playable, but outside the playlist's directory: skipped.
    ts::write_file(list, other.path + "/a.m4a\r\n" + d.path + "/b.m4a\r\n");
    EXPECT_EQ(resolve(list).out, d.path + "/b.m4a");
    EXPECT_EQ(resolve(list).out, d.path + "/b.m4a");
}

TEST(Playlist, PathWithoutDirectory) {
    ts::TempDir d;
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    ts::write_file("a.m4a", "");
    ts::write_file("list.m3u", "missing.m4a\na.m4a\n");
    Resolved r = resolve("list.m3u");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "a.m4a");
    ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
