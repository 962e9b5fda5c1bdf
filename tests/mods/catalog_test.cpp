// The catalog on disk: bundled and installed folders, manifests that do not
// match their folders, the legacy folder's migration, developer content, and
// the version a selection designates.
#include <gtest/gtest.h>

#include <filesystem>

#include "manifest_support.h"
#include "selection_support.h"

namespace fs = std::filesystem;
using namespace modtest;

namespace catalog_test {
namespace {

// A manifest whose top-level keys come before its tables (the body).
std::string manifest(const std::string& id, const std::string& version, const std::string& body = "") {
    // In TOML a key after a table header belongs to that table. A body starting with "name"
    // therefore goes before [[target]] and replaces the default name; any other body is taken as
    // tables and goes after it. A body with some other top-level key first would be misplaced.
    const bool top = body.starts_with("name");
    return "format_version = 9\nid = \"" + id + "\"\nversion = \"" + version + "\"\n" +
           (top ? body : "name = \"N\"\n") + "[[target]]\ngame_id = \"*\"\n" + (top ? "" : body);
}

// Tests lay out folders below the scratch directory, refresh a manager over them and then check
// three things: the catalog, the warnings and what is left on disk.
class Catalog : public ::testing::Test {
protected:
    fs::path mods() const { return scratch_.dir() / "mods"; }
    // The folder is given apart from the id and version so that a test can make them disagree.
    void package(const std::string& folder, const std::string& id, const std::string& version,
                 const std::string& body = "") {
        scratch_.write("mods/" + folder + "/manifest.toml", manifest(id, version, body));
    }
    // Refresh must succeed even where a test expects warnings: a bad package is reported in
    // `warnings` and does not fail the call. EXPECT is used because ASSERT cannot stand in a
    // function that returns a value.
    ModPackageManager refreshed() {
        ModPackageManager m(mods().string());
        std::string error;
        EXPECT_TRUE(m.refresh(&error)) << error;
        return m;
    }
    ModScratch scratch_;
};

// The scratch directory has no "mods" folder at this point; that counts as no packages, not as an
// error.
TEST_F(Catalog, NoModsFolderIsAnEmptyCatalog) {
    const ModPackageManager m = refreshed();
    EXPECT_TRUE(m.catalog.empty());
    EXPECT_TRUE(m.warnings.empty());
}

TEST_F(Catalog, InstalledCopiesReplaceBundledOnes) {
    package("bundled/demo/1.0.0", "demo", "1.0.0");
    package("installed/demo/1.0.0", "demo", "1.0.0");
    package("bundled/demo/0.9.0", "demo", "0.9.0");
    package("installed/solo/2.0.0", "solo", "2.0.0");
    const ModPackageManager m = refreshed();
    EXPECT_TRUE(m.warnings.empty());
    // Three demo folders give two entries, because the catalog is keyed by id and then by version:
    // both copies of 1.0.0 share one slot. The installed copy fills it and remembers that a
    // bundled one exists, while 0.9.0 has no rival and stays bundled.
    ASSERT_EQ(m.catalog.at("demo").size(), 2u);
    const ModPackage& demo = *m.catalog.at("demo").at("1.0.0");
    EXPECT_EQ(demo.origin, MOD_ORIGIN_INSTALLED);
    EXPECT_TRUE(demo.has_bundled_version);
    EXPECT_EQ(m.catalog.at("demo").at("0.9.0")->origin, MOD_ORIGIN_BUNDLED);
    EXPECT_FALSE(m.catalog.at("solo").at("2.0.0")->has_bundled_version);
}

TEST_F(Catalog, MisnamedFoldersWarnAndFoldersWithoutManifestAreSkipped) {
    package("installed/other/1.0.0", "demo", "1.0.0");
    package("installed/demo/1.0.1", "demo", "1.0.0");
    // A folder without a manifest is passed over silently, which is why four bad folders give
    // three warnings.
    fs::create_directories(mods() / "installed/demo/3.0.0");
    scratch_.write("mods/installed/broken/1.0.0/manifest.toml", "id = [");
    ModPackageManager m = refreshed();
    EXPECT_TRUE(m.catalog.empty());
    const std::string other = (mods() / "installed/other/1.0.0/manifest.toml").string();
    const std::string misversioned = (mods() / "installed/demo/1.0.1/manifest.toml").string();
    const std::string broken = (mods() / "installed/broken/1.0.0/manifest.toml").string();
    ASSERT_EQ(m.warnings.size(), 3u);
    // Directory iteration has no fixed order, so the warnings are sorted first. By path, "broken"
    // comes before "demo" and "other".
    std::sort(m.warnings.begin(), m.warnings.end());
    std::vector<std::string> expected = {misversioned + ": package path does not match manifest id/version",
                                         other + ": package path does not match manifest id/version"};
    // Searching backwards from position 0 tests for a prefix. The path appears twice because the
    // parser's message already begins with it; what follows is the parser's own wording and is
    // left unchecked.
    EXPECT_EQ(m.warnings[0].rfind(broken + ": " + broken + ": ", 0), 0u) << m.warnings[0];
    EXPECT_EQ(std::vector<std::string>(m.warnings.begin() + 1, m.warnings.end()), expected);
}

// Three outcomes for a legacy version: "demo" exists nowhere else and is moved, "dup" is already
// bundled, and "both" is already installed. In the last two the existing copy wins and the legacy
// one is removed. The differing names show which copy was loaded.
TEST_F(Catalog, LegacyFolderMigratesAndKeepsWhatWasNeverMoved) {
    package("packages/demo/1.0.0", "demo", "1.0.0");
    // A second file proves that the whole version folder moves, not just its manifest.
    scratch_.write("mods/packages/demo/1.0.0/payload.bin", "p");
    package("packages/dup/1.0.0", "dup", "1.0.0", "name = \"legacy\"\n");
    package("bundled/dup/1.0.0", "dup", "1.0.0", "name = \"bundled\"\n");
    package("packages/both/1.0.0", "both", "1.0.0", "name = \"legacy\"\n");
    package("installed/both/1.0.0", "both", "1.0.0", "name = \"installed\"\n");
    scratch_.write("mods/packages/notes.txt", "the player's");
    const ModPackageManager m = refreshed();
    EXPECT_TRUE(m.warnings.empty());
    EXPECT_EQ(m.catalog.at("demo").at("1.0.0")->origin, MOD_ORIGIN_INSTALLED);
    EXPECT_TRUE(fs::exists(mods() / "installed/demo/1.0.0/payload.bin"));
    EXPECT_EQ(m.catalog.at("dup").at("1.0.0")->name, "bundled");
    // A legacy copy of a bundled version must not become an installed one, since it would then
    // replace the bundled package.
    EXPECT_FALSE(fs::exists(mods() / "installed/dup"));
    EXPECT_EQ(m.catalog.at("both").at("1.0.0")->name, "installed");
    // Only the emptied folders went; the player's file stays.
    EXPECT_TRUE(fs::exists(mods() / "packages/notes.txt"));
    EXPECT_FALSE(fs::exists(mods() / "packages/demo"));
    EXPECT_FALSE(fs::exists(mods() / "packages/dup"));

    // With the last foreign file gone, another refresh finds the legacy folder empty and removes
    // it. Only the effect on disk matters here, so the returned manager is ignored.
    fs::remove(mods() / "packages/notes.txt");
    refreshed();
    EXPECT_FALSE(fs::exists(mods() / "packages"));
}

TEST_F(Catalog, AVersionThatCannotMoveStaysWithOneWarning) {
    package("packages/stuck/1.0.0", "stuck", "1.0.0");
    package("packages/fine/1.0.0", "fine", "1.0.0");
    // A plain file where the id folder belongs makes the move of "stuck" fail, while "fine" can
    // still go through.
    scratch_.write("mods/installed/stuck", "a file where the id folder must go");
    const ModPackageManager m = refreshed();
    // The whole list is compared: the failure gives one summary line with a count, not one line
    // for each package.
    EXPECT_EQ(m.warnings, std::vector<std::string>{(mods() / "packages").string() + ": could not migrate 1" +
                                                   " package version(s) to " + (mods() / "installed").string() +
                                                   "; the old catalog was left in place"});
    EXPECT_TRUE(fs::exists(mods() / "packages/stuck/1.0.0/manifest.toml"));
    EXPECT_TRUE(fs::exists(mods() / "installed/fine/1.0.0/manifest.toml"));
    EXPECT_EQ(m.catalog.count("fine"), 1u);
    // The version left behind is not loaded from the legacy folder, so it is absent from the
    // catalog until it can be moved.
    EXPECT_EQ(m.catalog.count("stuck"), 0u);
}

TEST_F(Catalog, DeveloperFeaturesAreStrippedWhenAsked) {
    // A developer feature is marked by its channel. The body starts with a table, so `manifest`
    // puts it after the target.
    const std::string dev = "[[feature]]\nid = \"dev\"\nname = \"Dev\"\nchannel = \"developer\"\n";
    package("installed/devonly/1.0.0", "devonly", "1.0.0", dev);
    package("installed/mixed/1.0.0", "mixed", "1.0.0",
            "[[feature]]\nid = \"ok\"\nname = \"Ok\"\n" + dev +
                "[[option]]\nfeature = \"dev\"\nid = \"a\"\nlabel = \"A\"\ntype = \"boolean\"\n"
                "[[option]]\nfeature = \"ok\"\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\n"
                "[[option]]\nfeature = \"dev\"\nid = \"c\"\nlabel = \"C\"\ntype = \"boolean\"\n");
    ModPackageManager m(mods().string());
    // Must be set before `refresh`, where the stripping takes place.
    m.include_developer_features = false;
    std::string error;
    ASSERT_TRUE(m.refresh(&error)) << error;
    EXPECT_TRUE(m.warnings.empty());
    // A package whose only feature is a developer one disappears whole and without a warning.
    // "mixed" stays with one feature, and its option "b" survives although the options on both
    // sides of it are removed.
    EXPECT_EQ(m.catalog.count("devonly"), 0u);
    const ModPackage& mixed = *m.catalog.at("mixed").at("1.0.0");
    ASSERT_EQ(mixed.features.size(), 1u);
    EXPECT_EQ(mixed.features[0].id, "ok");
    ASSERT_EQ(mixed.options.size(), 1u);
    EXPECT_EQ(mixed.options[0].id, "b");

    // Every list a feature owns loses the developer feature's entries.
    ModPackage p = feature_package("p", "1.0.0", {feature("ok"), feature("dev")});
    p.features[1].channel = ModChannel::Developer;
    // Each list mixes "dev" and "ok" entries in varying order, so neither position nor list length
    // can make the result right by chance.
    p.constraints = {requires_feature("dev", "ok"), requires_feature("ok", "ok")};
    p.requirements = {requirement("dev", "q", "x"), requirement("ok", "q", "y")};
    p.resources = {resource("ok", "r1", "file"), resource("dev", "r2", "file")};
    p.patches.resize(2);
    p.patches[0].feature = "dev";
    p.patches[1].feature = "ok";
    p.overlays.resize(1);
    p.overlays[0].feature = "dev";
    p.plugins.resize(1);
    p.plugins[0].feature = "ok";
    // A dependency belongs to the package and not to a feature, so it has to survive the
    // stripping.
    p.dependencies = {{"q", "*"}};
    EXPECT_TRUE(strip_developer_features(p));
    // One entry left in each of the four lists. The next check joins a field of each to show it is
    // the right one: "ok", "y", "r1" and "ok".
    EXPECT_EQ(p.constraints.size() + p.requirements.size() + p.resources.size() + p.patches.size(), 4u);
    EXPECT_EQ(p.constraints[0].feature + p.requirements[0].requires_feature + p.resources[0].id + p.patches[0].feature,
              "okyr1ok");
    EXPECT_TRUE(p.overlays.empty());
    EXPECT_EQ(p.plugins.size(), 1u);
    EXPECT_EQ(p.dependencies.size(), 1u);
}

TEST(SelectedVersion, NewestOrExactlyTheChosenOne) {
    ModPackageManager m;
    // The release is newest although "1.0.0-rc1" sorts after "1.0.0" as plain text: a pre-release
    // ranks below its release, so versions cannot be compared as strings.
    for (const char* v : {"1.0.0", "1.0.0-rc1", "0.9.0"}) file(m, feature_package("demo", v, {feature("f")}));
    struct Case {
        const char* name;
        const char* package;
        const char* version;
        const char* found;  // "" for none
    } cases[] = {
        {"newest is the release", "demo", "", "1.0.0"},
        {"chosen pre-release", "demo", "1.0.0-rc1", "1.0.0-rc1"},
        {"chosen older", "demo", "0.9.0", "0.9.0"},
        {"chosen missing: no fallback", "demo", "1.0.1", ""},
        {"unknown package", "other", "", ""},
    };
    for (const Case& c : cases) {
        ModSelection s;
        // An empty version means no choice and selects the newest. A version that is named must
        // exist exactly, so 1.0.1 finds nothing although older ones are on file.
        s.version = c.version;
        const ModPackage* p = find_selected_version(m.catalog, c.package, s);
        EXPECT_EQ(p ? p->version : "", c.found) << c.name;
    }
}

}  // namespace
}  // namespace catalog_test
