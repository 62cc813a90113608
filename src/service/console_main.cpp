// Process entry of the console test loop.
#include <stdio.h>

#include "service/service.h"

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return GST_Dbg_Main();
}
