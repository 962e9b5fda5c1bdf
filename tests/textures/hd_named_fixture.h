// Fixtures of the hash-named pack tests: a pack loaded from a scratch folder
// with a config.yaml, a VRAM array, and dump files read back.
#pragma once

#include "hd_fixture.h"

#include "textures/hd_named_state.h"
#include "textures/hd_upload_tracker.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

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

// The description of a draw that the dumper and the candidate search read.
inline HdTextureUse texture_use(const std::vector<u16>& vram, u16 page_x, u8 mode, u8 u0, u8 u1, u8 v0, u8 v1,
                                u16 clut_x, u16 clut_y) {
    HdTextureUse u;
    u.page_x = page_x;
    u.mode = mode;
    u.u_min = u0;
    u.u_max = u1;
    u.v_min = v0;
    u.v_max = v1;
    u.clut_x = clut_x;
    u.clut_y = clut_y;
    u.vram = vram.data();
    u.vram_words = vram.size();
    return u;
}

// Fills a VRAM rectangle with f(column, row) and reports the finished upload
// to the pack's dumper; the capture's result.
inline int capture_upload(HdNamedPack* pack, std::vector<u16>& vram, u32 x, u32 y, u32 w, u32 h,
                          const std::function<u32(u32, u32)>& f) {
    for (u32 r = 0; r < h; ++r)
        for (u32 c = 0; c < w; ++c) vram[size_t{y + r} * 1024 + x + c] = static_cast<u16>(f(c, r));
    return hd_dump_capture_upload(pack, x, y, w, h, vram.data(), vram.size());
}

// Holds the process-wide PNG lock on a thread of its own until released:
// the pack workers stall at their next dump file.
class PngLockHolder {
public:
    PngLockHolder()
        : thread_([this] {
              std::lock_guard<std::mutex> hold(hd_dump_png_lock());
              locked_ = true;
              while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }) {
        while (!locked_) std::this_thread::yield();
    }
    ~PngLockHolder() { release(); }
    PngLockHolder(const PngLockHolder&) = delete;
    PngLockHolder& operator=(const PngLockHolder&) = delete;
    void release() {
        release_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> locked_{false}, release_{false};
    std::thread thread_;
};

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
