// Request log of the IPU and frame-buffer stand-ins: the request's code,
// the words that matter, the result last.
#pragma once
#include <initializer_list>

#include "platform/device.h"

inline void ipu_log(const char *dev, unsigned long code, std::initializer_list<long> words) {
    dev_logv(dev, code, int(words.size()), words.begin());
}
