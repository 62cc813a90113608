// Framework start-up: the registry holds the fixed plugin table's plugins in
// table order and nothing from plugin directories.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "adapt/adapt.h"
#include "testsupport.h"

namespace {

// Names of the table's plugins whose code is linked into this program.
std::vector<std::string> linked_table_plugins() {
    // The table ends at an entry with a null file_name. An entry without plugin_init has a
    // descriptor but no linked code, so it is left out here.
    std::vector<std::string> names;
    for (const FixedPluginEntry *e = gst_fixed_plugins_tbl; e->file_name; ++e)
        if (e->desc->plugin_init) names.push_back(e->desc->name);
    return names;
}

bool linked(const char *plugin) {
    for (const auto &n : linked_table_plugins())
        if (n == plugin) return true;
    return false;
}

// Plugin names in registration order (the registry lists newest first).
std::vector<std::string> registered_plugins() {
    // Inserting at the front turns the list round: c, b, a becomes a, b, c.
    std::vector<std::string> names;
    GList *list = gst_registry_get_plugin_list(gst_registry_get());
    for (GList *l = list; l; l = l->next)
        names.insert(names.begin(), gst_plugin_get_name(GST_PLUGIN(l->data)));
    // Frees the list together with the plugin references it holds, so the names are copied into
    // strings before this.
    gst_plugin_list_free(list);
    return names;
}

void init_ok() {
    GError *err = nullptr;
    ASSERT_TRUE(pbk_adapt_gst_init(&err)) << (err ? err->message : "");
}

class Registry : public ::testing::Test {
protected:
    ts::TempRoot root;
};

TEST_F(Registry, TablePluginsInOrderAndNothingElse) {
    init_ok();
    // This plugin is not in the table; it holds the framework's own bin and pipeline elements and
    // is registered ahead of the table's plugins.
    std::vector<std::string> want = {"staticelements"};
    for (const auto &n : linked_table_plugins()) want.push_back(n);
    // Comparing whole vectors catches a wrong order, an extra plugin and a duplicate as well as a
    // missing one.
    EXPECT_EQ(registered_plugins(), want);

    // The five stock plugins are always linked; the table order holds.
    std::vector<std::string> table;
    // Takes the names of unlinked entries too, so the full order is checked whatever this program
    // links.
    for (const FixedPluginEntry *e = gst_fixed_plugins_tbl; e->file_name; ++e)
        table.push_back(e->desc->name);
    EXPECT_EQ(table, (std::vector<std::string>{"coreelements", "isomp4", "vpusoc", "isinksoc",
                                               "faad", "audioconvert", "ksnd", "volume"}));
    for (const char *stock : {"coreelements", "isomp4", "faad", "audioconvert", "volume"})
        EXPECT_TRUE(linked(stock)) << stock;

    // No plugin came from a file the registry read.
    GList *list = gst_registry_get_plugin_list(gst_registry_get());
    // A plugin loaded from a file carries that file's name; a statically registered one has none.
    for (GList *l = list; l; l = l->next)
        EXPECT_EQ(gst_plugin_get_filename(GST_PLUGIN(l->data)), nullptr)
            << gst_plugin_get_name(GST_PLUGIN(l->data));
    gst_plugin_list_free(list);

    // Descriptor texts reach the registry.
    GstPlugin *core = gst_registry_find_plugin(gst_registry_get(), "coreelements");
    // The lookup returns a new reference, which is dropped after the text checks.
    ASSERT_NE(core, nullptr);
    EXPECT_STREQ(gst_plugin_get_description(core), "standard GStreamer elements");
    EXPECT_STREQ(gst_plugin_get_version(core), "0.10.35");
    EXPECT_STREQ(gst_plugin_get_origin(core), "Unknown package origin");
    gst_object_unref(core);
    // This plugin's code may not be linked in, and then there is nothing to compare.
    if (GstPlugin *isink = gst_registry_find_plugin(gst_registry_get(), "isinksoc")) {
        EXPECT_STREQ(gst_plugin_get_description(isink), "IPU-based video codec");
        EXPECT_STREQ(gst_plugin_get_origin(isink), "https://www.soc.example");
        gst_object_unref(isink);
    }

    // A second start-up registers nothing twice.
    init_ok();
    // The same want as before: a repeated registration would make the list longer or change its
    // order.
    EXPECT_EQ(registered_plugins(), want);
}

// The table's file names and descriptors, field by field.
TEST(FixedTable, FileNamesAndDescriptorTexts) {
    // A null date stands for a descriptor without a release date.
    struct Row {
        const char *file, *name, *description, *version, *license, *source, *package, *origin,
            *date;
    };
    const char *unknown = "Unknown package origin", *soc = "https://www.soc.example";
    const Row rows[] = {
        {"libgstcoreelements.so", "coreelements", "standard GStreamer elements", "0.10.35", "LGPL",
         "gstreamer", "GStreamer source release", unknown, "2011-06-15"},
        {"libgstisomp4.so", "isomp4", "ISO base media file format support (mp4, 3gpp, qt, mj2)",
         "0.10.35", "LGPL", "gstreamer", "GStreamer source release", unknown, "2011-06-15"},
        {"libmm_vpu.so", "vpusoc", "VPU-based video codec", "3.0.5", "LGPL", "gst-soc-plugins",
         "SoC GStreamer Multimedia Plugins", soc, nullptr},
        {"libmm_gst_isink.so", "isinksoc", "IPU-based video codec", "3.0.5", "LGPL",
         "gst-soc-plugins", "SoC GStreamer Multimedia Plugins", soc, nullptr},
        {"libgstfaad.so", "faad", "Free AAC Decoder (FAAD)", "0.10.11", "GPL", "gst-plugins-bad",
         "GStreamer Bad Plug-ins source release", unknown, nullptr},
        {"libgstaudioconvert.so", "audioconvert", "Convert audio to different formats", "0.10.35",
         "LGPL", "gst-plugins-base", "GStreamer Base Plug-ins source release", unknown,
         "2011-06-15"},
        {"libgstksnd.so", "ksnd", "KSND plugin library", "0.10.35", "LGPL", "gst-plugins-base",
         "GStreamer Base Plug-ins source release", unknown, "2011-06-15"},
        {"libgstvolume.so", "volume", "plugin for controlling audio volume", "0.10.35", "LGPL",
         "gst-plugins-base", "GStreamer Base Plug-ins source release", unknown, "2011-06-15"},
    };
    // strcmp must not be given a null pointer. Two nulls count as equal, and a null against a text
    // as different.
    auto same = [](const char *a, const char *b) { return a && b ? strcmp(a, b) == 0 : a == b; };
    size_t n = 0;
    for (const FixedPluginEntry *e = gst_fixed_plugins_tbl; e->file_name; ++e, ++n) {
        // Checked before rows is indexed, so a table longer than the expected one ends the test
        // here; a shorter one shows in the count after the loop.
        ASSERT_LT(n, std::size(rows));
        const Row &r = rows[n];
        const GstPluginDesc *d = e->desc;
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(e->file_name, r.file);
        EXPECT_STREQ(d->name, r.name);
        EXPECT_STREQ(d->description, r.description);
        EXPECT_STREQ(d->version, r.version);
        EXPECT_STREQ(d->license, r.license);
        EXPECT_STREQ(d->source, r.source);
        EXPECT_STREQ(d->package, r.package);
        EXPECT_STREQ(d->origin, r.origin);
        EXPECT_TRUE(same(d->release_datetime, r.date)) << d->release_datetime;
    }
    EXPECT_EQ(n, std::size(rows));
    // After the loop n is the index of the terminating entry, whose descriptor has to be null as
    // well as its file name.
    EXPECT_EQ(gst_fixed_plugins_tbl[n].desc, nullptr);
}

TEST_F(Registry, FactoriesWithTheirRanks) {
    init_ok();
    struct Row {
        const char *factory, *plugin;
        guint rank;
    };
    // 257 is one above GST_RANK_PRIMARY (256), so those two elements are preferred over primary
    // ones when elements are chosen by rank.
    const Row rows[] = {
        {"filesrc", "coreelements", GST_RANK_PRIMARY}, {"queue", "coreelements", GST_RANK_NONE},
        {"qtdemux", "isomp4", GST_RANK_PRIMARY},       {"vpudec", "vpusoc", 257},
        {"mm_isink", "isinksoc", 257},                 {"faad", "faad", GST_RANK_PRIMARY},
        {"audioconvert", "audioconvert", GST_RANK_PRIMARY},
        {"volume", "volume", GST_RANK_NONE},           {"ksndsink", "ksnd", GST_RANK_PRIMARY},
        {"bin", "staticelements", GST_RANK_PRIMARY},      {"pipeline", "staticelements", GST_RANK_PRIMARY},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.factory);
        GstElementFactory *f = gst_element_factory_find(r.factory);
        // An unlinked plugin must have no factory, and with f null there is no reference to drop
        // before the next row. The static elements are exempted because linked() knows just the
        // table and would report them as absent.
        if (!linked(r.plugin) && strcmp(r.plugin, "staticelements") != 0) {
            EXPECT_EQ(f, nullptr);
            continue;
        }
        ASSERT_NE(f, nullptr);
        // A factory of the right name could still belong to another plugin.
        EXPECT_STREQ(gst_plugin_feature_get_plugin_name(GST_PLUGIN_FEATURE(f)), r.plugin);
        EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(f)), r.rank);
        // Finding a factory does not prove that it works, so an element is really built from it.
        // The new element is floating, and the unref frees it.
        GstElement *e = gst_element_factory_create(f, nullptr);
        EXPECT_NE(e, nullptr);
        if (e) gst_object_unref(e);
        gst_object_unref(f);
    }

    GList *typefinders = gst_registry_get_feature_list(gst_registry_get(), GST_TYPE_TYPE_FIND_FACTORY);
    // An empty GList is a null pointer, for which g_list_length gives 0.
    EXPECT_EQ(g_list_length(typefinders), 0u);
    gst_plugin_feature_list_free(typefinders);
}

// The variables that steer the registry scan are ignored and keep their
// values: a plugin in a user plugin path and a user's registry file that
// caches it add nothing.
TEST_F(Registry, PluginPathsAndCachedRegistryIgnored) {
    ts::TempDir extra;
    // A real stock plugin that is not in the table, so its appearance in the registry could come
    // from nothing but a scan or a cache.
    std::string typefind = std::string(GST_STOCK_PLUGINSDIR) + "/libgsttypefindfunctions.so";
    ASSERT_EQ(symlink(typefind.c_str(), (extra.path + "/libgsttypefindfunctions.so").c_str()), 0);
    std::string user_registry = extra.path + "/user-registry.bin";
    std::string out;
    // The stock tool scans the directory and writes the cache file. Its exit code 0 shows that the
    // plugin can be found and loaded from there; otherwise its absence later would prove nothing.
    // The variables are passed to this run, not set in the test process.
    ASSERT_EQ(ts::run({"/usr/bin/gst-inspect-1.0", "typefindfunctions"}, &out, nullptr,
                      {"GST_REGISTRY_1_0=" + user_registry,
                       "GST_PLUGIN_SYSTEM_PATH_1_0=" + extra.path}),
              0);
    ASSERT_EQ(access(user_registry.c_str(), F_OK), 0);

    // The framework knows a versioned and an unversioned name for the plugin path, so both point
    // at the extra directory.
    setenv("GST_PLUGIN_PATH", extra.path.c_str(), 1);
    setenv("GST_PLUGIN_PATH_1_0", extra.path.c_str(), 1);
    // Left unset, this variable makes the framework use its built-in system directories, which
    // must not be scanned either.
    unsetenv("GST_PLUGIN_SYSTEM_PATH_1_0");
    setenv("GST_REGISTRY_1_0", user_registry.c_str(), 1);

    init_ok();

    GstPlugin *tf = gst_registry_find_plugin(gst_registry_get(), "typefindfunctions");
    EXPECT_EQ(tf, nullptr);
    // Reached with a plugin when the expectation above has failed; the lookup's reference is still
    // given back.
    if (tf) gst_object_unref(tf);
    GList *typefinders = gst_registry_get_feature_list(gst_registry_get(), GST_TYPE_TYPE_FIND_FACTORY);
    EXPECT_EQ(g_list_length(typefinders), 0u);
    gst_plugin_feature_list_free(typefinders);

    EXPECT_STREQ(getenv("GST_PLUGIN_PATH"), extra.path.c_str());
    EXPECT_STREQ(getenv("GST_PLUGIN_PATH_1_0"), extra.path.c_str());
    // Unset has to stay unset: an empty string left behind would fail here.
    EXPECT_EQ(getenv("GST_PLUGIN_SYSTEM_PATH_1_0"), nullptr);
    EXPECT_STREQ(getenv("GST_REGISTRY_1_0"), user_registry.c_str());
}

// A stock plugin directory that lacks one file: that plugin alone is absent.
TEST_F(Registry, MissingStockPluginFileLeavesThatPluginOut) {
    ts::TempDir dir;
    // Links to four of the five stock plugin files; libgstfaad.so is the one left out.
    for (const char *f : {"libgstcoreelements.so", "libgstisomp4.so", "libgstaudioconvert.so",
                          "libgstvolume.so"}) {
        std::string src = std::string(GST_STOCK_PLUGINSDIR) + "/" + f;
        ASSERT_EQ(symlink(src.c_str(), (dir.path + "/" + f).c_str()), 0) << f;
    }
    // Has to be in place before init_ok(), which registers the plugins.
    setenv(PBK_STOCK_PLUGINSDIR_ENV, dir.path.c_str(), 1);

    init_ok();

    std::vector<std::string> want = {"staticelements"};
    // The others have to keep their table order; the absent one must not stop those after it.
    for (const auto &n : linked_table_plugins())
        if (n != "faad") want.push_back(n);
    EXPECT_EQ(registered_plugins(), want);
    EXPECT_EQ(gst_element_factory_make("faad", nullptr), nullptr);
    // An element from a plugin whose file is present can still be built, so the gap does no harm
    // beyond its own plugin.
    GstElement *demux = gst_element_factory_make("qtdemux", nullptr);
    EXPECT_NE(demux, nullptr);
    if (demux) gst_object_unref(demux);
}

}  // namespace
