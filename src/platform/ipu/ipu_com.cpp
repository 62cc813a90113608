// "/dev/ipu_com": maps a shared-memory object of the device's file system
// ("/shmem/...") into the caller at an address that fits a 32-bit word.
// The word in is the object's status word (inode number, or the word at
// byte 24 of its status record); the display-control block
// "/shmem/vss_shmem" is taken when several objects share that word.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "core/core.h"
#include "drivers.h"
#include "ipu_log.h"
#include "platform/ipudev.h"
#include "platform/tkse.h"

namespace {

std::mutex g_lock;
std::map<std::pair<dev_t, ino_t>, uint32_t> g_maps;  // mapped objects of this process

uint32_t status_word(const struct stat &st) {
    uint32_t w;
    memcpy(&w, reinterpret_cast<const char *>(&st) + 24, sizeof w);
    return w;
}

// Path of the object that the word names, or "".
std::string find_object(uint32_t word) {
    const char *root = tkse_root();
    if (!root) return "";
    std::string dir = std::string(root) + "/fs/shmem";
    DIR *d = opendir(dir.c_str());
    if (!d) return "";
    std::string by_ino, by_word;
    while (struct dirent *e = readdir(d)) {
        std::string p = dir + "/" + e->d_name;
        struct stat st;
        if (stat(p.c_str(), &st) < 0 || !S_ISREG(st.st_mode)) continue;
        if (uint32_t(st.st_ino) == word) by_ino = p;
        if (status_word(st) == word && (by_word.empty() || strcmp(e->d_name, "vss_shmem") == 0))
            by_word = p;
    }
    closedir(d);
    return by_ino.empty() ? by_word : by_ino;
}

// The object's address in this process, or 0 with the reason in *err.
uint32_t map_object(const std::string &path, int *err) {
    *err = -ENOENT;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    uint32_t addr = 0;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        // Its space is reserved before it is mapped: a page the file system
        // cannot back would end the process at its first touch.
        int e = core::shared_reserve(fd, size_t(st.st_size));
        if (e) {
            *err = -e;
            close(fd);
            return 0;
        }
        std::lock_guard<std::mutex> g(g_lock);
        auto key = std::make_pair(st.st_dev, st.st_ino);
        auto it = g_maps.find(key);
        if (it != g_maps.end()) {
            addr = it->second;
        } else {
            void *m = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE,
                           MAP_SHARED | MAP_32BIT, fd, 0);
            if (m != MAP_FAILED && uintptr_t(m) + size_t(st.st_size) <= 0x7fff8000u) {
                addr = uint32_t(uintptr_t(m));
                g_maps[key] = addr;
            } else if (m != MAP_FAILED) {
                munmap(m, size_t(st.st_size));
            }
        }
    }
    close(fd);
    return addr;
}

int com_open(int, int, void **priv) {
    *priv = nullptr;
    return 0;
}

int com_close(void *) { return 0; }

int com_ioctl(void *, unsigned long req, uintptr_t arg) {
    auto *w = reinterpret_cast<uint32_t *>(arg);
    if (req != IPU_COM_MAP_BLOCK || !w) {
        ipu_log("ipu_com", req, {-EINVAL});
        return -EINVAL;
    }
    uint32_t word = *w;
    std::string path = find_object(word);
    int r = -ENOENT;
    uint32_t addr = path.empty() ? 0 : map_object(path, &r);
    if (addr) r = 0;
    *w = addr;
    ipu_log("ipu_com", req, {word, addr, r});
    return r;
}

}  // namespace

extern "C" const dev_driver ipu_com_driver = {"ipu_com", com_open, com_close, com_ioctl, nullptr};
