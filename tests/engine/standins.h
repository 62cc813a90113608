// Stand-ins registered under the factory names of the system's own elements
// ("ksndsink", "vpudec", "mm_isink") for engine tests in this process: the
// two sinks are fake sinks that run in real time, the decoder an identity.
#pragma once
#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

enum : unsigned { KSND = 1, VPUDEC = 2, ISINK = 4, ALL = 7 };

// Registers the stand-ins in `which` and removes any other factory of the
// names not in it. Call after the framework is initialised.
void register_elements(unsigned which = ALL);

struct Seek {
    int64_t at_us;   // monotonic time of the seek
    int64_t target;  // start position, ns
    double rate;
    GstSeekFlags flags;
};
// Seeks that reached the audio sink stand-in, oldest first.
std::vector<Seek> seeks();
void clear_seeks();

// Last values set on the video sink / decoder stand-ins (-1 before any).
int isink_prop(const std::string &name);
// How often a property of the video sink stand-ins has been set.
int isink_prop_sets(const std::string &name);
int vpudec_seek_mode();
// Live instances of all stand-ins.
int live_instances();

// Posts an element error from the live audio sink stand-in.
bool post_error();
// Makes the audio sink stand-in refuse position queries.
void fail_position(bool on);
// Makes it answer position queries with ns (-1: the real position).
void fake_position(int64_t ns);
// Makes it refuse seeks.
void refuse_seeks(bool on);
// Makes audio sink stand-ins made from now on hold every buffer before it
// reaches them, until their pad is flushed or deactivated: a preroll that
// never completes by itself.
void hold_buffers(bool on);
// Makes the decoder stand-in take only H.264 of at most `width` pixels
// across, so that a wider video pad cannot link (0: anything, as at start).
void max_video_width(int width);

}  // namespace standin
