// The section readers of the game description, called by game_config_load in
// its fixed reading order, and the value parsers the user settings share.
// Every reader raises on the first fault; nothing is repaired or defaulted.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/game_config.h"
#include "config/toml_read.h"

// --- Runtime sections --------------------------------------------------------

// Writes every default of RuntimeConfig, then reads [localization], [runtime],
// [tamboro_timing], [timing], [video], [audio] and [controller], in that order.
void game_config_read_runtime(RuntimeConfig& out, const toml::value& root,
                              const std::filesystem::path& project_root);

// Checks one route table and appends it; label names the route in messages.
void runtime_read_warm_cd_route(RuntimeConfig& out, const toml::value& route,
                                const std::string& label);

// [tamboro_timing] and [timing].
void game_config_read_tamboro_timing(RuntimeConfig& out, const toml::value& table);
void game_config_read_timing(RuntimeConfig& out, const toml::value& table);
u32 read_tamboro_timing_extra(const toml::value& table, const char* key);
u32 read_gate_u32(const toml::value& predicate, const char* key);

// [video].
void game_config_read_video(RuntimeConfig& out, const toml::value& table,
                            const std::filesystem::path& project_root);

// [audio] and [controller].
void game_config_read_audio(RuntimeConfig& out, const toml::value& table);
void game_config_read_controller(RuntimeConfig& out, const toml::value& table);

// The project-relative rule of a path text that names a folder inside the
// project: no NUL byte, no root or drive, no ".." component. field names the
// key in the messages.
void config_check_project_relative(std::string_view text, std::string_view field);

// --- Video values, shared with the user settings --------------------------

// The resolution tokens, in the order the settings writer offers them.
struct ResolutionToken {
    const char* token;
    const char* label;
    s32 lines;
};
extern const std::array<ResolutionToken, 8> CONFIG_RESOLUTION_TOKENS;

// The [video] choice words, exact case, shared with the user settings.
inline constexpr ConfigChoice CONFIG_RENDERERS[] = {{"software", 0}, {"opengl", 1}, {"vulkan", 2}};
inline constexpr ConfigChoice CONFIG_TEXTURE_FILTERS[] = {{"nearest", 0}, {"bilinear", 1}, {"xbr", 3}};
inline constexpr ConfigChoice CONFIG_FMV_FILTERS[] = {{"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}};
inline constexpr ConfigChoice CONFIG_CRT_FILTERS[] = {{"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}};
inline constexpr ConfigChoice CONFIG_VSYNC_MODES[] = {{"on", 1},        {"vsync", 1},     {"off", 0},
                                                      {"immediate", 0}, {"adaptive", -1}, {"vrr", 2}};

// A token (ASCII case-insensitive) or a decimal line count 2..8640. False,
// leaving lines unchanged, for anything else.
bool parse_resolution_lines(const char* text, s32& lines);
// A TOML float, or an integer converted; the key must exist. Another type
// raises the library's type error.
double read_toml_number(const toml::value& table, const char* key);
// "W:H" with W and H in 1..99, no narrower than 4:3 and no wider than 32:9.
// False, leaving both unchanged, for anything else.
bool parse_aspect_ratio(std::string_view text, u32& width, u32& height);

// --- Code-site sections -------------------------------------------------------

// [netplay] local viewport; table is the [netplay] table.
void game_config_read_netplay_viewport(GameConfig& out, const toml::value& table);
// [recompiler] up to [[recompiler.patch]]; exe_text is the [game] exe (or rom)
// as written, from which the default output stem comes.
void game_config_read_recompiler(GameConfig& out, const toml::value& root,
                                 const std::string& exe_text);
// [video] offer_vulkan, [data_shards] funcs, then the remaining [recompiler] lists.
void game_config_read_recompiler_lists(GameConfig& out, const toml::value& root);
// [load_accel.vsync_query].
void game_config_read_vsync_query(GameConfig& out, const toml::value& root);
// [widescreen] and its sub-tables.
void game_config_read_widescreen(GameConfig& out, const toml::value& root);
// [[draw_distance.clamp]].
void game_config_read_draw_distance(GameConfig& out, const toml::value& root);
