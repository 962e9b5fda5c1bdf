// The plan record: its canonical text line by line, the id over it, and what
// an invalid plan keeps.
#include <gtest/gtest.h>

#include "manifest_support.h"
#include "mods/package_files.h"
#include "mods/plugin_registry.h"
#include "plan_support.h"

namespace modtest::plan_text_test {


// 64 hex digits, the length of a SHA-256 in text form; it stands for the source disc's digest and
// matches no real data.
constexpr const char* kDisc = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Does nothing: the test only needs a callback to register under the plug-in's id.
void plugin_activate() {}

// Hashes exactly size() bytes, without a terminating null, so a test can compute a plan's id from
// the text it expects.
std::string digest_of(const std::string& text) {
    return sha256_hex(std::span(reinterpret_cast<const u8*>(text.data()), text.size()));
}

// With no package filed and nothing selected the plan is still valid and still has an id. The
// source_disc line is written even when the disc digest is empty, so the id is a hash of that line
// and not of an empty text.
TEST(PlanText, EmptySelectionGivesTheSourceDiscLineAlone) {
    const ModPackageManager manager;
    const ModPlan bare = manager.resolve("GAME", "", "", false);
    ASSERT_TRUE(bare.valid) << issue_lines(bare);
    // Published digests of "source_disc=\n" and of the line with kDisc.
    EXPECT_EQ(bare.id, "21030b12b8aebc0d759d56d37deff28f08b576762138d3cd6e28de73cd65c87b");
    EXPECT_EQ(plan_canonical_text(bare, bare.selections, ""), "source_disc=\n");
    const ModPlan with_disc = manager.resolve("GAME", "", kDisc, false);
    EXPECT_EQ(with_disc.id, "25986295e7b3f3f7cc167992adb03425fcc0d64d3cee9522183b5797e00e2277");
    EXPECT_TRUE(with_disc.packages.empty());
}

// Builds one package that contributes patches, an overlay, a plug-in and resources, and a second
// one that contributes a derived disc, then compares the whole text at once. A change in the
// order, number format or punctuation of a line changes the id, so it has to show up here.
TEST(PlanText, EveryKindOfLine) {
    mod_plugin_id_set_activate("plantext.plugin", plugin_activate);
    ModScratch scratch;
    scratch.write("a/ov.bin", "XYZ");
    scratch.write("a/donor.bin", "abc");

    ModPackage a = targeted(feature_package("a", "1.0.0", {feature("f1"), feature("f2")}));
    a.root = scratch.dir() / "a";
    // The last argument is the default. o1 keeps its 3 because the selection stores nothing for
    // it, while o2 has a stored 9 that wins over the 5.
    a.options = {int_option("f1", "o1", "O1", "3"), int_option("f2", "o2", "O2", "5")};
    a.patches.push_back(literal_patch("f1", 0x80010000, {1, 2}, {3, 4}));
    ModPatch sparse = literal_patch("f1", 0x930, std::vector<u8>(8, 0), {}, ModPatchTarget::DiscUser);
    // The fields are listed out of order on purpose: offset 6 comes before 4 here, and the
    // expected text has 4=aa before 6=bbcc. Both lie within the eight guard bytes, the second one
    // taking up bytes 6 and 7.
    sparse.fields = {literal_field(6, {0xBB, 0xCC}), literal_field(4, {0xAA})};
    a.patches.push_back(sparse);
    ModDiscOverlay overlay;
    overlay.feature = "f1";
    overlay.target = ModPatchTarget::DiscRaw;
    overlay.offset = 0x9300;
    overlay.file = a.root / "ov.bin";
    overlay.size = 3;
    overlay.sha256 = "ade099751d2ea9f3393f0f32d20c6b980dd5d3b0989dea599b966ae0d3cd5a1e";
    a.overlays.push_back(overlay);
    a.plugins.push_back(plugin("f1", "plantext.plugin"));
    a.resources.push_back(resource("f1", "tex", "folder"));
    ModResource donor = resource("f1", "donor", "file");
    donor.size = 3;
    donor.sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    a.resources.push_back(donor);

    ModPackage b = targeted(legacy_package("b", "2.0.0"));
    ModDerivedDisc derived;
    // This path appears nowhere in the expected text; the patch is identified by its digest, next
    // to the size and digest of the output.
    derived.patch = "/somewhere/delta.vcdiff";
    derived.patch_sha256 = std::string(64, '1');
    derived.output_size = 1234;
    derived.output_sha256 = std::string(64, '2');
    b.derived_discs.push_back(derived);

    ModPackageManager manager;
    file(manager, a);
    file(manager, b);
    ModSelection sa = with_features({"f1"});
    // The two escapes are the UTF-8 bytes of one accented letter, which must reach the text
    // unchanged. The x after them is not a hex digit, so it ends the second escape.
    sa.features["f1"].resources["tex"] = "/tmp/t\xC3\xABx";
    sa.features["f1"].resources["donor"] = (scratch.dir() / "a" / "donor.bin").string();
    sa.features["f2"].values["o2"] = "9";  // stored while f2 is not explicit
    manager.selections["a"] = sa;
    manager.selections["b"].enabled = true;

    const ModPlan plan = manager.resolve("GAME", "", kDisc, false);
    ASSERT_TRUE(plan.valid) << issue_lines(plan);
    // The disc line comes first, then each package with its features and options, and after all
    // packages the effects: patches, overlay, derived disc, plug-in and resources. Addresses are
    // hex without 0x. A disabled feature keeps its option line, as with o2=9, but has no effect
    // lines. A folder resource is recorded by its path, a file resource by size and digest, so the
    // donor's location does not affect the id.
    const std::string expected = std::string("source_disc=") + kDisc + "\n" +
                                 "a@1.0.0\n"
                                 "feature:f1=enabled\n"
                                 "feature:f1:o1=3\n"
                                 "feature:f2=disabled\n"
                                 "feature:f2:o2=9\n"
                                 "b@2.0.0\n"
                                 "feature:legacy=enabled\n"
                                 "main_exe@80010000:0102>0304:a:f1\n"
                                 "sparse_disc_user@930:guard=0000000000000000:owned=4=aa,6=bbcc,:a:f1\n"
                                 "disc_raw_overlay@9300:ade099751d2ea9f3393f0f32d20c6b980dd5d3b0989dea599b966ae0d3cd5a1e::a:f1\n"
                                 "derived_disc:vcdiff:" + std::string(64, '1') + ":1234:" + std::string(64, '2') + ":b\n"
                                 "plugin:plantext.plugin:a:f1\n"
                                 "resource:a:f1:tex=/tmp/t\xC3\xABx\n"
                                 "resource:a:f1:donor=file:3:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n";
    EXPECT_EQ(plan_canonical_text(plan, plan.selections, kDisc), expected);
    EXPECT_EQ(plan.id, digest_of(expected));
    EXPECT_EQ(plan.selections.count("a"), 1u);
    EXPECT_EQ(manager.feature_option_value(plan, "a", "f2", "o2"), "9");
    EXPECT_EQ(manager.feature_option_value(plan, "a", "f1", "o1"), "3");
    // An unknown package gives an empty string rather than an error.
    EXPECT_EQ(manager.feature_option_value(plan, "absent", "f1", "o1"), "");
    ASSERT_EQ(plan.packages.size(), 2u);
    EXPECT_EQ(plan.packages[0].get(), manager.catalog.at("a").at("1.0.0").get());  // the catalog's own record
    ASSERT_EQ(plan.resources.size(), 2u);
    // Resolving also reads the files: the donor's bytes are held by the plan's resource, and the
    // overlay's payload holds what ov.bin contains.
    ASSERT_TRUE(plan.resources[1].donor_data);
    EXPECT_EQ(std::string(plan.resources[1].donor_data->begin(), plan.resources[1].donor_data->end()), "abc");
    EXPECT_EQ(plan.overlays.at(0).payload, (std::vector<u8>{'X', 'Y', 'Z'}));

    // The same mods for another disc give another id.
    EXPECT_NE(manager.resolve("GAME", "", "", false).id, plan.id);
}

// Only f1 and x are chosen, but x requires a/f2, so f2 is switched on too and its patch meets the
// one of f1. The plan fails, and what remains is what explains the failure: the issue, the
// activation of f2 and the conflict.
TEST(PlanText, InvalidPlanKeepsOnlyItsReasons) {
    ModPackage a = targeted(feature_package("a", "1.0.0", {feature("f1"), feature("f2")}));
    // Both patches expect the same byte at the same address but replace it with different values,
    // 1 and 2, so they cannot both apply.
    a.patches = {literal_patch("f1", 0x100, {0}, {1}), literal_patch("f2", 0x100, {0}, {2})};
    ModPackage r = targeted(feature_package("r", "1.0.0", {feature("x")}));
    r.requirements.push_back(requirement("x", "a", "f2"));
    ModPackageManager manager;
    file(manager, a);
    file(manager, r);
    manager.selections["a"] = with_features({"f1"});
    manager.selections["r"] = with_features({"x"});

    const ModPlan plan = manager.resolve("GAME", "", "", false);
    EXPECT_FALSE(plan.valid);
    // The end of the range is exclusive: one byte at 0x100 reads as 0x100-0x101.
    EXPECT_EQ(issue_lines(plan), "a/f2 collides at main_exe:0x100-0x101 with a/f1\n");
    EXPECT_TRUE(plan.id.empty());
    EXPECT_TRUE(plan.packages.empty() && plan.writes.empty() && plan.overlays.empty() && plan.derived_discs.empty() &&
                plan.plugins.empty() && plan.resources.empty() && plan.selections.empty());
    ASSERT_EQ(plan.activations.size(), 1u);
    EXPECT_EQ(plan.activations[0].feature, "f2");
    ASSERT_EQ(plan.conflicts.size(), 1u);
    EXPECT_EQ(plan.conflicts[0].key, "main_exe:0x100-0x101");
}

// Hex bytes are lowercase and keep leading zeros, so 0x0F becomes 0f. A location without a length
// covers one byte, and its addresses are not padded: 0xF gives 0xf-0x10. The value cast from 7
// still yields a text, under the disc_user name.
TEST(PlanText, HexAndLocationTexts) {
    EXPECT_EQ(hex_bytes({}), "");
    const std::vector<u8> bytes = {0x00, 0x0F, 0xA0, 0xFF};
    EXPECT_EQ(hex_bytes(bytes), "000fa0ff");
    EXPECT_EQ(plan_location_text(ModPatchTarget::MainExe, 0x80010000), "main_exe:0x80010000-0x80010001");
    EXPECT_EQ(plan_location_text(ModPatchTarget::DiscRaw, 0xF), "disc_raw:0xf-0x10");
    EXPECT_EQ(plan_location_text(static_cast<ModPatchTarget>(7), 0), "disc_user:0x0-0x1");
}

}  // namespace modtest::plan_text_test
