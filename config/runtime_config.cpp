// The reading driver of the runtime sections, with [localization], [runtime]
// and its warm CD routes.
#include "config/config_read.h"
#include "config/game_config_sections.h"
#include "diag/log.h"

namespace fs = std::filesystem;

namespace {

// For an integer outside the unsigned 32-bit range, shown as the file's number; the hex form below
// is for values that fit in 32 bits but fall outside the physical bounds.
constexpr const char* OVERLAY_FLOOR_DECIMAL =
    "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix "
    "allowed): {}";
constexpr const char* OVERLAY_FLOOR_HEX =
    "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix "
    "allowed): 0x{:08X}";
constexpr u32 OVERLAY_FLOOR_LOW = 0x10000;
constexpr u32 OVERLAY_FLOOR_HIGH = 0x7FFFFF;
constexpr u32 PHYSICAL_MASK = 0x1FFFFFFF;

// This limit and the next stand again as digits in the error messages and must change with them.
constexpr size_t MAX_WARM_ROUTES = 16;
constexpr size_t MAX_ROUTE_LBAS = 64;
constexpr s64 MAX_LBA = 0x7FFFFFFF;

void read_localization(RuntimeConfig& cfg, const toml::value& t) {
    if (t.contains("language")) cfg.language = config_get_string(t, "language");
    // default is read second and wins over language. A language in [runtime] wins over both,
    // because read_runtime runs later and writes the same member.
    if (t.contains("default")) cfg.language = config_get_string(t, "default");
    if (!t.contains("languages")) return;
    const toml::value& languages = toml::find(t, "languages");
    // A value that is no array is passed over without an error, as are entries whose code is
    // missing or empty.
    if (!languages.is_array()) return;
    for (const toml::value& entry : languages.as_array()) {
        if (!entry.contains("code")) continue;
        LanguageEntry language;
        language.code = config_get_string(entry, "code");
        language.label = entry.contains("label") ? config_get_string(entry, "label") : language.code;
        if (!language.code.empty()) cfg.languages.push_back(std::move(language));
    }
}

// The segment prefix is ignored for the test but kept in the result: 0x80098000 is tested as
// 0x98000 and returned as 0x80098000. 0x80008000 is refused, as its physical part 0x8000 lies
// below 0x10000.
u32 read_overlay_region_floor(const toml::value& value) {
    u32 floor;
    if (value.is_string()) {
        floor = config_parse_hex_field(toml::get<std::string>(value), "runtime.overlay_region_floor");
    } else {
        const s64 number = toml::get<toml::integer>(value);  // any other type: the library's error
        // Must come before the cast, which would wrap 0x100010000 to 0x10000 and let it pass.
        if (number < 0 || number > 0xFFFFFFFFll) config_fail(OVERLAY_FLOOR_DECIMAL, number);
        floor = static_cast<u32>(number);
    }
    const u32 physical = floor & PHYSICAL_MASK;
    if (physical < OVERLAY_FLOOR_LOW || physical > OVERLAY_FLOOR_HIGH) config_fail(OVERLAY_FLOOR_HEX, floor);
    return floor;
}

// Takes both forms, the single table first. That route does not count towards the limit of 16, but
// it takes part in the duplicate test, so a repeated one is reported against the array entry.
void read_warm_cd_routes(RuntimeConfig& cfg, const toml::value& t) {
    if (t.contains("warm_cd_route")) {
        KV_LOG(LOG_PREFIX_MAIN, "warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]");
        runtime_read_warm_cd_route(cfg, toml::find(t, "warm_cd_route"), "[runtime.warm_cd_route]");
    }
    if (!t.contains("warm_cd_routes")) return;
    const toml::value& routes = toml::find(t, "warm_cd_routes");
    if (!routes.is_array() || routes.as_array().empty() || routes.as_array().size() > MAX_WARM_ROUTES)
        config_fail("[[runtime.warm_cd_routes]] must contain 1..16 routes");
    const toml::array& entries = routes.as_array();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].is_table()) config_fail("[[runtime.warm_cd_routes]] entries must be tables");
        runtime_read_warm_cd_route(cfg, entries[i], fmt::format("[[runtime.warm_cd_routes]] entry {}", i));
    }
}

// A key that is absent leaves its member at the default. The has_ flags record that the file gave
// a key, which the value alone cannot show when it equals the default.
void read_runtime(RuntimeConfig& cfg, const toml::value& t, const fs::path& project_root) {
    auto read_bool = [&t](const char* key, bool& member) {
        if (t.contains(key)) member = config_get_bool(t, key);
    };
    if (t.contains("language")) cfg.language = config_get_string(t, "language");
    if (t.contains("debug_port")) {
        cfg.debug_port = static_cast<u16>(config_get_int_in(t, "debug_port", 0, 65535,
                                                            "[runtime] debug_port out of range (0..65535): {}"));
        cfg.has_debug_port = true;
    }
    if (t.contains("window_title")) {
        cfg.window_title = config_get_string(t, "window_title");
        cfg.has_window_title = true;
    }
    if (t.contains("controller")) {
        cfg.controller = config_get_string(t, "controller");
        config_lower_ascii(cfg.controller);
        if (cfg.controller != "digital" && cfg.controller != "dualshock")
            config_fail("[runtime] controller must be 'digital' or 'dualshock', got '{}'", cfg.controller);
        cfg.has_controller = true;
    }
    if (t.contains("memcard_dir")) {
        cfg.memcard_dir = config_resolve_path(project_root, config_get_string(t, "memcard_dir"));
        cfg.has_memcard_dir = true;
    }
    if (t.contains("disc_speed")) {
        cfg.disc_speed = config_get_string(t, "disc_speed");
        cfg.has_disc_speed = true;
    }
    if (t.contains("instant_max_per_frame")) {
        cfg.instant_max_per_frame = static_cast<u32>(config_get_int_in(
            t, "instant_max_per_frame", 1, 4096, "[runtime] instant_max_per_frame out of range (1..4096): {}"));
        cfg.has_instant_max_per_frame = true;
    }
    read_warm_cd_routes(cfg, t);
    read_bool("fast_boot", cfg.fast_boot);
    read_bool("openbios", cfg.openbios);
    read_bool("bios_hle", cfg.bios_hle);
    read_bool("bios_hle_keep_intro", cfg.bios_hle_keep_intro);
    read_bool("hide_hidden_mod_features", cfg.hide_hidden_mod_features);
    read_bool("hle_scheduler", cfg.hle_scheduler);
    read_bool("overlay_cache", cfg.overlay_cache);
    read_bool("overlay_capture_history", cfg.overlay_capture_history);
    if (t.contains("overlay_capture_persist_dir")) {
        // Checked but stored as written, unlike memcard_dir, which is resolved against
        // project_root.
        cfg.overlay_capture_persist_dir = config_get_string(t, "overlay_capture_persist_dir");
        config_check_project_relative(cfg.overlay_capture_persist_dir, "runtime.overlay_capture_persist_dir");
    }
    if (t.contains("turbo_loads")) {
        cfg.turbo_loads = config_get_bool(t, "turbo_loads");
        cfg.has_turbo_loads = true;
    }
    if (t.contains("offer_turbo_loads")) {
        cfg.offer_turbo_loads = config_get_bool(t, "offer_turbo_loads");
        cfg.has_offer_turbo_loads = true;
    }
    read_bool("turbo_audio_sink", cfg.turbo_audio_sink);
    read_bool("idle_skip", cfg.idle_skip);
    if (t.contains("overlay_autocompile_cmd")) {
        cfg.overlay_autocompile_cmd = config_get_string(t, "overlay_autocompile_cmd");
        // An empty command counts as not given, so the flag follows the content and not the
        // presence of the key.
        cfg.has_overlay_autocompile_cmd = !cfg.overlay_autocompile_cmd.empty();
    }
    if (t.contains("overlay_autocompile_cmd_tcc")) {
        cfg.overlay_autocompile_cmd_tcc = config_get_string(t, "overlay_autocompile_cmd_tcc");
        cfg.has_overlay_autocompile_cmd_tcc = !cfg.overlay_autocompile_cmd_tcc.empty();
    }
    if (t.contains("overlay_backend")) cfg.overlay_backend = config_get_string(t, "overlay_backend");
    if (t.contains("overlay_region_floor")) {
        cfg.overlay_region_floor = read_overlay_region_floor(toml::find(t, "overlay_region_floor"));
        cfg.has_overlay_region_floor = true;
    }
    if (t.contains("overlay_native_block"))
        config_append_hex_list(t, "overlay_native_block", "runtime.overlay_native_block",
                               cfg.overlay_native_block);
}

}  // namespace

void game_config_read_runtime(RuntimeConfig& out, const toml::value& root, const fs::path& project_root) {
    // The reset drops everything from an earlier call, including the warm routes; otherwise
    // reading the same routes twice into one object would fail as duplicates. When a later section
    // throws, out keeps the sections read before it.
    out = RuntimeConfig{};
    if (root.contains("localization")) read_localization(out, toml::find(root, "localization"));
    if (root.contains("runtime")) read_runtime(out, toml::find(root, "runtime"), project_root);
    if (root.contains("tamboro_timing")) game_config_read_tamboro_timing(out, toml::find(root, "tamboro_timing"));
    if (root.contains("timing")) game_config_read_timing(out, toml::find(root, "timing"));
    if (root.contains("video")) game_config_read_video(out, toml::find(root, "video"), project_root);
    if (root.contains("audio")) game_config_read_audio(out, toml::find(root, "audio"));
    if (root.contains("controller")) game_config_read_controller(out, toml::find(root, "controller"));
}

// Builds the route in a local and appends it after the last check, so a refused route leaves
// warm_cd_routes unchanged. label opens each message and tells the caller's sources apart.
void runtime_read_warm_cd_route(RuntimeConfig& out, const toml::value& route, const std::string& label) {
    if (!route.contains("arm_lba") || !route.contains("lbas"))
        config_fail("{} arm_lba and lbas are required", label);
    const s64 arm = config_get_int(route, "arm_lba");
    if (arm < 0 || arm > MAX_LBA) config_fail("{} arm_lba out of range: {}", label, arm);
    WarmCdRoute parsed;
    parsed.arm_lba = static_cast<u32>(arm);
    const auto lbas = toml::find<std::vector<toml::integer>>(route, "lbas");
    // Refusing an empty list here is what makes front() valid in the duplicate test below, for
    // this route and for those this function stored before.
    if (lbas.empty() || lbas.size() > MAX_ROUTE_LBAS) config_fail("{} lbas must contain 1..64 entries", label);
    for (const s64 lba : lbas) {
        if (lba < 0 || lba > MAX_LBA) config_fail("{} LBA out of range: {}", label, lba);
        parsed.lbas.push_back(static_cast<u32>(lba));
    }
    if (route.contains("instant_max_per_frame")) {
        const s64 rate = config_get_int(route, "instant_max_per_frame");
        if (rate < 1 || rate > 4096)
            config_fail("{} instant_max_per_frame out of range (1..4096): {}", label, rate);
        parsed.instant_max_per_frame = static_cast<u32>(rate);
    }
    // Routes are told apart by arm_lba and first LBA alone: with arm 100, the lists 200, 201 and
    // 200, 300 clash, while a list that starts with 201 is accepted.
    for (const WarmCdRoute& known : out.warm_cd_routes)
        if (known.arm_lba == parsed.arm_lba && known.lbas.front() == parsed.lbas.front())
            config_fail("{} duplicates route arm {} / first LBA {}", label, parsed.arm_lba, parsed.lbas.front());
    out.warm_cd_routes.push_back(std::move(parsed));
}

// Works on the text alone and does not touch the file system. Empty text passes.
void config_check_project_relative(std::string_view text, std::string_view field) {
    if (text.find('\0') != std::string_view::npos) config_fail("{} must not contain a NUL byte", field);
    const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // Both slashes and a drive prefix are refused on every platform. C:cache fails too, though no
    // slash follows the colon. The size test keeps text[1] from being read in a one-character
    // text.
    if (!text.empty() &&
        (text[0] == '/' || text[0] == '\\' || (text.size() >= 2 && text[1] == ':' && is_letter(text[0]))))
        config_fail("{} must be project-relative", field);
    size_t start = 0;
    // Takes the components one by one and compares each as a whole: cache/../x fails, while a..b
    // passes. The test uses <= because start equals size after a trailing slash, where substr is
    // still valid and yields an empty piece; the last piece sets start to size + 1 and ends the
    // loop.
    while (start <= text.size()) {
        size_t end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = text.size();
        if (text.substr(start, end - start) == "..") config_fail("{} must stay inside the project", field);
        start = end + 1;
    }
}
