// VPU driver client: every call is one request on "/dev/soc_vpu" with the
// call record of its arguments.
#include "vpu/vpu_io.h"

#include <fcntl.h>
#include <string.h>

#include "platform/device.h"

namespace {

// Issues code with a call record holding the address of each argument.
template <class... A>
int request(unsigned long code, A &...args) {
    // The record holds the address of each argument variable, in the order given. Where an
    // argument is itself a pointer, as handle in vpu_DecOpen, the entry points at that pointer, so
    // the caller's object is two steps away. The addresses are of the wrapper's own parameters and
    // hold just for the length of the call.
    void *record[] = {static_cast<void *>(&args)...};
    return dev_ioctl(vpu_fd, code, record);
}

}  // namespace

extern "C" {

// -1 marks the device as closed: vpu_Init opens only in that state, and vpu_phy_memcpy then copies
// without the driver.
int vpu_fd = -1;
const uint32_t system_rev = 0x63012;

int vpu_Init(void) {
    if (vpu_fd != -1) return -1;
    int fd = dev_open("/dev/soc_vpu", O_RDWR);
    // vpu_fd is set after a successful open, so a failed one leaves the closed mark in place and
    // vpu_Init can be tried again.
    if (fd < 0) return -1;
    vpu_fd = fd;
    return 0;
}

int vpu_UnInit(void) {
    dev_close(vpu_fd);
    // Back to the closed mark, without which the next vpu_Init would refuse to open the device.
    vpu_fd = -1;
    return -1;
}

// There are no arguments, so a plain 0 goes out instead of a record; request would need at least
// one entry for its array.
int vpu_IsBusy(void) { return dev_ioctl(vpu_fd, VPU_REQ_IS_BUSY, (uintptr_t)0); }
int vpu_WaitForInt(int timeout_ms) { return request(VPU_REQ_WAIT_FOR_INT, timeout_ms); }
int vpu_SWReset(vpu_handle handle, int index) { return request(VPU_REQ_SW_RESET, handle, index); }
int vpu_GetVersionInfo(vpu_version_rec *version) { return request(VPU_REQ_GET_VERSION, version); }

int vpu_DecOpen(vpu_handle *handle, vpu_dec_open_rec *open) {
    return request(VPU_REQ_DEC_OPEN, handle, open);
}
int vpu_DecClose(vpu_handle handle) { return request(VPU_REQ_DEC_CLOSE, handle); }
int vpu_DecSetEscSeqInit(vpu_handle handle, int flag) {
    return request(VPU_REQ_DEC_SET_ESC_SEQ, handle, flag);
}
int vpu_DecGetInitialInfo(vpu_handle handle, vpu_init_info_rec *info) {
    return request(VPU_REQ_DEC_INITIAL_INFO, handle, info);
}
int vpu_DecRegisterFrameBuffer(vpu_handle handle, vpu_frame_rec *frames, int count, int stride,
                               vpu_extra_buf_rec *extra) {
    return request(VPU_REQ_DEC_REGISTER_FB, handle, frames, count, stride, extra);
}
int vpu_DecGetBitstreamBuffer(vpu_handle handle, uint32_t *read_phys, uint32_t *write_phys,
                              uint32_t *free_bytes) {
    return request(VPU_REQ_DEC_GET_BITS, handle, read_phys, write_phys, free_bytes);
}
int vpu_DecUpdateBitstreamBuffer(vpu_handle handle, int bytes) {
    return request(VPU_REQ_DEC_UPDATE_BITS, handle, bytes);
}
int vpu_DecStartOneFrame(vpu_handle handle, vpu_dec_param_rec *param) {
    return request(VPU_REQ_DEC_START_FRAME, handle, param);
}
int vpu_DecGetOutputInfo(vpu_handle handle, vpu_output_info_rec *out) {
    return request(VPU_REQ_DEC_OUTPUT_INFO, handle, out);
}
int vpu_DecBitBufferFlush(vpu_handle handle) { return request(VPU_REQ_DEC_BITS_FLUSH, handle); }
int vpu_DecClrDispFlag(vpu_handle handle, int index) {
    return request(VPU_REQ_DEC_CLR_DISP, handle, index);
}
int vpu_DecGiveCommand(vpu_handle handle, int command, void *param) {
    return request(VPU_REQ_DEC_COMMAND, handle, command, param);
}

int IOGetPhyMem(vpu_mem_rec *mem) { return request(VPU_REQ_GET_PHY_MEM, mem); }
int IOFreePhyMem(vpu_mem_rec *mem) { return request(VPU_REQ_FREE_PHY_MEM, mem); }
// The record carries only the second argument.
int IOPhyMemCheck(uint32_t, const char *name) { return request(VPU_REQ_PHY_MEM_CHECK, name); }
int IOGetVirtMem(vpu_mem_rec *mem) { return request(VPU_REQ_GET_VIRT_MEM, mem); }
int IOFreeVirtMem(vpu_mem_rec *mem) { return request(VPU_REQ_FREE_VIRT_MEM, mem); }

// The result depends on the path: with the device closed it is dst as an integer, with the device
// open it is the answer of the request.
intptr_t vpu_phy_memcpy(void *dst, const void *src, int len) {
    if (vpu_fd == -1) {
        // A negative len would turn into a huge size_t, so zero and below copy nothing.
        if (len > 0) memcpy(dst, src, (size_t)len);
        return (intptr_t)dst;
    }
    return request(VPU_REQ_PHY_MEMCPY, dst, src, len);
}

#ifndef VPU_ENC_TEST_RECORD

// In a build without VPU_ENC_TEST_RECORD the encoder calls issue no request and answer 0. Output
// arguments stay as the caller set them, the handle of vpu_EncOpen included.
int vpu_EncOpen(vpu_handle *, void *) { return 0; }
int vpu_EncClose(vpu_handle) { return 0; }
int vpu_EncGetInitialInfo(vpu_handle, void *) { return 0; }
int vpu_EncRegisterFrameBuffer(vpu_handle, void *, int, int, int, uint32_t, uint32_t, void *) {
    return 0;
}
int vpu_EncStartOneFrame(vpu_handle, void *) { return 0; }
int vpu_EncGetOutputInfo(vpu_handle, void *) { return 0; }
int vpu_EncGiveCommand(vpu_handle, int, void *) { return 0; }

#else  // test build: record the arguments, write the answers asked for

// One record serves all handles: a later call overwrites what an earlier one of the same kind
// left, while the call counters and the command log add up until the reset.
vpu_enc_test_rec vpu_enc_test;

// The reset clears the prepared answers along with the recorded arguments, so a test sets its
// answers after it.
void vpu_enc_test_reset(void) { memset(&vpu_enc_test, 0, sizeof vpu_enc_test); }

int vpu_EncOpen(vpu_handle *handle, void *open) {
    vpu_enc_test_rec &t = vpu_enc_test;
    t.open_calls++;
    if (open) memcpy(&t.open, open, sizeof t.open);
    // Without a prepared handle the caller's variable is left untouched, even when open_result is
    // 0.
    if (handle && t.open_handle) *handle = t.open_handle;
    return t.open_result;
}

int vpu_EncClose(vpu_handle handle) {
    vpu_enc_test.close_calls++;
    vpu_enc_test.handle = handle;
    return 0;
}

int vpu_EncGetInitialInfo(vpu_handle handle, void *info) {
    vpu_enc_test_rec &t = vpu_enc_test;
    t.init_calls++;
    t.handle = handle;
    if (info && t.init_min_frames) static_cast<vpu_enc_init_info_rec *>(info)->min_frames = t.init_min_frames;
    return t.init_result;
}

int vpu_EncRegisterFrameBuffer(vpu_handle handle, void *frames, int count, int stride, int src_stride,
                               uint32_t extra1, uint32_t extra2, void *extra) {
    vpu_enc_test_rec &t = vpu_enc_test;
    t.register_calls++;
    t.handle = handle;
    t.frame_count = count;
    t.stride = stride;
    t.src_stride = src_stride;
    t.extra1 = extra1;
    t.extra2 = extra2;
    // frame_count keeps the raw count, while the copy is held to the size of the table: -1 copies
    // 0 records, and a count above VPU_ENC_TEST_FRAMES copies VPU_ENC_TEST_FRAMES.
    int n = count < 0 ? 0 : count > VPU_ENC_TEST_FRAMES ? VPU_ENC_TEST_FRAMES : count;
    if (frames) memcpy(t.frames, frames, (size_t)n * sizeof(vpu_frame_rec));
    if (extra) memcpy(&t.work, extra, sizeof t.work);
    return t.register_result;
}

int vpu_EncStartOneFrame(vpu_handle handle, void *param) {
    vpu_enc_test_rec &t = vpu_enc_test;
    t.start_calls++;
    t.handle = handle;
    if (param) {
        memcpy(&t.param, param, sizeof t.param);
        // The parameter record holds just the address of the source frame, so the frame is copied
        // now, while the caller's record is still there.
        if (t.param.src_frame) memcpy(&t.src, (const void *)(uintptr_t)t.param.src_frame, sizeof t.src);
    }
    // The hook runs after the arguments are recorded, so it can look at them, and before
    // start_result is read, so it can still change the answer.
    if (t.on_start) t.on_start();
    return t.start_result;
}

int vpu_EncGetOutputInfo(vpu_handle handle, void *out) {
    vpu_enc_test_rec &t = vpu_enc_test;
    t.output_calls++;
    t.handle = handle;
    // An output record with neither address nor size counts as not prepared, and the caller's
    // record keeps its contents.
    if (out && (t.output.bs_addr || t.output.size)) memcpy(out, &t.output, sizeof t.output);
    return t.output_result;
}

int vpu_EncGiveCommand(vpu_handle handle, int command, void *param) {
    vpu_enc_test_rec &t = vpu_enc_test;
    t.handle = handle;
    // n is the number of 4-byte words behind param: 5 words copy 20 bytes. A command not listed is
    // logged with 0 words.
    int n = 0;
    switch (command) {
    case VPU_ENC_CMD_MPEG4_HEADER:
    case VPU_ENC_CMD_H264_HEADER: n = 5; break;
    case VPU_ENC_CMD_MJPG_HEADER: n = 3; break;
    case VPU_ENC_CMD_MIRROR_DIR:
    case VPU_ENC_CMD_ROTATION_ANGLE: n = 1; break;
    }
    if (!param) n = 0;
    // ncmds goes on counting when the log is full, so it can exceed the number of entries stored.
    int k = t.ncmds++;
    if (k < VPU_ENC_TEST_CMDS) {
        t.cmds[k].command = command;
        t.cmds[k].nwords = n;
        if (n) memcpy(t.cmds[k].param, param, (size_t)n * 4);
    }
    // Both header kinds draw from one list of answers, in call order. The answer is written after
    // the log entry, which therefore keeps the words as the caller passed them. Once the answers
    // run out, the record is left alone.
    if (param && (n == 5 || n == 3) && t.headers_taken < t.nheaders) {
        const auto &ans = t.headers[t.headers_taken++];
        if (n == 5) {
            auto *h = static_cast<vpu_enc_header_rec *>(param);
            h->buf = ans.buf;
            h->size = ans.size;
        } else {
            static_cast<vpu_enc_mjpg_header_rec *>(param)->size = ans.size;
        }
    }
    return 0;
}

#endif

}  // extern "C"
