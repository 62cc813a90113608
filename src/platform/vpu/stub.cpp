// Placeholder driver until the VPU stand-in exists.
#include <errno.h>
#include "drivers.h"

static int stub_open(int, int, void **) { return -ENODEV; }
extern "C" const dev_driver vpu_driver = {"soc_vpu", stub_open, nullptr, nullptr, nullptr};
