// Playlist resolution: one playable entry of an ".m3u" file per call.
#include "service/playlist.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kBuf = PLAYLIST_PATH_MAX;

int listreadp;           // offset of the next line to read in oldlist
char oldlist[kBuf];      // playlist last resolved
char listbuff[kBuf];     // one read of the playlist

// True when the text from the last '.' of s is exactly ext.
bool has_ext(const char *s, const char *ext) {
    const char *dot = strrchr(s, '.');
    return dot && strcmp(dot, ext) == 0;
}

void copy_path(char *out, const char *in) {
    strncpy(out, in, kBuf - 1);
    out[kBuf - 1] = '\0';
}

struct Fd {
    int fd;
    ~Fd() { close(fd); }
};

}  // namespace

extern "C" int get_playlist_data(const char *path, char *out) {
    out[0] = '\0';
    if (access(path, F_OK) != 0) {
        printf("gst_playlist: can not access playlist.\n");
        return PLAYLIST_ERR_ACCESS;
    }
    if (!has_ext(path, ".m3u")) {
        copy_path(out, path);
        return PLAYLIST_OK;
    }
    if (strncmp(path, oldlist, kBuf) != 0) {
        listreadp = 0;
        copy_path(oldlist, path);
    }
    // Never blocks (a FIFO would hold the command thread until someone
    // writes to it); only a regular file is read as a playlist.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        printf("gst_playlist: can not open playlist.\n");
        return PLAYLIST_ERR_OPEN;
    }
    Fd closer{fd};

    // No '/' in the path: no directory, relative entries resolve in the current directory.
    const char *slash = strrchr(path, '/');
    const size_t dirlen = slash ? size_t(slash - path) : 0;
    const size_t prefix = slash ? dirlen + 1 : 0;

    bool wrapped = false;
    for (;;) {
        off_t size = lseek(fd, 0, SEEK_END);
        if (size < 0) {
            printf("gst_playlist: can not read playlist.\n");
            return PLAYLIST_ERR_READ;
        }
        if (size > INT_MAX - 2 * kBuf) size = INT_MAX - 2 * kBuf;  // keeps listreadp in range
        ssize_t n = 0;
        if (size > listreadp) {
            if (lseek(fd, listreadp, SEEK_SET) < 0 || (n = read(fd, listbuff, kBuf)) < 0) {
                printf("gst_playlist: can not read playlist.\n");
                return PLAYLIST_ERR_READ;
            }
        }
        if (n == 0) {  // at the end (also when the file shrank under us)
            if (wrapped) {
                printf("gst_playlist: playlist format error.\n");
                return PLAYLIST_ERR_FORMAT;
            }
            wrapped = true;
            listreadp = 0;
            continue;
        }

        // One line: its bytes before the first line feed. A line of a whole
        // buffer or more is cut there and the byte after the cut skipped.
        const char *nl = static_cast<const char *>(memchr(listbuff, '\n', size_t(n)));
        const size_t len = nl ? size_t(nl - listbuff) : size_t(n);
        listreadp += int(len) + 1;
        // The entry is the line without its line end ("\n" or "\r\n").
        size_t elen = len;
        if (nl && elen > 0 && listbuff[elen - 1] == '\r') elen--;

        if (len > 0 && listbuff[0] == '.') continue;

        char cand[kBuf];
        if (len > 0 && listbuff[0] == '/') {
            // Absolute: must begin with the playlist's directory. A line cut
            // at the buffer's end loses its last byte.
            if (elen < dirlen || memcmp(listbuff, path, dirlen) != 0) continue;
            const size_t alen = elen < size_t(kBuf) ? elen : size_t(kBuf) - 1;
            memcpy(cand, listbuff, alen);
            cand[alen] = '\0';
        } else {
            if (prefix + elen > kBuf - 1) continue;
            memcpy(cand, path, prefix);
            memcpy(cand + prefix, listbuff, elen);
            cand[prefix + elen] = '\0';
        }
        if ((has_ext(cand, ".mp4") || has_ext(cand, ".m4a")) && access(cand, F_OK) == 0) {
            memcpy(out, cand, strlen(cand) + 1);
            return PLAYLIST_OK;
        }
    }
}
