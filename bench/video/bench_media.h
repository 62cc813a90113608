// The benchmarks' medium, generated on first use.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace bench {

// Runs the media generator once per process, on the first call, and returns the same path each
// time, or an empty string if the command failed or the file is unreadable.
inline const std::string &medium() {
    static const std::string file = std::string(PBK_MEDIA_DIR) + "/v1080_high_20s.mp4";
    static const bool made = [] {
        std::string cmd = std::string("'") + PBK_MAKE_MEDIA + "' --bench '" + PBK_MEDIA_DIR +
                          "' >/dev/null";
        return system(cmd.c_str()) == 0 && access(file.c_str(), R_OK) == 0;
    }();
    static const std::string none;
    return made ? file : none;
}

}  // namespace bench
