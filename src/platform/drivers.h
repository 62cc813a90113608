// In-process device drivers of the platform layer (internal).
#pragma once
#include "platform/device.h"

extern "C" {
extern const dev_driver ipu_ctl_driver;  // "/dev/soc_ipu"
extern const dev_driver ipu_driver;      // "/dev/soc_ipua", "/dev/soc_ipub" (minor 0, 1)
extern const dev_driver ipu_com_driver;  // "/dev/ipu_com"
extern const dev_driver fb_driver;       // "/dev/fba".."/dev/fbd" (minor 0..3), "/dev/fb0" (minor 0)
extern const dev_driver vpu_driver;      // "/dev/soc_vpu"
}
