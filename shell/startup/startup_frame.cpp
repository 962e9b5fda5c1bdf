// The frame step's configuration from the merged start-up values.
#include "shell/startup/startup_frame.h"

#include "config/env_switch.h"
#include "config/game_config.h"
#include "shell/frame/frame.h"
#include "shell/host/host_state.h"
#include "shell/shell_service.h"
#include "shell/startup/startup_config.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

// The render thread, present thread and frame-generation switches override
// the settings when set: on/off as non-empty and not beginning with '0';
// the counts below 1 take their defaults.
void apply_thread_switches(FrameConfig* c) {
    const auto flag = [](const char* name, bool* out) {
        if (env_present(name)) *out = env_rule_apply(EnvRule::OnUnlessEmptyOrLeadingZero, env_raw(name));
    };
    flag("PSX_RENDER_THREAD", &c->render_thread);
    flag("PSX_PRESENT_THREAD", &c->present_thread);
    flag("PSX_FRAME_GEN", &c->frame_generation);
    if (env_present("PSX_PRESENT_THREAD_SLOTS")) {
        const int64_t n = env_int("PSX_PRESENT_THREAD_SLOTS", 3);
        // The cap of 1 << 20 applies before the narrowing to s32, so a parsed 5000000000 gives
        // 1048576 instead of wrapping, while 0 or -2 gives 3.
        c->present_slots = n < 1 ? 3 : static_cast<s32>(std::min<int64_t>(n, 1 << 20));
    }
    if (env_present("PSX_RENDER_THREAD_FRAMES")) {
        const int64_t n = env_int("PSX_RENDER_THREAD_FRAMES", 2);
        c->frames_in_flight = n < 1 ? 2 : static_cast<s32>(std::min<int64_t>(n, 1 << 20));
    }
}

}  // namespace

// Layers the settings, the environment switches, the mod values and the game description over a
// default FrameConfig, then hands it over in one call. Fields left unwritten keep their defaults,
// which the guarded assignments rely on. merged.mod must already be filled by
// shell_take_mod_overrides.
void shell_configure_frame(const ShellStartupConfig& merged, const GameConfig* game) {
    FrameConfig c;
    c.players = 1;
    // The second player counts as soon as its source is not none, whether or not a device is
    // attached.
    if (shell_player_source_kind(merged.players[1].text, nullptr) != 0) c.players = 2;
    const ShellVideoValues& v = merged.video;
    c.low_latency_input = v.low_latency_input;
    c.render_thread = v.render_thread;
    c.present_thread = v.present_thread;
    c.frame_generation = v.frame_generation;
    c.frame_generation_method = shell_host().frame_generation_method;
    // Has to follow the assignments above, which would otherwise overwrite the switches.
    apply_thread_switches(&c);
    // A mod's factor of 0 is a choice, so it turns acceleration on even with turbo_loads off. With
    // turbo_loads alone, the missing factor of -1 becomes 0, the same uncapped setting.
    c.load_acceleration = v.turbo_loads || merged.mod.load_factor >= 0;
    c.load_factor = merged.mod.load_factor >= 0 ? merged.mod.load_factor : 0;
    if (merged.mod.release_frames >= 0) c.release_frames = merged.mod.release_frames;
    c.movie_skip = v.auto_skip_fmv;
    c.pad_bindings = merged.pad_codes;
    // Only a game description can turn these three on; without one they are passed on as off.
    bool split_projection = false;
    s32 sprite_tags = 0;
    bool hud_squash = false;
    if (game) {
        const RuntimeConfig& r = game->runtime;
        c.accelerated_audio = r.turbo_audio_sink;
        c.movie_table_address = static_cast<u32>(r.fmv_skip_total_table);
        c.movie_index_address = static_cast<u32>(r.fmv_skip_movie_id);
        if (r.fmv_skip_end_total > 0) c.movie_skip_value = static_cast<u16>(r.fmv_skip_end_total);
        c.movie_mdec_alone = r.fmv_skip_no_xa;
        c.movie_hold_frames = r.fmv_skip_no_xa_hold;
        split_projection = game->local_viewport == "vertical_split" && game->local_viewport_renderer == "projection";
        sprite_tags = game->sprite_tag_funcs.empty() ? 0 : 1;
        hud_squash = game->hud_sprt_squash;
    }
    frame_configure(c);
    frame_set_rewind_on(v.rewind);
    shell_set_display_options(static_cast<u32>(v.aspect_w), static_cast<u32>(v.aspect_h), sprite_tags, hud_squash,
                              v.fov_scale, split_projection);
}
