// Removing installed package versions: what is in use, switched on by
// another package's requirement or depended on by a package in use stays,
// versions that ship with the game stay, the checks come in their order, and
// a version folder that a link leads out of the installed folder is never
// followed there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "manifest_support.h"
#include "mods/package_manager.h"
#include "selection_support.h"
#include "zip_support.h"

namespace fs = std::filesystem;
using namespace modtest;

namespace package_removal_test {
namespace {

// A package with one feature "f" (on by default or not) and extra tables.
std::string manifest(const std::string& id, const std::string& version, bool on, const std::string& extra = "") {
    return "format_version = 9\nid = \"" + id + "\"\nversion = \"" + version +
           "\"\nname = \"P\"\n[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n"
           "default_enabled = " + (on ? "true" : "false") + "\n" + extra;
}

std::string dependency(const std::string& id, const std::string& version) {
    return "[[dependency]]\nid = \"" + id + "\"\nversion = \"" + version + "\"\n";
}

class Removal : public ::testing::Test {
protected:
    void SetUp() override {
        put("installed", manifest("used", "1.0.0", true));
        put("installed", manifest("used", "2.0.0", true));  // the newest: in use
        put("installed", manifest("fan", "1.0.0", true, dependency("used", ">=1.0.0")));
        put("installed", manifest("lib", "1.0.0", false));
        put("installed", manifest("app", "1.0.0", true, dependency("lib", "*")));
        put("installed", manifest("req", "1.0.0", false));
        put("installed", manifest("asker", "1.0.0", true,
                                  "[[requirement]]\nfeature = \"f\"\npackage = \"req\"\nrequires_feature = \"f\"\n"));
        put("installed", manifest("idle", "1.0.0", false));
        put("bundled", manifest("shipped", "1.0.0", false));
        put("bundled", manifest("shipped.on", "1.0.0", true));
        manager_.root = mods().string();
        std::string error;
        ASSERT_TRUE(manager_.refresh(&error)) << error;
        ASSERT_TRUE(manager_.warnings.empty()) << manager_.warnings[0];
    }
    fs::path mods() const { return scratch_.dir() / "mods"; }
    void put(const std::string& origin, const std::string& text) {
        ModPackage p;
        const fs::path path = scratch_.write("x.toml", text);
        ASSERT_TRUE(ModPackageManager::read_manifest(path, p, nullptr));
        scratch_.write("mods/" + origin + "/" + p.id + "/" + p.version + "/manifest.toml", text);
    }
    // "" when removed, else the refusal.
    std::string remove(const std::string& id, const std::string& version) {
        std::string error;
        const bool ok = manager_.remove_package_version(id, version, &error);
        EXPECT_EQ(ok, error.empty()) << error;
        return error;
    }
    void switch_off(const std::string& id) { manager_.selections[id].features["f"] = chosen(false); }
    ModScratch scratch_;
    ModPackageManager manager_;
};

TEST_F(Removal, RefusalsComeInTheirOrderAndChangeNothing) {
    struct Case {
        const char* name;
        const char* id;
        const char* version;
        const char* refusal;
    } cases[] = {
        {"in use", "used", "2.0.0", "cannot remove an active package version"},
        {"switched on by a requirement", "req", "1.0.0", "cannot remove a version required by asker/f"},
        {"a package in use depends on any version", "lib", "1.0.0", "cannot remove a version required by app"},
        {"a range the version in use satisfies too", "used", "1.0.0", "cannot remove a version required by fan"},
        {"dependency checked before the catalog", "lib", "7.0.0", "cannot remove a version required by app"},
        {"in use is told before shipping with the game", "shipped.on", "1.0.0",
         "cannot remove an active package version"},
        {"ships with the game", "shipped", "1.0.0", "cannot remove a bundled package; it ships with the game"},
        {"unknown package", "nobody", "1.0.0", "package version is not installed"},
        {"unknown version", "used", "0.1.0", "package version is not installed"},
    };
    const std::vector<std::string> tree = tree_listing(mods());
    for (const Case& c : cases) {
        EXPECT_EQ(remove(c.id, c.version), c.refusal) << c.name;
    }
    EXPECT_EQ(tree_listing(mods()), tree);
    EXPECT_EQ(manager_.catalog.size(), 9u);
    EXPECT_EQ(manager_.catalog.at("used").size(), 2u);
}

TEST_F(Removal, VersionsNothingNeedsAreRemoved) {
    // Not the version in use, once the package depending on it is off.
    switch_off("fan");
    EXPECT_EQ(remove("used", "1.0.0"), "");
    EXPECT_FALSE(fs::exists(mods() / "installed/used/1.0.0"));
    EXPECT_TRUE(fs::exists(mods() / "installed/used/2.0.0/manifest.toml"));
    EXPECT_EQ(manager_.catalog.at("used").size(), 1u);

    // The version in use goes too once the player names the other one.
    put("installed", manifest("used", "1.0.0", true));
    std::string error;
    ASSERT_TRUE(manager_.refresh(&error)) << error;
    manager_.selections["used"].version = "1.0.0";
    EXPECT_EQ(remove("used", "2.0.0"), "");

    // A requirement of a package that is off pulls nothing in.
    switch_off("asker");
    EXPECT_EQ(remove("req", "1.0.0"), "");
    // A package folder that holds anything but its versions stays.
    switch_off("app");
    scratch_.write("mods/installed/lib/notes.txt", "mine");
    EXPECT_EQ(remove("lib", "1.0.0"), "");
    EXPECT_EQ(tree_listing(mods() / "installed/lib"), std::vector<std::string>{"notes.txt 4"});

    // The only version: the package leaves the catalog and its folder goes
    // with the version's, the player's entry stays.
    switch_off("idle");
    EXPECT_EQ(remove("idle", "1.0.0"), "");
    EXPECT_EQ(manager_.catalog.count("idle"), 0u);
    EXPECT_FALSE(fs::exists(mods() / "installed/idle"));
    EXPECT_EQ(manager_.selections.count("idle"), 1u);
    const std::vector<std::string> inactive = manager_.inactive_selections();
    EXPECT_NE(std::find(inactive.begin(), inactive.end(), "idle"), inactive.end());
    EXPECT_FALSE(fs::exists(mods() / "state.toml"));
}

TEST_F(Removal, AFolderLinkedOutOfTheInstalledFolderIsNotFollowed) {
    // idle's version folder and req's id folder lead to folders outside.
    const fs::path elsewhere = scratch_.dir() / "elsewhere";
    fs::rename(mods() / "installed/idle/1.0.0", elsewhere);
    fs::create_directory_symlink(elsewhere, mods() / "installed/idle/1.0.0");
    const fs::path other = scratch_.dir() / "other";
    fs::rename(mods() / "installed/req", other);
    fs::create_directory_symlink(other, mods() / "installed/req");
    std::string error;
    ASSERT_TRUE(manager_.refresh(&error)) << error;
    switch_off("asker");
    const std::vector<std::string> tree = tree_listing(scratch_.dir());

    EXPECT_EQ(remove("idle", "1.0.0"), "cannot remove package version: outside the installed folder");
    EXPECT_EQ(remove("req", "1.0.0"), "cannot remove package version: outside the installed folder");
    EXPECT_EQ(tree_listing(scratch_.dir()), tree);
    EXPECT_EQ(manager_.catalog.count("idle") + manager_.catalog.count("req"), 2u);
}

}  // namespace
}  // namespace package_removal_test
