// Helpers shared by the disc tests: a scratch folder per test, file writers
// and the generated fixtures.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelvane/types.h"

namespace disc_test {

// A fresh folder removed when the object goes away.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Writes a file and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& text) const;
    std::filesystem::path write(const std::string& name, const std::vector<u8>& bytes) const;

private:
    std::filesystem::path path_;
};

// Raw Mode 2 Form 1 sectors whose user data is filled with the LBA's low byte.
std::vector<u8> raw_sectors(u32 count);
// 2048-byte sectors filled the same way.
std::vector<u8> cooked_sectors(u32 count);

// Path of a generated fixture; empty when it was not built (no chdman).
std::filesystem::path fixture(const std::string& name);

std::vector<u8> read_file(const std::filesystem::path& path);

}  // namespace disc_test
