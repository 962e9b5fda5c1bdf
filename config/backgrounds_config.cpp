// The widescreen adjustment's backgrounds: the streamed 2D layers of
// [widescreen.bg2d], the backdrop sites and the dome call sites. The two
// [widescreen.bg2d] messages carry no path.
#include "config/code_site_sections.h"
#include "config/config_read.h"
#include "config/game_config_sections.h"

#include <fmt/format.h>

namespace {

// The zero test is needed because 0 & 0xFFFFFFFF is 0 and would pass. The other test clears the
// lowest set bit: 8 & 7 leaves 0 and passes, 12 & 11 leaves 8 and fails.
constexpr bool power_of_two(u32 value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

u32 game_config_read_bg2d_addr(const toml::value& table, const char* key) {
    if (!table.contains(key)) return 0;
    return config_get_hex(table, key, fmt::format("widescreen.bg2d.{}", key).c_str());
}

u32 game_config_read_bg2d_positive(const toml::value& table, const char* key, u32 fallback) {
    if (!table.contains(key)) return fallback;
    const s64 value = config_get_int(table, key);
    // The range is tested on the 64-bit value, before the cast. After it, -1 would have become
    // 4294967295 and 4294967296 would have become 0.
    if (value < 1 || value > 0xFFFFFFFFll) config_fail("widescreen.bg2d.{} must be a positive 32-bit integer", key);
    return static_cast<u32>(value);
}

void game_config_read_bg2d(Bg2dConfig& out, const toml::value& table) {
    // Everything is read into this local, which starts from the struct's defaults. A fault on the
    // way therefore leaves out untouched, and a complete read replaces all of out instead of
    // merging with it.
    Bg2dConfig bg2d;
    // Code sites have no default: absent gives 0.
    const std::pair<const char*, u32*> sites[] = {{"count_site", &bg2d.count_site},
                                                  {"startcol_site", &bg2d.startcol_site},
                                                  {"startx_site", &bg2d.startx_site},
                                                  {"stream_left_site", &bg2d.stream_left_site},
                                                  {"stream_right_site", &bg2d.stream_right_site},
                                                  {"bufbase_site", &bg2d.bufbase_site},
                                                  {"cap_site", &bg2d.cap_site}};
    for (const auto& [key, member] : sites) *member = game_config_read_bg2d_addr(table, key);
    // The title's structures keep their default addresses unless given.
    const std::pair<const char*, u32*> addresses[] = {{"layer_base", &bg2d.layer_base},
                                                      {"ring_base", &bg2d.ring_base},
                                                      {"map_size_addr", &bg2d.map_size_addr},
                                                      {"layer_stride_addr", &bg2d.layer_stride_addr}};
    // The contains test keeps the default: the address reader answers 0 for an absent key, which
    // would overwrite it.
    for (const auto& [key, member] : addresses)
        if (table.contains(key)) *member = game_config_read_bg2d_addr(table, key);
    bg2d.ring_cols = game_config_read_bg2d_positive(table, "ring_cols", bg2d.ring_cols);
    bg2d.layer_count = game_config_read_bg2d_positive(table, "layer_count", bg2d.layer_count);
    bg2d.layer_struct_stride = game_config_read_bg2d_positive(table, "layer_struct_stride", bg2d.layer_struct_stride);
    bg2d.packet_cap = game_config_read_bg2d_positive(table, "packet_cap", bg2d.packet_cap);
    // Tested after the positive reader, so it covers a given value and the default alike: 64
    // passes, 48 raises.
    if (!power_of_two(bg2d.ring_cols)) config_fail("widescreen.bg2d.ring_cols must be a power of two");
    bg2d.init_func = game_config_read_bg2d_addr(table, "init_func");
    out = bg2d;
}

void game_config_read_backdrop(GameConfig& out, const toml::value& backdrop) {
    // Both lists go straight into out, with no local copy as in the bg2d reader. A fault in
    // unsquash_funcs leaves the x_sites entries already appended.
    config_append_hex_list_if(backdrop, "x_sites", "widescreen.backdrop.x_sites", out.backdrop_x_sites);
    config_append_hex_list_if(backdrop, "unsquash_funcs", "widescreen.backdrop.unsquash_funcs",
                              out.backdrop_unsquash_funcs);
}

void game_config_read_dome(GameConfig& out, const toml::value& dome) {
    config_append_hex_list_if(dome, "call_sites", "widescreen.dome.call_sites", out.dome_call_sites);
}
