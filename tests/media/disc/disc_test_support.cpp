/*
 * Gives the disc tests their files: private scratch folders, synthetic sector data and access to
 * the generated fixtures. A test builds bytes in memory, writes them through its scratch folder
 * and passes the returned path to the code under test. The folder lasts only as long as its
 * object, so paths from it must not be used afterwards.
 */
#include "disc_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "media/cd_sector.h"

namespace fs = std::filesystem;

namespace disc_test {

ScratchDir::ScratchDir() {
    // The process id separates test programs running in parallel, and the counter separates
    // several folders within one test.
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "disc";
    // Parameterised tests have slashes in their names, which would otherwise create nested
    // folders.
    for (char& c : name)
        if (c == '/') c = '_';
    path_ = fs::temp_directory_path() / ("kelvane_disc_" + std::to_string(::getpid()) + "_" +
                                         std::to_string(counter++) + "_" + name);
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(path_);
    fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path ScratchDir::write(const std::string& name, const std::string& text) const {
    return write(name, std::vector<u8>(text.begin(), text.end()));
}

fs::path ScratchDir::write(const std::string& name, const std::vector<u8>& bytes) const {
    const fs::path p = path_ / name;
    // The name may contain subfolders, which must exist before the stream opens.
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
}

std::vector<u8> raw_sectors(u32 count) {
    std::vector<u8> out(size_t{count} * kCdRawSectorBytes);
    std::vector<u8> user(kCdUserBytes);
    for (u32 lba = 0; lba < count; ++lba) {
        // The cast wraps, so LBA 256 is filled with 0 again.
        std::fill(user.begin(), user.end(), static_cast<u8>(lba));
        cd_build_mode2_form1(&out[size_t{lba} * kCdRawSectorBytes], lba, user.data(), 0x08);
    }
    return out;
}

std::vector<u8> cooked_sectors(u32 count) {
    std::vector<u8> out(size_t{count} * kCdUserBytes);
    for (u32 lba = 0; lba < count; ++lba)
        std::fill(out.begin() + lba * kCdUserBytes, out.begin() + (lba + 1) * kCdUserBytes, static_cast<u8>(lba));
    return out;
}

fs::path fixture(const std::string& name) {
    const fs::path p = fs::path(DISC_FIXTURE_DIR) / name;
    return fs::exists(p) ? p : fs::path();
}

std::vector<u8> read_file(const fs::path& path) {
    // Opening at the end makes tellg return the file size. A file that cannot be opened yields an
    // empty vector.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<u8> bytes(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

}  // namespace disc_test
