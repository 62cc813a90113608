// VPU wrapper, decoder interface.
#include "vpu/vpu_wrapper.h"

extern "C" {

int VPU_DecLoad(void) { return VPU_DEC_ERR_FAILURE; }
int VPU_DecUnLoad(void) { return VPU_DEC_OK; }
int VPU_DecGetVersionInfo(VpuDecVersion *) { return VPU_DEC_ERR_FAILURE; }
int VPU_DecGetWrapperVersionInfo(VpuWrapperVersion *) { return VPU_DEC_ERR_FAILURE; }
int VPU_DecQueryMem(VpuMemRequest *) { return VPU_DEC_ERR_FAILURE; }
int VPU_DecOpen(VpuDecHandle *, VpuDecOpenParams *, VpuMemRequest *) { return VPU_DEC_ERR_FAILURE; }
int VPU_DecGetCapability(VpuDecHandle, int, int *) { return VPU_DEC_ERR_FAILURE; }
int VPU_DecConfig(VpuDecHandle, int, void *) { return VPU_DEC_ERR_FAILURE; }
int VPU_DecDecodeBuf(VpuDecHandle, const VpuDecInput *, unsigned int *) { return VPU_DEC_ERR_FAILURE; }
int VPU_DecGetInitialInfo(VpuDecHandle, VpuDecStreamInfo *) { return VPU_DEC_ERR_FAILURE; }
int VPU_DecRegisterFrameBuffer(VpuDecHandle, const VpuFrameBufferDesc *, int) { return VPU_DEC_ERR_FAILURE; }
int VPU_DecGetOutputFrame(VpuDecHandle, VpuDecOutputFrame *) { return VPU_DEC_ERR_FAILURE; }
int VPU_DecGetConsumedFrameInfo(VpuDecHandle, VpuDecConsumedInfo *) { return VPU_DEC_ERR_FAILURE; }
int VPU_DecOutFrameDisplayed(VpuDecHandle, VpuFrameBufferDesc *) { return VPU_DEC_ERR_FAILURE; }
int VPU_DecFlushAll(VpuDecHandle) { return VPU_DEC_ERR_FAILURE; }
int VPU_DecAllRegFrameInfo(VpuDecHandle, VpuFrameBufferDesc **, int *) { return VPU_DEC_ERR_FAILURE; }
int VPU_DecClose(VpuDecHandle) { return VPU_DEC_ERR_FAILURE; }
int VPU_DecReset(VpuDecHandle) { return VPU_DEC_OK; }
int VPU_DecGetMem(VpuDmaDesc *) { return VPU_DEC_ERR_FAILURE; }
int VPU_DecFreeMem(VpuDmaDesc *) { return VPU_DEC_ERR_FAILURE; }

}  // extern "C"
