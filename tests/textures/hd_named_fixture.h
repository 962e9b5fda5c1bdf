// Fixtures of the hash-named pack tests: a pack loaded from a scratch folder
// with a config.yaml, a VRAM array, and dump files read back.
#pragma once

#include "hd_fixture.h"

#include "textures/hd_named_state.h"
#include "textures/hd_upload_tracker.h"

#include <fstream>
#include <set>

namespace hd_named_fixture {

namespace fs = std::filesystem;

// Loads root with this config.yaml text (none when empty); fails the test when it cannot.
inline HdNamedPack* load_pack(const fs::path& root, const std::string& config = "") {
    fs::create_directories(root);
    std::error_code ec;
    fs::remove(root / "config.yaml", ec);
    if (!config.empty()) std::ofstream(root / "config.yaml", std::ios::binary) << config;
    HdNamedPack* pack = nullptr;
    char error[256] = {};
    EXPECT_TRUE(hd_named_pack_load(root.string().c_str(), &pack, error, sizeof error)) << error;
    return pack;
}

// The file names of a folder (empty when it does not exist).
inline std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
}

// A decoded dump file (RGBA), through stb_image.
inline Image decode_file(const fs::path& path) {
    const hd_fixture::Bytes bytes = hd_fixture::read_bytes(path);
    Image image;
    std::string error;
    EXPECT_TRUE(hd_image_decode(bytes.data(), bytes.size(), kHdImageDefaultBudget, &image, &error))
        << path << ": " << error;
    return image;
}

// A 5-bit channel as dump images widen it.
constexpr u8 widen5(u32 v) { return static_cast<u8>((v * 255 + 15) / 31); }
static_assert(widen5(31) == 255 && widen5(1) == 8 && widen5(16) == 132);

// Owns a pack and frees it (finalising) at the end of the test.
struct PackHolder {
    HdNamedPack* pack = nullptr;
    PackHolder() = default;
    explicit PackHolder(HdNamedPack* p) : pack(p) {}
    ~PackHolder() { hd_named_pack_free(pack); }
    PackHolder(const PackHolder&) = delete;
    PackHolder& operator=(const PackHolder&) = delete;
    void reset(HdNamedPack* p) {
        hd_named_pack_free(pack);
        pack = p;
    }
    HdNamedPack* operator->() const { return pack; }
};

}  // namespace hd_named_fixture
