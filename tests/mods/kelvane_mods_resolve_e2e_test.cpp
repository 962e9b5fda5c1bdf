// kelvane-mods resolving the demo mods folder (laid out at build time) with
// the demo disc: a valid plan with the overlay, the writes, the derived disc
// and the donor resource; then a colliding package enabled.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <unistd.h>

#include "demo_mods_copy.h"
#include "mods/package_files.h"

namespace fs = std::filesystem;

namespace kelvane_mods_resolve_e2e_test {

class KelvaneModsResolve : public DemoModsCopy {
protected:
    KelvaneModsResolve() : DemoModsCopy("kelvane_mods_resolve_e2e") {}
};

// The image file beside the demo disc, under the same name. The resolve runs read it, and its size
// is the one expected for the derived disc.
const std::string kBin = fs::path(KELVANE_DEMO_DISC).replace_extension(".bin").string();

TEST_F(KelvaneModsResolve, DemoFolderGivesAValidPlanAndACollisionWhenTheClashIsOn) {
    ProcessResult r = mods({"resolve", "--game", "SLES-15001", "--disc-image", kBin, "--text"});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("^plan ([0-9a-f]{64})\n"))) << r.out;
    const std::string id = m[1];
    // The output is the plan line and the readable lists, followed by the plan text from
    // "source_disc=" on. If that marker were absent, lists would take everything and the digest
    // check below would fail on an empty text.
    const std::string lists = r.out.substr(0, r.out.find("source_disc="));
    const std::string text = r.out.substr(lists.size());
    // The plan id is the SHA-256 of the plan text, byte for byte, so a change to that text changes
    // the id too.
    EXPECT_EQ(KelvaneV4::sha256_hex(std::span(reinterpret_cast<const u8*>(text.data()), text.size())), id);

    // The packages stand in name order on adjoining lines. demo.collide is not among them, as it
    // is switched on only further down.
    EXPECT_NE(lists.find("package demo.derived 1.0.0\npackage demo.donor 1.0.0\npackage demo.overlay 1.0.0\n"
                         "package demo.patches 1.0.0\n"),
              std::string::npos)
        << lists;
    ASSERT_TRUE(std::regex_search(lists, m, std::regex("write main_exe@([0-9a-f]+) 4 byte\\(s\\) whole demo.patches/tweaks\n")))
        << lists;
    // Copied out for the collision check at the end, where the clash is expected at this same
    // address.
    const std::string main_address = m[1];
    EXPECT_TRUE(std::regex_search(lists, std::regex("write main_exe@[0-9a-f]+ 4 byte\\(s\\) sparse demo.patches/tweaks\n")));
    EXPECT_TRUE(std::regex_search(lists, std::regex("overlay disc_user@[0-9a-f]+ 3152 byte\\(s\\) demo.overlay/sound\n")));
    EXPECT_NE(lists.find("derived_disc vcdiff " + std::to_string(fs::file_size(kBin)) + " byte(s) demo.derived\n"),
              std::string::npos);
    EXPECT_TRUE(std::regex_search(lists, std::regex("resource demo.donor/data/disc psx-disc [0-9]+ byte\\(s\\) verified\n")));
    EXPECT_NE(text.find("\nresource:demo.donor:data:disc=psx-disc:"), std::string::npos) << text;

    // The digest given directly names the same plan.
    const std::string disc = text.substr(12, 64);
    r = mods({"resolve", "--game", "SLES-15001", "--disc", disc});
    EXPECT_EQ(r.exit_status, 0) << r.out;
    // 70 characters are the whole first line: 5 for "plan ", 64 for the id and 1 for the newline.
    EXPECT_EQ(r.out.substr(0, 70), "plan " + id + "\n");

    // Without the disc the disc-bound packages do not apply.
    r = mods({"resolve", "--game", "SLES-15001"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out,
              "invalid plan\n"
              "issue: package does not target this game/image: demo.derived\n"
              "issue: package does not target this game/image: demo.overlay\n");

    // The switch is stored in the copied mods folder, so it holds for the runs after it, including
    // prepare.
    r = mods({"enable", "demo.collide", "clash", "on"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = mods({"resolve", "--game", "SLES-15001", "--disc-image", kBin});
    EXPECT_EQ(r.exit_status, 1);
    // The expected range runs from the start of the whole write to one past it, although that
    // write is 4 bytes long: a start of 1000 would give main_exe:0x1000-0x1001.
    const std::string location = "main_exe:0x" + main_address + "-0x" +
                                 [&] {
                                     char next[24];
                                     // The captured address is hex without a prefix, so it is
                                     // parsed in base 16 and printed back in lower case, as the
                                     // report writes it.
                                     std::snprintf(next, sizeof next, "%llx", std::stoull(main_address, nullptr, 16) + 1);
                                     return std::string(next);
                                 }();
    EXPECT_EQ(r.out, "invalid plan\n"
                     "issue: demo.patches/tweaks collides at " + location + " with demo.collide/clash\n"
                     "conflict: " + location + ": demo.patches/tweaks with demo.collide/clash\n");

    // The clash is still on here, and prepare is expected to succeed all the same.
    r = mods({"prepare", "--game", "SLES-15001", "--disc", KELVANE_DEMO_DISC});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "prepared\n");
    // Without --game the command line itself is wrong, which exits with 2; an invalid plan exits
    // with 1.
    r = mods({"resolve", "--disc", disc});
    EXPECT_EQ(r.exit_status, 2);
}

}  // namespace kelvane_mods_resolve_e2e_test
