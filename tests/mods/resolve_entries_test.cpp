// Resolution's overlays (payloads proved unchanged), derived discs,
// plug-ins and resources.
#include <gtest/gtest.h>

#include <fstream>

#include "manifest_support.h"
#include "mods/plugin_registry.h"
#include "plan_support.h"

namespace fs = std::filesystem;

namespace modtest::resolve_entries_test {


// Digests of "XYZ" and "abc" (sha256sum).
constexpr const char* kXyz = "ade099751d2ea9f3393f0f32d20c6b980dd5d3b0989dea599b966ae0d3cd5a1e";
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Size and digest describe the "XYZ" that Fixture writes to ov.bin. The offset also serves as the
// label by which overlays_of() tells entries apart.
ModDiscOverlay overlay(const fs::path& root, const std::string& feature, u64 offset, s64 order = 0) {
    ModDiscOverlay x;
    x.feature = feature;
    x.offset = offset;
    x.file = root / "ov.bin";
    x.size = 3;
    x.sha256 = kXyz;
    x.order = order;
    return x;
}

// Makes the overlay depend on whether feature "f" of the given package is on (enabled true) or not
// on (enabled false).
ModDiscOverlay when_feature(ModDiscOverlay x, const std::string& package, bool enabled) {
    x.has_when_feature = true;
    x.when_feature_package = package;
    x.when_feature_feature = "f";
    x.when_feature_enabled = enabled;
    return x;
}

// root and package are built from the members above them, so the declaration order matters.
struct Fixture {
    ModScratch scratch;
    fs::path root = scratch.dir() / "p";
    ModPackage package = targeted(feature_package("p", "1.0.0", {feature("f"), feature("off")}));
    ModPackageManager manager;

    Fixture() {
        scratch.write("p/ov.bin", "XYZ");
        package.root = root;
    }
    // Files the package at the time of the call, so tests edit fx.package first. Feature "f" is
    // switched on and "off" is left alone, which makes entries of "off" a check that they are
    // ignored.
    ModPlan resolve(bool skip_preparer_resources = false) {
        file(manager, package);
        manager.selections["p"] = with_features({"f"});
        return manager.resolve("GAME", "", "", skip_preparer_resources);
    }
};

std::string overlays_of(const ModPlan& plan) {
    std::string text;
    for (const ModPlanOverlay& o : plan.overlays) text += std::to_string(o.offset) + " ";
    return text;
}

TEST(ResolveEntries, OverlaysInOrderAndTheirWhenFeature) {
    Fixture fx;
    // 200 belongs to a feature that is off. No package "gone" is installed, which counts as its
    // feature not being on: 400 stays and 500 goes. The rest sort by order, -1, 0, 0, 2, with
    // equal orders as listed, giving 300 400 600 100.
    fx.package.overlays = {overlay(fx.root, "f", 100, 2), overlay(fx.root, "off", 200), overlay(fx.root, "f", 300, -1),
                           when_feature(overlay(fx.root, "f", 400), "gone", false),
                           when_feature(overlay(fx.root, "f", 500), "gone", true),
                           when_feature(overlay(fx.root, "f", 600), "p", true)};
    const ModPlan plan = fx.resolve();
    ASSERT_TRUE(plan.valid) << issue_lines(plan);
    EXPECT_EQ(overlays_of(plan), "300 400 600 100 ");
    EXPECT_EQ(plan.overlays[0].sha256, kXyz);
}

TEST(ResolveEntries, PayloadThatChangedSinceInstallation) {
    struct Case {
        const char* name;
        // Runs after the overlay was described with the digest of "XYZ", so the file changes
        // behind the manifest's back. Lambdas without captures convert to this plain function
        // pointer.
        void (*change)(const fs::path& root, const fs::path& outside);
        std::string issue;
    } cases[] = {
        {"edited, same size", [](const fs::path& root, const fs::path&) { std::ofstream(root / "ov.bin") << "XYQ"; },
         "p/f: overlay payload changed after installation"},
        {"longer", [](const fs::path& root, const fs::path&) { std::ofstream(root / "ov.bin") << "XYZ!"; },
         "p/f: overlay payload changed after installation"},
        {"deleted", [](const fs::path& root, const fs::path&) { fs::remove(root / "ov.bin"); }, "p/f: cannot open "},
        {"a link out of the package",
         [](const fs::path& root, const fs::path& outside) {
             // The link leads to a file with the very same bytes, so size and digest would match;
             // the refusal comes from where the path leads.
             fs::remove(root / "ov.bin");
             fs::create_symlink(outside, root / "ov.bin");
         },
         "p/f: overlay file path is unsafe"},
    };
    for (const Case& c : cases) {
        Fixture fx;
        const fs::path outside = fx.scratch.write("elsewhere/ov.bin", "XYZ");  // the same bytes
        fx.package.overlays = {overlay(fx.root, "f", 0)};
        c.change(fx.root, outside);
        const ModPlan plan = fx.resolve();
        // The scratch directory is known only at run time, so the row for the deleted file holds
        // just the start of its message and the path is added here.
        const std::string expected = c.issue == "p/f: cannot open " ? c.issue + (fx.root / "ov.bin").string() : c.issue;
        EXPECT_EQ(issue_lines(plan), expected + "\n") << c.name;
        EXPECT_TRUE(plan.overlays.empty()) << c.name;
    }
}

TEST(ResolveEntries, PluginsOnlyOfEnabledFeatures) {
    mod_plugin_id_set_activate("entriestest.known", [] {});
    Fixture fx;
    // The unregistered plug-in of "off" gives no issue because its feature is off. Of the two
    // under "f", the registered one passes and the other is reported.
    fx.package.plugins = {plugin("off", "entriestest.unknown"), plugin("f", "entriestest.known", 1),
                          plugin("f", "entriestest.missing", 0)};
    const ModPlan plan = fx.resolve();
    EXPECT_EQ(issue_lines(plan), "p/f: trusted plugin is unavailable: entriestest.missing\n");

    Fixture ok;
    ModPlugin known = plugin("f", "entriestest.known");
    // Set on the manifest entry to show that resolution carries the flag over into the plan.
    known.netplay_input = true;
    ok.package.plugins = {plugin("off", "entriestest.unknown"), known};
    const ModPlan valid = ok.resolve();
    ASSERT_TRUE(valid.valid) << issue_lines(valid);
    ASSERT_EQ(valid.plugins.size(), 1u);
    EXPECT_TRUE(valid.plugins[0].netplay_input);
}

TEST(ResolveEntries, Resources) {
    struct Case {
        const char* name;
        bool required;
        std::string prepare;
        bool skip;
        bool selected;
        // Empty means the resource declares no digest, so its donor is taken unverified.
        std::string sha256;
        std::string issues;
        size_t entries;
    } cases[] = {
        {"optional without a path: nothing", false, "", false, false, "", "", 0},
        {"required without a path", true, "", false, false, "", "p/f: required resource not selected: r\n", 0},
        {"a plain path", true, "", false, true, "", "", 1},
        {"verified media", false, "", false, true, kAbc, "", 1},
        {"verified media that differs", false, "", false, true, std::string(64, '0'),
         "p/f: r: donor SHA-256 does not match\n", 0},
        {"skipped with its preparer: no issue, no check", true, "prov", true, false, std::string(64, '0'), "", 0},
        {"not skipped without a preparer", true, "", true, false, "", "p/f: required resource not selected: r\n", 0},
    };
    for (const Case& c : cases) {
        Fixture fx;
        // Three bytes, matching both the declared size and kAbc.
        const fs::path donor = fx.scratch.write("donor.bin", "abc");
        ModResource r = resource("f", "r", "file");
        r.required = c.required;
        r.sha256 = c.sha256;
        r.size = 3;
        // Required and never given a path, yet no row expects an issue for it: input-only
        // resources are neither demanded nor listed in the plan.
        ModResource input = resource("f", "in", "file");
        input.input_only = true;
        input.required = true;
        fx.package.resources = {input, r, resource("off", "r2", "file")};
        // The skip flag takes effect only for a package that names a preparer; with an empty name
        // the required resource is still reported.
        fx.package.prepare = c.prepare;
        // The test files the package itself instead of calling fx.resolve(), because that would
        // replace the selection holding the donor's path.
        file(fx.manager, fx.package);
        ModSelection s = with_features({"f"});
        if (c.selected) s.features["f"].resources["r"] = donor.string();
        fx.manager.selections["p"] = s;
        const ModPlan plan = fx.manager.resolve("GAME", "", "", c.skip);
        EXPECT_EQ(issue_lines(plan), c.issues) << c.name;
        // An assertion, so that resources[0] below is not read from a list of the wrong length.
        ASSERT_EQ(plan.resources.size(), c.entries) << c.name;
        if (c.entries) {
            EXPECT_EQ(plan.resources[0].path, donor) << c.name;
            // A donor checked against a digest arrives with its data in the plan; an unverified
            // one arrives as a path alone.
            EXPECT_EQ(plan.resources[0].donor_data != nullptr, !c.sha256.empty()) << c.name;
        }
    }
}

TEST(ResolveEntries, DerivedDiscsOfAnEnabledLegacyPackageWhoseConditionsHold) {
    ModPackage p = targeted(legacy_package("old", "1.0.0", {bool_option("legacy", "hard", "false")}));
    ModDerivedDisc plain;
    plain.output_size = 1;
    ModDerivedDisc hard = plain;
    // A copy of the unconditional disc that also needs option hard to be "true". At the default
    // "false" the plan has one derived disc.
    hard.conditions["hard"] = "true";
    p.derived_discs = {plain, hard};
    ModPackageManager manager;
    file(manager, p);
    // A legacy package is switched on as a whole, and its values sit on the selection itself
    // rather than under a feature.
    manager.selections["old"].enabled = true;
    EXPECT_EQ(manager.resolve("GAME", "", "", false).derived_discs.size(), 1u);
    manager.selections["old"].values["hard"] = "true";
    const ModPlan two = manager.resolve("GAME", "", "", false);
    // Now both discs apply, and a plan may have one at most. The message names the owner once per
    // disc, hence the same id twice.
    EXPECT_EQ(issue_lines(two), "more than one derived-disc provider is active: old, old\n");
}

}  // namespace modtest::resolve_entries_test
