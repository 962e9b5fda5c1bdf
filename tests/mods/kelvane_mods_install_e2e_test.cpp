// kelvane-mods installing an archive of the demo overlay package (laid out
// at build time) into an empty mods folder, listing it, and removing it:
// refused while its feature is on, with the command that switches it off,
// and done once the player switches it off.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "zip_support.h"

namespace fs = std::filesystem;

namespace kelvane_mods_install_e2e_test {

class KelvaneModsInstall : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::absolute("kelvane_mods_install_e2e_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    ProcessResult mods(std::vector<std::string> args) {
        args.insert(args.begin(), {KELVANE_MODS_PROGRAM, "--root", (dir_ / "mods").string()});
        return process_run(args);
    }
    fs::path dir_;
};

std::string text_of(const fs::path& path) {
    const std::vector<u8> bytes = modtest::read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

TEST_F(KelvaneModsInstall, DemoPackageInstallsListsAndIsRemovedOnceSwitchedOff) {
    const fs::path source = fs::path(KELVANE_DEMO_MODS) / "installed/demo.overlay/1.0.0";
    const fs::path archive = dir_ / "demo.overlay.zip";
    modtest::zip_write(archive, {modtest::zip_deflated("manifest.toml", text_of(source / "manifest.toml")),
                                 modtest::zip_deflated("SFX.VAG", text_of(source / "SFX.VAG"))});

    ProcessResult r = mods({"install", archive.string()});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "installed demo.overlay 1.0.0\n");
    const fs::path installed = dir_ / "mods/installed/demo.overlay/1.0.0";
    EXPECT_EQ(text_of(installed / "SFX.VAG"), text_of(source / "SFX.VAG"));
    EXPECT_EQ(text_of(installed / "manifest.toml"), text_of(source / "manifest.toml"));

    r = mods({"list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "demo.overlay\n  version 1.0.0 (installed) in use\n  feature sound: on\n");

    r = mods({"install", archive.string()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "package version is already installed\n");

    // The refusals name the command that switches the package off, with
    // the same mods folder.
    const std::string off = "kelvane-mods --root " + (dir_ / "mods").string() + " enable demo.overlay sound off";
    r = mods({"remove", "demo.overlay", "1.0.0"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "cannot remove an active package version\nswitch it off first: " + off + "\n");
    EXPECT_TRUE(fs::exists(installed / "SFX.VAG"));
    r = mods({"enable", "demo.overlay", "off"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "feature-style packages must be enabled per feature\nswitch its features off one by one: " + off +
                         "\n");

    r = mods({"enable", "demo.overlay", "sound", "off"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = mods({"enable", "demo.overlay", "off"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "feature-style packages must be enabled per feature\nnone of its features (sound) is on\n");
    r = mods({"remove", "demo.overlay", "1.0.0"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(fs::exists(installed.parent_path())) << "the package's folder goes with its last version";
    EXPECT_TRUE(fs::is_directory(dir_ / "mods/installed"));

    // The player's entry stays, naming a package no longer installed.
    r = mods({"list"});
    EXPECT_EQ(r.out, "inactive: demo.overlay\n");
    EXPECT_EQ(mods({"install"}).exit_status, 2);
}

}  // namespace kelvane_mods_install_e2e_test
