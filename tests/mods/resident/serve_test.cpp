// A plug-in holds a demo disc file in a resident pack from its activation
// callback; reads of the file's sectors are then answered from the pack,
// with the image's file closed, and each answer is listed as a served event.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../session_support.h"
#include "media/cd_sector.h"
#include "media/disc_access.h"
#include "media/disc_image.h"
#include "mods/plugin_api.h"
#include "shell/scoped_env.h"

namespace fs = std::filesystem;
using namespace KelvaneV4;

namespace resident_serve_test {

constexpr char kPlugin[] = "resident.serve";

const ResidentPack* g_prepared = nullptr;

void prepare_intro() {
    static const ResidentFileSpec file{"INTRO.IMG", 0, nullptr};
    ResidentPackSpec spec{};
    spec.struct_size = sizeof spec;
    spec.title = "Demo";
    spec.format = "serve-v1";
    spec.files = &file;
    spec.file_count = 1;
    g_prepared = resident_pack_prepare(&spec);
}

class ResidentServe : public modtest::ModPluginTest {
protected:
    void SetUp() override {
        ModPluginTest::SetUp();
        env_.set("PSX_RESIDENT_CACHE", (scratch_.dir() / "cache").string());
        resident_status_reset();
        resident_events_reset();
        g_prepared = nullptr;
        ASSERT_TRUE(mod_plugin_on_activate(kPlugin, prepare_intro));
        own(kPlugin);
    }
    void TearDown() override {
        resident_status_reset();
        resident_events_reset();
        ModPluginTest::TearDown();
    }
    std::string events() {
        std::vector<char> text(1 << 16);
        EXPECT_EQ(resident_events_json(text.data(), static_cast<u32>(text.size()), 0, ~0ull, 16), 1);
        return text.data();
    }
    ScopedEnv env_;
};

TEST_F(ResidentServe, TheFirstSectorOfAHeldFileComesFromThePackAlone) {
    const std::string disc_path = fs::absolute(KELVANE_DEMO_DISC).string();
    session().disc_path = disc_path;
    ModPlan plan = modtest::empty_plan();
    plan.plugins.push_back(modtest::plan_plugin(kPlugin));
    activate(plan);
    ASSERT_NE(g_prepared, nullptr) << resident_status_list().back()->error;
    const u32 lba = resident_pack_file_lba(g_prepared, 0);

    DiscImage* disc = disc_open(disc_path.c_str());
    ASSERT_NE(disc, nullptr);
    u8 expected[kCdUserBytes];
    ASSERT_TRUE(disc_image_read_sector(*disc, lba, expected));
    const u8 before[kCdUserBytes] = {};
    ASSERT_NE(std::memcmp(expected, before, sizeof expected), 0) << "the file's first sector holds data";
    EXPECT_EQ(events(), "{\"total\":0,\"capacity\":8192,\"entries\":[]}");

    // With the image's files swapped for an empty one an image read fails:
    // what arrives now comes from the pack.
    for (DiscFile& f : disc->files) {
        std::fclose(f.stream);
        f.stream = std::fopen("/dev/null", "rb");
        ASSERT_NE(f.stream, nullptr);
    }
    u8 got[kCdUserBytes];
    ASSERT_EQ(disc_read_sector(disc, lba, got, sizeof got), 1);
    EXPECT_EQ(std::memcmp(got, expected, sizeof got), 0);
    const std::string listed = events();
    EXPECT_NE(listed.find("\"total\":1,"), std::string::npos) << listed;
    EXPECT_NE(listed.find("\"op\":\"disc_read_sector\",\"file\":0,\"lba\":" + std::to_string(lba) +
                          ",\"bytes\":2048,\"served\":1}"),
              std::string::npos)
        << listed;
    EXPECT_EQ(disc_read_sector(disc, lba - 1, got, sizeof got), 0) << "a sector outside the pack needs the image";
    EXPECT_NE(events().find("\"total\":1,"), std::string::npos);
    disc_close(disc);
}

}  // namespace resident_serve_test
