// [netplay] local viewport: the split-screen mode, its aspect and renderer,
// the code sites that take the widened screen width, and the guest-memory
// probe that tells when the viewport applies. The messages carry no path.
#include "config/code_site_sections.h"
#include "config/config_read.h"
#include "config/game_config_sections.h"

namespace {

// The limit also stands as 16 in the text of the error message; change both together.
constexpr size_t MAX_WIDTH_SITES = 16;
// Width sites must be aligned words inside the 8 MiB main-RAM window.
constexpr u32 WIDTH_SITE_PHYSICAL_MASK = 0x1FFFFFFC;
constexpr u32 MAIN_RAM_WINDOW = 0x800000;

// The match is exact, so the callers lower the case first. An empty word in the list admits an
// empty string.
bool one_of(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* word : words)
        if (text == word) return true;
    return false;
}

std::string read_lower(const toml::value& table, const char* key) {
    std::string text = config_get_string(table, key);
    config_lower_ascii(text);
    return text;
}

void check_width_sites(const GameConfig& cfg) {
    if (cfg.local_viewport_renderer != "projection")
        config_fail("[netplay] local_viewport_width_sites requires projection renderer");
    if (cfg.local_viewport_width_sites.size() > MAX_WIDTH_SITES)
        config_fail("[netplay] local_viewport_width_sites supports at most 16 sites");
    ConfigSiteSet seen;
    for (const u32 site : cfg.local_viewport_width_sites) {
        // The mask drops the segment bits, so 0x807FFFFC is compared as 0x7FFFFC and accepted,
        // while 0x80800000 becomes 0x800000 and is refused. It also clears the two lowest bits,
        // which is why alignment needs its own test.
        if (!guest_site_aligned(site) || (site & WIDTH_SITE_PHYSICAL_MASK) >= MAIN_RAM_WINDOW)
            config_fail("[netplay] local_viewport_width_sites requires aligned main RAM addresses");
        if (!seen.insert(site)) config_fail("[netplay] duplicate local_viewport_width_sites address");
    }
}

void read_state_probe(GameConfig& cfg, const toml::value& netplay) {
    // With neither key the probe members stay as they were; one key without the other is an error.
    if (!config_pair_given(netplay, "local_viewport_state_addr", "local_viewport_state_values",
                           "[netplay] local_viewport_state_addr and local_viewport_state_values must be set together"))
        return;
    if (cfg.local_viewport.empty()) config_fail("[netplay] local_viewport_state_addr requires local_viewport");
    cfg.local_viewport_state_addr =
        config_get_hex(netplay, "local_viewport_state_addr", "netplay.local_viewport_state_addr");
    config_append_hex_list(netplay, "local_viewport_state_values", "netplay.local_viewport_state_values",
                           cfg.local_viewport_state_values);
    // An empty array is still a given key and passes the pair test, so the list itself has to be
    // checked.
    if (cfg.local_viewport_state_values.empty())
        config_fail("[netplay] local_viewport_state_values must not be empty");
}

}  // namespace

// local_viewport is read first because the aspect, the renderer and the state probe each require
// it to be set. The keys may stand in any order in the file; only the order of reading here
// matters.
void game_config_read_netplay_viewport(GameConfig& out, const toml::value& netplay) {
    if (netplay.contains("local_viewport")) {
        out.local_viewport = read_lower(netplay, "local_viewport");
        if (!one_of(out.local_viewport, {"", "vertical_split"}))
            config_fail("[netplay] local_viewport must be \"vertical_split\", got '{}'", out.local_viewport);
    }
    if (netplay.contains("local_viewport_aspect")) {
        out.local_viewport_aspect = read_lower(netplay, "local_viewport_aspect");
        // An empty aspect counts as no choice and is accepted without local_viewport. The renderer
        // below has no empty form, so giving that key at all requires the viewport.
        if (!one_of(out.local_viewport_aspect, {"", "16:9", "21:9", "fixed", "adaptive"}))
            config_fail("[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or \"adaptive\", got '{}'",
                        out.local_viewport_aspect);
        if (!out.local_viewport_aspect.empty() && out.local_viewport.empty())
            config_fail("[netplay] local_viewport_aspect requires local_viewport");
    }
    config_append_hex_list_if(netplay, "local_viewport_width_sites", "netplay.local_viewport_width_sites",
                              out.local_viewport_width_sites);
    if (netplay.contains("local_viewport_renderer")) {
        out.local_viewport_renderer = read_lower(netplay, "local_viewport_renderer");
        if (!one_of(out.local_viewport_renderer, {"projection", "native_wide"}))
            config_fail("[netplay] local_viewport_renderer must be \"native_wide\" or \"projection\", got '{}'",
                        out.local_viewport_renderer);
        if (out.local_viewport.empty()) config_fail("[netplay] local_viewport_renderer requires local_viewport");
    }
    // Checked only now because the sites need the projection renderer, and the file's renderer was
    // not yet read when they were appended.
    if (!out.local_viewport_width_sites.empty()) check_width_sites(out);
    read_state_probe(out, netplay);
}
