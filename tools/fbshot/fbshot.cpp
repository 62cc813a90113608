// fbshot [--root DIR] [--fb N] OUT.png
// Writes what the screen shows (frame buffer 0 with frame buffer 1 over it),
// or with --fb one frame buffer's visible region alone, as a PNG.
#include <errno.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/screen.h"

namespace {

// Parses the arguments, settles the platform root in TKSE_ROOT, has screen_capture fill an image
// and writes that image as an RGB PNG. The root has to be settled before the capture. Bad
// arguments end with status 2, and a missing root, a failed capture or a failed write with 1.
int usage() {
    fprintf(stderr, "usage: fbshot [--root DIR] [--fb N] OUT.png\n");
    return 2;
}

// ok becomes true only after png_write_end, so an error at any earlier step leaves it false.
bool write_png(const char *path, const screen_image &img) {
    FILE *f = fopen(path, "wb");
    if (!f) {
        fprintf(stderr, "fbshot: cannot write %s: %s\n", path, strerror(errno));
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = false;
    // With no error handler given, libpng reports an error by jumping back to this setjmp, which
    // then returns nonzero and skips the block.
    if (info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, f);
        png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // Level 1 favours speed over file size; the pixels are the same at any level.
        png_set_compression_level(png, 1);
        png_write_info(png, info);
        // Rows are packed at 3 bytes per pixel: at width 1280, row 2 starts at byte 7680.
        for (uint32_t y = 0; y < img.height; y++)
            png_write_row(png, img.rgb + size_t(y) * img.width * 3);
        png_write_end(png, info);
        ok = true;
    }
    // Also accepts the null pointers left when one of the create calls failed.
    png_destroy_write_struct(&png, &info);
    // Buffered data may be written only now, so a full disk can first show here.
    if (fclose(f) != 0) ok = false;
    if (!ok) fprintf(stderr, "fbshot: writing %s failed\n", path);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    const char *root = nullptr, *out = nullptr;
    // -1 asks for the combined screen instead of one frame buffer.
    int fb = -1;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--root") && i + 1 < argc) {
            root = argv[++i];
        } else if (!strcmp(argv[i], "--fb") && i + 1 < argc) {
            char *end;
            long n = strtol(argv[++i], &end, 10);
            if (*end || n < 0 || n > 3) {
                fprintf(stderr, "fbshot: frame buffer must be 0 to 3\n");
                return 2;
            }
            fb = int(n);
        } else if (argv[i][0] == '-' || out) {
            // Also reached by an option without its value and by a second output name.
            return usage();
        } else {
            out = argv[i];
        }
    }
    if (!out) return usage();
    // Set before the variable is read, so --root wins over an inherited value.
    if (root) setenv("TKSE_ROOT", root, 1);
    const char *dir = getenv("TKSE_ROOT");
    // An empty variable counts as unset: user 1000 then gets /tmp/tkse-1000.
    std::string d = dir && *dir ? dir : "/tmp/tkse-" + std::to_string(getuid());
    struct stat st;
    if (stat(d.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "fbshot: no platform root at %s\n", d.c_str());
        return 1;
    }
    screen_image img{};
    int r = screen_capture(fb, &img);
    if (r < 0) {
        fprintf(stderr, "fbshot: cannot read the frame buffers (%d)\n", r);
        return 1;
    }
    bool ok = write_png(out, img);
    screen_image_free(&img);
    return ok ? 0 : 1;
}
