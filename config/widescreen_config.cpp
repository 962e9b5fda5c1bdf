// [widescreen]: the plain switches and values of the widescreen adjustment,
// and the reading order of the whole family (the instruction sites, the
// aspect cone and the backgrounds have files of their own).
#include "config/code_site_sections.h"
#include "config/config_read.h"
#include "config/game_config_sections.h"

namespace {

// Fills the widescreen members of GameConfig from the root table, first the keys that stand
// directly in [widescreen], then the cull, bg2d, backdrop and dome tables through their own
// readers. Absent keys keep what the struct already holds, and rules that join two keys are
// checked once both have been read. A broken rule ends in config_fail with the config file's path
// in the message, so config_path must be filled in before this runs.
constexpr s64 TEXTURED_EDGE_SCALE_LOW = 100;
constexpr s64 TEXTURED_EDGE_SCALE_HIGH = 400;

void read_bool_if(const toml::value& table, const char* key, bool& out) {
    if (table.contains(key)) out = config_get_bool(table, key);
}

// A word that must be one of two (exact case): 0 for the first, 1 for the second.
u8 read_word_pair(const toml::value& table, const char* key, const char* first, const char* second,
                  const std::string& path) {
    const std::string text = config_get_string(table, key);
    // The result is the position of the word in the pair, so swapping the arguments at a call
    // would swap the stored meaning. "edges" gives 0 and "in_place" gives 1, while "Edges" fails.
    if (text == first) return 0;
    if (text == second) return 1;
    config_fail("{}: [widescreen] {} must be \"{}\" or \"{}\", got \"{}\"", path, key, first, second, text);
}

void read_gameplay_state(GameConfig& cfg, const toml::value& ws, const std::string& path) {
    // A false result means there is nothing to read and both members stay as they are. Past this
    // point both keys can be fetched without a further test.
    if (!config_pair_given(
            ws, "gameplay_state_addr", "gameplay_state_values",
            fmt::format("{}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together", path)))
        return;
    cfg.gameplay_state_addr = config_get_hex(ws, "gameplay_state_addr", "widescreen.gameplay_state_addr");
    config_append_hex_list(ws, "gameplay_state_values", "widescreen.gameplay_state_values",
                           cfg.gameplay_state_values);
    // The test looks at the member after the list was appended, so an address cannot end up
    // without a single value to go with it.
    if (cfg.gameplay_state_values.empty())
        config_fail("{}: [widescreen] gameplay_state_values must not be empty", path);
}

void read_left_hud_packet(GameConfig& cfg, const toml::value& ws, const std::string& path) {
    if (!config_pair_given(
            ws, "nw_left_hud_packet_lo", "nw_left_hud_packet_hi",
            fmt::format("{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together", path)))
        return;
    cfg.nw_left_hud_packet_lo = config_get_hex(ws, "nw_left_hud_packet_lo", "widescreen.nw_left_hud_packet_lo");
    cfg.nw_left_hud_packet_hi = config_get_hex(ws, "nw_left_hud_packet_hi", "widescreen.nw_left_hud_packet_hi");
    // Equal bounds are refused as well as reversed ones: the range counts as empty when lo equals
    // hi, so hi must be at least lo + 1.
    if (cfg.nw_left_hud_packet_lo >= cfg.nw_left_hud_packet_hi)
        config_fail("{}: [widescreen] nw_left_hud_packet range is empty or reversed", path);
}

void read_plain_keys(GameConfig& cfg, const toml::value& ws) {
    const std::string path = cfg.config_path.string();
    config_append_hex_list_if(ws, "sprite_tag_funcs", "widescreen.sprite_tag_funcs", cfg.sprite_tag_funcs);
    if (ws.contains("sprite_anchor_addr"))
        cfg.sprite_anchor_addr = config_get_hex(ws, "sprite_anchor_addr", "widescreen.sprite_anchor_addr");
    // Must follow both reads. Address 0 stands for "not set", so writing 0 explicitly fails too
    // when functions are listed; an anchor without functions is accepted.
    if (cfg.sprite_anchor_addr == 0 && !cfg.sprite_tag_funcs.empty())
        config_fail("{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr", path);
    read_bool_if(ws, "hud_sprt_squash", cfg.hud_sprt_squash);
    read_bool_if(ws, "auto_ui_squash", cfg.auto_ui_squash);
    if (ws.contains("auto_ui_anchor")) cfg.auto_ui_anchor = read_word_pair(ws, "auto_ui_anchor", "edges", "in_place", path);
    if (ws.contains("auto_ui_size"))
        cfg.auto_ui_size = read_word_pair(ws, "auto_ui_size", "original", "proportional", path);
    read_bool_if(ws, "full_2d", cfg.full_2d);
    read_bool_if(ws, "gte_game_mode", cfg.gte_game_mode);
    read_bool_if(ws, "precise_nclip", cfg.precise_nclip);
    read_gameplay_state(cfg, ws, path);
    read_bool_if(ws, "native_wide", cfg.native_wide);
    read_bool_if(ws, "nw_hud_corners", cfg.nw_hud_corners);
    read_left_hud_packet(cfg, ws, path);
    read_bool_if(ws, "nw_backdrop", cfg.nw_backdrop);
    read_bool_if(ws, "clear_reveal", cfg.clear_reveal);
    read_bool_if(ws, "nw_flat_backdrop", cfg.nw_flat_backdrop);
    read_bool_if(ws, "nw_phase_backdrop", cfg.nw_phase_backdrop);
    read_bool_if(ws, "nw_textured_edges", cfg.nw_textured_edges);
    if (ws.contains("nw_textured_edge_scale")) {
        const s64 scale = config_get_int(ws, "nw_textured_edge_scale");
        // 0 is let through as a special value beside 100..400; 50 and -1 both fail. Testing the
        // 64-bit number first keeps the cast to u32 exact.
        if (scale != 0 && (scale < TEXTURED_EDGE_SCALE_LOW || scale > TEXTURED_EDGE_SCALE_HIGH))
            config_fail("{}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]", path);
        cfg.nw_textured_edge_scale = static_cast<u32>(scale);
    }
    if (ws.contains("nw_full_mirror")) {
        cfg.nw_full_mirror = config_get_bool(ws, "nw_full_mirror");
        // Lets a later reader tell an explicit false from a key that was not given.
        cfg.has_nw_full_mirror = true;
    }
    // This array of tables belongs directly to [widescreen], so it is read with the plain keys and
    // not as one of the sub-tables.
    if (ws.contains("signed_x_bound")) game_config_read_signed_x_bounds(cfg, ws);
    read_bool_if(ws, "offer", cfg.offer);
    read_bool_if(ws, "offer_ultrawide", cfg.offer_ultrawide);
    read_bool_if(ws, "adaptive_view", cfg.adaptive_view);
}

// The root's [widescreen] is looked up again for every step, so each step
// stands alone; a step whose table is absent leaves its members as they are.
const toml::value* widescreen_table(const toml::value& root, const char* sub) {
    if (!root.contains("widescreen")) return nullptr;
    const toml::value& ws = toml::find(root, "widescreen");
    if (!ws.contains(sub)) return nullptr;
    // Points into the caller's document and owns nothing, so it is valid only as long as root
    // lives.
    return &toml::find(ws, sub);
}

}  // namespace

void game_config_read_widescreen(GameConfig& out, const toml::value& root) {
    if (!root.contains("widescreen")) return;
    // The plain keys come first, so a failure there ends the reading before any sub-table is
    // touched.
    read_plain_keys(out, toml::find(root, "widescreen"));
    if (const toml::value* cull = widescreen_table(root, "cull")) game_config_read_cull(out, *cull);
    // This reader receives only the bg2d member, not the whole GameConfig as its neighbours do, so
    // it has no access to config_path.
    if (const toml::value* bg2d = widescreen_table(root, "bg2d")) game_config_read_bg2d(out.bg2d, *bg2d);
    if (const toml::value* backdrop = widescreen_table(root, "backdrop")) game_config_read_backdrop(out, *backdrop);
    if (const toml::value* dome = widescreen_table(root, "dome")) game_config_read_dome(out, *dome);
}
