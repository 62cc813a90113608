// tkse_peer: a small registered receiver of command messages, the other
// process of the platform tests and of scripts/demo.
//
//   tkse_peer [--name NAME] [--no-flag] [--count N]
//     registers NAME (default "qplay") with its process id, prints
//     "ready pid=<id>", then for each type-25 message received into a
//     520-byte buffer prints one line, writes code + k into each argument
//     word k that is the address of a live Smalloc cell, and sets the
//     sender's flag (unless --no-flag). A failed receive prints "rcv <result>".
//   tkse_peer --read-phys ADDR LEN
//     prints "phys block=<size> sum=<fnv1a>" of LEN bytes of the arena at ADDR.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "pbkctl/ui_msg.h"
#include "platform/device.h"
#include "platform/tkse.h"

static uint32_t fnv1a(const void *p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ ((const uint8_t *)p)[i]) * 16777619u;
    return h;
}

int main(int argc, char **argv) {
    std::string name = "qplay";
    bool flag = true;
    long count = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--name" && i + 1 < argc) {
            name = argv[++i];
        } else if (a == "--no-flag") {
            flag = false;
        } else if (a == "--count" && i + 1 < argc) {
            count = strtol(argv[++i], nullptr, 0);
        } else if (a == "--read-phys" && i + 2 < argc) {
            uint32_t addr = (uint32_t)strtoul(argv[i + 1], nullptr, 0);
            size_t len = strtoul(argv[i + 2], nullptr, 0);
            if (!phys_base() || !phys_contains(addr, len)) {
                printf("phys none\n");
                return 1;
            }
            printf("phys block=%zu sum=%08x\n", phys_block_size(addr), fnv1a((const void *)(uintptr_t)addr, len));
            return 0;
        } else {
            fprintf(stderr, "tkse_peer: bad argument %s\n", a.c_str());
            return 1;
        }
    }
    int me = tkse_attach(0);
    if (me < 0) return 1;
    std::vector<TC> tname(name.size() + 1);
    eucstotcs(tname.data(), name.c_str(), tname.size());
    if (tkse_cre_nam(tname.data(), me, 0x01000006) < 0) {
        fprintf(stderr, "tkse_peer: cannot register %s\n", name.c_str());
        return 1;
    }
    printf("ready pid=%d\n", me);
    fflush(stdout);
    for (long n = 0; count < 0 || n < count; ++n) {
        ui_cmd_msg m;
        memset(&m, 0, sizeof m);
        int r = tkse_rcv_msg(TKSE_TYPE_MASK(UI_MSG_TYPE), &m, sizeof m, TKSE_WAIT);
        if (r < 0) {
            printf("rcv %d\n", r);
            fflush(stdout);
            continue;
        }
        printf("rcv type=%d size=%d code=%d args=%d,%d,%d,%d,%d,%d flag=%d pattern=%u sum=%08x path=%.256s\n",
               m.msg_type, m.msg_size, m.cmd_code, m.cmd_args[0], m.cmd_args[1], m.cmd_args[2], m.cmd_args[3],
               m.cmd_args[4], m.cmd_args[5], m.flag_id, m.flag_pattern, fnv1a(&m, sizeof m), m.cmd_path);
        fflush(stdout);
        for (int k = 0; k < 6; ++k) {
            uintptr_t a = (uint32_t)m.cmd_args[k];
            if (tkse_smem_valid(a, sizeof(int32_t))) *(int32_t *)a = m.cmd_code + k;
        }
        if (flag && m.flag_id) tkse_set_flg(m.flag_id, m.flag_pattern);
    }
    return 0;
}
