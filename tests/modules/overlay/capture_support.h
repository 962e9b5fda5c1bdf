// The capture store tests' machine: power-on with 2 MiB of RAM, clear
// evidence maps, the game entered, and a scratch folder holding the capture
// path. Everything the store started (writer threads, hooks) is stopped and
// cleared again afterwards.
#pragma once

#include "core/interp/exec_maps.h"
#include "core/interp/game_entry.h"
#include "core/memory/bus.h"
#include "core/test_machine.h"
#include "modules/overlay/overlay_capture.h"
#include "modules/overlay_runtime.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace capture_support {

inline void set_bit(u32* map, u32 physical) { map[physical >> 7] |= 1u << ((physical >> 2) & 31); }

// The interpreter ran the word at physical.
inline void mark_executed(u32 physical) {
    set_bit(interp_exec_maps.coverage, physical);
    interp_exec_maps.pages[physical >> 17] |= 1u << ((physical >> 12) & 31);
}

// A dispatch miss fell back to the interpreter at pc (its segment's plane too).
inline void mark_entry(u32 pc) {
    const u32 p = pc & 0x1FFFFFFFu;
    set_bit(interp_exec_maps.miss_entry, p);
    const u32 top = pc >> 29;
    if (top == 0) set_bit(interp_exec_maps.segment_entry[0], p);
    if (top == 4) set_bit(interp_exec_maps.segment_entry[1], p);
    if (top == 5) set_bit(interp_exec_maps.segment_entry[2], p);
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

// Files directly in a folder, by name.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        interp_exec_maps_reset();
        overlay_capture_store_reset();
        static int sequence = 0;
        dir = std::filesystem::current_path() /
              ("capture_scratch_" + std::to_string(::getpid()) + "_" + std::to_string(sequence++));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        path = dir / "overlay_captures.json";
        game_entry_set_reached(true);
    }
    void TearDown() override {
        overlay_capture_store_reset();
        overlay_capture_set_sleep_for_tests(nullptr);
        interp_exec_maps_reset();
        game_entry_set_reached(false);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // The store switched on, armed by a first load noted after the entry.
    void open_store(bool history = false, const char* immutable = nullptr, const char* game = "GAME") {
        ASSERT_TRUE(overlay_capture_set_path(path.string().c_str()));
        overlay_capture_set_enabled(true);
        overlay_capture_history_configure(history, immutable, game);
        const u8 byte = 0;
        overlay_capture_note_load(0x80000000u, 1, &byte);
        ASSERT_TRUE(overlay_capture_armed());
    }
    std::filesystem::path history_dir() const { return path.string() + ".d"; }
    std::vector<std::string> addendum() const { return lines_of(read_file(dir / "overlay_captures.addendum.jsonl")); }

    std::filesystem::path dir;
    std::filesystem::path path;
};

}  // namespace capture_support
