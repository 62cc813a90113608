// Placeholder drivers until the IPU and frame-buffer stand-ins exist.
#include <errno.h>
#include "drivers.h"

static int stub_open(int, int, void **) { return -ENODEV; }
extern "C" {
const dev_driver ipu_driver = {"soc_ipu_task", stub_open, nullptr, nullptr, nullptr};
const dev_driver ipu_com_driver = {"ipu_com", stub_open, nullptr, nullptr, nullptr};
const dev_driver fb_driver = {"fb", stub_open, nullptr, nullptr, nullptr};
}
