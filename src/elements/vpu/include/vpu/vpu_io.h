// Client of the VPU device "/dev/soc_vpu": the library call interface of the
// VPU, one device request per call. Call records are built on the caller's
// stack; callers serialise their requests.
#pragma once

#include <stdint.h>

#include "platform/vpudev.h"
#include "platform/vpudev_enc.h"

#ifdef __cplusplus
extern "C" {
#endif

// Descriptor of "/dev/soc_vpu"; -1 while the device is closed.
extern int vpu_fd;
// Processor revision; bits 12 and up give the processor class 0x63.
extern const uint32_t system_rev;

// Opens the device read-write: 0, or -1 when it is already open (the open
// device stays as it is) or cannot be opened.
int vpu_Init(void);
// Closes the device (also when closed); always -1.
int vpu_UnInit(void);

// Requests: each returns the driver's result unchanged.
int vpu_IsBusy(void);
int vpu_WaitForInt(int timeout_ms);
int vpu_SWReset(vpu_handle handle, int index);
int vpu_GetVersionInfo(vpu_version_rec *version);

int vpu_DecOpen(vpu_handle *handle, vpu_dec_open_rec *open);
int vpu_DecClose(vpu_handle handle);
int vpu_DecSetEscSeqInit(vpu_handle handle, int flag);
// 0 and the record filled; VPU_INIT_UNSUPPORTED for a sequence the VPU cannot
// decode; any other nonzero answer while no sequence header is buffered.
int vpu_DecGetInitialInfo(vpu_handle handle, vpu_init_info_rec *info);
int vpu_DecRegisterFrameBuffer(vpu_handle handle, vpu_frame_rec *frames, int count, int stride,
                               vpu_extra_buf_rec *extra);
int vpu_DecGetBitstreamBuffer(vpu_handle handle, uint32_t *read_phys, uint32_t *write_phys,
                              uint32_t *free_bytes);
// bytes 0 marks the end of the stream.
int vpu_DecUpdateBitstreamBuffer(vpu_handle handle, int bytes);
// 0 started; VPU_START_END_OF_STREAM (-19); VPU_START_NEED_DATA (-20).
int vpu_DecStartOneFrame(vpu_handle handle, vpu_dec_param_rec *param);
int vpu_DecGetOutputInfo(vpu_handle handle, vpu_output_info_rec *out);
int vpu_DecBitBufferFlush(vpu_handle handle);
int vpu_DecClrDispFlag(vpu_handle handle, int index);
int vpu_DecGiveCommand(vpu_handle handle, int command, void *param);

// Physically contiguous memory. IOGetVirtMem answers nonzero on success.
int IOGetPhyMem(vpu_mem_rec *mem);
int IOFreePhyMem(vpu_mem_rec *mem);
int IOPhyMemCheck(uint32_t phys, const char *name);
int IOGetVirtMem(vpu_mem_rec *mem);
int IOFreeVirtMem(vpu_mem_rec *mem);

// Copies len bytes into VPU memory. While the device is closed a plain copy
// that returns dst; while open request 0x561e and the driver's result.
intptr_t vpu_phy_memcpy(void *dst, const void *src, int len);

// Encoder entries: no request, nothing written, 0.
int vpu_EncOpen(vpu_handle *handle, void *open);
int vpu_EncClose(vpu_handle handle);
int vpu_EncGetInitialInfo(vpu_handle handle, void *info);
int vpu_EncRegisterFrameBuffer(vpu_handle handle, void *frames, int count, int stride, int src_stride,
                               uint32_t extra1, uint32_t extra2, void *extra);
int vpu_EncStartOneFrame(vpu_handle handle, void *param);
int vpu_EncGetOutputInfo(vpu_handle handle, void *out);
int vpu_EncGiveCommand(vpu_handle handle, int command, void *param);

#ifdef VPU_ENC_TEST_RECORD
// Test build only: what reached the encoder entries since the last
// vpu_enc_test_reset, and answers that they then write. With the answers
// left zero the entries write nothing and return 0, as in the product.
#define VPU_ENC_TEST_FRAMES 32
#define VPU_ENC_TEST_CMDS 16
typedef struct vpu_enc_test_cmd {
    int command;
    int nwords;         // words copied from the parameter: 0 for a null one
    int32_t param[5];   // header records whole, an int parameter as one word
} vpu_enc_test_cmd;
typedef struct vpu_enc_test_rec {
    // Calls and their last arguments.
    int open_calls, close_calls, init_calls, register_calls, start_calls, output_calls;
    vpu_handle handle;  // of the last call
    vpu_enc_open_rec open;
    int frame_count, stride, src_stride;
    uint32_t extra1, extra2;
    vpu_frame_rec frames[VPU_ENC_TEST_FRAMES];  // the first frame_count
    vpu_enc_work_rec work;
    vpu_enc_param_rec param;
    vpu_frame_rec src;  // the source frame record that param.src_frame addresses
    int ncmds;          // commands given; the first VPU_ENC_TEST_CMDS are kept
    vpu_enc_test_cmd cmds[VPU_ENC_TEST_CMDS];
    // Answers.
    int open_result, register_result, init_result, start_result, output_result;
    vpu_handle open_handle;  // written into the handle cell when nonzero
    int init_min_frames;     // written when nonzero
    int nheaders;            // header answers, taken in order by commands 14, 15, 20
    int headers_taken;
    struct {
        uint32_t buf;        // commands 14 and 15
        int32_t size;
    } headers[8];
    vpu_enc_output_rec output;  // written when output.bs_addr or output.size is nonzero
    void (*on_start)(void);     // called by the start entry after it recorded its arguments
} vpu_enc_test_rec;
extern vpu_enc_test_rec vpu_enc_test;
void vpu_enc_test_reset(void);
#endif

#ifdef __cplusplus
}
#endif
