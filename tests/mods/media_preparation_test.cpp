// The built-in resolver and media preparer registries, and media
// preparation with preparers the tests register.
#include <gtest/gtest.h>

#include <cstdlib>

#include "manifest_support.h"
#include "mods/builtin_registries.h"
#include "mods/media_preparation.h"
#include "plan_support.h"
#include "shell/frame/launch_phase.h"

namespace fs = std::filesystem;

namespace modtest::media_preparation_test {

using Outputs = std::map<std::string, fs::path>;

// Succeeds with no outputs; the registry tests need only a callable that is not null.
bool no_output(const ModMediaRequest&, Outputs&, std::string&) { return true; }

TEST(ModRegistries, RegistrationRules) {
    EXPECT_TRUE(mod_media_preparer_register("regtest.x", no_output, nullptr));  // no alternate is fine
    // A second registration under a taken id is refused. This preparer would return false, so the
    // successful prepare call below proves that the first one stayed in place.
    EXPECT_FALSE(mod_media_preparer_register(
        "regtest.x", [](const ModMediaRequest&, Outputs&, std::string& e) { e = "second"; return false; }, nullptr));
    std::string why;
    Outputs out;
    ModPackage p;
    ASSERT_NE(mod_media_preparer_find("regtest.x"), nullptr);
    EXPECT_TRUE(mod_media_preparer_find("regtest.x")->prepare(ModMediaRequest{p, "", "", "", "", {}}, out, why));
    // Only the alternate may be null. Without a main preparer the id is refused and must not be
    // findable afterwards.
    EXPECT_FALSE(mod_media_preparer_register("regtest.y", nullptr, no_output));
    EXPECT_EQ(mod_media_preparer_find("regtest.y"), nullptr);
    // Upper-case letters in an id are refused, for preparers here and for resolvers below.
    EXPECT_FALSE(mod_media_preparer_register("RegTest.z", no_output, nullptr));

    // Its result does not matter, because the test registers and looks up resolvers but never runs
    // one.
    const ModBuiltinResolver resolver = [](const ModPackage&, const ModSelection&, const ModResolveContext&,
                                           std::vector<ModPlanWrite>&, std::vector<std::string>&) { return true; };
    EXPECT_FALSE(mod_builtin_resolver_register("Upper", resolver));
    EXPECT_EQ(mod_builtin_resolver_find("Upper"), nullptr);
    EXPECT_FALSE(mod_builtin_resolver_register("regtest.r", nullptr));
    EXPECT_TRUE(mod_builtin_resolver_register("regtest.r", resolver));
    EXPECT_FALSE(mod_builtin_resolver_register("regtest.r", resolver));
    // Clearing frees the id, so the registration that was refused as a duplicate two lines earlier
    // succeeds afterwards. The last clear keeps this resolver from reaching later tests.
    mod_builtin_resolver_clear();
    EXPECT_EQ(mod_builtin_resolver_find("regtest.r"), nullptr);
    EXPECT_TRUE(mod_builtin_resolver_register("regtest.r", resolver));
    mod_builtin_resolver_clear();
}

TEST(ModRegistries, ImportsFolderFollowsTheDataHome) {
    // The pointer from getenv may stop being valid once setenv runs, so the text is copied first.
    // Afterwards saved_data serves only as the flag for whether the variable was set, which
    // decides between restoring and unsetting it.
    const char* saved_data = std::getenv("XDG_DATA_HOME");
    const std::string data = saved_data ? saved_data : "";
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(mod_default_imports_dir(), fs::path("/data/home/kelvane/imports"));
    ::setenv("XDG_DATA_HOME", "", 1);
    const char* home = std::getenv("HOME");
    // An empty XDG_DATA_HOME counts as unset, and the folder then falls back to .local/share below
    // HOME. The check is skipped where HOME itself is missing or empty.
    if (home && *home) EXPECT_EQ(mod_default_imports_dir(), fs::path(home) / ".local/share/kelvane/imports");
    if (saved_data) ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

// What the test preparers saw and do, per call.
struct Calls {
    std::vector<std::string> seen;  // "<package>/<feature> inputs=<id>:<path>,..."
};
// These globals are how a test steers the registered preparers, which are registered once and get
// no test state as an argument. run_preparers sets all four before each run.
Calls* g_calls = nullptr;
Outputs g_outputs;
bool g_succeed = true;
std::string g_error;

// Logs one line per call, then returns the outputs, error text and result that the test has set.
// The line also carries the mods parent and the imports folder, so one string comparison covers
// the whole request.
bool recording(const ModMediaRequest& request, Outputs& outputs, std::string& error) {
    std::string line = request.package.id + "/" + request.feature + " inputs=";
    for (const auto& [id, path] : request.inputs) line += id + ":" + path.string() + ",";
    line += " parent=" + request.mods_parent.string() + " imports=" + request.imports_dir.string();
    if (g_calls) g_calls->seen.push_back(line);
    // Planned outputs are keyed "<feature>.<id>", and a call takes only those of its own feature:
    // for feature a, "a.out" becomes "out" and "b.out" is passed over.
    for (const auto& [id, path] : g_outputs)
        if (id.starts_with(request.feature + ".")) outputs[id.substr(request.feature.size() + 1)] = path;
    error = g_error;
    return g_succeed;
}

// Leaves no log line and ignores the planned outputs, so its fixed path in a selection shows that
// the alternate ran instead of recording.
bool alternate(const ModMediaRequest&, Outputs& outputs, std::string&) {
    outputs["out"] = "/alt/out.bin";
    return true;
}

// Registration runs during static initialisation, before any test. It happens once because a
// second registration of the same id is refused.
const bool registered = [] {
    mod_media_preparer_register("preptest.prov", recording, alternate);
    mod_media_preparer_register("preptest.plain", recording, nullptr);
    return true;
}();

// Declares a size and a 64-digit digest, which an output needs to be accepted. The digest is
// filler: the output paths in these tests name no files that the tests create.
ModResource verified(const std::string& feature, const std::string& id, bool required) {
    ModResource r = resource(feature, id, "file");
    r.label = "Label " + id;
    r.required = required;
    r.size = 3;
    r.sha256 = std::string(64, 'a');
    return r;
}

// An input has no size or digest and is marked input_only, so a preparer that reports it as an
// output is refused.
ModResource input(const std::string& feature, const std::string& id, bool required) {
    ModResource r = resource(feature, id, "file");
    r.label = "Input " + id;
    r.input_only = true;
    r.required = required;
    return r;
}

// Package "p" (name "Pretty") with features a (default on) and b (off),
// provider preptest.prov, targeting GAME.
ModPackage provider_package(const std::string& id = "p", const std::string& game = "GAME") {
    // With b off by default, one package leads to a single preparer call unless a test switches b
    // on.
    ModPackage p = feature_package(id, "1.0.0", {feature("a", "", true), feature("b")});
    p.name = "Pretty";
    p.prepare = "preptest.prov";
    ModTarget t;
    t.game_id = game;
    p.targets.push_back(t);
    // Feature a may run without its input but must deliver "out", while "extra" may be left out.
    // Feature b cannot run until "need" has a path.
    p.resources = {input("a", "src", false), verified("a", "out", true), verified("a", "extra", false),
                   verified("b", "out", true), input("b", "need", true)};
    return p;
}

// The result of one run. The selections are copied after the run, so a test sees what was recorded
// or, after a failure, what was left.
struct PrepRun {
    bool ok;
    std::string error;
    Calls calls;
    ModSelectionMap selections;
};

// Sets the globals, runs the preparers for game GAME and collects the result. The defaults
// describe a preparer that succeeds without an error text.
PrepRun run_preparers(ModPackageManager& manager, Outputs outputs, bool succeed = true, const std::string& error = "",
        bool alternate_mode = false) {
    PrepRun r;
    g_calls = &r.calls;
    g_outputs = std::move(outputs);
    g_succeed = succeed;
    g_error = error;
    r.ok = manager.run_media_preparers("GAME", "/discs/game.cue", "/imports", &r.error, alternate_mode);
    // The log belongs to this run's result, so the pointer is dropped before that result is handed
    // out.
    g_calls = nullptr;
    r.selections = manager.selections;
    return r;
}

TEST(MediaPreparation, RecordsOutputsOfEnabledFeatures) {
    // The request carries the parent of the mods folder, which is /home/player here.
    ModPackageManager manager("/home/player/mods");
    file(manager, provider_package());
    file(manager, provider_package("elsewhere", "OTHER"));    // another game: skipped
    file(manager, provider_package("everywhere", "*"));       // every game
    ModPackage plain = targeted(feature_package("plain", "1.0.0", {feature("a", "", true)}));
    file(manager, plain);  // no provider
    // This package matches GAME through "*", so only its switched-off feature keeps its preparer
    // from being called.
    manager.selections["everywhere"].features["a"] = chosen(false);

    const PrepRun r = run_preparers(manager, {{"a.out", "/imports/out.bin"}});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.calls.seen.size(), 1u);
    // The optional input has no path, yet it is still listed, with an empty one.
    EXPECT_EQ(r.calls.seen[0], "p/a inputs=src:, parent=/home/player imports=/imports");
    const ModFeatureSelection& a = r.selections.at("p").features.at("a");
    EXPECT_EQ(a.resources.at("out"), "/imports/out.bin");
    EXPECT_FALSE(a.is_explicit);  // created, not chosen
    EXPECT_FALSE(r.selections.count("elsewhere"));

    // The "media_provider" phase with the package and feature as labels.
    LaunchPhaseRecord records[1];
    // The array has room for one record, and the record of this run's single preparer call must be
    // the one returned.
    ASSERT_EQ(mod_launch_timings_read(records, 1, nullptr, nullptr), 1u);
    EXPECT_EQ(records[0].stage, u32(LAUNCH_PHASE_MEDIA_PROVIDER));
    EXPECT_STREQ(mod_launch_phase_name(records[0].stage), "media_provider");
    EXPECT_STREQ(records[0].package, "p");
    EXPECT_STREQ(records[0].feature, "a");
    EXPECT_EQ(records[0].ok, 1u);
}

TEST(MediaPreparation, TwoFeaturesEachWithItsOwnInputs) {
    // A relative folder name without a parent gives the preparer an empty mods parent.
    ModPackageManager manager("mods");
    file(manager, provider_package());
    ModSelection s = with_features({"a", "b"});
    s.features["a"].resources["src"] = "/in/src.bin";
    s.features["b"].resources["need"] = "/in/need.bin";
    manager.selections["p"] = s;
    const PrepRun r = run_preparers(manager, {{"a.out", "/o/a"}, {"b.out", "/o/b"}}, true, "", false);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.calls.seen.size(), 2u);
    // Each call sees only the inputs of its own feature: src is absent from b's line and need from
    // a's.
    EXPECT_EQ(r.calls.seen[0], "p/a inputs=src:/in/src.bin, parent= imports=/imports");
    EXPECT_EQ(r.calls.seen[1], "p/b inputs=need:/in/need.bin, parent= imports=/imports");
    EXPECT_EQ(r.selections.at("p").features.at("b").resources.at("out"), "/o/b");

    ModPackageManager alt("/");
    file(alt, provider_package());
    // No outputs are planned, so the recording preparer would fail here for omitting "out".
    // Success and the /alt path show that alternate mode called the second function.
    const PrepRun a = run_preparers(alt, {}, true, "", true);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.selections.at("p").features.at("a").resources.at("out"), "/alt/out.bin");
}

TEST(MediaPreparation, Failures) {
    // Each row breaks one condition and names the exact message. Outputs use the "<feature>.<id>"
    // keys of the recording preparer. Rows that test another condition still plan a.out where its
    // absence would be a second fault.
    struct Case {
        const char* name;
        Outputs outputs;
        bool succeed;
        std::string error;
        std::string provider;
        bool b_without_input;
        std::string message;
    } cases[] = {
        {"not installed", {}, true, "", "preptest.absent", false, "Pretty: media preparer is not installed"},
        {"a required input without a path", {{"a.out", "/o"}}, true, "", "preptest.prov", true, "Pretty: select Input need"},
        {"the preparer fails", {}, false, "disc unreadable", "preptest.prov", false, "Pretty: disc unreadable"},
        {"the preparer fails without a text", {}, false, "", "preptest.prov", false, "Pretty: "},
        {"an input reported as output", {{"a.src", "/x"}, {"a.out", "/o"}}, true, "", "preptest.prov", false,
         "preparer returned an undeclared or unverified output"},
        {"an unknown id", {{"a.out", "/o"}, {"a.zzz", "/x"}}, true, "", "preptest.prov", false,
         "preparer returned an undeclared or unverified output"},
        {"a required output omitted", {{"a.extra", "/o"}}, true, "", "preptest.prov", false,
         "Pretty: preparer omitted Label out"},
    };
    for (const Case& c : cases) {
        ModPackageManager manager("mods");
        ModPackage p = provider_package();
        p.prepare = c.provider;
        file(manager, p);
        // Switches b on without giving "need" a path, which the run must report by the input's
        // label.
        if (c.b_without_input) manager.selections["p"].features["b"] = chosen(true);
        const ModSelectionMap before = manager.selections;
        const PrepRun r = run_preparers(manager, c.outputs, c.succeed, c.error);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.message) << c.name;
        // A failed run must not add a package entry. Where the test itself had created one, the
        // check below makes sure that b gained no resources.
        EXPECT_EQ(r.selections.size(), before.size()) << c.name;
        if (r.selections.count("p")) {
            EXPECT_TRUE(r.selections.at("p").features.at("b").resources.empty()) << c.name;
        }
    }
}

// Outputs are recorded for all packages or for none. The first package gets its "out", the second
// lacks "more", and the selection must end up empty although both preparers were called.
TEST(MediaPreparation, ASecondPackageFailingDropsTheFirstPackagesOutputs) {
    ModPackageManager manager("mods");
    file(manager, provider_package("first"));
    ModPackage second = provider_package("second");
    second.prepare = "preptest.plain";
    second.resources.push_back(verified("a", "more", true));  // never produced
    file(manager, second);
    const PrepRun r = run_preparers(manager, {{"a.out", "/o/out"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Pretty: preparer omitted Label more");
    EXPECT_EQ(r.calls.seen.size(), 2u);
    EXPECT_TRUE(r.selections.empty());

    LaunchPhaseRecord records[2];
    // Both calls leave a launch record even though the run failed, in the order in which the
    // packages were prepared.
    ASSERT_EQ(mod_launch_timings_read(records, 2, nullptr, nullptr), 2u);
    EXPECT_STREQ(records[0].package, "first");
    EXPECT_STREQ(records[1].package, "second");
}

TEST(LaunchPhases, NestingAndLongLabels) {
    // One character more than a label keeps: 64 are cut to 63 and the record is marked. The
    // feature label below has exactly 63.
    const std::string long_label(64, 'x');
    {
        LaunchPhaseScope outer(LAUNCH_PHASE_PREPARE_RESOURCES);
        LaunchPhaseScope inner(LAUNCH_PHASE_MEDIA_PROVIDER, long_label, std::string(63, 'y'));
        // Only the inner scope is marked as successful; the outer one ends without a result being
        // set.
        inner.set_ok(true);
    }
    LaunchPhaseRecord records[2];
    u64 total = 0;
    // The reader returns the newest records, oldest first, which is why the last one's sequence
    // number equals the running total.
    ASSERT_EQ(mod_launch_timings_read(records, 2, &total, nullptr), 2u);
    EXPECT_EQ(records[0].stage, u32(LAUNCH_PHASE_MEDIA_PROVIDER));  // the inner scope ends first
    EXPECT_EQ(records[0].labels_truncated, 1);
    EXPECT_EQ(std::string(records[0].package), std::string(63, 'x'));
    EXPECT_EQ(records[1].stage, u32(LAUNCH_PHASE_PREPARE_RESOURCES));
    // The parent link comes from nesting, not from the order of the records: the outer scope is
    // stored later but is still the parent. A parent id of 0 marks a scope with nothing around it.
    EXPECT_EQ(records[0].parent_id, records[1].scope_id);
    EXPECT_EQ(records[1].parent_id, 0u);
    EXPECT_EQ(records[1].sequence, total);
    // A stage number without a name gives a fixed text instead of a null pointer.
    EXPECT_STREQ(mod_launch_phase_name(16), "unknown");
}

}  // namespace modtest::media_preparation_test
