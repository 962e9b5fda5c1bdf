/*
 * Gives the configuration tests real files to read: a snippet is joined to a valid base
 * description, written into a scratch folder and passed to the game loader, which yields either a
 * record or the text of its error. The constructor plants the licence marker before anything is
 * loaded, so paths resolve inside the folder, and the destructor removes it all. The shared
 * parameterised test runs on the same helpers, with rows supplied by the suites that instantiate
 * it.
 */
#include "config_fixture_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

// Ends inside [recompiler], so a snippet that starts with bare keys adds them to that table.
const char* const CONFIG_BASE_TOML = R"([game]
name = "Scratch"
exe = "GAME.EXE"
load_address = "80010000"
entry_pc = "80010000"
text_size = "1000"
stack_base = "801FFF00"

[recompiler]
seeds = "seeds.txt"
)";

ConfigScratch::ConfigScratch() {
    static std::atomic<int> sequence{0};
    // The process id separates test programs running side by side, and the counter separates
    // folders within one.
    dir_ = fs::temp_directory_path() /
           ("kelvane_config_" + std::to_string(getpid()) + "_" + std::to_string(sequence++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "licenses");
    write("licenses/kelvane-LICENSE", "test\n");
}

ConfigScratch::~ConfigScratch() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
}

fs::path ConfigScratch::write(const std::string& name, const std::string& text) const {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return path;
}

GameConfig ConfigScratch::load(const std::string& snippet) const {
    return game_config_load(write("game.toml", std::string(CONFIG_BASE_TOML) + "\n" + snippet));
}

std::string ConfigScratch::error(const std::string& snippet) const {
    const std::string message =
        config_load_error(write("game.toml", std::string(CONFIG_BASE_TOML) + "\n" + snippet));
    // Has to be EXPECT, as a fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_NE(message, "") << "loaded without an error:\n" << snippet;
    return message;
}

std::string config_load_error(const fs::path& path) {
    try {
        game_config_load(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string make_psx_exe(u32 pc0, u32 t_addr, u32 payload_size, u32 word30, u32 word38) {
    // The header fills 2048 bytes and the payload follows it.
    std::string image(2048 + payload_size, '\0');
    std::memcpy(image.data(), "PS-X EXE", 8);
    // Stores a word low byte first: 0x80010000 becomes 00 00 01 80.
    auto put = [&image](size_t offset, u32 value) {
        for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<char>(value >> (8 * i));
    };
    put(0x10, pc0);
    put(0x18, t_addr);
    put(0x1C, payload_size);
    put(0x30, word30);
    put(0x38, word38);
    return image;
}

std::string config_error_case_name(const ::testing::TestParamInfo<ConfigErrorCase>& info) {
    return info.param.name;
}

TEST_P(ConfigErrorTest, ReportsTheMessage) {
    ConfigScratch scratch;
    std::string expected = GetParam().error;
    // The folder's name changes from run to run, so its path is filled in here.
    if (expected.rfind("{}", 0) == 0) expected.replace(0, 2, (scratch.dir() / "game.toml").string());
    EXPECT_EQ(scratch.error(GetParam().snippet), expected);
}

std::string config_read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
