// Playlist resolution for the set-file commands.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Results of get_playlist_data.
enum {
    PLAYLIST_OK = 0,
    PLAYLIST_ERR_ACCESS = -1,  // the input path does not exist
    PLAYLIST_ERR_OPEN = -2,    // the playlist cannot be opened
    PLAYLIST_ERR_READ = -3,    // a read of the playlist failed
    PLAYLIST_ERR_FORMAT = -4,  // a whole pass found no playable entry
};

#define PLAYLIST_PATH_MAX 256  // path buffers: 255 characters and the NUL

// Resolves path into out (PLAYLIST_PATH_MAX bytes). A path that is not an
// ".m3u" playlist is copied unchanged; a playlist gives its next existing
// ".mp4" or ".m4a" entry, wrapping at its end. Naming the same playlist
// again continues after the entry last given. Not thread-safe.
int get_playlist_data(const char *path, char *out);

#ifdef __cplusplus
}
#endif
