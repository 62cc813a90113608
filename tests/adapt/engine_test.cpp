// The engine on the fixed plugin table: its queues are the system's, and a
// stock plugin whose file is missing makes the build that needs it refused.
#include <unistd.h>

#include <string>

#include "adapt/adapt.h"
#include "engine_fixture.h"

namespace {

using enginetest::PipelineTest;

TEST_F(PipelineTest, BothQueuesAreTheSystemQueue) {
    set_file("v720_main.mp4");
    int total = -1;
    // No PBK_Play comes before the checks, so the queues are read in the state that set_file and
    // this query leave. If the query failed, the assertion would end the test before gst_obj is
    // looked at.
    ASSERT_EQ(PBK_GetTotalPlayTime(&total), PBK_OK);
    const PBK_GST_OBJ &o = g_pbk_player.gst_obj;
    ASSERT_NE(pbk_queue_get_type(), 0u);
    for (GstElement *q : {o.audio_queue, o.video_queue}) {
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(G_OBJECT_TYPE(q), pbk_queue_get_type()) << GST_OBJECT_NAME(q);
        guint buffers = 0;
        guint64 time = 0;
        g_object_get(q, "max-size-buffers", &buffers, "max-size-time", &time, nullptr);
        EXPECT_EQ(buffers, 1000u);
        EXPECT_EQ(time, 10 * GST_SECOND);
    }
}

class MissingStockFile : public PipelineTest {
protected:
    // The links and the variable are in place before the base SetUp runs, so whatever it starts
    // already sees the reduced plugin directory.
    void SetUp() override {
        // Only these four files are linked, so a lookup of another stock plugin in this directory
        // finds nothing.
        for (const char *f : {"libgstcoreelements.so", "libgstisomp4.so", "libgstaudioconvert.so",
                              "libgstvolume.so"}) {
            std::string src = std::string(GST_STOCK_PLUGINSDIR) + "/" + f;
            ASSERT_EQ(symlink(src.c_str(), (dir.path + "/" + f).c_str()), 0) << f;
        }
        setenv(PBK_STOCK_PLUGINSDIR_ENV, dir.path.c_str(), 1);
        PipelineTest::SetUp();
    }
    ts::TempDir dir;
};

TEST_F(MissingStockFile, BuildNeedingItIsRefused) {
    set_file("tone880_5s.m4a");
    EXPECT_EQ(PBK_Play(), PBK_ERR_STATUS);
    EXPECT_EQ(status(), PBK_STATUS_STOPPED);
    // A refused build must leave no half-made pipeline behind, and the query below must be refused
    // in the same way.
    EXPECT_EQ(g_pbk_player.gst_obj.pipeline, nullptr);
    int total = -1;
    EXPECT_EQ(PBK_GetTotalPlayTime(&total), PBK_ERR_STATUS);
}

}  // namespace
