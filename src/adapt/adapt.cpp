// Placeholder until the fixed plugin table lands: plain framework start-up.
#include "adapt/adapt.h"

gboolean pbk_adapt_gst_init(GError **err) { return gst_init_check(nullptr, nullptr, err); }
