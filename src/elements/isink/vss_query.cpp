// The display-control block is not part of this library yet: the query
// finds no device, and no surface is ever made.
#include "vss_query.h"

int queryVideoDevice(int, VideoDeviceDesc *) { return -1; }

void destroyVideoSurface(void *) {}
