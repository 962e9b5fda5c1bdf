// The selection rules: a feature's effective state, option values, resource
// paths and shared sources, the effective selection with its activations and
// issues, the package constraints, and every edit with its refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "manifest_support.h"
#include "selection_support.h"

namespace fs = std::filesystem;
using namespace modtest;

namespace selection_rules_test {
namespace {

// A legacy package's feature follows the package-level switch, while a feature of a feature-style
// package follows its own entry. The manifest default gives way only to an entry marked explicit.
TEST(SelectionQueries, EffectiveEnabledState) {
    const ModPackage legacy = legacy_package("old", "1.0.0");
    ModSelection on;
    on.enabled = true;
    EXPECT_TRUE(feature_effectively_enabled(legacy, on, legacy.features[0]));
    EXPECT_FALSE(feature_effectively_enabled(legacy, ModSelection{}, legacy.features[0]));

    // The third argument of feature() is the manifest default, so dflt starts on and plain starts
    // off. The checks below index p.features in this order.
    const ModPackage p = feature_package("p", "1.0.0", {feature("dflt", "", true), feature("plain")});
    struct Case {
        const char* name;
        bool has_entry;
        bool is_explicit;
        bool enabled;
        bool dflt_on;   // the feature whose default is on
        bool plain_on;  // the feature whose default is off
    } cases[] = {
        {"no entry: the defaults", false, false, false, true, false},
        {"values only, not explicit: the defaults", true, false, false, true, false},
        {"not explicit, enabled ignored", true, false, true, true, false},
        {"explicit off", true, true, false, false, false},
        {"explicit on", true, true, true, true, true},
    };
    for (const Case& c : cases) {
        ModSelection s;
        // This if governs the whole loop, so a row without an entry leaves s.features empty and
        // the query must cope with an id it cannot find.
        if (c.has_entry)
            for (const char* id : {"dflt", "plain"}) {
                ModFeatureSelection f;
                f.is_explicit = c.is_explicit;
                f.enabled = c.enabled;
                // A stored value must not pass for a choice: an entry can exist just to hold
                // values, and the default then still decides.
                f.values["x"] = "1";
                s.features[id] = f;
            }
        // For example, the row with enabled true but is_explicit false expects dflt on and plain
        // off. Reading enabled alone would turn plain on.
        EXPECT_EQ(feature_effectively_enabled(p, s, p.features[0]), c.dflt_on) << c.name;
        EXPECT_EQ(feature_effectively_enabled(p, s, p.features[1]), c.plain_on) << c.name;
    }
}

// Legacy values live in the selection's own map and feature values in the feature's entry. The two
// are kept apart, and a value missing from its own place falls back to the manifest default.
TEST(SelectionQueries, OptionValuesComeFromTheirOwnPlace) {
    ModPackage legacy = legacy_package("old", "1.0.0", {int_option("legacy", "n", "N", "4")});
    ModSelection s;
    s.values["n"] = "7";
    EXPECT_EQ(selected_option_value(legacy, s, "legacy", "n"), "7");
    EXPECT_EQ(selected_option_value(legacy, ModSelection{}, "legacy", "n"), "4");

    ModPackage p = feature_package("p", "1.0.0", {feature("f")});
    p.options = {int_option("f", "n", "N", "4")};
    // The trailing underscore keeps the variable from hiding the fs namespace alias.
    ModSelection fs_;
    fs_.features["f"].values["n"] = "not a number";  // returned unchanged: only edits check values
    EXPECT_EQ(selected_option_value(p, fs_, "f", "n"), "not a number");
    // With the feature entry cleared, a stored 9 remains at package level. The answer must be the
    // default 4, so a lookup that fell through to package values would fail here.
    fs_.values["n"] = "9";  // package-level values do not reach a feature
    fs_.features.clear();
    EXPECT_EQ(selected_option_value(p, fs_, "f", "n"), "4");
    // An unknown option and an unknown feature both give an empty string rather than an error, so
    // callers cannot tell the two apart by the result.
    EXPECT_EQ(selected_option_value(p, fs_, "f", "missing"), "");
    EXPECT_EQ(selected_option_value(p, fs_, "nofeature", "n"), "");
}

// A selection can outlive the package version it names. Queries then answer as if the package were
// absent, and they do not fall back to another installed version.
TEST(SelectionQueries, SelectionOfAVersionThatIsNotInstalledGivesEmptyAnswers) {
    ModPackageManager m;
    ModPackage p = feature_package("p", "1.1.0", {feature("f", "", true)});
    p.options = {int_option("f", "n", "N", "4")};
    file(m, p);
    // With no selection entry, version 1.1.0 is found and f is on by default. This shows that the
    // empty answers below come from the version alone.
    EXPECT_TRUE(m.feature_enabled("p", "f"));
    // Just 1.1.0 is filed, so naming 1.0.0 leaves nothing to resolve, although the package id is
    // still in the catalog.
    m.selections["p"].version = "1.0.0";
    m.selections["gone"].enabled = true;
    EXPECT_EQ(m.find_package("p"), nullptr);
    EXPECT_FALSE(m.feature_enabled("p", "f"));
    EXPECT_EQ(m.option_value("p", "f", "n"), "");
    EXPECT_EQ(m.find_feature("p", "f"), nullptr);
    // The list covers both ways to be inactive: gone has no package at all, and p lacks the
    // selected version. The expected order is by id.
    EXPECT_EQ(m.inactive_selections(), (std::vector<std::string>{"gone", "p"}));
}

// A package folder with a file, a folder, and a file and a link outside it.
class ResourcePaths : public ::testing::Test {
protected:
    // The files are written before the link because create_symlink needs the folder pkg to exist.
    // The link sits inside the package but its target does not, so a check of the path text alone
    // would accept it.
    void SetUp() override {
        root_ = scratch_.dir() / "pkg";
        scratch_.write("pkg/data.bin", "d");
        scratch_.write("pkg/tex/a.png", "a");
        scratch_.write("outside.bin", "o");
        fs::create_symlink(scratch_.dir() / "outside.bin", root_ / "link.bin");
    }
    ModScratch scratch_;
    fs::path root_;
};

// A default path is taken relative to the package folder. It resolves only if the target exists,
// has the kind the format names and lies strictly below that folder; otherwise the result is an
// empty path.
TEST_F(ResourcePaths, DefaultsMustBeOfTheirKindAndInsideThePackage) {
    struct Case {
        const char* name;
        const char* format;
        const char* default_path;
        bool resolves;
    } cases[] = {
        {"file", "file", "data.bin", true},
        {"folder", "folder", "tex", true},
        {"directory format", "directory", "tex", true},
        {"folder named for a file resource", "file", "tex", false},
        {"file named for a folder resource", "folder", "data.bin", false},
        {"climbs out with dot-dot", "file", "../outside.bin", false},
        {"link leading out", "file", "link.bin", false},
        {"missing", "file", "none.bin", false},
        {"the package folder itself", "folder", ".", false},
    };
    for (const Case& c : cases) {
        ModPackage p = feature_package("p", "1.0.0", {feature("f")});
        p.root = root_;
        p.resources = {resource("f", "r", c.format, c.default_path)};
        const fs::path got = selected_resource_path(p, ModSelection{}, "f", "r");
        // A default that resolves comes back joined to the root, such as root_/tex for the folder
        // row. An empty path is how a refusal is reported, as there is no error text here.
        EXPECT_EQ(got, c.resolves ? root_ / c.default_path : fs::path()) << c.name;
    }
    ModPackage p = feature_package("p", "1.0.0", {feature("f")});
    p.root = root_;
    p.resources = {resource("f", "r", "file", "data.bin")};
    ModSelection s;
    // The player's own path skips the checks made on defaults: it lies outside the package and is
    // returned as it stands.
    s.features["f"].resources["r"] = "/chosen/by/player";
    EXPECT_EQ(selected_resource_path(p, s, "f", "r"), fs::path("/chosen/by/player"));
    // The legacy package declares no resource r, so the answer is empty even though the selection
    // stores a path for that name under f.
    EXPECT_EQ(selected_resource_path(legacy_package("l", "1.0.0"), s, "legacy", "r"), fs::path());
}

// Packages that name the same shared source must all get one path. A binding in m.sources wins;
// without one, the path comes from the smallest package id that has a path stored.
TEST_F(ResourcePaths, SharedSourcesResolveThroughTheBindingOrTheSmallerIdWithAPath) {
    ModPackageManager m;
    for (const char* id : {"a.pkg", "b.pkg", "c.pkg"}) {
        ModPackage p = feature_package(id, "1.0.0", {feature("f")});
        // The empty default path leaves just the stored selections and the shared binding as
        // places a path can come from.
        p.resources = {resource("f", "disc", "file", "", "game-disc")};
        file(m, p);
    }
    m.selections["b.pkg"].features["f"].resources["disc"] = "/b/disc.bin";
    m.selections["c.pkg"].features["f"].resources["disc"] = "/c/disc.bin";
    m.selections["a.pkg"];  // selected, but no path: the next id gives it
    EXPECT_FALSE(m.feature_enabled("b.pkg", "f"));  // disabled packages still lend their path
    EXPECT_EQ(m.feature_resource_path("a.pkg", "f", "disc"), fs::path("/b/disc.bin"));
    // c.pkg has its own stored path and still gets the one from b.pkg. Preferring its own would
    // let two packages read different copies of one source.
    EXPECT_EQ(m.feature_resource_path("c.pkg", "f", "disc"), fs::path("/b/disc.bin"));

    // This local variable hides the helper chosen() for the rest of the test. It names a real file
    // because the edit below checks that the path is one.
    const fs::path chosen = scratch_.dir() / "outside.bin";
    std::string error;
    ASSERT_TRUE(m.set_feature_resource("c.pkg", "f", "disc", chosen, &error)) << error;
    // Editing a resource that has a shared source writes the binding, not the feature's entry, so
    // one edit reaches each package that names game-disc.
    EXPECT_EQ(m.sources.at("game-disc"), chosen);
    EXPECT_EQ(m.selections["c.pkg"].features["f"].resources.at("disc"), "/c/disc.bin");  // untouched
    // The new binding now beats /b/disc.bin, which is still stored in the selection of b.pkg.
    EXPECT_EQ(m.feature_resource_path("a.pkg", "f", "disc"), chosen);
}

// Package a: feature x requires b/y. Package b: y requires z with speed = 2.
ModPackageManager requirement_fixture() {
    ModPackageManager m;
    ModPackage a = feature_package("a", "1.0.0", {feature("x")});
    // The option mode plays no part until a test adds a condition on it. Its default of false is
    // what leaves such a condition unmet.
    a.options = {bool_option("x", "mode", "false")};
    a.requirements = {requirement("x", "b", "y")};
    file(m, a);
    ModPackage b = feature_package("b", "1.0.0", {feature("y"), feature("z")});
    b.options = {int_option("z", "speed", "Speed", "1")};
    // The arguments are the owner, the feature it needs, then the option and the value it must
    // have. The default speed is 1, so turning z on is not enough: the value 2 has to be written
    // too.
    b.constraints = {requires_feature("y", "z", "speed", "2")};
    file(m, b);
    return m;
}

// Turning on a/x must pull in b/y across packages and then b/z through b's own constraint. The
// work happens on a copy, so what the player stored stays as it was.
TEST(EffectiveSelection, ActivatesTheRequiredFeatureAndItsOwnRequirementOnce) {
    ModPackageManager m = requirement_fixture();
    m.selections["a"].features["x"] = chosen(true);
    // The entry for y holds a value but no explicit choice. Activation must turn this entry on in
    // place, since replacing it would lose the value.
    m.selections["b"].features["y"].values["keep"] = "me";
    const ModSelectionMap before = m.selections;
    std::vector<ModRequirementActivation> activations;
    std::vector<std::string> issues;
    const ModSelectionMap e = m.effective_selection(&activations, nullptr, &issues);
    const ModSelection& b = e.at("b");
    EXPECT_TRUE(b.features.at("y").enabled && b.features.at("y").is_explicit);
    EXPECT_TRUE(b.features.at("z").enabled && b.features.at("z").is_explicit);
    // Here z moves from the default speed 1 to the demanded 2, which shows that a constraint's
    // value is applied along with its feature.
    EXPECT_EQ(b.features.at("z").values.at("speed"), "2");
    EXPECT_EQ(b.features.at("y").values.at("keep"), "me");
    // One record is expected although two features came on. Only the cross-package requirement is
    // recorded; z came on through a constraint inside b.
    ASSERT_EQ(activations.size(), 1u);
    // The four ids are joined to compare them at once: package b, feature y, required by package
    // a, feature x.
    EXPECT_EQ(activations[0].package + activations[0].feature + activations[0].required_by_package +
                  activations[0].required_by_feature,
              "byax");
    EXPECT_TRUE(issues.empty());
    EXPECT_EQ(m.selections.size(), before.size());
    EXPECT_FALSE(m.selections["b"].features["y"].is_explicit);  // the player's selection is unchanged
    // The query tells a feature that was pulled in from one the player chose: b/y is on through a
    // requirement, while a/x is on by choice.
    EXPECT_TRUE(m.feature_enabled_by_requirement("b", "y"));
    EXPECT_FALSE(m.feature_enabled_by_requirement("a", "x"));
}

// A requirement counts only while its owner is on and its conditions hold. One that does not count
// must leave no trace: no activation, no issue and no entry for the required package.
TEST(EffectiveSelection, DisabledRequirersAndUnmetConditionsActivateNothing) {
    ModPackageManager m = requirement_fixture();
    std::vector<ModRequirementActivation> activations;
    std::vector<std::string> issues;
    m.effective_selection(&activations, nullptr, &issues);  // a/x is off
    // The manifest is copied out of the catalog, changed and filed again under the same id and
    // version. This has to replace the old one, or a/x would pull in b/y without a condition.
    ModPackage a = *m.catalog["a"]["1.0.0"];
    a.requirements[0].conditions["mode"] = "true";
    file(m, a);
    m.selections["a"].features["x"] = chosen(true);  // on, but mode is false
    const ModSelectionMap e = m.effective_selection(&activations, nullptr, &issues);
    EXPECT_TRUE(activations.empty());
    EXPECT_TRUE(issues.empty());
    // The key itself must be absent. An entry that is merely off would already mean that the unmet
    // requirement had touched b.
    EXPECT_EQ(e.count("b"), 0u);
}

// Two packages that require each other must not loop. Here b/y turns on a/x, whose requirement
// then finds b/y already on, so the work ends after one activation.
TEST(EffectiveSelection, MutualRequirementsEnd) {
    ModPackageManager m;
    ModPackage a = feature_package("a", "1.0.0", {feature("x")});
    a.requirements = {requirement("x", "b", "y")};
    ModPackage b = feature_package("b", "1.0.0", {feature("y")});
    b.requirements = {requirement("y", "a", "x")};
    file(m, a);
    file(m, b);
    m.selections["b"].features["y"] = chosen(true);
    std::vector<ModRequirementActivation> activations;
    const ModSelectionMap e = m.effective_selection(&activations, nullptr, nullptr);
    EXPECT_TRUE(e.at("a").features.at("x").enabled);
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(activations[0].package, "a");
    EXPECT_EQ(e.at("a").version, "");  // an entry the player never made: no version, package off
    // The package switch stays off while feature x is on, because feature-style packages keep
    // their state per feature.
    EXPECT_FALSE(e.at("a").enabled);
}

// Each row breaks one requirement of a/x in a different way, while a second requirement, c/v, can
// be met. A broken requirement must be reported once and must not hold back the others.
TEST(EffectiveSelection, IssueTexts) {
    struct Case {
        const char* name;
        ModRequirement requirement;
        std::string selected_version;  // the player's version for b
        std::string message;
    } cases[] = {
        {"package missing", requirement("x", "nope", "y"), "",
         "a/x requires nope/y, but package nope is not in this build's mod catalog"},
        {"selected version missing", requirement("x", "b", "y"), "9.9.9",
         "a/x requires b/y, but the selected version of b is not installed"},
        {"version does not satisfy", requirement("x", "b", "y", "^2.0.0"), "",
         "a/x requires b/y, but b 1.5.0 does not satisfy ^2.0.0"},
        {"feature missing", requirement("x", "b", "w"), "", "a/x requires b/w, but b 1.5.0 has no feature w"},
        {"broken chain", requirement("x", "b", "bad"), "",
         "a/x requires b/bad, but bad: has an invalid feature requirement"},
    };
    for (const Case& c : cases) {
        ModPackageManager m;
        ModPackage a = feature_package("a", "1.0.0", {feature("x", "", true)});
        // The broken requirement stands first, so stopping at the first failure would leave c/v
        // off and fail the last check of the loop.
        a.requirements = {c.requirement, requirement("x", "c", "v")};
        file(m, a);
        ModPackage b = feature_package("b", "1.5.0", {feature("y"), feature("bad")});
        // No feature ghost exists in b, so bad can never have its constraint met. The issue text
        // then carries the inner reason after the name of the required feature.
        b.constraints = {requires_feature("bad", "ghost")};
        file(m, b);
        file(m, feature_package("c", "1.0.0", {feature("v")}));  // an activation: a second pass runs
        // The entry for b is made only when the row names a version. Otherwise b stays out of the
        // selections and its one installed version, 1.5.0, is used.
        if (!c.selected_version.empty()) m.selections["b"].version = c.selected_version;
        std::vector<ModRequirementIssue> details;
        std::vector<std::string> issues;
        const ModSelectionMap e = m.effective_selection(nullptr, &details, &issues);
        // Comparing the whole list also catches duplicates: the second pass meets the same failure
        // again and must not add it twice.
        EXPECT_EQ(issues, std::vector<std::string>{c.message}) << c.name;
        ASSERT_EQ(details.size(), 1u) << c.name;
        EXPECT_EQ(details[0].message, c.message);
        // The key is built from the required package and feature, for example requirement:nope/y.
        // It does not include the requirer, which is held in the package and feature fields.
        EXPECT_EQ(details[0].key, "requirement:" + c.requirement.package + "/" + c.requirement.requires_feature);
        EXPECT_EQ(details[0].package + "/" + details[0].feature, "a/x");
        EXPECT_TRUE(e.at("c").features.at("v").enabled) << c.name;  // the others still activate
    }
}

// The reasons are checked from the outside in: first the needed feature must be on, then its
// option must match. The owner hd is on by default, so the constraint binds from the start with an
// empty selection.
TEST(Constraints, RequiresFeatureReasons) {
    ModPackage p = feature_package("p", "1.0.0", {feature("hd", "HD", true), feature("base", "Base")});
    p.options = {int_option("base", "scale", "Scale", "1")};
    p.constraints = {requires_feature("hd", "base", "scale", "2")};
    ModSelection s;
    std::string reason;
    EXPECT_FALSE(runtime_constraint_satisfied(p, s, p.constraints[0], &reason));
    EXPECT_EQ(reason, "requires Base to be enabled");
    // Without a display name the text falls back to the feature's id, hence the small b in the
    // next reason.
    p.features[1].name = "";
    EXPECT_FALSE(runtime_constraint_satisfied(p, s, p.constraints[0], &reason));
    EXPECT_EQ(reason, "requires base to be enabled");
    p.features[1].name = "Base";
    s.features["base"] = chosen(true);
    EXPECT_FALSE(runtime_constraint_satisfied(p, s, p.constraints[0], &reason));  // the default 1 is compared
    EXPECT_EQ(reason, "requires Base Scale = 2");
    s.features["base"].values["scale"] = "2";
    // The preset text shows that success does not write to reason, so a caller must look at the
    // result before reading it.
    reason = "untouched";
    EXPECT_TRUE(runtime_constraint_satisfied(p, s, p.constraints[0], &reason));
    EXPECT_EQ(reason, "untouched");
    s.features["hd"] = chosen(false);  // an owner that is off binds nothing, even to a missing feature
    EXPECT_TRUE(runtime_constraint_satisfied(p, s, requires_feature("hd", "ghost"), nullptr));
}

// Neighbouring values are compared pair by pair in the listed order, and checking stops at the
// first failure, both within one constraint and across the list.
TEST(Constraints, OrderedIntegerReasonsAndTheFirstFailureOnly) {
    ModPackage p = feature_package("p", "1.0.0", {feature("f", "F", true)});
    p.options = {int_option("f", "low", "Low", "1"), int_option("f", "mid", "Mid", "1"),
                 int_option("f", "high", "High", "1")};
    struct Case {
        const char* name;
        ModOrderDirection direction;
        const char* low;
        const char* mid;
        const char* high;
        // The row with 6, 5, 3 breaks both pairs but expects the Low and Mid text, as that pair
        // comes first. The row with 05 would be in order by number, yet it is refused because a
        // leading zero does not count as an integer.
        const char* reason;  // "" holds
    } cases[] = {
        {"in order", ModOrderDirection::Nondecreasing, "1", "3", "3", ""},
        {"mid above high", ModOrderDirection::Nondecreasing, "1", "5", "3", "Mid must be less than or equal to High"},
        {"low above mid first", ModOrderDirection::Nondecreasing, "6", "5", "3",
         "Low must be less than or equal to Mid"},
        {"nonincreasing", ModOrderDirection::Nonincreasing, "5", "6", "1",
         "Low must be greater than or equal to Mid"},
        {"leading zero", ModOrderDirection::Nondecreasing, "1", "05", "6", "constraint references a non-integer value"},
    };
    for (const Case& c : cases) {
        // The second constraint can never hold, as ghost does not exist. A row in good order must
        // therefore fail with the ghost text, which proves that checking went on past the first
        // constraint.
        p.constraints = {ordered("f", {"low", "mid", "high"}, c.direction), requires_feature("f", "ghost")};
        ModSelection s;
        s.features["f"].values = {{"low", c.low}, {"mid", c.mid}, {"high", c.high}};
        std::string failing, reason;
        const bool holds = constraints_satisfied(p, s, &failing, &reason);
        // This tests the first character, which is zero for an empty string, so it picks the rows
        // that expect an ordering failure.
        if (*c.reason) {
            EXPECT_FALSE(holds) << c.name;
            EXPECT_EQ(reason, c.reason) << c.name;
        } else {  // the second constraint then fails
            EXPECT_EQ(reason, "requires ghost to be enabled") << c.name;
        }
        // Both constraints belong to f, so the failing feature is the same whichever of them
        // failed.
        EXPECT_EQ(failing, "f") << c.name;
    }
}

// With a off, b must go off, and then c because it needs b. If c's constraint stands first, a
// single pass sees b still on and leaves c on, so the work has to repeat until nothing changes.
TEST(Constraints, DisablingFollowsAChainInEitherManifestOrder) {
    for (const bool c_first : {false, true}) {
        ModPackage p = feature_package("p", "1.0.0", {feature("a"), feature("b"), feature("c")});
        const ModConstraint b_needs_a = requires_feature("b", "a");
        const ModConstraint c_needs_b = requires_feature("c", "b");
        p.constraints = c_first ? std::vector{c_needs_b, b_needs_a} : std::vector{b_needs_a, c_needs_b};
        ModSelection s;
        s.features = {{"a", chosen(false)}, {"b", chosen(true)}, {"c", chosen(true)}};
        s.features["c"].values["keep"] = "1";
        disable_unsatisfied_features(p, s);
        EXPECT_FALSE(s.features["b"].enabled || s.features["c"].enabled) << c_first;
        // Switching off changes the state alone: the entry stays explicit and keeps its values, so
        // the player's settings are there when the feature comes back on.
        EXPECT_TRUE(s.features["c"].is_explicit);
        EXPECT_EQ(s.features["c"].values["keep"], "1");
        // The constraints hold again because their owners are now off, and an owner that is off
        // binds nothing.
        EXPECT_TRUE(constraints_satisfied(p, s, nullptr, nullptr));
    }
}

// Package "legacy.pkg" (options only) and "p" with features base (option
// scale), hd (requires base at scale 2) and range (ordered low <= high).
ModPackageManager editing_fixture(const fs::path& folder_for_resources) {
    ModPackageManager m;
    // After the default 4 come the lowest value 0, the highest value 10 and the step 2. So 6 is
    // accepted and 3 is refused.
    file(m, legacy_package("legacy.pkg", "1.0.0", {int_option("legacy", "n", "N", "4", 0, 10, 2)}));
    // Version 2.0.0 has no options. Tests that need n therefore put version 1.0.0 into the
    // selection first.
    file(m, legacy_package("legacy.pkg", "2.0.0"));
    ModPackage p = feature_package("p", "1.0.0",
                                   {feature("base", "Base"), feature("hd", "HD"), feature("range", "Range")});
    // The scale runs from 1 to 4, so 3 is a valid value that still breaks hd, while 5 is refused
    // outright.
    p.options = {int_option("base", "scale", "Scale", "1", 1, 4), int_option("range", "low", "Low", "1"),
                 int_option("range", "high", "High", "5")};
    p.constraints = {requires_feature("hd", "base", "scale", "2"), ordered("range", {"low", "high"})};
    p.resources = {resource("base", "file", "file"), resource("base", "dir", "folder")};
    p.root = folder_for_resources;
    file(m, p);
    return m;
}

// An edit may repair other features to keep the constraints true, but it is refused if the edited
// feature's own ordering would break. Which of the two happens depends on the kind of constraint
// and on who owns it.
TEST(SelectionEditing, FeatureSwitchesKeepConstraintsTrue) {
    ModScratch scratch;
    ModPackageManager m = editing_fixture(scratch.dir());
    std::string error;
    // Turning on hd has to do two more things: switch base on explicitly and write scale 2 in
    // place of the default 1. The checks below look for both.
    ASSERT_TRUE(m.set_feature_enabled("p", "hd", true, &error)) << error;
    const ModSelection& s = m.selections.at("p");
    EXPECT_TRUE(s.features.at("base").enabled && s.features.at("base").is_explicit);
    EXPECT_EQ(s.features.at("base").values.at("scale"), "2");
    // The opposite direction is not refused: switching base off takes hd along, and hd keeps an
    // explicit entry that says off.
    ASSERT_TRUE(m.set_feature_enabled("p", "base", false, &error)) << error;
    EXPECT_FALSE(m.feature_enabled("p", "hd"));
    EXPECT_TRUE(m.selections.at("p").features.at("hd").is_explicit);

    // Breaking an ordered constraint: refused while the feature is on, kept while off.
    ASSERT_TRUE(m.set_feature_option("p", "range", "low", "9", &error)) << error;
    const ModSelection before = m.selections.at("p");
    // Low is now 9 and High is still the default 5, so the ordering fails as soon as the feature
    // would be on. No repair is tried, because there is no single right value to write.
    EXPECT_FALSE(m.set_feature_enabled("p", "range", true, &error));
    EXPECT_EQ(error, "p/range: Low must be less than or equal to High");
    // The entry for range exists because low was stored in it. The refused switch must not leave
    // it marked as the player's choice.
    EXPECT_FALSE(m.selections.at("p").features.at("range").is_explicit);
    EXPECT_EQ(m.selections.at("p").features.size(), before.features.size());
    ASSERT_TRUE(m.set_feature_option("p", "range", "low", "1", &error)) << error;
    ASSERT_TRUE(m.set_feature_enabled("p", "range", true, &error)) << error;
    // The value 0 would put High below Low, which is 1. Since range is on, the edit is refused and
    // the next reads still give the default 5.
    EXPECT_FALSE(m.set_feature_option("p", "range", "high", "0", &error));
    EXPECT_EQ(error, "p/range: Low must be less than or equal to High");
    EXPECT_EQ(m.option_value("p", "range", "high"), "5");

    // A value that breaks another feature's requirement switches that feature off.
    ASSERT_TRUE(m.set_feature_enabled("p", "hd", true, &error)) << error;
    // The value 3 is within range and breaks hd's demand for 2. Unlike the refused edits above,
    // this one goes through, because the broken constraint belongs to another feature, which can
    // be switched off.
    ASSERT_TRUE(m.set_feature_option("p", "base", "scale", "3", &error)) << error;
    EXPECT_FALSE(m.feature_enabled("p", "hd"));
}

// Each row makes one edit that must fail with an exact text, then compares the selections of three
// packages with the state before it.
TEST(SelectionEditing, RefusalTextsLeaveTheEntryAsItWas) {
    ModScratch scratch;
    scratch.write("a.file", "x");
    fs::create_directories(scratch.dir() / "a.dir");
    const fs::path file_path = scratch.dir() / "a.file";
    const fs::path dir_path = scratch.dir() / "a.dir";
    ModPackageManager m = editing_fixture(scratch.dir());
    ModPackage broken = feature_package("broken", "1.0.0", {feature("f"), feature("g")});
    broken.constraints = {requires_feature("f", "ghost")};
    file(m, broken);
    // This gives base a stored value that differs from its default 1, so an edit that overwrote or
    // dropped it would show in the comparison.
    m.selections["p"].features["base"].values["scale"] = "3";
    // This selection has no package in the catalog, which brings the package option edit to its
    // missing version error.
    m.selections["gone"].version = "1.0.0";
    using Edit = std::function<bool(ModPackageManager&, std::string*)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string message;
    } cases[] = {
        {"version not installed", [](auto& m, auto e) { return m.select_version("p", "3.0.0", e); },
         "package version is not installed"},
        {"enable unknown package", [](auto& m, auto e) { return m.set_package_enabled("nope", true, e); },
         "package is not installed"},
        {"enable without version in use", [](auto& m, auto e) {
             // Some rows first change the version on their own copy to reach the check they are
             // after. This is why the comparison below leaves the version field out.
             m.selections["p"].version = "7.0.0";
             return m.set_package_enabled("p", true, e);
         },
         "package/version is not installed"},
        {"enable a feature-style package", [](auto& m, auto e) { return m.set_package_enabled("broken", true, e); },
         "feature-style packages must be enabled per feature"},
        {"package option without version", [](auto& m, auto e) { return m.set_package_option("gone", "n", "2", e); },
         "package/version is not installed"},
        {"package option of a feature-style package",
         [](auto& m, auto e) { return m.set_package_option("p", "scale", "2", e); },
         "feature-style package options must name a feature"},
        {"unknown package option", [](auto& m, auto e) {
             m.selections["legacy.pkg"].version = "1.0.0";
             return m.set_package_option("legacy.pkg", "zz", "2", e);
         },
         "unknown package option"},
        {"package option off the step", [](auto& m, auto e) {
             // Option n exists only in version 1.0.0. The value 3 lies between 0 and 10 but not on
             // a step of 2, so the step alone causes the refusal.
             m.selections["legacy.pkg"].version = "1.0.0";
             return m.set_package_option("legacy.pkg", "n", "3", e);
         },
         "invalid option value"},
        {"unknown feature", [](auto& m, auto e) { return m.set_feature_enabled("p", "zz", true, e); },
         "unknown package feature"},
        {"legacy feature", [](auto& m, auto e) { return m.set_feature_enabled("legacy.pkg", "legacy", true, e); },
         "unknown package feature"},
        {"broken requirement", [](auto& m, auto e) { return m.set_feature_enabled("broken", "f", true, e); },
         "f: has an invalid feature requirement"},
        {"unknown feature option", [](auto& m, auto e) { return m.set_feature_option("p", "base", "zz", "1", e); },
         "unknown feature option"},
        {"out of range", [](auto& m, auto e) { return m.set_feature_option("p", "base", "scale", "5", e); },
         "invalid feature option value"},
        {"non-canonical number", [](auto& m, auto e) { return m.set_feature_option("p", "base", "scale", "02", e); },
         "invalid feature option value"},
        {"unknown resource", [](auto& m, auto e) { return m.set_feature_resource("p", "base", "zz", "/x", e); },
         "unknown feature resource"},
        {"empty path", [](auto& m, auto e) { return m.set_feature_resource("p", "base", "file", "", e); },
         "resource path is empty"},
        {"folder for a file", [&](auto& m, auto e) { return m.set_feature_resource("p", "base", "file", dir_path, e); },
         "selected resource path is not a file"},
        {"missing file", [&](auto& m, auto e) {
             return m.set_feature_resource("p", "base", "file", scratch.dir() / "none", e);
         },
         "selected resource path is not a file"},
        {"file for a folder", [&](auto& m, auto e) { return m.set_feature_resource("p", "base", "dir", file_path, e); },
         "selected resource path is not a directory"},
        {"path not UTF-8", [&](auto& m, auto e) {
             // The byte ff cannot occur in UTF-8. The file is really created, so the refusal comes
             // from the name and not from the check that the file exists.
             const fs::path odd = scratch.dir() / "bad\xff.bin";
             std::ofstream(odd) << "x";
             return m.set_feature_resource("p", "base", "file", odd, e);
         },
         "locale not supported"},
    };
    for (const Case& c : cases) {
        // Working on a copy keeps the rows independent and leaves m as the state to compare with.
        ModPackageManager copy = m;
        std::string error;
        EXPECT_FALSE(c.edit(copy, &error)) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
        for (const char* id : {"p", "legacy.pkg", "broken"}) {
            // A missing entry is compared as a default one, so both sides can be read the same
            // way. Binding the result to a const reference keeps that temporary alive for the rest
            // of the loop body.
            const ModSelection& was = m.selections.count(id) ? m.selections.at(id) : ModSelection{};
            const ModSelection& now = copy.selections.count(id) ? copy.selections.at(id) : ModSelection{};
            EXPECT_EQ(now.enabled, was.enabled) << c.name << " " << id;
            EXPECT_EQ(now.values, was.values) << c.name << " " << id;
            EXPECT_EQ(now.features.size(), was.features.size()) << c.name << " " << id;
            if (now.features.count("base"))
                EXPECT_EQ(now.features.at("base").values, was.features.at("base").values) << c.name;
        }
        // The resource rows must not leave a shared binding behind either; m starts without any.
        EXPECT_TRUE(copy.sources.empty()) << c.name;
    }
}

// A legacy package is driven by package-level edits, and changing its version touches the version
// field alone.
TEST(SelectionEditing, VersionAndPackageSwitches) {
    ModScratch scratch;
    ModPackageManager m = editing_fixture(scratch.dir());
    std::string error;
    m.selections["legacy.pkg"].version = "1.0.0";
    ASSERT_TRUE(m.set_package_enabled("legacy.pkg", true, &error)) << error;
    ASSERT_TRUE(m.set_package_option("legacy.pkg", "n", "6", &error)) << error;
    // The package switch and the package value are read back through the feature queries, under
    // the feature id legacy.
    EXPECT_TRUE(m.feature_enabled("legacy.pkg", "legacy"));
    EXPECT_EQ(m.option_value("legacy.pkg", "legacy", "n"), "6");
    ASSERT_TRUE(m.select_version("legacy.pkg", "2.0.0", &error)) << error;
    const ModSelection& s = m.selections.at("legacy.pkg");
    EXPECT_EQ(s.version, "2.0.0");
    EXPECT_TRUE(s.enabled);  // nothing else changes
    // Version 2.0.0 has no option n, yet the stored 6 is kept, so switching back to 1.0.0 finds
    // the old setting.
    EXPECT_EQ(s.values.at("n"), "6");
}

}  // namespace
}  // namespace selection_rules_test
