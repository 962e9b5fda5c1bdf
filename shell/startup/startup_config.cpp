// The game description's part of the start-up merge and the gamepad
// shortcut codes (see startup_config.h).
#include "shell/startup/startup_config.h"

#include "config/env_switch.h"
#include "config/game_config.h"
#include "config/title_profile.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/threads.h"
#include "core/cpu/vsync_hle.h"
#include "gl/gl_options.h"
#include "gl/raster/gl_pgxp.h"
#include "input/sio_pad.h"
#include "mods/session/session_state.h"
#include "platform/host_input.h"
#include "shell/host/host_state.h"
#include "shell/launcher/launcher.h"
#include "shell/netplay/netplay.h"
#include "shell/netplay/netplay_profile.h"
#include "shell/startup/startup_discs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Limit for each of the two horizon site lists separately; entries past it are dropped without a
// message.
constexpr size_t kHorizonSitesMax = 48;
constexpr size_t kGatePredicatesMax = 8;

// Keeps the description's order, so element 0 is the first disc, which the merge takes as the disc
// candidate.
std::vector<std::string> disc_texts(const GameConfig& config) {
    std::vector<std::string> discs;
    for (const auto& p : config.disc_paths) discs.push_back(p.string());
    return discs;
}

// Idle skip: PSX_IDLE_SKIP when set (on exactly when it begins with '1'),
// else the description's switch.
void merge_idle_skip(const RuntimeConfig& runtime) {
    // A variable that is present decides alone, even against the description: "yes" or an empty
    // value turns idle skip off, because neither begins with '1'.
    const std::optional<std::string> env = env_read_uncached("PSX_IDLE_SKIP");
    const bool on = env ? (!env->empty() && (*env)[0] == '1') : runtime.idle_skip;
    clock_set_idle_skip(on ? 1 : 0);
    std::printf("kelvane: idle_skip %s%s\n", on ? "enabled" : "disabled", env ? " (environment override)" : "");
}

// Sets up the gate before the factor. The old watches are cleared before the description's
// predicates are added, so merging a second time replaces them instead of piling them up.
// Predicates after the eighth are ignored.
void merge_cycle_scale(const RuntimeConfig& runtime) {
    clock_set_speed_gated(runtime.guest_cycle_scale_gated ? 1 : 0);
    clock_clear_speed_watches();
    clock_set_watch_reader(clock_ram_watch_reader);
    size_t predicates = 0;
    for (const CycleScaleGatePredicate& p : runtime.guest_cycle_scale_gate) {
        if (predicates == kGatePredicatesMax) break;
        clock_add_speed_watch(p.addr, p.size, p.mask, p.value);
        ++predicates;
    }
    u32 scale = runtime.guest_cycle_scale;
    if (const std::optional<std::string> env = env_read_uncached("PSX_GUEST_CYCLE_SCALE")) {
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(env->c_str(), &end, 10);
        // Leading digits are enough, so "4abc" gives 4. Text without a number, zero, a negative
        // value or one that overflows long leaves the description's scale in force, and a value
        // above CLOCK_SCALE_MAX is lowered to it. The description's own scale does not pass
        // through this clamp.
        if (end != env->c_str() && errno == 0 && value > 0) scale = value > CLOCK_SCALE_MAX ? CLOCK_SCALE_MAX : static_cast<u32>(value);
    }
    clock_set_speed_factor(scale);
    if (scale != 1)
        std::fprintf(stderr,
                     "[timing] guest_cycle_scale %u%s%s (instructions charge 1/%u of their guest cycles; "
                     "VBlank/timers/CD/SPU/DMA unchanged)\n",
                     scale, predicates ? ", RAM gate" : "", runtime.guest_cycle_scale_gated ? ", mod gate" : "", scale);
}


// The overlay region floor and the text image's low bound, from the game
// image's extent and the overrides.
void merge_overlay_floor(const GameConfig& config) {
    // The mask removes the MIPS segment bits, so 0x80018000 becomes 0x00018000 and the cached,
    // uncached and physical forms of an address compare equal.
    const u32 load = config.load_address & 0x1FFFFFFFu;
    const u32 text = config.text_size & 0x1FFFFFFFu;
    u32 floor = 0x10000;
    u32 text_lo = 0;
    if (load + text > 0x10000) floor = load + text;
    // With load 0x18000 and a text size of 0x80000, the floor is 0x98000 and text_lo is 0x18000.
    // An image that starts exactly at 0x10000 leaves text_lo at 0.
    if (load >= 0x10001 && load < floor) text_lo = load;
    const RuntimeConfig& r = config.runtime;
    // An override that falls below 0x10000 after masking is ignored, and the value computed from
    // the image stays.
    if (r.has_overlay_region_floor && (r.overlay_region_floor & 0x1FFFFFFFu) >= 0x10000)
        floor = r.overlay_region_floor & 0x1FFFFFFFu;
    // Read last, so the environment beats the description. Base 0 accepts decimal, 0x-prefixed
    // hexadecimal and 0-prefixed octal; a refused value changes nothing.
    if (const std::optional<std::string> env = env_read_uncached("PSX_OVERLAY_REGION_FLOOR")) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(env->c_str(), &end, 0);
        if (end != env->c_str() && (v & 0x1FFFFFFFu) >= 0x10000) floor = static_cast<u32>(v) & 0x1FFFFFFFu;
    }
    std::printf("kelvane: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n", floor, text_lo);
}

}  // namespace

// Copies field by field into a record that already holds defaults. Fields not assigned here, such
// as fullscreen, rewind and audio_frequency, keep what the record held.
void shell_copy_video_defaults(const RuntimeConfig& r, ShellVideoValues* v) {
    v->renderer = r.renderer;
    v->supersampling = static_cast<s32>(r.supersampling);
    v->internal_resolution = r.internal_resolution;
    v->dynamic_resolution = r.dynamic_resolution;
    v->dynamic_resolution_min = r.dynamic_resolution_min;
    // A width of 0 or less means the description gives none, so the record's earlier width
    // survives.
    if (r.window_width > 0) v->window_width = static_cast<s32>(r.window_width);
    v->antialiasing = r.antialiasing ? 1 : 0;
    v->texture_filtering = r.texture_filtering;
    v->fmv_filter = r.fmv_filter;
    v->geometry_correction = r.geometry_correction;
    v->perspective_texturing = r.perspective_texturing;
    v->crt_filter = r.crt_filter;
    v->scanlines = r.scanlines ? 1 : 0;
    v->scanline_strength = static_cast<float>(r.scanline_strength);
    v->auto_skip_fmv = r.auto_skip_fmv;
    v->low_latency_input = r.low_latency_input;
    v->render_thread = r.render_thread;
    v->present_thread = r.present_thread;
    v->frame_generation = r.frame_generation;
    v->vsync = r.vsync;
    v->frame_interpolation = r.frame_interpolation;
    v->frame_interpolation_fps = r.frame_interpolation_fps;
    v->aspect_w = static_cast<s32>(r.aspect_ratio_w);
    v->aspect_h = static_cast<s32>(r.aspect_ratio_h);
    v->spu_hq = r.spu_hq;
}

// 1000 itself is refused because it would be a button combination with an empty mask. A
// combination such as 1272 is 1000 + 256 + 16, that is buttons 8 and 4 held together.
bool shell_pad_code_valid(s32 code) {
    return code == 0 || (code >= 1 && code <= 26) || (code >= 100 && code <= 111) || code > 1000;
}

s32 shell_pad_code_or_default(ShellPadShortcut shortcut, s32 code) {
    // 0 is a valid code, so a shortcut deliberately set to none stays off instead of returning to
    // its default. The shortcut indexes the table unchecked and must be below
    // SHELL_SHORTCUT_COUNT.
    return shell_pad_code_valid(code) ? code : SHELL_SHORTCUT_DEFAULTS[shortcut];
}

bool shell_apply_direct_shortcut(const std::string& action, const std::string& button, ShellStartupConfig* out) {
    // The order must match ShellPadShortcut, since the position found here becomes the index into
    // pad_codes.
    static const char* const kActions[SHELL_SHORTCUT_COUNT] = {"rewind", "save_state_menu", "fast_forward",
                                                               "fast_forward_toggle"};
    int index = -1;
    for (int i = 0; i < SHELL_SHORTCUT_COUNT; ++i)
        if (action == kActions[i]) index = i;
    const int number = host_get_gamepad_button_from_string(button.c_str());
    // Both names are checked before anything is written, so a refused pair leaves the earlier code
    // in place. The limit of 25 also keeps the shift and the sum well inside s32.
    if (index < 0 || number < 0 || number > 25) {
        std::fprintf(stderr, "kelvane: [controller] direct_shortcut '%s' / button '%s' not recognised; ignored\n",
                     action.c_str(), button.c_str());
        return false;
    }
    // Button 4 gives 1000 + 16 = 1016. The result holds a single button, and since the mask is at
    // least 1 it passes shell_pad_code_valid.
    out->pad_codes[static_cast<size_t>(index)] = 1000 + (1 << number);
    return true;
}

// Values that later steps still need go into out; the others go straight to their consumers
// through setters. It must run before the settings and environment layers, because it overwrites
// fields such as the video values without looking at what they hold.
void shell_merge_game_config(const GameConfig* config, ShellStartupConfig* out) {
    if (!config) {
        // A run without a description hands over empty serial tables and leaves out untouched, so
        // description_in_use keeps its value.
        shell_set_disc_serials({}, {});
        return;
    }
    const RuntimeConfig& r = config->runtime;
    out->description_in_use = true;

    // 1. the per-disc tables
    const std::vector<std::string> discs = disc_texts(*config);
    // The same disc list goes to the serials here and to the requirements below, so both tables
    // are given the discs in one order.
    shell_set_disc_serials(discs, config->disc_serials);
    DiscRequirements requirements;
    requirements.require_cue = config->require_cue ? 1 : 0;
    requirements.required_tracks = config->required_tracks;
    requirements.has_required_leadout = config->has_required_leadout_lba ? 1 : 0;
    requirements.required_leadout_lba = static_cast<u32>(config->required_leadout_lba);
    requirements.required_disc_fp = config->required_disc_fp;
    shell_set_disc_requirements(requirements, discs, config->required_disc_fps);
    // Only a fallback for later layers; with no discs listed, the existing candidate stays.
    if (!discs.empty()) out->disc_candidate = discs[0];
    // 2. the title settings package applies when the title's netplay profile
    // names one
    const TitleNetplayProfile* profile = netplay_profile_get();
    // The tests run left to right, so a missing profile, a null package id and an empty one each
    // end in 0 without reading through a null pointer.
    KelvaneV4::mod_set_title_settings_flag(profile && profile->settings_package_id && *profile->settings_package_id ? 1 : 0);
    // and the local view's split with its fixed-aspect choice
    const std::string& aspect = config->local_viewport_aspect;
    // An aspect text that matches none of the four, including an empty one, becomes 0.
    netplay_set_split_view(NetplaySplitView{config->local_viewport == "vertical_split",
                                            aspect == "16:9"       ? 1
                                            : aspect == "21:9"     ? 2
                                            : aspect == "adaptive" ? 3
                                            : aspect == "fixed"    ? 4
                                                                   : 0});

    // 3. deprecated runtime keys
    if (r.has_turbo_loads || r.has_offer_turbo_loads) {
        // The keys are only reported and switch nothing on. When both are present, the message
        // names "turbo_loads / offer_turbo_loads".
        std::string keys = r.has_turbo_loads ? "turbo_loads" : "";
        if (r.has_offer_turbo_loads) keys += keys.empty() ? "offer_turbo_loads" : " / offer_turbo_loads";
        std::printf("kelvane: game.toml [runtime] %s is DEPRECATED and ignored; load acceleration is off unless the "
                    "player enables the \"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n",
                    keys.c_str());
    }
    if (r.turbo_audio_sink) std::printf("kelvane: turbo_audio_sink enabled (opt-in)\n");

    // 4. idle skip; 5. the VBlank horizon sites
    merge_idle_skip(r);
    // Each list is counted from zero, so a full main list takes no room from the extra sites.
    for (size_t i = 0; i < config->event_horizon_sites.size() && i < kHorizonSitesMax; ++i)
        vsync_hle_add_horizon_site(config->event_horizon_sites[i]);
    for (size_t i = 0; i < config->event_horizon_extra_sites.size() && i < kHorizonSitesMax; ++i)
        vsync_hle_add_extra_horizon_site(config->event_horizon_extra_sites[i]);

    // 6. the video defaults; 7. the guest cycle scale
    shell_copy_video_defaults(r, &out->video);
    // These renderer options are not part of ShellVideoValues, so they go to their setters now
    // instead of waiting in out.
    set_texture_window_batching(r.texture_window_batching ? 1 : 0);
    set_pgxp_depth(r.pgxp_depth_buffer ? 1 : 0);
    set_pgxp_color_perspective(r.pgxp_color_correction ? 1 : 0);
    set_pgxp_seam(r.pgxp_seam);
    set_pgxp_depth_threshold(static_cast<float>(r.pgxp_depth_threshold));
    texture_lod(r.texture_lod, r.anisotropic_filtering);
    accurate_blending(r.accurate_blending ? 1 : 0);
    merge_cycle_scale(r);
    // The routines whose calls the dispatch memoises as data shards.
    if (!config->data_shard_funcs.empty()) title_profile_set_datashard_routines(config->data_shard_funcs);

    // 8. the widescreen tables
    shell_apply_widescreen_config(*config);

    // 9. controller switches, the boot inputs and the scheduler default
    if (!r.direct_shortcut.empty() || !r.direct_shortcut_button.empty())
        shell_apply_direct_shortcut(r.direct_shortcut, r.direct_shortcut_button, out);
    // The setter takes a zero-based port: 2 becomes 1 and any other number becomes 0. Without the
    // key it is not called, so the pad code keeps its own setting.
    if (r.has_multitap_port) sio_set_multitap_port(r.multitap_port == 2 ? 1 : 0);
    if (r.has_multitap) sio_set_multitap(r.multitap ? 1 : 0);
    // A description that asks for a digital pad gets one without the DualShock
    // configuration commands; every other run has them, with fixed replies
    // when the description asks for the legacy style.
    sio_pad_set_dualshock(r.controller != "digital" ? 1 : 0);
    sio_pad_set_legacy_config(r.legacy_pad_config ? 1 : 0);
    // Each device text replaces the default only when the description gives it; otherwise player
    // one stays on "keyboard" and player two on "none".
    if (r.has_p1_device) out->players[0].text = r.p1_device;
    if (r.has_p2_device) out->players[1].text = r.p2_device;
    // One flag covers both players, so the two modes are taken as a pair.
    if (r.has_pad_modes) {
        out->players[0].pad_mode = r.p1_mode;
        out->players[1].pad_mode = r.p2_mode;
    }
    // Left at -1 when absent, so that later steps can tell "not given" from an explicit 0.
    if (r.has_deadzone) out->shared_deadzone = static_cast<s32>(r.deadzone);
    if (r.has_anti_deadzone) out->anti_deadzone = static_cast<s32>(r.anti_deadzone);
    // Here any non-empty value not beginning with '0' counts as on, unlike PSX_IDLE_SKIP, which
    // needs a '1'. The variable can only raise the flag; it does not clear one already set.
    if (const std::optional<std::string> env = env_read_uncached("PSX_GL_FORCE_CPU_PRESENT");
        env && !env->empty() && (*env)[0] != '0')
        shell_host().forced_cpu_present = true;
    // The boot values are only recorded here; shell_apply_bios_boot_policy later receives them
    // with the whole record.
    out->game_entry_pc = config->entry_pc;
    out->bios_hle = r.bios_hle;
    out->bios_hle_keep_intro = r.bios_hle_keep_intro;
    out->fast_boot = r.fast_boot;
    out->openbios = r.openbios;
    sched_set_hle_default(r.hle_scheduler);

    // 10. the overlay region floor; 11. the title
    merge_overlay_floor(*config);
    // The fallback applies to the stored title only; the line printed below shows the
    // description's name as it stands, even when empty.
    out->title = config->name.empty() ? "Kelvane" : config->name;
    out->game_id = config->id;
    std::printf("kelvane: loaded game config %s (%s, %s)\n", config->config_path.c_str(), config->name.c_str(),
                config->id.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
}

// Assigning a fresh record restores the member initialisers in one step. Settings already handed
// to consumers through their setters are not undone.
void shell_startup_config_reset(ShellStartupConfig* config) { *config = ShellStartupConfig{}; }
