// Resolution's third stage: entries that disagree are dropped and reported,
// with their location texts and structured records; exact duplicates merge.
#include <gtest/gtest.h>

#include <functional>

#include "manifest_support.h"
#include "mods/package_files.h"
#include "mods/plugin_registry.h"
#include "plan_support.h"

namespace fs = std::filesystem;

namespace modtest::resolve_collisions_test {


using Bytes = std::vector<u8>;

// Packages "a" and "b", each with features "f" and "g" on by default and a
// folder holding the overlay payloads "one.bin" (bytes 1 2 3), "two.bin"
// (bytes 1 9 3) and "three.bin" (bytes 3 4 5).
struct Fixture {
    // Members are initialised in declaration order and make() writes through scratch, so scratch
    // has to stay above a and b.
    ModScratch scratch;
    ModPackage a = make("a");
    ModPackage b = make("b");

    // Both features are on by default, so resolve() gets active packages without storing a
    // selection.
    ModPackage make(const std::string& id) {
        ModPackage p = targeted(feature_package(id, "1.0.0", {feature("f", "", true), feature("g", "", true)}));
        p.root = scratch.dir() / id;
        // The explicit length fixes the payload at three bytes, the size that payload() declares
        // for it.
        scratch.write(id + "/one.bin", std::string("\x01\x02\x03", 3));
        scratch.write(id + "/two.bin", std::string("\x01\x09\x03", 3));
        scratch.write(id + "/three.bin", std::string("\x03\x04\x05", 3));
        return p;
    }
    // Files the packages into a fresh manager, so a case has to finish changing a and b before
    // this call. In the expected texts b is the side that collides with a.
    ModPlan resolve() {
        ModPackageManager manager;
        file(manager, a);
        file(manager, b);
        return manager.resolve("GAME", "", "", false);
    }
};

// Leaves the whole-range replacement empty and gives the new bytes as fields, each at an offset
// into the guard. Bytes no field covers are guarded but not claimed, so two sparse patches can
// share a guard.
ModPatch sparse(const std::string& feature, u64 address, Bytes expected, std::vector<ModSparseField> fields,
                ModPatchTarget target = ModPatchTarget::MainExe) {
    ModPatch t = literal_patch(feature, address, std::move(expected), {}, target);
    t.fields = std::move(fields);
    return t;
}

// The overlay lies in the raw disc's address space, so a patch that is meant to meet it must also
// target DiscRaw.
ModDiscOverlay payload(const ModPackage& p, const std::string& feature, const std::string& name, u64 offset) {
    ModDiscOverlay x;
    x.feature = feature;
    x.target = ModPatchTarget::DiscRaw;
    x.offset = offset;
    x.file = p.root / name;
    x.size = 3;
    std::vector<u8> bytes;
    // The digest comes from the file as it now stands, so the check for changed payloads passes
    // and the outcome rests on the collision rules.
    read_file_bytes(x.file, bytes, nullptr);
    x.sha256 = sha256_hex(bytes);
    return x;
}

// A row with empty issues is checked by its two counts; a row with issues expects one structured
// record and a plan without writes or overlays.
struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::string issues;
    size_t writes;
    size_t overlays;
    std::string key;  // of the one structured record, when there is one
};

TEST(ResolveCollisions, WritesAndOverlays) {
    const Case cases[] = {
        {"the same patch in two features gives one write",
         [](Fixture& fx) { fx.a.patches = {literal_patch("f", 0x10, {0}, {1}), literal_patch("g", 0x10, {0}, {1})}; },
         "", 1, 0, ""},
        {"equal overlapping guards, changes apart",
         [](Fixture& fx) {
             // The guards agree on 00 05. One patch claims 0x10 and the other 0x11, so no byte
             // gets two new values and both writes stay.
             fx.a.patches = {sparse("f", 0x10, {0, 5}, {literal_field(0, {1})})};
             fx.b.patches = {sparse("f", 0x10, {0, 5}, {literal_field(1, {6})})};
         },
         "", 2, 0, ""},
        {"whole-range writes change their whole range",
         [](Fixture& fx) {
             // Measured against the guard, a changes just 0x10 and b just 0x11, but a literal
             // claims its unchanged bytes too. At 0x10 they want 1 and 0. The reported range
             // covers the first byte in dispute, with its end exclusive.
             fx.a.patches = {literal_patch("f", 0x10, {0, 5}, {1, 5})};
             fx.b.patches = {literal_patch("f", 0x10, {0, 5}, {0, 6})};
         },
         "b/f collides at main_exe:0x10-0x11 with a/f\n", 1, 0, "main_exe:0x10-0x11"},
        {"the same byte to the same value from the same guard",
         [](Fixture& fx) {
             // The ranges differ, so these are no exact duplicates to merge. They meet at 0x11,
             // where both expect 0 and write 1, and both are kept.
             fx.a.patches = {literal_patch("f", 0x10, {0, 0}, {1, 1})};
             fx.b.patches = {literal_patch("f", 0x11, {0}, {1})};
         },
         "", 2, 0, ""},
        {"a sparse write that writes what the whole write writes",
         [](Fixture& fx) {
             fx.a.patches = {literal_patch("f", 0x20, {0, 0, 0}, {0, 7, 0})};
             fx.b.patches = {sparse("f", 0x20, {0, 0, 0}, {literal_field(1, {7})})};
         },
         "", 2, 0, ""},
        {"a sparse write that writes something else",
         [](Fixture& fx) {
             // The field at offset 1 lands on 0x21, where the whole write puts 7 and the field 8.
             fx.a.patches = {literal_patch("f", 0x20, {0, 0, 0}, {0, 7, 0})};
             fx.b.patches = {sparse("f", 0x20, {0, 0, 0}, {literal_field(1, {8})})};
         },
         "b/f collides at main_exe:0x21-0x22 with a/f\n", 1, 0, "main_exe:0x21-0x22"},
        {"guards that disagree",
         [](Fixture& fx) {
             // At 0xAB one guard expects 0 and the other 5, which cannot both hold. The new bytes
             // 1 and 6 differ there as well, yet the one report is about the guard.
             fx.a.patches = {literal_patch("f", 0xAA, {0, 0}, {1, 1})};
             fx.b.patches = {literal_patch("f", 0xAB, {5}, {6})};
         },
         "b/f has an incompatible guard at main_exe:0xab-0xac with a/f\n", 1, 0, "main_exe:0xab-0xac"},
        {"the same target only",
         [](Fixture& fx) {
             // Address 0x10 in the executable and 0x10 in the disc's user data are different
             // bytes, so neither guards nor values are compared.
             fx.a.patches = {literal_patch("f", 0x10, {0}, {1})};
             fx.b.patches = {literal_patch("f", 0x10, {5}, {6}, ModPatchTarget::DiscUser)};
         },
         "", 2, 0, ""},
        {"an overlay over guard bytes outside the pieces",
         [](Fixture& fx) {
             // The payload puts 9 at 0x101, where the guard expects 2. That is no collision,
             // because the patch's one piece is at 0x103, past the payload's last byte at 0x102.
             fx.a.patches = {sparse("f", 0x100, {1, 2, 3, 4}, {literal_field(3, {5})}, ModPatchTarget::DiscRaw)};
             fx.b.overlays = {payload(fx.b, "f", "two.bin", 0x100)};
         },
         "", 1, 1, ""},
        {"an overlay against a write's new byte",
         [](Fixture& fx) {
             // Here the piece falls on 0x102, which the patch sets to 5 and the payload to 3.
             fx.a.patches = {sparse("f", 0x100, {1, 2, 3, 4}, {literal_field(2, {5})}, ModPatchTarget::DiscRaw)};
             fx.b.overlays = {payload(fx.b, "f", "one.bin", 0x100)};
         },
         "b/f collides at disc_raw:0x102-0x103 with a/f\n", 1, 0, "disc_raw:0x102-0x103"},
        {"one overlay file selected by two features",
         [](Fixture& fx) { fx.a.overlays = {payload(fx.a, "f", "one.bin", 0x40), payload(fx.a, "g", "one.bin", 0x40)}; },
         "", 0, 1, ""},
        {"two payloads over one byte",
         [](Fixture& fx) {
             // The payloads 1 2 3 and 1 9 3 agree at 0x40 and first differ at 0x41, where the
             // reported range starts.
             fx.a.overlays = {payload(fx.a, "f", "one.bin", 0x40)};
             fx.b.overlays = {payload(fx.b, "f", "two.bin", 0x40)};
         },
         "b/f collides at disc_raw:0x41-0x42 with a/f\n", 0, 1, "disc_raw:0x41-0x42"},
        {"overlapping payloads that differ at the first shared byte",
         [](Fixture& fx) {
             // The one shared byte is 0x42: the last byte of a's payload, 3, against the first of
             // b's, 1.
             fx.a.overlays = {payload(fx.a, "f", "one.bin", 0x40)};
             fx.b.overlays = {payload(fx.b, "f", "two.bin", 0x42)};
         },
         "b/f collides at disc_raw:0x42-0x43 with a/f\n", 0, 1, "disc_raw:0x42-0x43"},
        {"payloads that agree where they overlap are both kept",
         [](Fixture& fx) {
             // Both payloads hold 3 at 0x42, the one byte they share. They are different files at
             // different offsets, so they stay two entries.
             fx.a.overlays = {payload(fx.a, "f", "one.bin", 0x40)};
             fx.b.overlays = {payload(fx.b, "f", "three.bin", 0x42)};
         },
         "", 0, 2, ""},
    };
    for (const Case& c : cases) {
        // A new fixture for each row keeps one setup's patches and overlays out of the next.
        Fixture fx;
        c.setup(fx);
        const ModPlan plan = fx.resolve();
        EXPECT_EQ(issue_lines(plan), c.issues) << c.name;
        if (c.issues.empty()) {
            EXPECT_EQ(plan.writes.size(), c.writes) << c.name;
            EXPECT_EQ(plan.overlays.size(), c.overlays) << c.name;
            EXPECT_TRUE(plan.conflicts.empty()) << c.name;
        } else {
            ASSERT_EQ(plan.conflicts.size(), 1u) << c.name;
            const ModRequirementIssue& record = plan.conflicts[0];
            EXPECT_EQ(record.message + "\n", c.issues) << c.name;
            EXPECT_EQ(record.key, c.key) << c.name;
            // Joined, the four fields read b, f, a, f: the entry that was refused, then the one it
            // collided with.
            EXPECT_EQ(record.package + record.feature + record.required_package + record.required_feature, "bfaf")
                << c.name;
            // One collision empties the plan, so the entry that came first is not applied on its
            // own either.
            EXPECT_TRUE(plan.writes.empty() && plan.overlays.empty()) << c.name;
        }
    }
}

TEST(ResolveCollisions, PluginsAndSecondStageIssues) {
    // The empty callback makes the id known, so that its entries get past the availability check
    // and can collide.
    mod_plugin_id_set_activate("collisionstest.x", [] {});
    Fixture fx;
    fx.a.plugins = {plugin("f", "collisionstest.x"), plugin("f", "collisionstest.x")};  // the same owner: merged
    // b/f names the same plug-in as a/f. An equal id merges within one owner but collides across
    // two packages.
    fx.b.plugins = {plugin("f", "collisionstest.x"), plugin("g", "collisionstest.absent")};
    fx.a.patches = {literal_patch("f", 0x10, {0}, {1})};
    fx.b.patches = {literal_patch("f", 0x10, {0}, {2})};
    const ModPlan plan = fx.resolve();
    // The unavailable plug-in is reported first, then the plug-in collision, then the write
    // collision. An earlier issue does not keep the collision checks from running.
    EXPECT_EQ(issue_lines(plan),
              "b/g: trusted plugin is unavailable: collisionstest.absent\n"
              "b/f collides at plugin:collisionstest.x with a/f\n"
              "b/f collides at main_exe:0x10-0x11 with a/f\n");
    // Three issues but two records: the unavailable plug-in gives a text line without an entry in
    // conflicts.
    ASSERT_EQ(plan.conflicts.size(), 2u);
    EXPECT_EQ(plan.conflicts[0].key, "plugin:collisionstest.x");
    EXPECT_FALSE(plan.valid);
    EXPECT_TRUE(plan.plugins.empty() && plan.writes.empty() && plan.packages.empty());

    // Without package b's entries the repeated plug-in is no issue at all, and the valid plan
    // lists it once.
    Fixture same;
    same.a.plugins = {plugin("f", "collisionstest.x"), plugin("f", "collisionstest.x")};
    const ModPlan merged = same.resolve();
    ASSERT_TRUE(merged.valid) << issue_lines(merged);
    EXPECT_EQ(merged.plugins.size(), 1u);
}

}  // namespace modtest::resolve_collisions_test
