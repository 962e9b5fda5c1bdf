// kelvane-mods editing the player's selection in a fixture mods folder: a
// feature that requires another, a refused value that leaves state.toml
// byte for byte, a resource of the wrong kind, and the listing.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kelvane_mods_selection_e2e_test {
namespace {

// hd requires base; range keeps low <= high; base has a file resource.
const char* const GFX = R"(format_version = 9
id = "gfx"
version = "1.0.0"
name = "Gfx"
[[target]]
game_id = "*"
[[feature]]
id = "base"
name = "Base"
[[feature]]
id = "hd"
name = "HD"
[[feature]]
id = "range"
name = "Range"
[[option]]
feature = "base"
id = "scale"
label = "Scale"
type = "integer"
min = 1
max = 4
default = 1
[[option]]
feature = "range"
id = "low"
label = "Low"
type = "integer"
min = 0
max = 10
default = 1
[[option]]
feature = "range"
id = "high"
label = "High"
type = "integer"
min = 0
max = 10
default = 5
[[constraint]]
feature = "hd"
kind = "requires_feature"
requires_feature = "base"
[[constraint]]
feature = "range"
kind = "ordered_integer"
direction = "nondecreasing"
options = ["low", "high"]
[[resource]]
feature = "base"
id = "image"
label = "Image"
format = "file"
)";

const char* const OLD = R"(format_version = 1
id = "old"
version = "0.5.0"
name = "Old"
[[target]]
game_id = "*"
)";

// SetUp builds a mods tree, mods() runs the program on it as a process of its own, and state()
// reads back what that process left on disk, so one command affects the next through the folder
// alone.
class KelvaneModsSelection : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::absolute("kelvane_mods_selection_e2e_" + std::to_string(::getpid()));
        // A process id can come round again, so a folder left by a run that died before TearDown
        // is cleared first.
        fs::remove_all(dir_);
        write("mods/installed/gfx/1.0.0/manifest.toml", GFX);
        write("mods/bundled/old/0.5.0/manifest.toml", OLD);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The stream is a temporary, so the file is flushed and closed when its statement ends, before
    // a child process reads it.
    void write(const std::string& name, const std::string& text) {
        const fs::path path = dir_ / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // A missing file reads as an empty string, and binary mode keeps line endings as stored, so
    // comparisons are exact.
    std::string state() const {
        std::ifstream in(dir_ / "mods/state.toml", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    ProcessResult mods(std::vector<std::string> args) {
        args.insert(args.begin(), {KELVANE_MODS_PROGRAM, "--root", (dir_ / "mods").string()});
        return process_run(args);
    }
    fs::path dir_;
};

TEST_F(KelvaneModsSelection, EditsAndTheirRefusals) {
    ProcessResult r = mods({"enable", "gfx", "hd", "on"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = mods({"enable", "gfx", "range", "on"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Taken after the last accepted edit, as the reference for both refusals below.
    const std::string kept = state();
    // No command named base: enabling hd, which requires it, switched it on as well.
    EXPECT_NE(kept.find("id = \"base\"\nenabled = true\n"), std::string::npos) << kept;

    // 9 is within low's own range of 0 to 10, but high is still at its default 5, so the ordering
    // constraint refuses the pair.
    r = mods({"set", "gfx", "range", "low", "9"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "gfx/range: Low must be less than or equal to High\n");
    EXPECT_EQ(state(), kept);

    write("a.dir/x", "");
    r = mods({"resource", "gfx", "base", "image", (dir_ / "a.dir").string()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "selected resource path is not a file\n");
    EXPECT_EQ(state(), kept);
    // The same resource accepts the file inside the folder, so the refusal above was about the
    // kind of path. State now differs from kept.
    r = mods({"resource", "gfx", "base", "image", (dir_ / "a.dir/x").string()});
    EXPECT_EQ(r.exit_status, 0) << r.err;

    // Accepted because low is still 1. Had the refused 9 been stored, 7 would break the order.
    r = mods({"set", "gfx", "range", "high", "7"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    r = mods({"enable", "old", "on"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    r = mods({"version", "old", "0.4.0"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "package version is not installed\n");
    // A word that is neither on nor off exits with 2, while the refused edits above exit with 1.
    r = mods({"enable", "gfx", "maybe"});
    EXPECT_EQ(r.exit_status, 2);
}

// A version in use because another package's feature requires one of its
// features: the refusal's second line switches off that feature and the
// package's own, and the removal goes through once those commands ran.
TEST_F(KelvaneModsSelection, ARemovalRefusedForARequirementNamesTheRequiringFeature) {
    // default_enabled puts the requirement on hd in force without any command or state entry for
    // asker.
    write("mods/installed/asker/1.0.0/manifest.toml",
          "format_version = 9\nid = \"asker\"\nversion = \"1.0.0\"\nname = \"Asker\"\n[[target]]\ngame_id = \"*\"\n"
          "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
          "[[requirement]]\nfeature = \"f\"\npackage = \"gfx\"\nrequires_feature = \"hd\"\n");
    // Gives gfx an enabled feature of its own, so the hint has to list two commands instead of
    // one.
    ProcessResult r = mods({"enable", "gfx", "range", "on"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = mods({"remove", "gfx", "1.0.0"});
    EXPECT_EQ(r.exit_status, 1);
    // The hint uses the tool's plain name, not the path in KELVANE_MODS_PROGRAM, and repeats the
    // root that was passed in.
    const std::string tool = "kelvane-mods --root " + (dir_ / "mods").string();
    EXPECT_EQ(r.err, "cannot remove a version required by asker/f\nswitch it off first: " + tool +
                         " enable asker f off && " + tool + " enable gfx range off\n");
    for (const auto& [id, feature] : {std::pair{"asker", "f"}, std::pair{"gfx", "range"}}) {
        r = mods({"enable", id, feature, "off"});
        ASSERT_EQ(r.exit_status, 0) << id << "/" << feature << ": " << r.err;
    }
    r = mods({"remove", "gfx", "1.0.0"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The package folder goes too, not just its 1.0.0 subfolder, since no other version was left
    // in it.
    EXPECT_FALSE(fs::exists(dir_ / "mods/installed/gfx"));
}

TEST_F(KelvaneModsSelection, ListShowsTheCatalogTheEffectiveStateAndWhatIsWrong) {
    // The text says old 0.5.0 but the path says misnamed 1.0.0. The mismatch becomes a warning and
    // the bundled old is still listed.
    write("mods/installed/misnamed/1.0.0/manifest.toml", OLD);
    // gone has no manifest on disk, so it is reported as inactive. hd stands before base here, yet
    // the listing follows the manifest and prints base first. gfx has feature entries but no
    // package entry and is still shown in use.
    write("mods/state.toml",
          "format_version = 2\n[[package]]\nid = \"gone\"\nenabled = true\n"
          "[[package]]\nid = \"old\"\nenabled = true\n"
          "[[feature]]\npackage_id = \"gfx\"\nid = \"hd\"\nenabled = true\n"
          "[[feature]]\npackage_id = \"gfx\"\nid = \"base\"\nenabled = true\n");
    const ProcessResult r = mods({"list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string misnamed = (dir_ / "mods/installed/misnamed/1.0.0/manifest.toml").string();
    EXPECT_EQ(r.out,
              "gfx\n"
              "  version 1.0.0 (installed) in use\n"
              "  feature base: on\n"
              "  feature hd: on\n"
              "  feature range: off\n"
              "old\n"
              "  version 0.5.0 (bundled) in use\n"
              "  feature legacy: on\n"
              "warning: " + misnamed + ": package path does not match manifest id/version\n"
              "inactive: gone\n");
}

TEST_F(KelvaneModsSelection, ADamagedStateFileIsReportedAndLeftAlone) {
    write("mods/state.toml", "format_version = 7\n");
    // The edit itself is valid, so the state file's version is the one reason to refuse it.
    const ProcessResult r = mods({"enable", "gfx", "base", "on"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, (dir_ / "mods/state.toml").string() + ": unsupported state format_version\n");
    EXPECT_EQ(state(), "format_version = 7\n");
}

}  // namespace
}  // namespace kelvane_mods_selection_e2e_test
