// Resolution's first stage: which packages are active for the game and disc,
// the checks between them, and the dependency order of the plan's packages.
#include <gtest/gtest.h>

#include <functional>

#include "mods/builtin_registries.h"
#include "plan_support.h"

namespace modtest::resolve_packages_test {


// Appends a target, so nested calls give a package several. An empty digest places no demand on
// that image.
ModPackage with_target(ModPackage p, const std::string& game, const std::string& exe = "", const std::string& disc = "") {
    ModTarget t;
    t.game_id = game;
    t.exe_sha256 = exe;
    t.disc_sha256 = disc;
    p.targets.push_back(t);
    return p;
}

// Appends a dependency, so calls can be nested; the default version "*" accepts what is installed.
ModPackage depending(ModPackage p, const std::string& id, const std::string& version = "*") {
    ModDependency d;
    d.id = id;
    d.version = version;
    p.dependencies.push_back(d);
    return p;
}

// An active feature package "id" whose feature "f" is on by default.
ModPackage on_by_default(const std::string& id, const std::string& version = "1.0.0") {
    return targeted(feature_package(id, version, {feature("f", "", true)}));
}

std::string order_of(const ModPlan& plan) {
    std::string text;
    for (const auto& p : plan.packages) text += (text.empty() ? "" : " ") + p->id;
    return text;
}

// order stays empty in rows with issues, since a plan that is not valid lists no packages.
struct Case {
    const char* name;
    std::function<void(ModPackageManager&)> setup;
    std::string issues;  // one a line
    std::string order;   // the plan's packages when valid
};

TEST(ResolvePackages, ActiveSetChecksAndOrder) {
    const Case cases[] = {
        {"a default-enabled package nobody touched is active; a legacy one is not",
         [](ModPackageManager& m) {
             // Nothing is selected here. A feature that is on by default is enough to activate its
             // package, while a legacy package has to be enabled explicitly.
             file(m, on_by_default("fresh"));
             file(m, targeted(legacy_package("old", "1.0.0")));
         },
         "", "fresh"},
        {"one target issue however many features are on",
         [](ModPackageManager& m) {
             // Targets belong to the package, so two enabled features still give a single line.
             file(m, with_target(feature_package("p", "1.0.0", {feature("a", "", true), feature("b", "", true)}),
                                 "OTHER"));
         },
         "package does not target this game/image: p\n", ""},
        {"'*' matches only as the whole text",
         [](ModPackageManager& m) {
             // "*GAME" is compared as literal text and fails against "GAME"; a bare "*" accepts
             // the game.
             file(m, with_target(feature_package("star", "1.0.0", {feature("f", "", true)}), "*GAME"));
             file(m, with_target(feature_package("whole", "1.0.0", {feature("f", "", true)}), "*"));
         },
         "package does not target this game/image: star\n", ""},
        {"a matching executable digest, and a second target that matches",
         [](ModPackageManager& m) {
             // "EXE" and "DISC" are the digests handed to resolve() below. The first target of
             // "later" fails on x and y, but one matching target is enough.
             file(m, with_target(feature_package("exe", "1.0.0", {feature("f", "", true)}), "GAME", "EXE"));
             file(m, with_target(with_target(feature_package("later", "1.0.0", {feature("f", "", true)}), "GAME", "x",
                                             "y"),
                                 "GAME", "", "DISC"));
         },
         "", "exe later"},
        {"disc digests compare byte for byte",
         [](ModPackageManager& m) {
             // Lower case "disc" does not equal the "DISC" passed in.
             file(m, with_target(feature_package("disc", "1.0.0", {feature("f", "", true)}), "GAME", "", "disc"));
         },
         "package does not target this game/image: disc\n", ""},
        {"a dependency installed but not enabled",
         [](ModPackageManager& m) {
             // lib is installed, but as a legacy package nobody enabled it, and a dependency does
             // not switch it on.
             file(m, depending(on_by_default("a"), "lib"));
             file(m, targeted(legacy_package("lib", "1.0.0")));
         },
         "a requires enabled package lib\n", ""},
        {"an active dependency of the wrong version",
         [](ModPackageManager& m) {
             file(m, depending(on_by_default("a"), "lib", ">=2.0.0"));
             file(m, on_by_default("lib", "1.5.0"));
         },
         "a requires lib >=2.0.0\n", ""},
        {"a cycle is reported where it closes",
         [](ModPackageManager& m) {
             // The walk goes from a to b and back to a while a is still being visited. The cycle
             // gets one line, naming the package it returned to.
             file(m, depending(on_by_default("a"), "b"));
             file(m, depending(on_by_default("b"), "a"));
         },
         "dependency cycle includes a\n", ""},
        {"conflicts are reported from both sides",
         [](ModPackageManager& m) {
             // "absent" is not installed, so listing it as a conflict gives no issue.
             ModPackage a = on_by_default("a");
             a.conflicts = {"b", "absent"};
             ModPackage b = on_by_default("b");
             b.conflicts = {"a"};
             file(m, a);
             file(m, b);
         },
         "a conflicts with b\nb conflicts with a\n", ""},
        {"the constraint issue comes before the option issue",
         [](ModPackageManager& m) {
             ModPackage p = on_by_default("p");
             // The stored 12 and 11 break the rule that lo may not exceed hi, and 11 is also above
             // hi's maximum of 10. Both problems are reported.
             p.options = {int_option("f", "lo", "Low", "1"), int_option("f", "hi", "High", "2", 0, 10)};
             p.constraints = {ordered("f", {"lo", "hi"})};
             file(m, p);
             ModSelection s;
             s.features["f"].values = {{"lo", "12"}, {"hi", "11"}};  // not explicit: f stays on by default
             m.selections["p"] = s;
         },
         "p/f: Low must be less than or equal to High\np/f: invalid value for hi\n", ""},
        {"a selected version that is not installed",
         [](ModPackageManager& m) {
             file(m, on_by_default("p", "1.0.0"));
             m.selections["p"].version = "9.9.9";
         },
         "selected package/version is not installed: p\n", ""},
        {"a built-in resolver nobody registered",
         [](ModPackageManager& m) {
             // The "builtin:" prefix selects the registry, and the message gives the name after
             // it.
             ModPackage p = on_by_default("p");
             p.resolver = "builtin:absent";
             file(m, p);
         },
         "p: built-in resolver is unavailable: absent\n", ""},
        {"dependencies first, then ascending ids",
         [](ModPackageManager& m) {
             // Ids are walked in ascending order, with dependencies placed before the package that
             // needs them. a pulls in c and d, d needs c, so c d a come out before b. Picking the
             // smallest id that is ready would start with b instead.
             file(m, depending(depending(on_by_default("a"), "d"), "c"));
             file(m, on_by_default("b"));
             file(m, on_by_default("c"));
             file(m, depending(on_by_default("d"), "c"));
         },
         "", "c d a b"},
    };
    for (const Case& c : cases) {
        ModPackageManager manager;
        c.setup(manager);
        const ModPlan plan = manager.resolve("GAME", "EXE", "DISC", false);
        EXPECT_EQ(issue_lines(plan), c.issues) << c.name;
        // A plan is valid exactly when it has no issues.
        EXPECT_EQ(plan.valid, c.issues.empty()) << c.name;
        EXPECT_EQ(order_of(plan), c.order) << c.name;
    }
}

TEST(ResolvePackages, EveryFirstStageIssueIsListedAndStopsTheLaterStages) {
    ModPackageManager manager;
    ModPackage a = on_by_default("a");
    a.conflicts = {"b"};
    // This patch would give a write if the later stages ran, so the empty writes below show that
    // they did not.
    a.patches = {literal_patch("f", 0x10, {1}, {2})};
    file(manager, a);
    file(manager, with_target(feature_package("b", "1.0.0", {feature("f", "", true)}), "GAME"));
    file(manager, with_target(feature_package("c", "1.0.0", {feature("f", "", true)}), "OTHER"));
    const ModPlan plan = manager.resolve("GAME", "", "", false);
    // The target issue of c comes before the conflict of a: targets are checked for the packages
    // before conflicts between them.
    EXPECT_EQ(issue_lines(plan), "package does not target this game/image: c\na conflicts with b\n");
    EXPECT_TRUE(plan.writes.empty());
    EXPECT_TRUE(plan.packages.empty());
}

}  // namespace modtest::resolve_packages_test
