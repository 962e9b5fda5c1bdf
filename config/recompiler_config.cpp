// [recompiler] with its guarded patches and site lists, [video] offer_vulkan,
// [data_shards] and the vsync-poll probe of [load_accel.vsync_query].
#include "config/code_site_sections.h"
#include "config/config_read.h"
#include "config/game_config_sections.h"

#include <unordered_set>

namespace fs = std::filesystem;

namespace {

// A mod instruction site is an aligned main-RAM word in KUSEG, KSEG0, KSEG1
// or their like at 0x20000000, 0x40000000 and 0x60000000; never KSEG2.
constexpr u32 MOD_SITE_HIGHEST = 0xBFFFFFFF;
// Bits 0 and 1 enforce word alignment; bits 23 to 28 keep the offset below 0x800000 whatever the
// top three bits are. 0x80012340 has none of them set and passes, 0x80012342 fails on bit 1 and
// 0x80800000 on bit 23.
constexpr u32 MOD_SITE_CLEAR_BITS = 0x1F800003;

// The five addresses of the vsync-poll routine, in reading order.
constexpr const char* VSYNC_QUERY_KEYS[] = {"func", "counter_addr", "gpustat_ptr_addr", "timer1_ptr_addr",
                                            "timer1_cache_addr"};

// Paths are resolved against cfg.project_root, which must be set before. The key must exist, so
// optional paths are tested with contains before the call.
fs::path read_path(const GameConfig& cfg, const toml::value& table, const char* key) {
    return config_resolve_path(cfg.project_root, config_get_string(table, key));
}

// The output stem when the file gives none: the image's file name without a
// final ".exe" or ".bin"; a boot file name such as SLES_094.76 stays whole.
std::string default_out_stem(const std::string& exe_text) {
    // filename drops the directories, so disc/game.exe gives game. path::stem would not do, as it
    // cuts at the last dot and would turn SLES_094.76 into SLES_094.
    return config_strip_image_ext(fs::path(exe_text).filename().string());
}

// Each patch is checked against those before it in the same list and stored only after passing, so
// a failure names the later of two clashing entries. Patches accepted before the failure stay in
// cfg.
void read_patches(GameConfig& cfg, const toml::value& recompiler) {
    const std::string path = cfg.config_path.string();
    std::unordered_set<std::string> ids;
    ConfigSiteSet sites;
    for (const toml::value& entry : toml::find(recompiler, "patch").as_array()) {
        RecompilerPatch patch;
        patch.id = config_get_string(entry, "id");
        patch.address = config_get_hex(entry, "address", "recompiler.patch.address");
        patch.expected = config_get_hex(entry, "expected", "recompiler.patch.expected");
        patch.replacement = config_get_hex(entry, "replacement", "recompiler.patch.replacement");
        if (entry.contains("note")) patch.note = config_get_string(entry, "note");
        if (patch.id.empty()) config_fail("recompiler.patch.id must not be empty");
        if (!guest_site_aligned(patch.address))
            config_fail("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned", path, patch.id,
                        patch.address);
        if (!ids.insert(patch.id).second) config_fail("{}: duplicate [[recompiler.patch]] id '{}'", path, patch.id);
        // Two spellings of one address clash here: 0x80010000 and 0xA0010000 are one site, and the
        // message prints the physical form 0x00010000.
        if (!sites.insert(patch.address))
            config_fail("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} (KUSEG/KSEG aliases are one site)",
                        path, patch.address & GUEST_PHYSICAL_MASK);
        // The move may empty patch.id, so it must come after both sets and the messages have used
        // it; ids holds its own copy.
        cfg.patches.push_back(std::move(patch));
    }
}

// The list holds hex strings, not integers. Repeated sites are kept, and the order of the file is
// preserved.
void read_mod_instruction_sites(GameConfig& cfg, const toml::value& recompiler) {
    for (const std::string& text : config_get_string_list(recompiler, "mod_instruction_sites")) {
        const u32 site = config_parse_hex_field(text, "recompiler.mod_instruction_sites");
        if (site > MOD_SITE_HIGHEST || (site & MOD_SITE_CLEAR_BITS) != 0)
            config_fail("mod instruction site must be aligned main RAM");
        cfg.mod_instruction_sites.push_back(site);
    }
}

}  // namespace

// Needs config_path for its messages and project_root for the paths, so both must be filled before
// the call. Only the block itself and seeds are required; strict and discovery keep the value
// already in out when absent, while out_dir and out_stem get a computed default.
void game_config_read_recompiler(GameConfig& out, const toml::value& root, const std::string& exe_text) {
    const std::string path = out.config_path.string();
    if (!root.contains("recompiler")) config_fail("{}: missing [recompiler] block", path);
    const toml::value& recompiler = toml::find(root, "recompiler");
    if (!recompiler.contains("seeds")) config_fail("{}: [recompiler] missing 'seeds' field", path);
    out.seeds_path = read_path(out, recompiler, "seeds");
    if (recompiler.contains("bios_thunks")) out.bios_thunks_path = read_path(out, recompiler, "bios_thunks");
    if (recompiler.contains("bios_config")) out.bios_config_path = read_path(out, recompiler, "bios_config");
    out.out_dir = recompiler.contains("out_dir") ? read_path(out, recompiler, "out_dir")
                                                 : config_resolve_path(out.project_root, "generated");
    if (recompiler.contains("strict")) out.strict = config_get_bool(recompiler, "strict");
    if (recompiler.contains("discovery")) {
        out.discovery = config_get_string(recompiler, "discovery");
        // The comparison respects case, unlike the viewport words, which are lowered first:
        // Reachable is refused.
        if (out.discovery != "whole-image" && out.discovery != "reachable")
            config_fail("{}: [recompiler].discovery must be 'whole-image' or 'reachable'", path);
    }
    out.out_stem = recompiler.contains("out_stem") ? config_get_string(recompiler, "out_stem")
                                                   : default_out_stem(exe_text);
    if (recompiler.contains("patch")) read_patches(out, recompiler);
}

void game_config_read_recompiler_lists(GameConfig& out, const toml::value& root) {
    if (root.contains("video")) {
        const toml::value& video = toml::find(root, "video");
        if (video.contains("offer_vulkan")) out.offer_vulkan = config_get_bool(video, "offer_vulkan");
    }
    if (root.contains("data_shards"))
        config_append_hex_list_if(toml::find(root, "data_shards"), "funcs", "data_shards.funcs", out.data_shard_funcs);

    // Not guarded by contains: without a [recompiler] block this raises the TOML library's error,
    // whereas game_config_read_recompiler reports the missing block with the path of the file.
    const toml::value& recompiler = toml::find(root, "recompiler");
    if (recompiler.contains("mod_instruction_sites")) read_mod_instruction_sites(out, recompiler);
    config_append_hex_list_if(recompiler, "mod_function_entry_funcs", "recompiler.mod_function_entry_funcs",
                     out.mod_function_entry_funcs);
    config_append_hex_list_if(recompiler, "hot_funcs", "recompiler.hot_funcs", out.hot_funcs);
    if (recompiler.contains("load_charge_batch"))
        out.load_charge_batch = config_get_bool(recompiler, "load_charge_batch");
    config_append_hex_list_if(recompiler, "load_charge_batch_funcs", "recompiler.load_charge_batch_funcs",
                     out.load_charge_batch_funcs);
    // hot_funcs must have been read by now. With batching on and no list of its own, the batch
    // gets a copy of it; a given list is used as it stands, and with batching off nothing is
    // copied.
    if (out.load_charge_batch && out.load_charge_batch_funcs.empty()) out.load_charge_batch_funcs = out.hot_funcs;
}

void game_config_read_vsync_query(GameConfig& out, const toml::value& root) {
    if (!root.contains("load_accel")) return;
    const toml::value& load_accel = toml::find(root, "load_accel");
    if (!load_accel.contains("vsync_query")) return;
    const toml::value& query = toml::find(load_accel, "vsync_query");

    // The five addresses are accepted all together or not at all. Three of five fail; none returns
    // at once, so the event_horizon keys below are read only when the five are present.
    int given = 0;
    for (const char* key : VSYNC_QUERY_KEYS) given += query.contains(key) ? 1 : 0;
    if (given == 0) return;
    if (given != static_cast<int>(std::size(VSYNC_QUERY_KEYS)))
        config_fail("{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
                    "timer1_cache_addr must be set together",
                    out.config_path.string());
    out.vsync_query_func = config_get_hex(query, "func", "load_accel.vsync_query.func");
    out.vsync_query_counter_addr = config_get_hex(query, "counter_addr", "load_accel.vsync_query.counter_addr");
    out.vsync_query_gpustat_ptr_addr =
        config_get_hex(query, "gpustat_ptr_addr", "load_accel.vsync_query.gpustat_ptr_addr");
    out.vsync_query_timer1_ptr_addr =
        config_get_hex(query, "timer1_ptr_addr", "load_accel.vsync_query.timer1_ptr_addr");
    out.vsync_query_timer1_cache_addr =
        config_get_hex(query, "timer1_cache_addr", "load_accel.vsync_query.timer1_cache_addr");
    config_append_hex_list_if(query, "event_horizon_sites", "load_accel.vsync_query.event_horizon_sites",
                     out.event_horizon_sites);
    config_append_hex_list_if(query, "event_horizon_extra_sites", "load_accel.vsync_query.event_horizon_extra_sites",
                     out.event_horizon_extra_sites);
    if (query.contains("event_horizon_any")) out.event_horizon_any = config_get_bool(query, "event_horizon_any");
}
