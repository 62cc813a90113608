// The decoder element in this process: the framework with the fixed plugin
// table, under a platform root of the test's own.
#pragma once
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "adapt/adapt.h"
#include "gstvpudec.h"
#include "platform/device.h"
#include "testsupport.h"
#include "vpu_testkit.h"

class VpudecTest : public ::testing::Test {
protected:
    void SetUp() override {
        GError *err = nullptr;
        ASSERT_TRUE(pbk_adapt_gst_init(&err)) << (err ? err->message : "");
    }

    // Writes the decoder's option key file into the device's file system.
    void write_option_file(const std::string &text) {
        std::string dir = root.path + "/fs/usr/share";
        ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
        ts::write_file(dir + "/gst-soc-plugins.conf", text);
    }

    static GstElement *make_decoder() {
        GstElement *e = gst_element_factory_make("vpudec", nullptr);
        EXPECT_NE(e, nullptr);
        return e;
    }

    // Any boolean, int, uint or enum property as an integer.
    static gint64 prop(GstElement *e, const char *name) {
        GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), name);
        EXPECT_NE(spec, nullptr) << name;
        if (!spec) return -1;
        GValue v = G_VALUE_INIT;
        g_value_init(&v, spec->value_type);
        g_object_get_property(G_OBJECT(e), name, &v);
        gint64 r = -1;
        switch (G_TYPE_FUNDAMENTAL(spec->value_type)) {
        case G_TYPE_BOOLEAN: r = g_value_get_boolean(&v); break;
        case G_TYPE_INT: r = g_value_get_int(&v); break;
        case G_TYPE_UINT: r = g_value_get_uint(&v); break;
        case G_TYPE_ENUM: r = g_value_get_enum(&v); break;
        default: ADD_FAILURE() << name; break;
        }
        g_value_unset(&v);
        return r;
    }

    // The words of each VPU request with this code, in order.
    static std::vector<std::vector<long>> vpu_requests(unsigned long code) {
        return vk::device_requests(code);
    }

    ts::TempRoot root;
};
