// `kelvane --netplay` on the demo with a mods folder beside it: the netplay
// variant of the mod step runs (here the own-view set-up, which drops the
// player's RAM patch and clears the session), the build's netplay start then
// stops the run, and the player's state.toml is left byte for byte.
#include "shell/kelvane_child.h"

#include "mods/package_manager.h"

namespace netplay_launch_e2e_test {
namespace {

namespace fs = std::filesystem;
using KelvaneNetplay = kelvane_child::KelvaneFolder;

const char* const PATCHER = R"(format_version = 9
id = "e2e.patcher"
version = "1.0.0"
name = "Patcher"
[[target]]
game_id = "*"
[[feature]]
id = "cheat"
name = "Cheat"
[[patch]]
feature = "cheat"
target = "main_exe"
address = 2147549184
expected = "00"
replace = "01"
)";

TEST_F(KelvaneNetplay, TheOwnViewSetUpRunsBeforeTheNetplayStartAndKeepsTheSelection) {
    add_demo();
    const fs::path mods = root_ / "mods";
    fs::create_directories(mods / "installed" / "e2e.patcher" / "1.0.0");
    std::ofstream(mods / "installed" / "e2e.patcher" / "1.0.0" / "manifest.toml") << PATCHER;
    KelvaneV4::ModPackageManager player(mods.string());
    std::string error;
    ASSERT_TRUE(player.refresh(&error)) << error;
    ASSERT_TRUE(player.set_feature_enabled("e2e.patcher", "cheat", true, &error)) << error;
    ASSERT_TRUE(player.save_state(&error)) << error;
    const std::string before = kelvane_child::read_file(mods / "state.toml");
    ASSERT_FALSE(before.empty());

    const ProcessResult r = run({"--headless", "--netplay"}, 60);
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("kelvane: mods cleared for netplay (vanilla session)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("kelvane: netplay start failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("kelvane: mod patch"), std::string::npos) << r.out;
    EXPECT_EQ(kelvane_child::read_file(mods / "state.toml"), before);
}

}  // namespace
}  // namespace netplay_launch_e2e_test
