// The fixed plugin table: the eight plugins of the pipeline, registered
// statically in table order. The stock plugins' code lives in the
// framework's plugin files, which are loaded from the stock plugin directory
// and entered through their own descriptors; the system's plugins are linked
// into the program.
#include <dlfcn.h>

#include <array>
#include <string>

#include "adapt/adapt.h"
#include "adapt_priv.h"

// Entries of the system's own plugins, defined by the element libraries.
// Weak: a library that is not linked leaves its entry null.
extern "C" {
// The descriptors below store these addresses as they are, so an absent library shows up as a null
// plugin_init, which the registration loop tests before it hands the descriptor on.
gboolean mm_vpu_plugin_init(GstPlugin *plugin) __attribute__((weak));
gboolean mm_gst_isink_plugin_init(GstPlugin *plugin) __attribute__((weak));
gboolean ksnd_plugin_init(GstPlugin *plugin) __attribute__((weak));
}

namespace {

// A factory name with the rank it must end up with; a null name marks an unused slot.
struct FactoryRank {
    const char *factory;
    guint rank;
};

// A stock plugin: its file, the descriptor getter that file exports, and the
// ranks its factories must have.
struct StockPlugin {
    const char *file_name;
    const char *get_desc;
    // Two slots are enough for the longest list here. A shorter list leaves the rest zeroed, and
    // run_stock skips those by their null factory name. A plugin with three ranked factories needs
    // a larger array.
    std::array<FactoryRank, 2> ranks;
};

// GST_RANK_NONE keeps "queue" out of automatic element selection, though it can still be created
// by name. pbk_queue_register later registers the factory with the same rank, so the two places
// must agree.
constexpr StockPlugin stock_coreelements = {
    "libgstcoreelements.so", "gst_plugin_coreelements_get_desc",
    {{{"filesrc", GST_RANK_PRIMARY}, {"queue", GST_RANK_NONE}}}};
constexpr StockPlugin stock_isomp4 = {
    "libgstisomp4.so", "gst_plugin_isomp4_get_desc", {{{"qtdemux", GST_RANK_PRIMARY}}}};
constexpr StockPlugin stock_faad = {
    "libgstfaad.so", "gst_plugin_faad_get_desc", {{{"faad", GST_RANK_PRIMARY}}}};
constexpr StockPlugin stock_audioconvert = {
    "libgstaudioconvert.so", "gst_plugin_audioconvert_get_desc",
    {{{"audioconvert", GST_RANK_PRIMARY}}}};
constexpr StockPlugin stock_volume = {
    "libgstvolume.so", "gst_plugin_volume_get_desc", {{{"volume", GST_RANK_NONE}}}};

// An empty variable counts as unset. The result is a copy, so it stays valid if the environment
// changes later.
std::string stock_plugins_dir() {
    const char *dir = g_getenv(PBK_STOCK_PLUGINSDIR_ENV);
    return dir && *dir ? dir : PBK_STOCK_PLUGINSDIR_DEFAULT;
}

// Loads the stock file (kept loaded for the life of the process), runs its
// entry on this plugin object and sets the table's ranks.
gboolean run_stock(GstPlugin *plugin, const StockPlugin &stock) {
    // The path is built on each call, so a change of the environment variable affects only the
    // plugins that are still to be run.
    std::string path = stock_plugins_dir() + "/" + stock.file_name;
    // RTLD_NOW resolves the file's function references here, so a missing one fails the load
    // instead of stopping a later call in mid-stream. RTLD_LOCAL keeps the file's symbols from
    // resolving those of files loaded after it. The handle is never closed, because registered
    // types and factories keep pointers into the file's code.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        GST_WARNING("cannot load %s: %s", path.c_str(), dlerror());
        return FALSE;
    }
    // dlsym gives null for a name the file does not export; the next line then skips the call, and
    // the warning below covers both this and a getter that returns nothing.
    auto get_desc = reinterpret_cast<const GstPluginDesc *(*)()>(dlsym(handle, stock.get_desc));
    const GstPluginDesc *desc = get_desc ? get_desc() : nullptr;
    if (!desc || !desc->plugin_init) {
        GST_WARNING("%s has no plugin descriptor %s", path.c_str(), stock.get_desc);
        return FALSE;
    }
    // The stock entry gets the plugin object now being registered, so its factories belong to the
    // table's plugin and not to a second one made from the stock descriptor. Only plugin_init is
    // used from that descriptor; name, version and licence come from the descriptors below.
    if (!desc->plugin_init(plugin)) {
        GST_WARNING("stock entry of %s failed", path.c_str());
        return FALSE;
    }
    // Ranks can be set only now: the factories are not in the registry until the stock entry has
    // added them. This replaces whatever rank the entry itself chose.
    for (const FactoryRank &fr : stock.ranks) {
        if (!fr.factory) continue;
        GstPluginFeature *f = gst_registry_lookup_feature(gst_registry_get(), fr.factory);
        // A listed factory that the stock entry did not provide is passed over, and the plugin
        // still counts as registered.
        if (!f) continue;
        gst_plugin_feature_set_rank(f, fr.rank);
        // The lookup returned a reference of its own; the registry keeps the feature alive after
        // this one is dropped.
        gst_object_unref(f);
    }
    return TRUE;
}

// The order matters: pbk_queue_register finds the parent type by the name "GstQueue", which exists
// only after the stock entry has run. If the stock part fails, the queue step is not tried, and a
// failure of either one fails the whole plugin.
gboolean gstcoreelements_plugin_init(GstPlugin *plugin) {
    return run_stock(plugin, stock_coreelements) && pbk_queue_register(plugin);
}
gboolean gstisomp4_plugin_plugin_init(GstPlugin *plugin) { return run_stock(plugin, stock_isomp4); }
gboolean gst_faad_plugin_init(GstPlugin *plugin) { return run_stock(plugin, stock_faad); }
gboolean gstaudioconvert_plugin_plugin_init(GstPlugin *plugin) {
    return run_stock(plugin, stock_audioconvert);
}
gboolean gstvolume_plugin_init(GstPlugin *plugin) { return run_stock(plugin, stock_volume); }

// gst_plugin_register_static takes the framework's own version and has no
// release-date argument; the dates stay in the descriptors as data.
#define PBK_PLUGIN_DESC_FROM(name, descr, init, version, license, source, package, origin, \
                             date)                                                         \
    const GstPluginDesc gst_plugin_desc_##name = {GST_VERSION_MAJOR,                       \
                                                  GST_VERSION_MINOR,                       \
                                                  #name,                                   \
                                                  descr,                                   \
                                                  init,                                    \
                                                  version,                                 \
                                                  license,                                 \
                                                  source,                                  \
                                                  package,                                 \
                                                  origin,                                  \
                                                  date,                                    \
                                                  {}}
// The usual form, with a fixed origin text; a plugin with an origin of its own uses
// PBK_PLUGIN_DESC_FROM directly.
#define PBK_PLUGIN_DESC(name, descr, init, version, license, source, package, date) \
    PBK_PLUGIN_DESC_FROM(name, descr, init, version, license, source, package,      \
                         "Unknown package origin", date)

PBK_PLUGIN_DESC(coreelements, "standard GStreamer elements", gstcoreelements_plugin_init,
                "0.10.35", "LGPL", "gstreamer", "GStreamer source release", "2011-06-15");
PBK_PLUGIN_DESC(isomp4, "ISO base media file format support (mp4, 3gpp, qt, mj2)",
                gstisomp4_plugin_plugin_init, "0.10.35", "LGPL", "gstreamer",
                "GStreamer source release", "2011-06-15");
#define PBK_SOC_ORIGIN "https://www.soc.example"
PBK_PLUGIN_DESC_FROM(vpusoc, "VPU-based video codec", mm_vpu_plugin_init, "3.0.5", "LGPL",
                     "gst-soc-plugins", "SoC GStreamer Multimedia Plugins", PBK_SOC_ORIGIN,
                     nullptr);
PBK_PLUGIN_DESC_FROM(isinksoc, "IPU-based video codec", mm_gst_isink_plugin_init, "3.0.5",
                     "LGPL", "gst-soc-plugins", "SoC GStreamer Multimedia Plugins",
                     PBK_SOC_ORIGIN, nullptr);
PBK_PLUGIN_DESC(faad, "Free AAC Decoder (FAAD)", gst_faad_plugin_init, "0.10.11", "GPL",
                "gst-plugins-bad", "GStreamer Bad Plug-ins source release", nullptr);
PBK_PLUGIN_DESC(audioconvert, "Convert audio to different formats",
                gstaudioconvert_plugin_plugin_init, "0.10.35", "LGPL", "gst-plugins-base",
                "GStreamer Base Plug-ins source release", "2011-06-15");
PBK_PLUGIN_DESC(ksnd, "KSND plugin library", ksnd_plugin_init, "0.10.35", "LGPL",
                "gst-plugins-base", "GStreamer Base Plug-ins source release", "2011-06-15");
PBK_PLUGIN_DESC(volume, "plugin for controlling audio volume", gstvolume_plugin_init, "0.10.35",
                "LGPL", "gst-plugins-base", "GStreamer Base Plug-ins source release",
                "2011-06-15");

}  // namespace

// The descriptors are private to this file and reach other code only through this table. File
// names of stock plugins come from the same constants that run_stock loads from, so the two cannot
// drift apart; for the system's own plugins the name is only a label, used here in log messages.
extern "C" const FixedPluginEntry gst_fixed_plugins_tbl[] = {
    {stock_coreelements.file_name, &gst_plugin_desc_coreelements},
    {stock_isomp4.file_name, &gst_plugin_desc_isomp4},
    {"libmm_vpu.so", &gst_plugin_desc_vpusoc},
    {"libmm_gst_isink.so", &gst_plugin_desc_isinksoc},
    {stock_faad.file_name, &gst_plugin_desc_faad},
    {stock_audioconvert.file_name, &gst_plugin_desc_audioconvert},
    {"libgstksnd.so", &gst_plugin_desc_ksnd},
    {stock_volume.file_name, &gst_plugin_desc_volume},
    {nullptr, nullptr},
};

// Each registration runs the plugin's init function before it returns, so an entry's factories
// exist by the time the next entry is handled. A failure is logged and the loop goes on.
void pbk_register_fixed_plugins() {
    // The end is recognised by the null file name, so a real entry must always have one.
    for (const FixedPluginEntry *e = gst_fixed_plugins_tbl; e->file_name; ++e) {
        const GstPluginDesc *d = e->desc;
        // Only the system's own plugins can be null here. A stock plugin always has its wrapper
        // function, so a missing stock file is noticed later, when that wrapper runs and returns
        // FALSE.
        if (!d->plugin_init) {
            GST_DEBUG("plugin %s (%s) is not linked into this program, skipped", d->name,
                      e->file_name);
            continue;
        }
        if (!gst_plugin_register_static(d->major_version, d->minor_version, d->name,
                                        d->description, d->plugin_init, d->version, d->license,
                                        d->source, d->package, d->origin))
            GST_WARNING("plugin %s (%s) not registered", d->name, e->file_name);
    }
}
