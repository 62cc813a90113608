// Framework start-up: the silent log function, initialisation without a
// registry scan, then the fixed plugin table.
#include <stdlib.h>

#include <mutex>
#include <string>

#include "adapt/adapt.h"
#include "adapt_priv.h"
#include "platform/tkse.h"

GST_DEBUG_CATEGORY(pbk_adapt_debug);

namespace {

// An environment variable set or cleared for the framework's initialisation
// only, and put back as it was afterwards.
class EnvOverride {
public:
    // value null: unset.
    EnvOverride(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvOverride() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    EnvOverride(const EnvOverride &) = delete;
    EnvOverride &operator=(const EnvOverride &) = delete;

private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

// 1.22 has no call that skips the registry scan: with an empty system path,
// no user paths and a registry file of its own, the scan finds nothing and
// the registry holds only the framework's built-in plugin.
gboolean init_without_scan(GError **err) {
    const char *root = tkse_root();
    std::string registry = std::string(root ? root : "/tmp") + "/gst-registry.bin";
    EnvOverride reg("GST_REGISTRY_1_0", registry.c_str());
    EnvOverride sys("GST_PLUGIN_SYSTEM_PATH_1_0", "");
    EnvOverride path10("GST_PLUGIN_PATH_1_0", nullptr);
    EnvOverride path("GST_PLUGIN_PATH", nullptr);
    pbk_debug_log_before_init();
    return gst_init_check(nullptr, nullptr, err);
}

std::mutex init_lock;
bool plugins_registered = false;

}  // namespace

gboolean pbk_adapt_gst_init(GError **err) {
    std::lock_guard<std::mutex> hold(init_lock);
    if (plugins_registered) return TRUE;
    if (!gst_is_initialized() && !init_without_scan(err)) return FALSE;
    pbk_debug_log_after_init();
    GST_DEBUG_CATEGORY_INIT(pbk_adapt_debug, "pbkadapt", 0, "framework start-up");
    pbk_register_fixed_plugins();
    plugins_registered = true;
    return TRUE;
}
