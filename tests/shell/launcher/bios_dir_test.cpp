// Finding a BIOS image by its name key: other letter case, a vendor prefix,
// the bios subfolder, and the names and entries that must not match.
#include "shell/launcher/bios_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class BiosDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kelvane_bios_dir_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "bios");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file(const std::string& name) const {
        const fs::path path = dir_ / name;
        std::ofstream(path) << "rom";
        return path;
    }

    fs::path dir_;
};

TEST(BiosNameKey, KeepsTheExtensionAndCutsAtTheLastHyphen) {
    EXPECT_EQ(bios_name_key("roms/acme-scph1001.bin"), "SCPH1001.BIN");
    EXPECT_EQ(bios_name_key("a-b-c.Rom"), "C.ROM");
    EXPECT_EQ(bios_name_key("plain"), "PLAIN");
    EXPECT_FALSE(bios_name_matches("SCPH1001.BIN", ""));
    EXPECT_FALSE(bios_name_matches("scph1001", "SCPH1001"));
}

TEST_F(BiosDir, FindsTheImageUnderItsNameKey) {
    const fs::path lower = file("scph1001.bin");
    const fs::path in_bios = file("bios/Scph5501.ROM");
    EXPECT_EQ(bios_dir_find_nocase(dir_ / "SCPH1001.BIN"), lower);
    EXPECT_EQ(bios_dir_find_nocase(dir_ / "acme-SCPH1001.BIN"), lower);
    EXPECT_EQ(bios_dir_find_nocase(dir_ / "scph5501.rom"), in_bios);
    EXPECT_EQ(bios_dir_find_nocase(lower), lower);  // an existing file as it is
}

TEST_F(BiosDir, OtherNamesAndEntriesDoNotMatch) {
    file("scph1001.img");
    file("scph7001.bin");
    fs::create_directories(dir_ / "bios" / "scph9001.bin");
    const fs::path rows[] = {
        dir_ / "SCPH1001.IMG",           // only .bin and .rom images
        dir_ / "scph7001.rom",           // the extension is part of the key
        dir_ / "scph9001.bin",           // a folder is not an image
        dir_ / "missing" / "scph7001.bin",  // no such folder
        dir_ / "bios",                   // a folder asked for itself
        "",
    };
    for (const fs::path& path : rows) EXPECT_EQ(bios_dir_find_nocase(path), path) << path;
}

}  // namespace
