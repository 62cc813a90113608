// The silent log function in the process that starts the framework: nothing
// of the framework's debug log is written at the highest level, and the
// file named by GST_DEBUG_FILE is created or emptied.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "adapt/adapt.h"
#include "testsupport.h"

namespace {

// Standard output and error of this process into a file, for a while.
class Captured {
public:
    explicit Captured(const std::string &path) : path_(path) {
        fflush(stdout);
        fflush(stderr);
        saved_[0] = dup(1);
        saved_[1] = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    std::string end() {
        fflush(stdout);
        fflush(stderr);
        dup2(saved_[0], 1);
        dup2(saved_[1], 2);
        close(saved_[0]);
        close(saved_[1]);
        return ts::read_file(path_);
    }

private:
    std::string path_;
    int saved_[2];
};

// Framework work that logs at every level: an element through a state
// change, and a message in a category of its own at each level.
void busy_framework() {
    GstElement *pipeline = gst_parse_launch("fakesrc num-buffers=20 ! queue ! fakesink", nullptr);
    ASSERT_NE(pipeline, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    gst_message_unref(gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND, GST_MESSAGE_EOS));
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    GstDebugCategory *cat = _gst_debug_category_new("pbktest", 0, "test");
    for (int level = GST_LEVEL_ERROR; level <= GST_LEVEL_MEMDUMP; ++level)
        GST_CAT_LEVEL_LOG(cat, static_cast<GstDebugLevel>(level), nullptr, "message at %d", level);
}

struct StartCase {
    const char *name;
    bool framework_first;  // someone initialised the framework before start-up
    bool file;             // GST_DEBUG_FILE set (else the log would go to stderr)
};

class SilentLog : public ::testing::TestWithParam<StartCase> {};

TEST_P(SilentLog, NothingWrittenAtTheHighestLevel) {
    ts::TempRoot root;
    ts::TempDir dir;
    const std::string file = dir.path + "/gst-debug.log";
    ts::write_file(file, "left from an earlier run\n");
    setenv("GST_DEBUG", "9", 1);
    if (GetParam().file) setenv("GST_DEBUG_FILE", file.c_str(), 1);
    // Initialised first, the framework logs with its own function until the
    // system's start-up replaces it.
    if (GetParam().framework_first) {
        // Without the host's plugins: a scan of them all would outgrow
        // GLib's first quark block, which GLib then drops on purpose.
        setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
        setenv("GST_REGISTRY_1_0", (dir.path + "/registry.bin").c_str(), 1);
        gst_init(nullptr, nullptr);
    }
    Captured out(dir.path + "/out");
    GError *err = nullptr;
    const gboolean ok = pbk_adapt_gst_init(&err);
    busy_framework();
    const std::string printed = out.end();
    ASSERT_TRUE(ok) << (err ? err->message : "");
    EXPECT_EQ(gst_debug_get_default_threshold(), GST_LEVEL_MEMDUMP);
    EXPECT_EQ(printed.size(), 0u) << printed.substr(0, 2000);
    if (GetParam().file && !GetParam().framework_first) {
        // The system's start-up made the file what the framework would have.
        EXPECT_EQ(access(file.c_str(), F_OK), 0);
        EXPECT_EQ(ts::read_file(file), "");
    }
    // The stock function is gone and the system's is the one installed.
    EXPECT_EQ(gst_debug_remove_log_function(gst_debug_log_default), 0u);
    EXPECT_EQ(gst_debug_remove_log_function(pbk_gst_debug_log_default), 1u);
}

INSTANTIATE_TEST_SUITE_P(Start, SilentLog,
                         ::testing::Values(StartCase{"ToTheFile", false, true},
                                           StartCase{"ToStandardError", false, false},
                                           StartCase{"FrameworkFirst", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DebugFile, CreatedWhenMissing) {
    ts::TempRoot root;
    ts::TempDir dir;
    const std::string file = dir.path + "/new.log";
    setenv("GST_DEBUG_FILE", file.c_str(), 1);
    ASSERT_TRUE(pbk_adapt_gst_init(nullptr));
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
    EXPECT_EQ(ts::read_file(file), "");
}

// The names in a directory.
std::vector<std::string> names_in(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The file the framework would have opened: the first "%p" is the process id,
// the first "%r" a random number; a later one stays as it is.
struct NameCase {
    const char *name;
    const char *file;
    const char *pattern;  // of the one name in the directory afterwards; %P: the process id
};

class DebugFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(DebugFileName, IsTheOneTheFrameworkWouldOpen) {
    ts::TempRoot root;
    ts::TempDir dir;
    std::string pattern = GetParam().pattern;
    const size_t at = pattern.find("%P");
    if (at != std::string::npos) pattern.replace(at, 2, std::to_string(getpid()));
    setenv("GST_DEBUG_FILE", (dir.path + "/" + GetParam().file).c_str(), 1);
    ASSERT_TRUE(pbk_adapt_gst_init(nullptr));
    const std::vector<std::string> names = names_in(dir.path);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(pattern))) << names[0];
    EXPECT_EQ(ts::read_file(dir.path + "/" + names[0]), "");
}

INSTANTIATE_TEST_SUITE_P(Expanded, DebugFileName,
                         ::testing::Values(NameCase{"Pid", "gst-%p.log", "gst-%P\\.log"},
                                           NameCase{"Random", "gst-%r.log", "gst-[0-9]+\\.log"},
                                           NameCase{"FirstOfEach", "%r-%p-%p-%r",
                                                    "[0-9]+-%P-%p-%r"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A file that cannot be opened is reported under the name as given, as the
// framework reports it.
TEST(DebugFile, UnopenableIsReportedUnderTheGivenName) {
    ts::TempRoot root;
    ts::TempDir dir;
    const std::string file = dir.path + "/missing/gst-%p.log";
    setenv("GST_DEBUG_FILE", file.c_str(), 1);
    Captured out(dir.path + "/out");
    const gboolean ok = pbk_adapt_gst_init(nullptr);
    const std::string printed = out.end();
    EXPECT_TRUE(ok);
    EXPECT_EQ(printed, "Could not open log file '" + file +
                           "' for writing: No such file or directory\n");
}

// "-" names standard output, as for the framework: no file of that name.
TEST(DebugFile, DashIsStandardOutput) {
    ts::TempRoot root;
    ts::TempDir dir;
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    setenv("GST_DEBUG_FILE", "-", 1);
    setenv("GST_DEBUG", "9", 1);
    Captured out(dir.path + "/out");
    const gboolean ok = pbk_adapt_gst_init(nullptr);
    const std::string printed = out.end();
    ASSERT_TRUE(ok);
    EXPECT_EQ(printed, "");
    EXPECT_NE(access((dir.path + "/-").c_str(), F_OK), 0);
}

}  // namespace
