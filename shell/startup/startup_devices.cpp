// The merge steps that set up devices and files: the writable-state folder,
// per-game options, the controller ports, the disc speed, the BIOS boot
// policy and the diagnostic traces (see startup_config.h).
#include "shell/startup/startup_config.h"
#include "config/title_profile.h"

#include "config/env_switch.h"
#include "config/game_config.h"
#include "config/game_options.h"
#include "core/cpu/bios_hle.h"
#include "core/cpu/cycle_scale.h"
#include "core/memory/bus.h"
#include "core/pgxp/pgxp.h"
#include "gpu/gpu_diag.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"
#include "core/interp/site_hooks.h"
#include "diag/rings/dbg_interp.h"
#include "framegen/render_pass_engine.h"
#include "input/gamepad_slots.h"
#include "input/mod_input.h"
#include "input/mouse_policy.h"
#include "input/sio_pad.h"
#include "input/text_util.h"
#include "media/cdrom.h"
#include "modules/bios_backend.h"
#include "mods/mod_presentation.h"
#include "mods/plugin_api.h"
#include "shell/startup/bios_hle_plan.h"
#include "shell/osd/osd.h"
#include "shell/savestate/savestate_block.h"
#include "shell/shell_service.h"
#include "shell/startup/startup_utils.h"
#include "shell/startup/startup_widescreen.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace stdfs = std::filesystem;

namespace {

// Turns merged start-up values into device and runtime state. Most functions here read a
// ShellStartupConfig, a RuntimeConfig or environment switches and push the result into global
// modules such as the input slots, the CD-ROM drive and the parity trace; the writable-state step
// and the two mod steps also write back into the ShellStartupConfig. The mod steps depend on their
// order: shell_reset_mod_owned_state clears what an earlier plan set, the plug-ins are then
// activated, and shell_take_mod_overrides reads back what they chose.
constexpr s32 kDefaultDeadzone = 3277;
constexpr s32 kMaxDeadzone = 32767;
constexpr size_t kIdentifierMax = INPUT_GUID_SIZE - 1;  // 39 characters
constexpr size_t kWarmRoutesMax = 16;
constexpr u8 kNeutralStick = 0x80;

// PSX_BIOS_HLE and PSX_BIOS_HLE_KEEP_INTRO: on when set, not empty and not "0".
bool env_flag(const char* name, bool fallback) {
    const std::optional<std::string> raw = env_read_uncached(name);
    // Unset and empty differ: unset keeps the configured value, while an empty variable turns the
    // switch off even if the configuration has it on.
    if (!raw) return fallback;
    return !raw->empty() && *raw != "0";
}

}  // namespace

// Picks the folder by precedence: the command line, a folder already in io, the game description,
// then the executable's folder. Only the command-line folder is created here, and only that branch
// can return false.
bool shell_writable_state_dir(const char* cli_memcard_dir, const GameConfig* config, const char* argv0,
                              ShellStartupConfig* io) {
    const stdfs::path exe_dir = shell_exe_dir(argv0);
    if (cli_memcard_dir && *cli_memcard_dir) {
        stdfs::path dir = cli_memcard_dir;
        // A relative folder is taken against the executable's folder, not the working directory:
        // with the program in /opt/k, "../state" becomes /opt/state once normalised.
        if (dir.is_relative()) dir = exe_dir / dir;
        dir = dir.lexically_normal();
        // Card paths merged earlier are dropped so that they cannot point outside the command-line
        // folder; for an empty path, shell_run looks for card 1 at card1.mcd in memcard_dir.
        io->card1.clear();
        io->card2.clear();
        std::error_code ec;
        stdfs::create_directories(dir, ec);
        // Catches a path that exists but is not a directory, whether or not create_directories
        // reported it.
        if (!ec && !stdfs::is_directory(dir)) ec = std::make_error_code(std::errc::not_a_directory);
        if (ec) {
            std::fprintf(stderr, "kelvane: cannot create --memcard-dir %s: %s\n", dir.c_str(), ec.message().c_str());
            std::fflush(stderr);
            return false;
        }
        io->memcard_dir = dir;
        std::printf("kelvane: CLI writable-state directory = %s\n", dir.c_str());
        std::fflush(stdout);
        return true;
    }
    if (!io->memcard_dir.empty()) return true;
    if (config && config->runtime.has_memcard_dir && !config->runtime.memcard_dir.empty())
        io->memcard_dir = config->runtime.memcard_dir;
    else io->memcard_dir = exe_dir;
    return true;
}

// Flattens the option specs into parallel arrays, one entry per field at the same index, for
// game_options_restore. Returns the number of fields, or 0 without a description, without options
// or when the file fails to load; a broken options file does not stop the start-up.
int shell_arm_game_options(const GameConfig* config, const stdfs::path& state_dir) {
    if (!config) return 0;
    GameOptionList list;
    try {
        list = game_options_load(config->config_path.parent_path() / "game_options.toml");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvane: game_options.toml ignored: %s\n", e.what());
        std::fflush(stderr);
        return 0;
    }
    if (list.empty()) return 0;
    // An id of "abc" gives abc.options in the state folder, so shell_writable_state_dir has to
    // settle that folder first. Games without an id share the name game.options.
    const stdfs::path path = state_dir / ((config->id.empty() ? std::string("game") : config->id) + ".options");
    std::vector<u32> addrs;
    std::vector<u8> sizes;
    std::vector<const char*> names;
    std::vector<s32> mins, maxs;
    for (const GameOptionSpec& o : list) {
        addrs.push_back(o.addr);
        sizes.push_back(static_cast<u8>(o.size));
        names.push_back(o.name.c_str());
        // Going through u32 keeps the low 32 bits, so a bound of 0xFFFFFFFF becomes -1. A field
        // without a range gets the full s32 span.
        mins.push_back(o.has_range ? static_cast<s32>(static_cast<u32>(o.min)) : INT32_MIN);
        maxs.push_back(o.has_range ? static_cast<s32>(static_cast<u32>(o.max)) : INT32_MAX);
    }
    const int count = static_cast<int>(list.size());
    game_options_restore(path.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(), maxs.data(), count);
    std::printf("kelvane: game options persistence armed (%d field(s)) -> %s\n", count, path.c_str());
    std::fflush(stdout);
    return count;
}

// Text that matches no keyword is taken as the identifier of a particular gamepad, trimmed but in
// its original case. "Auto" gives a gamepad with an empty identifier, " 03Ab " a gamepad with
// "03Ab". The identifier may be null when only the kind is wanted, as in shell_configure_frame.
s32 shell_player_source_kind(const std::string& text, std::string* identifier) {
    const std::string trimmed = string_trim(text);
    const std::string lower = ascii_lower(trimmed);
    if (identifier) identifier->clear();
    if (lower.empty() || lower == "none") return INPUT_SLOT_NONE;
    if (lower == "keyboard") return INPUT_SLOT_KEYBOARD;
    if (lower == "auto" || lower == "gamepad" || lower == "controller") return INPUT_SLOT_GAMEPAD;
    if (identifier) *identifier = trimmed.substr(0, kIdentifierMax);
    return INPUT_SLOT_GAMEPAD;
}

// Works in two passes: the first fills both player slots from the configuration, the second sets
// up the emulated ports from those slots.
void shell_apply_controller_ports(const ShellStartupConfig& config, bool netplay) {
    for (u32 p = 0; p < 2; ++p) {
        const ShellPlayerSource& source = config.players[p];
        InputPlayerSlot* slot = input_player_slot(p);
        std::string identifier;
        slot->kind = shell_player_source_kind(source.text, &identifier);
        // Clearing the whole field first removes the tail of a longer earlier identifier and
        // leaves a terminating NUL, since the new one is at most kIdentifierMax characters.
        std::memset(slot->guid, 0, sizeof slot->guid);
        std::memcpy(slot->guid, identifier.data(), identifier.size());
        slot->mode = source.pad_mode;
        // Negative means not set, so 0 is a real choice of no deadzone. A player value of -1 with
        // a shared value of 40000 ends as 32767.
        const s32 deadzone = source.deadzone >= 0         ? source.deadzone
                             : config.shared_deadzone >= 0 ? config.shared_deadzone
                                                           : kDefaultDeadzone;
        slot->deadzone = std::clamp(deadzone, 0, kMaxDeadzone);
    }
    if (config.anti_deadzone >= 0) input_set_anti_deadzone(config.anti_deadzone);
    // A netplay start leaves here, so the slots' kinds and modes do not decide the port state.
    if (netplay) {
        sio_pad_reset(0);
        return;
    }
    for (u32 port = 0; port < 2; ++port) {
        const InputPlayerSlot* slot = input_player_slot(port);
        // While input_dev_enabled() holds, both ports count as connected even if their source is
        // none.
        sio_pad_set_connected(port, input_dev_enabled() || slot->kind != INPUT_SLOT_NONE ? 1 : 0);
        // Mode 1 starts the port in analog mode with the sticks centred. Mode 2 is the one that
        // withholds analog capability below; other modes leave the switch to the game.
        if (slot->mode == 1) sio_pad_set_analog(port, 1, kNeutralStick, kNeutralStick, kNeutralStick, kNeutralStick);
        // The configuration command switches analog mode and the motors on.
        sio_pad_set_analog_capable(port, slot->mode != 2 ? 1 : 0);
    }
}

// The match is exact and case-sensitive, and unknown or empty text falls back to 1. The 0 for
// "instant" is a marker rather than a number to divide by.
s32 shell_disc_speed_divisor(const std::string& text) {
    if (text == "instant") return 0;
    if (text == "4x") return 4;
    if (text == "2x") return 2;
    return 1;
}

// Mod values win over the description's. A divisor of 0 or more counts as chosen, as does a budget
// above 0: mod_divisor -1 with "4x" gives 4, while mod_divisor 0 gives instant whatever the text
// says.
void shell_apply_disc_speed(const RuntimeConfig& runtime, s32 mod_divisor, s32 mod_instant_budget) {
    const s32 divisor = mod_divisor >= 0 ? mod_divisor : shell_disc_speed_divisor(runtime.disc_speed);
    cdrom_set_speed_divisor(divisor);
    if (mod_instant_budget > 0) cdrom_set_instant_rate(mod_instant_budget);
    else if (runtime.has_instant_max_per_frame && runtime.instant_max_per_frame > 0)
        cdrom_set_instant_rate(static_cast<s32>(runtime.instant_max_per_frame));
    // The budget is read back from the drive, so the line also shows the rate in force when
    // neither source set one.
    if (divisor != 1)
        std::printf("kelvane: disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)\n", divisor,
                    cdrom_get_instant_rate());
    // Routes after the sixteenth are dropped without a message.
    for (size_t i = 0; i < runtime.warm_cd_routes.size() && i < kWarmRoutesMax; ++i) {
        const WarmCdRoute& route = runtime.warm_cd_routes[i];
        std::vector<s32> lbas(route.lbas.begin(), route.lbas.end());
        const s32 rate = static_cast<s32>(route.instant_max_per_frame);
        cdrom_add_warm_route(static_cast<s32>(route.arm_lba), lbas.data(), static_cast<s32>(lbas.size()), rate);
        std::printf("kelvane: warm CD route armed at LBA %d (%zu entries, %d sectors/frame)\n",
                    static_cast<s32>(route.arm_lba), lbas.size(), rate);
    }
    std::fflush(stdout);
}

// Combines what is requested with what the selected BIOS image supports, lets bios_hle_plan decide
// and applies the two resulting switches. It reads the selected image, so the BIOS has to be
// activated first.
void shell_apply_bios_boot_policy(const ShellStartupConfig& config) {
    BiosHleRequest request{};
    request.kernel_tier_requested = env_flag("PSX_BIOS_HLE", config.bios_hle) ? 1 : 0;
    request.keep_intro = env_flag("PSX_BIOS_HLE_KEEP_INTRO", config.bios_hle_keep_intro) ? 1 : 0;
    request.boot_skip_requested = config.fast_boot ? 1 : 0;
    // Comes after the environment switches have been read, so these values override PSX_BIOS_HLE
    // and PSX_BIOS_HLE_KEEP_INTRO.
    if (config.netplay_real_intro) {
        request.kernel_tier_requested = 0;
        request.keep_intro = 0;
        request.boot_skip_requested = 1;
    }
    const psx_bios_image& image = bios_backend_selected_image();
    // A zero address means the image has no such anchor. The kernel-call tier needs the
    // DeliverEvent anchor and the boot skip needs the shell entry anchor; the messages below
    // report a feature lost for that reason.
    request.has_deliver_event_anchor = image.deliver_event_ret != 0 ? 1 : 0;
    request.has_shell_entry_anchor = image.shell_entry_phys != 0 ? 1 : 0;
    request.entry_pc_known = config.game_entry_pc != 0 ? 1 : 0;
    BiosHlePlan plan;
    bios_hle_plan(&plan, &request);
    const char* name = image.image_id ? image.image_id : "";
    if (plan.kernel_tier_unavailable)
        std::printf("kelvane: bios_hle kernel-call tier unavailable on %s (no DeliverEvent anchor); kernel calls stay "
                    "LLE\n",
                    name);
    if (plan.boot_skip_unavailable)
        std::printf("kelvane: BIOS boot-skip unavailable on %s (no shell entry anchor); playing the real intro\n", name);
    std::fflush(stdout);
    bios_hle_configure(plan.kernel_tier_on, plan.boot_skip_on);
}

// Takes each value from its environment variable when that is set and not empty, otherwise from
// the title profile, and configures the trace before arming it.
void shell_arm_parity_trace() {
    const auto number = [](const char* name, u32 fallback) {
        const std::optional<std::string> raw = env_read_uncached(name);
        if (!raw || raw->empty()) return fallback;
        // Base 0 accepts decimal, hexadecimal and octal, so 16, 0x10 and 020 are equal. Text that
        // is not a number gives 0, not the fallback.
        return static_cast<u32>(std::strtoul(raw->c_str(), nullptr, 0));
    };
    const TitleProfile& title = title_profile;
    const u32 tcb = number("PSX_PARITY_TCB", title.parity_tcb);
    const u32 trigger = number("PSX_PARITY_TRIGGER", title.parity_trigger);
    std::vector<u32> watch;
    const std::optional<std::string> list = env_read_uncached("PSX_PARITY_WATCH");
    // A non-empty list replaces the title's watch list entirely, even when no number can be read
    // from it.
    if (list && !list->empty()) {
        const char* p = list->c_str();
        while (*p && watch.size() < DBG_PARITY_WATCH_MAX) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(p, &end, 0);
            // No progress means the text is not a number, which ends the list: "0x100, 0x200 x
            // 0x300" yields only the first two addresses.
            if (end == p) break;
            watch.push_back(static_cast<u32>(v));
            p = end;
            while (*p == ',' || *p == ' ') ++p;
        }
    } else {
        watch.assign(title.parity_watch, title.parity_watch + title.parity_watch_count);
    }
    dbg_parity_configure(tcb, trigger, 136, 0, watch.data(), static_cast<int>(watch.size()));
    dbg_parity_arm(1);
    std::printf("kelvane: parity trace ARMED tcb=0x%08X trigger=0x%08X (%d watch)\n", tcb, trigger,
                static_cast<int>(watch.size()));
}

// Has to run before mod_plugins_activate, because a later call would wipe what the plug-ins have
// just chosen.
void shell_reset_mod_owned_state(ShellStartupConfig* config) {
    // What a previous plan left: the players' sources and transforms, the
    // title's rewind and save-state blocks, the override values, the output
    // lines and the mouse policy.
    mod_input_reset_sources();
    mod_input_reset_transforms();
    rewind_set_title_blocked(0);
    savestate_set_game_mode_block(0);
    config->mod = ShellModOverrides{};
    shell_reset_mod_load_values();
    mod_output_lines_reset();
    input_mouse_reset();

    ShellPlayerVideoCopy& copy = config->player_copy;
    ShellVideoValues& v = config->video;
    // The first call saves the player's own video values before any plug-in of the plan runs.
    // Later calls restore them, so a mod's change is not mistaken for the player's choice.
    const bool repeated = copy.saved;
    if (!repeated) {
        copy = {true, v.vsync, v.frame_interpolation, v.frame_interpolation_fps, v.auto_skip_fmv};
    } else {
        v.vsync = copy.vsync;
        v.frame_interpolation = copy.frame_interpolation;
        v.frame_interpolation_fps = copy.frame_interpolation_fps;
        v.auto_skip_fmv = copy.auto_skip_fmv;
        // A later activation starts from the console's own 2 MB of RAM.
        mem_clear_8mb_mode();
    }
    host_services_set_enabled(0);
    texture_bank_set_provider(nullptr);
    shell_reset_texture_filter();
    // Applies the player's configured filter again after the reset above.
    backend_texture_filter(v.texture_filtering);

    shell_reset_widescreen_mod_hooks();
    gpu_ws_set_projection_correction(0);
    gpu_ws_set_clip_edge_mode(false);
    // Off only until the plug-ins have been activated; shell_startup_mod_plan then turns the clamp
    // on again.
    interp_set_draw_clamp_enabled(0);
    clock_set_speed_blocked(0);
    pgxp_clear_mod_policy();
    // Render passes: the override, the plan and the statistics a previous
    // plan's session left.
    render_pass_reset();
}

// Stores the plug-ins' choices in config->mod for later steps: the load factor and release frames
// go to shell_configure_frame, the divisor and budget to shell_apply_disc_speed.
void shell_take_mod_overrides(ShellStartupConfig* config) {
    ShellModOverrides& mod = config->mod;
    shell_mod_load_values(&mod.load_factor, &mod.release_frames, &mod.disc_divisor, &mod.instant_budget);
    // Above 0 is a multiplier, 0 is uncapped, and negative means no mod chose one. Negative
    // release frames are printed as 0 but stay negative in the configuration, where they mean not
    // set.
    if (mod.load_factor > 0)
        std::printf("kelvane: mod selected %dx load acceleration (%d release frames)\n", mod.load_factor,
                    std::max(mod.release_frames, 0));
    else if (mod.load_factor == 0)
        std::printf("kelvane: mod selected uncapped load acceleration (%d release frames)\n",
                    std::max(mod.release_frames, 0));
    std::fflush(stdout);
}
