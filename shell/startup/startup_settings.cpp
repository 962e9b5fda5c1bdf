// The player's settings.toml in the start-up merge, the mod-owned clamps and
// the environment overrides of the video values (see startup_config.h).
#include "shell/startup/startup_config.h"

#include "config/env_switch.h"
#include "config/game_config.h"
#include "config/user_settings.h"
#include "core/gte/gte_view.h"
#include "shell/startup/startup_discs.h"
#include "shell/startup/startup_utils.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace stdfs = std::filesystem;

namespace {

// A whole decimal number, trailing white space allowed.
std::optional<double> parse_env_number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE from
    // an earlier call would otherwise reject a good number.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The end pointer still at the start means no digits were read. ERANGE turns away numbers a
    // double cannot hold, such as "1e999".
    if (end == text.c_str() || errno == ERANGE) return std::nullopt;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r' || *end == '\f' || *end == '\v') ++end;
    // Anything left after the white space rejects the whole text: "1.5 " gives 1.5, "1.5x" gives
    // nothing. strtod also reads "inf" and "nan", which pass here and are stopped by fov_in_range.
    if (*end) return std::nullopt;
    return value;
}

// Shared by the settings.toml key and PSX_GTE_FOV_SCALE, so both sources keep the same limits: 0
// is refused, 8 is accepted.
bool fov_in_range(double v) { return std::isfinite(v) && v > 0.0 && v <= 8.0; }

// A number in any form strtol reads, or nothing.
std::optional<long> env_long(const char* name) {
    const std::optional<std::string> raw = env_read_uncached(name);
    if (!raw || raw->empty()) return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(raw->c_str(), &end, 10);
    // Looser than parse_env_number: only the start must be a number, so "60abc" reads as 60, while
    // "on" gives nothing and the caller keeps its value.
    if (end == raw->c_str()) return std::nullopt;
    return value;
}

// settings.toml could not be parsed: it is kept for the player under the
// first free name of ".bad", ".bad.2", ".bad.3" ..., so an earlier broken copy
// is never overwritten.
void set_broken_file_aside(const stdfs::path& path, const std::string& error) {
    constexpr int kMaxCopies = 1000;
    stdfs::path bad;
    // Starts as an error so that the loop is entered, and so that it still reads as a failure if
    // every name turns out to be taken.
    std::error_code ec = std::make_error_code(std::errc::file_exists);
    for (int n = 1; n <= kMaxCopies && ec; ++n) {
        // Begins again from the plain path each round, because += appends to the name and the
        // suffixes would pile up otherwise.
        bad = path;
        bad += n == 1 ? std::string(".bad") : ".bad." + std::to_string(n);
        std::error_code exists_ec;
        // symlink_status does not follow links, so a dangling link under this name also counts as
        // taken and is not replaced by the rename.
        if (stdfs::exists(stdfs::symlink_status(bad, exists_ec))) continue;
        ec.clear();
        // A failed rename sets ec again and the loop goes on to the next number; success ends it
        // with bad holding the new name.
        stdfs::rename(path, bad, ec);
    }
    std::string body = "settings.toml has a TOML syntax error";
    if (!error.empty()) body += " (" + error + ")";
    body += ", so ALL settings in it were ignored this run (renderer, BIOS/disc paths, everything).\n\n";
    // ec tells the two outcomes apart: still set means no rename worked and the file is where it
    // was.
    body += ec ? "The broken file was left at:\n" + path.string() : "The broken file was preserved as:\n" + bad.string();
    body += "\n\nFix the syntax error and rename the file back to settings.toml, or leave it: the program runs "
            "with its default settings until a settings.toml is there again.";
    shell_message_box(ShellMessageKind::Warning, "Settings file ignored", body);
}

// Each has_ flag tells whether the file held that key. A missing key leaves what v already holds,
// so values merged earlier survive a partial settings.toml.
void apply_video_keys(const UserSettings& s, const GameConfig* config, ShellVideoValues* v) {
    if (s.has_renderer) {
        // Either of the two flags is enough. Without a game description Vulkan counts as not
        // offered, and a stored 2 (Vulkan) falls back to 1 (OpenGL).
        const bool vulkan_offered = config && (config->offer_vulkan || config->runtime.offer_vulkan);
        if (s.renderer == 2 && !vulkan_offered) {
            v->renderer = 1;
            std::printf("kelvane: settings requested Vulkan, but this game does not offer Vulkan in the launcher; "
                        "using OpenGL.\n");
        } else {
            v->renderer = s.renderer;
        }
    }
    // Supersampling clears the internal resolution, so this must stay ahead of the
    // internal_resolution key. With both keys in the file the explicit resolution survives; with
    // supersampling alone it ends as 0.
    if (s.has_supersampling) {
        v->supersampling = s.supersampling;
        v->internal_resolution = 0;
    }
    if (s.has_internal_resolution) v->internal_resolution = s.internal_resolution;
    if (s.has_dynamic_resolution) v->dynamic_resolution = s.dynamic_resolution;
    if (s.has_dynamic_resolution_min) v->dynamic_resolution_min = s.dynamic_resolution_min;
    if (s.has_window_width) v->window_width = s.window_width;
    if (s.has_antialiasing) v->antialiasing = s.antialiasing ? 1 : 0;
    if (s.has_texture_filtering) v->texture_filtering = s.texture_filtering;
    if (s.has_fmv_filter) v->fmv_filter = s.fmv_filter;
    if (s.has_geometry_correction) v->geometry_correction = s.geometry_correction;
    if (s.has_perspective_texturing) v->perspective_texturing = s.perspective_texturing;
    if (s.has_crt_filter) v->crt_filter = s.crt_filter;
    if (s.has_scanlines) v->scanlines = s.scanlines ? 1 : 0;
    if (s.has_scanline_strength) v->scanline_strength = static_cast<float>(s.scanline_strength);
    if (s.has_fov_scale) {
        // An out-of-range value is reported and dropped, leaving the earlier fov_scale in place
        // rather than clamping it to the nearest limit.
        if (fov_in_range(s.fov_scale)) v->fov_scale = s.fov_scale;
        else std::fprintf(stderr, "kelvane: settings.toml [video] fov_scale %g ignored (must be > 0 and <= 8)\n", s.fov_scale);
    }
    if (s.has_auto_skip_fmv) v->auto_skip_fmv = s.auto_skip_fmv;
    if (s.has_turbo_loads) {
        // Copied even though the message calls it ignored: clamp_mod_owned clears it later in the
        // same merge.
        v->turbo_loads = s.turbo_loads;
        if (s.turbo_loads)
            std::printf("kelvane: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the "
                        "\"Fast Loading (host pacing)\" mod instead. The stale key is dropped on the next settings "
                        "save.\n");
    }
    if (s.has_fullscreen) v->fullscreen = s.fullscreen;
    if (s.has_low_latency_input) v->low_latency_input = s.low_latency_input;
    if (s.has_render_thread) v->render_thread = s.render_thread;
    if (s.has_present_thread) v->present_thread = s.present_thread;
    if (s.has_frame_generation) v->frame_generation = s.frame_generation;
    if (s.has_vsync) v->vsync = s.vsync;
    if (s.has_frame_interpolation) v->frame_interpolation = s.frame_interpolation;
    if (s.has_frame_interpolation_fps) v->frame_interpolation_fps = s.frame_interpolation_fps;
    if (s.has_aspect_ratio) {
        v->aspect_w = s.aspect_ratio_w;
        v->aspect_h = s.aspect_ratio_h;
    }
    if (s.has_rewind) v->rewind = s.rewind;
    if (s.has_rewind_depth) v->rewind_depth = s.rewind_depth;
    if (s.has_rewind_interval) v->rewind_interval = s.rewind_interval;
    if (s.has_frequency) v->audio_frequency = s.frequency;
    if (s.has_spu_hq) v->spu_hq = s.spu_hq;
}

// Command line first, then settings.toml: a BIOS or disc given there is not replaced by the stored
// path. Relative paths from the file are taken against the executable's folder, not the current
// one.
void apply_paths(const UserSettings& s, const GameConfig* config, bool cli_bios_given, bool cli_disc_given,
                 const char* argv0, ShellStartupConfig* out) {
    if (!cli_bios_given && s.has_bios_path && !s.bios_path.empty()) {
        out->bios_path = shell_join_to_exe_dir(argv0, s.bios_path).string();
        out->bios_given = true;
    }
    if (!cli_disc_given && s.has_disc_path && !s.disc_path.empty())
        out->disc_candidate = shell_join_to_exe_dir(argv0, s.disc_path).string();
    std::vector<std::string> discs;
    if (config)
        for (const auto& p : config->disc_paths) discs.push_back(p.string());
    const s32 count = static_cast<s32>(discs.size());
    // Disc numbers count from 1 here, while the discs vector counts from 0.
    s32 index = s.has_disc_selected ? s.disc_selected : 1;
    // The upper limit goes first so that the lower one has the last word. With 3 discs a stored 5
    // becomes 3; with no discs index drops to 0 and is then raised to 1, so disc_index is at least
    // 1.
    if (index > count) index = count;
    if (index < 1) index = 1;
    out->disc_index = index;
    // With fewer than two discs there is nothing to choose, and the candidate set above stands.
    if (!cli_disc_given && count >= 2) {
        // A stored selection outranks disc_path: it replaces the candidate that was just taken
        // from the file.
        if (s.has_disc_selected) {
            out->disc_candidate = discs[static_cast<size_t>(index) - 1];
        } else {
            // Without a stored selection the number follows the candidate instead: position 1 in
            // the list becomes disc 2. A negative result keeps disc 1.
            const int at = shell_disc_index(discs, out->disc_candidate);
            if (at >= 0) out->disc_index = at + 1;
        }
    }
    if (s.has_memcard_dir) out->memcard_dir = shell_join_to_exe_dir(argv0, s.memcard_dir);
    if (s.has_card1) out->card1 = shell_join_to_exe_dir(argv0, s.card1);
    if (s.has_card2) out->card2 = shell_join_to_exe_dir(argv0, s.card2);
    if (s.has_enable1) out->enable1 = s.enable1;
    if (s.has_enable2) out->enable2 = s.enable2;
}

void apply_controller_and_misc(const UserSettings& s, ShellStartupConfig* out) {
    // codes and given are walked with one index that is also cast to ShellPadShortcut, so both
    // arrays must list the shortcuts in the order of that enum.
    const std::array<s32*, SHELL_SHORTCUT_COUNT> codes = {&out->pad_codes[0], &out->pad_codes[1], &out->pad_codes[2],
                                                          &out->pad_codes[3]};
    const std::array<std::pair<u8, s32>, SHELL_SHORTCUT_COUNT> given = {
        std::pair{s.has_rewind_pad, s.rewind_pad}, {s.has_save_state_menu_pad, s.save_state_menu_pad},
        {s.has_fast_forward_pad, s.fast_forward_pad}, {s.has_fast_forward_toggle_pad, s.fast_forward_toggle_pad}};
    for (int i = 0; i < SHELL_SHORTCUT_COUNT; ++i)
        if (given[static_cast<size_t>(i)].first)
            *codes[static_cast<size_t>(i)] =
                shell_pad_code_or_default(static_cast<ShellPadShortcut>(i), given[static_cast<size_t>(i)].second);
    for (size_t p = 0; p < out->players.size(); ++p) {
        if (s.has_device[p]) out->players[p].text = s.device[p];
        if (s.has_pad_mode[p]) out->players[p].pad_mode = s.pad_mode[p];
        if (s.has_player_deadzone[p]) out->players[p].deadzone = s.player_deadzone[p];
    }
    // Kept apart from the per-player deadzones above; setting one does not touch the other.
    if (s.has_deadzone) out->shared_deadzone = s.deadzone;
    if (s.has_language) out->language = s.language;
    if (s.has_player_name) out->player_name = s.player_name;
    if (s.has_fast_boot) out->fast_boot = s.fast_boot;
    if (s.has_bios_hle) out->bios_hle = s.bios_hle;
}

// Values a mod owns on this title: the legacy settings are cleared.
void clamp_mod_owned(ShellVideoValues* v) {
    // Each message appears only if there was something to clear, so a configuration without these
    // legacy values stays silent.
    if (v->auto_skip_fmv) {
        v->auto_skip_fmv = false;
        std::printf("kelvane: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n");
    }
    if (v->turbo_loads) {
        v->turbo_loads = false;
        std::printf("kelvane: Turbo loads is mod-owned on PSX; ignoring the legacy value\n");
    }
    // Either value alone triggers the reset of both, so a leftover frame rate cannot remain
    // without its switch.
    if (v->frame_interpolation || v->frame_interpolation_fps) {
        v->frame_interpolation = false;
        v->frame_interpolation_fps = 0;
        std::printf("kelvane: Frame interpolation is mod-owned for this title; ignoring the legacy Settings value\n");
    }
    if (v->aspect_w != 4 || v->aspect_h != 3) {
        // Printed before the assignment so that the line shows the old ratio, for example 16:9 ->
        // 4:3.
        std::printf("kelvane: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n", v->aspect_w,
                    v->aspect_h);
        v->aspect_w = 4;
        v->aspect_h = 3;
    }
}

}  // namespace

// An unset variable, or one that does not start with a number, leaves its value alone. For the
// switches, any number other than 0 means on.
void shell_merge_video_env(ShellVideoValues* v) {
    if (const auto x = env_long("PSX_LOW_LATENCY_INPUT")) v->low_latency_input = *x != 0;
    if (const auto x = env_long("PSX_VSYNC")) v->vsync = static_cast<s32>(*x);
    if (const auto x = env_long("PSX_SMOOTH_60FPS")) v->smooth_60fps = *x != 0;
    if (const auto x = env_long("PSX_FRAME_INTERPOLATION")) v->frame_interpolation = *x != 0;
    // Takes 0 or 90 and up; 60 is ignored and the earlier value stays. The upper bound matters
    // where long is wider than 32 bits, as the cast would change a larger number.
    if (const auto x = env_long("PSX_FRAME_INTERPOLATION_FPS"); x && (*x == 0 || (*x >= 90 && *x <= INT32_MAX)))
        v->frame_interpolation_fps = static_cast<s32>(*x);
}

// The order decides who wins: settings.toml, then the FOV variable, then the mod-owned clamps,
// then the other video variables. The clamps therefore remove values from the file, but not those
// from the environment.
void shell_merge_user_settings(const stdfs::path& settings_path, const UserSettings& settings, const GameConfig* config,
                               bool cli_bios_given, bool cli_disc_given, const char* argv0, ShellStartupConfig* out) {
    // After a syntax error no key is applied, not even the ones that parsed; out keeps its earlier
    // values, and the steps below still run on them.
    if (settings.parse_failed) {
        set_broken_file_aside(settings_path, settings.parse_error);
    } else {
        apply_video_keys(settings, config, &out->video);
        apply_paths(settings, config, cli_bios_given, cli_disc_given, argv0, out);
        apply_controller_and_misc(settings, out);
    }
    if (const std::optional<std::string> env = env_read_uncached("PSX_GTE_FOV_SCALE")) {
        const std::optional<double> value = parse_env_number(*env);
        if (value && fov_in_range(*value)) out->video.fov_scale = *value;
        else std::fprintf(stderr, "kelvane: PSX_GTE_FOV_SCALE=\"%s\" ignored (must be a number > 0 and <= 8)\n", env->c_str());
    }
    // The scale is passed as a ratio in thousandths: 1.25 becomes 1250 against 1000, and the limit
    // of 8 becomes 8000. lround keeps a product just under a whole number from being cut down by
    // one.
    gte_set_fov_ratio(1000, static_cast<s32>(std::lround(1000.0 * out->video.fov_scale)));
    clamp_mod_owned(&out->video);
    // Must follow clamp_mod_owned: the other way round, PSX_FRAME_INTERPOLATION=1 would be cleared
    // again at once.
    shell_merge_video_env(&out->video);
    std::fflush(stdout);
    std::fflush(stderr);
}
