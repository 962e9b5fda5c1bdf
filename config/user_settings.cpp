// settings.toml, read leniently: each key is taken when it has the right type
// and passes its check, and is otherwise dropped without a word; the rest of
// the file still counts.
#include "config/user_settings.h"

#include "config/config_read.h"
#include "config/game_config_sections.h"
#include "config/toml_read.h"
#include "textures/hd_path.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string_view>

namespace fs = std::filesystem;

namespace {

constexpr s64 HOTKEY_CODE_MAX = 2098151;
constexpr s64 DEADZONE_MAX = 32767;
// Kept in lowercase, since read_sections lowers the file's word before it compares.
constexpr const char* TAMBORO_TIMING_MODES[] = {"off", "easy", "stock", "custom", "medium", "permissive"};

// The candidate nearest to value; on a tie the smaller one (candidates ascending).
s32 snap_to_nearest(s64 value, std::initializer_list<s32> candidates) {
    // The strict comparison below keeps the earlier candidate on a tie: 125 among 50, 100, 150 and
    // 200 moves from 50 to 100 and stays there, as 150 is no nearer. The list must not be empty,
    // because its first entry is read at once.
    s32 best = *candidates.begin();
    for (const s32 candidate : candidates) {
        const s64 distance = value > candidate ? value - candidate : candidate - value;
        const s64 best_distance = value > best ? value - best : best - value;
        if (distance < best_distance) best = candidate;
    }
    return best;
}

// The low 32 bits of an integer, as a signed value.
s32 low32(const toml::value& value) {
    // Higher bits are dropped without a range check, so 4294967297 gives 1, while -1 stays -1. A
    // value that is not an integer raises, which the guard in key() catches.
    return static_cast<s32>(static_cast<u32>(toml::get<toml::integer>(value)));
}

// One section's keys, each read inside its own guard: a read that raises
// (a value of another type) or returns without storing leaves the member at
// its default and its flag clear.
class LenientSection {
public:
    explicit LenientSection(const toml::value& table) : table_(table) {}

    // The base of the typed readers below. What the callback raises ends here, so one bad key
    // cannot stop the keys after it. A callback must finish its checks before it writes to the
    // settings, because nothing is rolled back.
    template <typename Read>
    void key(const char* name, Read&& read) const {
        if (!table_.contains(name)) return;
        try {
            read(toml::find(table_, name));
        } catch (const std::exception&) {
        }
    }

    void flag(const char* name, u8& has, bool& member) const {
        key(name, [&](const toml::value& v) { store(has, member, toml::get<toml::boolean>(v)); });
    }
    void integer(const char* name, s64 lo, s64 hi, u8& has, s32& member) const {
        key(name, [&](const toml::value& v) {
            const s64 n = toml::get<toml::integer>(v);
            // Compared on 64 bits before the cast, so a huge number is dropped instead of wrapping
            // into the range.
            if (n >= lo && n <= hi) store(has, member, static_cast<s32>(n));
        });
    }
    void choice(const char* name, std::span<const ConfigChoice> choices, u8& has, s32& member) const {
        key(name, [&](const toml::value& v) {
            const std::string& word = toml::get<std::string>(v);
            for (const ConfigChoice& c : choices)
                if (word == c.word) return store(has, member, c.code);
        });
    }
    void number(const char* name, u8& has, double& member) const {
        // The value passed in goes unused because read_toml_number looks the key up itself; if
        // that raises, key() still catches it.
        key(name, [&](const toml::value&) { store(has, member, read_toml_number(table_, name)); });
    }
    void text(const char* name, u8& has, std::string& member) const {
        key(name, [&](const toml::value& v) {
            const std::string& s = toml::get<std::string>(v);
            // An empty string counts as not given, so the flag stays clear and the default stands.
            if (!s.empty()) store(has, member, s);
        });
    }
    void path(const char* name, u8& has, fs::path& member) const {
        key(name, [&](const toml::value& v) {
            const std::string& s = toml::get<std::string>(v);
            if (!s.empty()) store(has, member, fs::path(s));
        });
    }
    // A resolution: an integer 2..8640, or a preset name or digit string.
    void resolution(const char* name, u8& has, s32& member) const {
        key(name, [&](const toml::value& v) {
            s32 lines = 0;
            // Types are tested first, so a boolean or a float passes both branches without
            // raising. The integer form takes line counts alone: 1 and -1 are dropped. For a
            // string parse_resolution_lines decides, and lines is used only when it reports
            // success.
            if (v.is_integer()) {
                const s64 n = v.as_integer();
                if (n >= 2 && n <= 8640) store(has, member, static_cast<s32>(n));
            } else if (v.is_string() && parse_resolution_lines(v.as_string().str.c_str(), lines)) {
                store(has, member, lines);
            }
        });
    }

private:
    template <typename T, typename V>
    static void store(u8& has, T& member, V&& value) {
        member = std::forward<V>(value);
        has = 1;
    }

    // Borrowed, so the parsed root must outlive the section reader.
    const toml::value& table_;
};

// The section's table when the root has one; a section given as another kind
// of value is skipped like a bad key.
const toml::value* section(const toml::value& root, const char* name) {
    if (!root.contains(name)) return nullptr;
    const toml::value& value = toml::find(root, name);
    return value.is_table() ? &value : nullptr;
}

// Beside picture options this table carries settings such as turbo_loads, bios_hle and rewind.
// Numbers for fullscreen, scanline_strength and the two rewind keys are pulled to an accepted
// value, not dropped, and count as given.
void read_video(const LenientSection& t, UserSettings& s) {
    t.choice("renderer", CONFIG_RENDERERS, s.has_renderer, s.renderer);
    t.integer("supersampling", 1, 32, s.has_supersampling, s.supersampling);
    t.resolution("internal_resolution", s.has_internal_resolution, s.internal_resolution);
    t.flag("dynamic_resolution", s.has_dynamic_resolution, s.dynamic_resolution);
    t.resolution("dynamic_resolution_min", s.has_dynamic_resolution_min, s.dynamic_resolution_min);
    t.integer("window_width", 640, 7680, s.has_window_width, s.window_width);
    t.flag("antialiasing", s.has_antialiasing, s.antialiasing);
    t.choice("texture_filtering", CONFIG_TEXTURE_FILTERS, s.has_texture_filtering, s.texture_filtering);
    t.choice("fmv_filter", CONFIG_FMV_FILTERS, s.has_fmv_filter, s.fmv_filter);
    t.flag("geometry_correction", s.has_geometry_correction, s.geometry_correction);
    t.flag("perspective_texturing", s.has_perspective_texturing, s.perspective_texturing);
    t.choice("crt_filter", CONFIG_CRT_FILTERS, s.has_crt_filter, s.crt_filter);
    t.flag("scanlines", s.has_scanlines, s.scanlines);
    t.number("scanline_strength", s.has_scanline_strength, s.scanline_strength);
    if (s.has_scanline_strength)  // fmax/fmin also take a NaN to 0
        s.scanline_strength = std::fmin(std::fmax(s.scanline_strength, 0.0), 1.0);
    t.number("fov_scale", s.has_fov_scale, s.fov_scale);
    t.flag("auto_skip_fmv", s.has_auto_skip_fmv, s.auto_skip_fmv);
    t.flag("turbo_loads", s.has_turbo_loads, s.turbo_loads);
    t.flag("fast_boot", s.has_fast_boot, s.fast_boot);
    t.flag("bios_hle", s.has_bios_hle, s.bios_hle);
    t.key("fullscreen", [&](const toml::value& v) {
        // Takes a boolean as 1 or 0, or a number 0..2. The unsigned cast lets one comparison
        // refuse negatives too, as -1 becomes 4294967295; a refused number is stored as 0 and
        // still marked as given.
        const s32 mode = v.is_boolean() ? (v.as_boolean() ? 1 : 0) : low32(v);
        s.fullscreen = static_cast<u32>(mode) < 3 ? mode : 0;
        s.has_fullscreen = 1;
    });
    t.flag("low_latency_input", s.has_low_latency_input, s.low_latency_input);
    t.flag("render_thread", s.has_render_thread, s.render_thread);
    t.flag("present_thread", s.has_present_thread, s.present_thread);
    t.flag("frame_generation", s.has_frame_generation, s.frame_generation);
    t.choice("vsync", CONFIG_VSYNC_MODES, s.has_vsync, s.vsync);
    t.flag("frame_interpolation", s.has_frame_interpolation, s.frame_interpolation);
    t.key("frame_interpolation_fps", [&](const toml::value& v) {
        const s32 fps = low32(v);
        // 0 is let through as the display's own rate; negatives and 1..89 are dropped, so 60
        // leaves the default.
        if (fps != 0 && fps < 90) return;
        s.frame_interpolation_fps = fps;
        s.has_frame_interpolation_fps = 1;
    });
    t.key("aspect_ratio", [&](const toml::value& v) {
        u32 w = 0;
        u32 h = 0;
        if (!parse_aspect_ratio(toml::get<std::string>(v), w, h)) return;
        s.aspect_ratio_w = static_cast<s32>(w);
        s.aspect_ratio_h = static_cast<s32>(h);
        s.has_aspect_ratio = 1;
    });
    t.flag("adaptive_view", s.has_adaptive_view, s.adaptive_view);
    t.flag("rewind", s.has_rewind, s.rewind);
    t.key("rewind_depth", [&](const toml::value& v) {
        s.rewind_depth = snap_to_nearest(low32(v), {50, 100, 150, 200});
        s.has_rewind_depth = 1;
    });
    t.key("rewind_interval", [&](const toml::value& v) {
        // 6 lies as near to 4 as to 8 and becomes 4; 100 becomes 15.
        s.rewind_interval = snap_to_nearest(low32(v), {1, 4, 8, 12, 15});
        s.has_rewind_interval = 1;
    });
}

void read_memcard(const LenientSection& t, UserSettings& s) {
    t.path("dir", s.has_memcard_dir, s.memcard_dir);
    t.path("card1", s.has_card1, s.card1);
    t.path("card2", s.has_card2, s.card2);
    t.flag("enable1", s.has_enable1, s.enable1);
    t.flag("enable2", s.has_enable2, s.enable2);
}

// The shared deadzone has to come after the player loop, since it needs to know which players set
// their own.
void read_controller(const LenientSection& t, UserSettings& s) {
    for (int i = 0; i < SETTINGS_PLAYERS; ++i) {
        const std::string player = "p" + std::to_string(i + 1);
        t.text((player + "_device").c_str(), s.has_device[i], s.device[i]);
        t.key((player + "_analog").c_str(), [&](const toml::value& v) {
            s.pad_mode[i] = toml::get<toml::boolean>(v) ? PAD_MODE_ANALOG : PAD_MODE_DIGITAL;
            s.has_pad_mode[i] = 1;
        });
        // Read after the _analog key into the same member, so _mode wins when both are given.
        t.key((player + "_mode").c_str(), [&](const toml::value& v) {
            s.pad_mode[i] = config_parse_pad_mode_lenient(toml::get<std::string>(v), PAD_MODE_ANALOG);
            s.has_pad_mode[i] = 1;
        });
        t.integer((player + "_deadzone").c_str(), 0, DEADZONE_MAX, s.has_player_deadzone[i], s.player_deadzone[i]);
    }
    t.flag("multitap", s.has_multitap, s.multitap);
    t.flag("multitap_analog", s.has_multitap_analog, s.multitap_analog);
    t.integer("deadzone", 0, DEADZONE_MAX, s.has_deadzone, s.deadzone);
    if (!s.has_deadzone) return;
    // The shared deadzone fills in every player without a deadzone of its own.
    for (int i = 0; i < SETTINGS_PLAYERS; ++i) {
        // With deadzone = 8000 and p2_deadzone = 4000, p1 gets 8000 and p2 keeps 4000. A
        // p2_deadzone of 40000 was dropped above, so p2 would take 8000. After the loop an own
        // value can no longer be told from a shared one.
        if (s.has_player_deadzone[i]) continue;
        s.player_deadzone[i] = s.deadzone;
        s.has_player_deadzone[i] = 1;
    }
}

// Each section fills members that no other section here touches, so the order of the sections is
// free; only keys within a section can depend on order.
void read_sections(const toml::value& root, UserSettings& s) {
    if (const toml::value* t = section(root, "video")) read_video(LenientSection(*t), s);
    if (const toml::value* t = section(root, "audio")) {
        const LenientSection audio(*t);
        audio.key("frequency", [&](const toml::value& v) {
            const s64 hz = toml::get<toml::integer>(v);
            if (hz != 32000 && hz != 32040 && hz != 44100 && hz != 48000) return;
            s.frequency = static_cast<s32>(hz);
            s.has_frequency = 1;
        });
        audio.flag("spu_hq", s.has_spu_hq, s.spu_hq);
    }
    if (const toml::value* t = section(root, "hotkeys")) {
        const LenientSection hotkeys(*t);
        hotkeys.integer("rewind_pad", 0, HOTKEY_CODE_MAX, s.has_rewind_pad, s.rewind_pad);
        hotkeys.integer("save_state_menu_pad", 0, HOTKEY_CODE_MAX, s.has_save_state_menu_pad, s.save_state_menu_pad);
        hotkeys.integer("fast_forward_pad", 0, HOTKEY_CODE_MAX, s.has_fast_forward_pad, s.fast_forward_pad);
        hotkeys.integer("fast_forward_toggle_pad", 0, HOTKEY_CODE_MAX, s.has_fast_forward_toggle_pad,
                        s.fast_forward_toggle_pad);
    }
    if (const toml::value* t = section(root, "launcher"))
        LenientSection(*t).flag("skip_launcher", s.has_skip_launcher, s.skip_launcher);
    if (const toml::value* t = section(root, "netplay")) {
        const LenientSection netplay(*t);
        netplay.text("player_name", s.has_player_name, s.player_name);
        netplay.text("lobby_url", s.has_lobby_url, s.lobby_url);
    }
    if (const toml::value* t = section(root, "bios")) LenientSection(*t).path("path", s.has_bios_path, s.bios_path);
    if (const toml::value* t = section(root, "disc")) {
        const LenientSection disc(*t);
        disc.path("path", s.has_disc_path, s.disc_path);
        disc.key("selected", [&](const toml::value& v) {
            const s32 selected = low32(v);
            // Counts from 1, so 0 and negatives become 1 and are still marked as given.
            s.disc_selected = selected < 2 ? 1 : selected;
            s.has_disc_selected = 1;
        });
    }
    if (const toml::value* t = section(root, "memcard")) read_memcard(LenientSection(*t), s);
    if (const toml::value* t = section(root, "localization"))
        LenientSection(*t).text("language", s.has_language, s.language);
    if (const toml::value* t = section(root, "tamboro_timing")) {
        const LenientSection timing(*t);
        timing.key("mode", [&](const toml::value& v) {
            std::string mode = toml::get<std::string>(v);
            config_lower_ascii(mode);
            for (const char* known : TAMBORO_TIMING_MODES) {
                if (mode != known) continue;
                s.tamboro_timing_mode = mode;
                s.has_tamboro_timing_mode = 1;
            }
        });
        timing.integer("extra_early", 0, 60, s.has_tamboro_extra_early, s.tamboro_extra_early);
        timing.integer("extra_late", 0, 60, s.has_tamboro_extra_late, s.tamboro_extra_late);
    }
    if (const toml::value* t = section(root, "controller")) read_controller(LenientSection(*t), s);
}

// "line L, column C: <the library's first message line>". The library's
// message shows the line and a caret under the fault ("   |     ^--- here");
// the position is taken from there, as its own location names only the line's
// first column.
std::string settings_parse_error_text(const toml::exception& e) {
    const std::string what = e.what();
    std::string first = what.substr(0, what.find('\n'));
    // The reader's own refusals carry no location (they place themselves).
    if (e.location().file_name() == "unknown file") return first;
    if (first.rfind("[error] ", 0) == 0) first.erase(0, 8);
    size_t line = e.location().line(), column = e.location().column();
    std::string previous;
    for (size_t at = 0; at < what.size();) {
        // min() covers a last line without a newline: end is then the size, and at = end + 1 ends
        // the loop. A raw npos would wrap to 0 there and the walk would start over.
        const size_t end = std::min(what.find('\n', at), what.size());
        const std::string text = what.substr(at, end - at);
        const size_t bar = previous.find(" | "), caret = text.find('^');
        // The pair sought is a source line "NN | text" with the caret line right under it. The
        // text begins at bar + 3, so a caret further left belongs to the margin.
        if (caret != std::string::npos && bar != std::string::npos && caret > bar + 2) {
            const std::string number = previous.substr(0, bar);
            const size_t digits = number.find_first_not_of(' ');
            if (digits != std::string::npos) line = std::strtoul(number.c_str() + digits, nullptr, 10);
            // For " 12 | key = = 3" bar is 3 and the text starts at 6; a caret at 12 gives column
            // 7, the second equals sign.
            column = caret - (bar + 3) + 1;
            break;
        }
        previous = text;
        at = end + 1;
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + first;
}

}  // namespace

// A missing file gives plain defaults; one that cannot be opened or parsed gives defaults with
// parse_failed and a message. Keys are read only after the whole file has parsed, so a malformed
// file contributes none.
UserSettings settings_load(const fs::path& path) {
    UserSettings settings;
    if (path.empty()) return settings;
    std::error_code ec;
    if (!fs::exists(path, ec)) return settings;
    toml::value root;
    // toml::exception is caught ahead of std::exception, its base, or the position would be lost.
    // Oversized, too deeply nested and non-UTF-8 files arrive there; one that cannot be opened
    // goes to the second handler.
    try {
        root = config_toml_parse_file(path);
    } catch (const toml::exception& e) {
        settings.parse_failed = 1;
        settings.parse_error = settings_parse_error_text(e);
        return settings;
    } catch (const std::exception& e) {
        settings.parse_failed = 1;
        settings.parse_error = e.what();
        return settings;
    }
    read_sections(root, settings);
    return settings;
}

// Turns an absolute path inside base into one relative to it, and otherwise gives the path back
// unchanged. With base /games/kv, /games/kv/cards/a.mcd becomes cards/a.mcd, while
// /games/other/a.mcd would come out as ../other/a.mcd and is left as it was.
fs::path settings_relative_path(const fs::path& path, const fs::path& base) {
    if (path.empty() || base.empty()) return path;
    if (!hd_path_is_absolute(path) && !path.is_absolute()) return path;
    std::error_code ec;
    // Both sides are resolved alike, links and dots included, because the comparison after this
    // looks at names only. The weak form allows a path whose last parts do not exist yet.
    const fs::path canonical_base = fs::weakly_canonical(base, ec);
    if (ec) return path;
    const fs::path canonical_path = fs::weakly_canonical(path, ec);
    if (ec) return path;
    const fs::path relative = canonical_path.lexically_relative(canonical_base);
    // The result is empty when the two share no root, such as different drives; the test also
    // guards the begin() read next.
    if (relative.empty() || relative.is_absolute() || hd_path_is_absolute(relative)) return path;
    // Compares a whole component, so a folder named ..saves within base still counts as inside.
    if (*relative.begin() == "..") return path;
    return relative;
}
