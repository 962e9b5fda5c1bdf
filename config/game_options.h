// Per-game options: values the game keeps in its own memory (one or two bytes
// each), declared in game_options.toml and remembered from one run to the
// next in the options file. At start the file is read back into the option
// table, each value checked against its option's bounds; at exit the current
// bytes are written down. The table is reported to the diagnostics.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvane/types.h"

inline constexpr int GAME_OPTIONS_MAX = 32;
inline constexpr int GAME_OPTIONS_FORMAT_VERSION = 1;
inline constexpr size_t GAME_OPTIONS_PATH_MAX = 1023;
inline constexpr size_t GAME_OPTIONS_NAME_MAX = 31;

// One option as game_options.toml declares it.
struct GameOptionSpec {
    std::string name;
    u32 addr = 0;
    s32 size = 0;  // 1 or 2 bytes, little-endian
    u32 init_store_pc = 0;
    bool has_range = false;  // max given
    s64 min = 0;
    s64 max = 0;
};

// The options in file order.
using GameOptionList = std::vector<GameOptionSpec>;

// Reads game_options.toml: its [[option]] tables. An empty path or a missing
// file gives an empty list. Raises std::runtime_error on a bad size or bounds
// in the wrong order, the hex-field error on a bad address, and the TOML
// library's errors (syntax, missing key, wrong type) unchanged.
GameOptionList game_options_load(const std::filesystem::path& path);

// Fills the option table from parallel arrays (bounds arrays may be null:
// the signed 32-bit limits) and reads the options file at path. At most
// GAME_OPTIONS_MAX options are kept; names are cut to GAME_OPTIONS_NAME_MAX
// characters. A missing file leaves nothing remembered; a file whose
// format_version is 2 or more is rejected and later never overwritten.
void game_options_restore(const char* path, const u32* addrs, const u8* sizes, const char* const* names,
                          const s32* mins, const s32* maxs, s32 count);

// The remembered value of the option at the address (compared in its low 29
// bits), else the fallback.
u32 game_options_lookup(u32 address, u32 fallback);

// Writes the options file from guest memory (atomically: a failed write keeps
// the old file). Does nothing with an empty table, when every value is 0 and
// nothing was restored, or when the file carried a newer format.
void game_options_save();

// The report as one JSON object; at most capacity - 1 characters and a NUL go
// to the buffer. Returns the length of the whole report, which may exceed
// the capacity.
size_t game_options_json(char* buffer, size_t capacity);

// Empties the table and its counters (tests, a new run).
void game_options_reset();
