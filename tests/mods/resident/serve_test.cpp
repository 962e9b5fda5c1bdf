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

// A copy of the demo disc whose sector after INTRO.IMG's last byte carries
// bytes of its own past the file's end (the demo's own tails are zero).
std::string disc_with_a_tail(const fs::path& dir, u32 last_sector, u32 tail_offset) {
    const fs::path demo = fs::absolute(KELVANE_DEMO_DISC);
    fs::copy_file(demo, dir / demo.filename());
    fs::path bin = demo;
    bin.replace_extension(".bin");
    fs::copy_file(bin, dir / bin.filename());
    std::FILE* f = std::fopen((dir / bin.filename()).c_str(), "r+b");
    EXPECT_NE(f, nullptr);
    if (!f) return "";
    const char tail[] = "past the end";
    // Mode 2 Form 1: the user bytes start 24 bytes into the raw sector.
    std::fseek(f, static_cast<long>(last_sector) * 2352 + 24 + tail_offset, SEEK_SET);
    std::fwrite(tail, 1, sizeof tail, f);
    std::fclose(f);
    return (dir / demo.filename()).string();
}

TEST_F(ResidentServe, TheFirstSectorOfAHeldFileComesFromThePackAlone) {
    // INTRO.IMG: 153616 bytes from sector 23; its last sector is 98.
    const std::string disc_path = disc_with_a_tail(scratch_.dir(), 98, 153616 % 2048);
    session().disc_path = disc_path;
    ModPlan plan = modtest::empty_plan();
    plan.plugins.push_back(modtest::plan_plugin(kPlugin));
    activate(plan);
    ASSERT_NE(g_prepared, nullptr) << resident_status_list().back()->error;
    const u32 lba = resident_pack_file_lba(g_prepared, 0);

    DiscImage* disc = disc_open(disc_path.c_str());
    ASSERT_NE(disc, nullptr);
    u8 expected[kCdUserBytes], expected_last[kCdUserBytes];
    ASSERT_TRUE(disc_image_read_sector(*disc, lba, expected));
    u32 size = 0, length = 0;
    ASSERT_NE(resident_pack_file_data(g_prepared, 0, &size, &length), nullptr);
    const u32 last = lba + length / kCdUserBytes - 1;
    ASSERT_EQ(last, 98u);
    ASSERT_TRUE(disc_image_read_sector(*disc, last, expected_last));
    ASSERT_EQ(std::memcmp(expected_last + size % kCdUserBytes, "past the end", 12), 0);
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
    // The last sector whole, its tail past the file's size as the disc has it.
    ASSERT_EQ(disc_read_sector(disc, last, got, sizeof got), 1);
    EXPECT_EQ(std::memcmp(got, expected_last, sizeof got), 0) << "file size " << size;
    EXPECT_EQ(disc_read_sector(disc, lba - 1, got, sizeof got), 0) << "a sector outside the pack needs the image";
    EXPECT_NE(events().find("\"total\":2,"), std::string::npos);
    disc_close(disc);
}

}  // namespace resident_serve_test
