// A scratch project folder for configuration reader tests: game.toml files
// written from snippets, a licence marker that makes the folder the project
// root, and small PS-X EXE images for the auto-detection.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/game_config.h"
#include "kelvane/types.h"

class ConfigScratch {
public:
    ConfigScratch();
    ~ConfigScratch();
    ConfigScratch(const ConfigScratch&) = delete;
    ConfigScratch& operator=(const ConfigScratch&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    // Writes a file below the folder (creating its folders) and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& text) const;

    // Writes game.toml as the identity block below (all four image keys given,
    // so no image is read) followed by the snippet, and loads it.
    GameConfig load(const std::string& snippet) const;
    // The message of the error that loading raises; fails the test when none.
    std::string error(const std::string& snippet) const;

private:
    std::filesystem::path dir_;
};

// An identity block that needs no image file, and the recompiler block every
// description carries.
extern const char* const CONFIG_BASE_TOML;

// The message of the error that loading path raises; "" when it loads.
std::string config_load_error(const std::filesystem::path& path);

// A PS-X EXE: entry pc0, load address t_addr, payload_size bytes of zeros,
// and the words at header offsets 0x30 and 0x38.
std::string make_psx_exe(u32 pc0, u32 t_addr, u32 payload_size, u32 word30, u32 word38);

// One row of a table of description snippets that must fail: the snippet goes
// after CONFIG_BASE_TOML, and error is the exact message, where a leading "{}"
// stands for the description's absolute path. Instantiate
// ConfigErrorTest with rows; config_error_case_name names them.
struct ConfigErrorCase {
    const char* name;
    std::string snippet;
    std::string error;
};
class ConfigErrorTest : public ::testing::TestWithParam<ConfigErrorCase> {};
std::string config_error_case_name(const ::testing::TestParamInfo<ConfigErrorCase>& info);

// The whole file as bytes; "" when it cannot be read.
std::string config_read_file(const std::filesystem::path& path);
