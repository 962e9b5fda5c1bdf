// The start-up after the command line (see startup_run.h). Each step is
// numbered as in startup.cpp's list; a failure writes its line and returns
// status 1 from main.
#include "shell/startup/startup_run.h"

#include "compiled/kernel_bless.h"
#include "config/config_fingerprint.h"
#include "config/game_config.h"
#include "config/user_settings.h"
#include "core/cpu/bios_hle.h"
#include "core/cpu/run_loop.h"
#include "core/cpu/threads.h"
#include "core/interp/game_entry.h"
#include "core/interp/precise_slice.h"
#include "core/interp/site_hooks.h"
#include "diag/shell_diag.h"
#include "config/game_options.h"
#include "framegen/render_pass_engine.h"
#include "gpu/gpu.h"
#include "gpu/ws.h"
#include "input/host_keymap.h"
#include "input/memcard.h"
#include "media/cdrom.h"
#include "media/spu.h"
#include "modules/bios_backend.h"
#include "modules/overlay/overlay_cache_start.h"
#include "mods/mod_view.h"
#include "mods/session.h"
#include "shell/launcher/cli.h"
#include "shell/startup/exit_trace.h"
#include "shell/frame/frame_hook.h"
#include "shell/startup/startup_frame.h"
#include "shell/host/host_bringup.h"
#include "shell/host/host_state.h"
#include "shell/frame/launch_phase.h"
#include "shell/startup/mod_steps.h"
#include "shell/launcher/launcher.h"
#include "shell/menus/menu.h"
#include "shell/netplay/netplay.h"
#include "shell/host/renderer_choice.h"
#include "shell/savestate/savestate_disc_token.h"
#include "shell/savestate/savestate_setup.h"
#include "shell/savestate/selfcheck.h"
#include "shell/startup/startup_config.h"
#include "shell/startup/startup_discs.h"
#include "shell/frame/guest_halt.h"
#include "shell/startup/startup_machine.h"
#include "shell/startup/startup_utils.h"
#include "shell/startup/text_guard.h"
#include "textures/xlate.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace stdfs = std::filesystem;

namespace {

// The overlay cache's start-up body on a worker thread of its own, waited for
// at once; false with the text of a failure the body raised.
bool shell_overlay_cache_start(const GameConfig& game, const char* argv0, std::string* error) {
    OverlayCacheStartArgs args;
    args.program_path = argv0 ? argv0 : "";
    args.project_root = game.project_root.string();
    args.game_id = game.id;
    args.capture_history = game.runtime.overlay_capture_history;
    args.capture_persist_dir = game.runtime.overlay_capture_persist_dir;
    args.config_fingerprint = game_config_fingerprint(game);
    args.native_blocklist = game.runtime.overlay_native_block;
    args.configured_backend = game.runtime.overlay_backend;
    const std::string config_path = game.config_path.string();
    args.game_config_path = config_path.empty() ? nullptr : config_path.c_str();
    args.gcc_command_present = game.runtime.has_overlay_autocompile_cmd;
    args.tcc_command_present = game.runtime.has_overlay_autocompile_cmd_tcc;
    args.gcc_command = game.runtime.overlay_autocompile_cmd;
    args.tcc_command = game.runtime.overlay_autocompile_cmd_tcc;
    bool failed = false;
    LaunchPhaseScope join(LAUNCH_PHASE_OVERLAY_JOIN);
    std::thread worker([&] {
        LaunchPhaseScope phase(LAUNCH_PHASE_OVERLAY_WORKER);
        try {
            overlay_cache_thread_main(args);
            phase.set_ok(true);
        } catch (const std::exception& e) {
            failed = true;
            *error = e.what();
        } catch (...) {
            failed = true;
            *error = "unknown error";
        }
    });
    worker.join();
    join.set_ok(!failed);
    launch_phase_scope_end(join);
    return !failed;
}


constexpr u32 kResetVector = 0xBFC00000u;
constexpr u32 kBootExceptionVectors = 0x00400000u;
constexpr int kSlotCount = 12;

int g_activations = 0;

int fail() {
    std::fflush(stdout);
    std::fflush(stderr);
    return 1;
}

// Step 10: the game description's path, or empty for a run without one.
stdfs::path find_game_description(const char* option, const char* argv0) {
    if (option && *option) {
        const stdfs::path given = option;
        if (option[0] == '/') return given;  // absolute
        const stdfs::path found = shell_resolve_config_path(option, argv0);
        return found.empty() ? given : found;
    }
    return shell_resolve_config_path("game.toml", argv0);
}

// A path of the description, taken against its project root.
std::string description_path(const GameConfig& game, const stdfs::path& p) {
    if (p.empty()) return {};
    return (p.is_absolute() ? p : game.project_root / p).string();
}

bool env_on(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && v[0] != '0';
}

// Step 37: PSX_LOAD_SLOT, 0 to 11, staged as a slot load.
void stage_load_slot() {
    const char* v = std::getenv("PSX_LOAD_SLOT");
    if (!v || !*v) return;
    char* end = nullptr;
    const long slot = std::strtol(v, &end, 10);
    if (*end || slot < 0 || slot >= kSlotCount) return;
    if (netplay_session_active()) {
        std::printf("kelvane: PSX_LOAD_SLOT=%ld ignored (use the save-state menu after netplay starts)\n", slot);
        return;
    }
    if (savestate_request_load(static_cast<int>(slot))) std::printf("kelvane: PSX_LOAD_SLOT=%ld staged\n", slot);
}

// The exit savers of step 31 run at process exit: the memory cards are
// flushed first, then the game options saved (atexit runs them in reverse).
void register_exit_savers() {
    std::atexit(game_options_save);
    std::atexit(memcard_flush);
}

}  // namespace

int shell_activation_count() { return g_activations; }

bool shell_startup_configure(const char* argv0, const ShellCommandLine& cli, ShellStartupConfig* merged,
                             std::unique_ptr<GameConfig>* game) {
    // 10-11. The game description.
    const stdfs::path game_path = find_game_description(cli.game_path, argv0);
    if (!game_path.empty()) {
        try {
            *game = std::make_unique<GameConfig>(game_config_load(game_path));
            shell_merge_game_config(game->get(), merged);
            shell_apply_widescreen_config(**game);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kelvane: failed to load --game %s: %s\n", game_path.c_str(), e.what());
            return false;
        }
        // The merge wrote the overlay-region and "loaded game config" lines.
    } else {
        shell_merge_game_config(nullptr, merged);
    }
    const GameConfig* description = game->get();
    // Render passes start enabled with their statistics cleared.
    render_pass_reset();
    // The translation files beside the executable, in the description's language.
    xlate_load(shell_exe_dir(argv0).string().c_str(), description ? description->runtime.language.c_str() : "");

    // 12. settings.toml beside the executable.
    const stdfs::path settings_path = shell_exe_dir(argv0) / "settings.toml";
    const UserSettings settings = settings_load(settings_path);
    menu_set_settings_path(settings_path.string());
    shell_merge_user_settings(settings_path, settings, description, cli.bios_given, cli.disc_path != nullptr, argv0,
                              merged);

    // 13-14. The writable-state folder and the game options.
    if (!shell_writable_state_dir(cli.memcard_dir, description, argv0, merged)) return false;
    if (description) shell_arm_game_options(description, merged->memcard_dir);
    return true;
}

void shell_startup_mod_plan(ShellStartupConfig* merged) {
    shell_reset_mod_owned_state(merged);
    gpu_ws_set_own_view(mod_own_view_plugins_active());
    mod_plugins_activate();
    shell_take_mod_overrides(merged);
    // The description's draw-distance clamps act from here on (no plug-in
    // owns them).
    interp_set_draw_clamp_enabled(1);
    xlate_select_language(merged->language.c_str());
}

bool shell_startup_devices(const ShellStartupConfig& merged, const GameConfig* game, bool netplay) {
    // 23-24. The renderer and the video configuration.
    ShellRendererRequest renderer;
    renderer.renderer = merged.video.renderer;
    renderer.netplay = netplay;
    if (!shell_choose_renderer(renderer)) return false;
    shell_configure_video(merged, game, netplay);

    // 25. The devices; the SPU's float shadow mix before its reset.
    shell_reset_devices();
    shell_apply_controller_ports(merged, netplay);
    if (merged.video.spu_hq) {
        spu_set_shadow_mix(true);
        std::fputs("kelvane: SPU float-shadow enabled (verified-enhancement)\n", stdout);
    }
    spu_init();
    return true;
}

int shell_run(const char* argv0, const ShellCommandLine& cli, NetplayLaunchConfig& netplay) {
    ShellStartupConfig merged;
    std::unique_ptr<GameConfig> game;
    if (!shell_startup_configure(argv0, cli, &merged, &game)) return fail();

    // 15. The mod session.
    shell_mod_session_start(shell_exe_dir(argv0) / "mods", game ? game->id : std::string(), merged.game_entry_pc,
                            game ? description_path(*game, game->exe_path) : std::string());
    // 16. The overlay cache, with the description's overlay_cache switch.
    if (game && game->runtime.overlay_cache) {
        std::string error;
        if (!shell_overlay_cache_start(*game, argv0, &error)) {
            std::fprintf(stderr, "kelvane: overlay cache init failed: %s\n", error.c_str());
            return fail();
        }
    }

    // 17. The disc (timed as the launch's resolve phase).
    std::string disc;
    GuestHaltDisc halt_disc;
    if (cli.disc_path || game || !merged.disc_candidate.empty()) {
        LaunchPhaseScope phase(LAUNCH_PHASE_RESOLVE);
        LauncherDiscRequest request;
        request.argv0 = argv0;
        if (cli.disc_path) request.disc_option = cli.disc_path;
        if (game && !game->disc_paths.empty())
            request.configured_disc = description_path(*game, game->disc_paths[0]);
        else
            request.configured_disc = merged.disc_candidate;
        request.description_in_use = game != nullptr;
        request.title = merged.title;
        request.title_serial = game && !game->disc_serials.empty() ? game->disc_serials[0] : std::string();
        if (!launcher_select_disc(request, &disc, &halt_disc.problem)) return fail();
        phase.set_ok(true);
        std::string tried = request.disc_option.value_or("");
        if (!request.configured_disc.empty()) tried += (tried.empty() ? "" : ", ") + request.configured_disc;
        halt_disc.tried = disc.empty() ? tried + " (none of them chosen)" : disc + " (in the drive)";
    } else {
        halt_disc.tried = "none (no --disc, no disc in settings.toml and no game.toml found beside " +
                          shell_exe_dir(argv0).string() + ")";
    }

    // 18-19. Mods for the disc, then the mod-owned values.
    if (!shell_mod_prepare_disc(disc, netplay.enabled)) return fail();
    shell_startup_mod_plan(&merged);

    // 20. Late command-line values.
    if (cli.renderer != SHELL_RENDERER_NONE) merged.video.renderer = cli.renderer;

    // 21. The BIOS.
    stdfs::path bios;
    {
        LauncherBiosRequest request;
        request.argv0 = argv0;
        request.bios_option = cli.bios_given ? std::string(cli.bios_path) : merged.bios_path;
        request.openbios_allowed = merged.openbios;
        request.title = merged.title;
        if (!launcher_select_bios(request, &bios)) return fail();
    }

    // 22. The BIOS activation.
    const int previous_activations = g_activations++;
    const char* suffix = previous_activations > 0 ? " (rematch)" : "";
    shell_reset_guest_clock();
    if (!launcher_activate_bios(bios, suffix)) return fail();
    mem_load_bios(bios.string().c_str());

    // 23-25. The renderer, the video configuration and the devices.
    if (!shell_startup_devices(merged, game.get(), netplay.enabled != 0)) return fail();

    // 26. The disc in the drive.
    const std::string mount = disc.empty() ? std::string() : shell_mount_mod_cache_disc(disc);
    stdfs::path mounted;
    std::string reason, warning;
    if (!shell_mount_disc(mount, &mounted, &reason, &warning)) {
        std::string body = "The disc image was found and verified, but the CD-ROM drive could not mount it, so the "
                           "game would boot with an empty drive.\n\nSelected:\n" +
                           disc;
        if (!mounted.empty()) body += "\nMounted as:\n" + mounted.string();
        if (!reason.empty()) body += "\n\n" + reason;
        body += "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the .bin "
                "directly also works.";
        shell_message_box(ShellMessageKind::Warning, "Disc Could Not Be Mounted", body);
        return fail();
    }
    halt_disc.in_drive = mounted.string();
    if (!warning.empty()) halt_disc.problem = warning;
    shell_guest_halt_set_disc(std::move(halt_disc));

    // 27. Several discs.
    if (game && game->disc_paths.size() >= 2) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < game->disc_paths.size() && i < 8; ++i)
            paths.push_back(description_path(*game, game->disc_paths[i]));
        std::vector<const char*> texts;
        for (const std::string& p : paths) texts.push_back(p.c_str());
        cdrom_set_disc_list(texts.data(), static_cast<s32>(texts.size()), shell_disc_index(paths, disc));
    }

    // 28. The disc's region and the video standard; the text image guard for
    // a described game (its compiled code runs only over the text it was
    // compiled from); the mod disc hooks.
    shell_set_video_standard(mounted);
    if (game) shell_arm_text_guard(description_path(*game, game->exe_path), game->load_address, mounted.string());
    mod_disc_hooks_enable();

    // 29-30. The disc speed and the memory cards.
    if (game) shell_apply_disc_speed(game->runtime, merged.mod.disc_divisor, merged.mod.instant_budget);
    {
        const std::string card1 = merged.card1.string(), card2 = merged.card2.string();
        const MemcardSettings cards{card1.c_str(), merged.enable1 ? 1 : 0, card2.c_str(), merged.enable2 ? 1 : 0};
        std::error_code ec;
        const bool first_start = !stdfs::exists(card1.empty() ? merged.memcard_dir / "card1.mcd" : merged.card1, ec);
        memcard_init(merged.memcard_dir.string().c_str(), &cards);
        if (first_start)
            std::printf("kelvane: first start: the memory cards and save-state slots live in %s, the settings "
                        "(settings.toml, braskel-port.ini) in %s; deleting those folders (a clean build, when they "
                        "are inside build/) removes them\n",
                        merged.memcard_dir.c_str(), shell_exe_dir(argv0).c_str());
    }

    // 31-32. Exit savers and watchdog once; the game entry pc.
    if (previous_activations == 0) {
        register_exit_savers();
        crash_watchdog_start("psx-runtime");
    }
    if (merged.game_entry_pc) game_entry_set_pc(merged.game_entry_pc);

    // 33. The host.
    ShellBringUp bring_up;
    bring_up.config = &merged;
    bring_up.game = game.get();
    bring_up.window_title = cli.window_title;
    bring_up.argv0 = argv0;
    bring_up.netplay = netplay.enabled != 0;
    if (!shell_host_bring_up(bring_up)) return fail();

    // 34. The frame hook; a netplay start always fails in this build.
    shell_configure_frame(merged, game.get());
    gpu_set_frame_hook(shell_frame_hook);
    if (netplay.enabled) {
        const int code = netplay_start(&netplay);
        if (code < 0) {
            netplay_report_start_failure(code, &netplay);
            return fail();
        }
    }

    // 35-36. The CPU context and the BIOS boot policy.
    CpuContext ctx{};
    shell_create_cpu_context(&ctx);
    shell_apply_bios_boot_policy(merged);
    const CompiledModule* module = bios_backend_selected();
    const char* image_id = module && module->image && module->image->image_id ? module->image->image_id : "?";
    std::printf("kelvane: bios_backend=%s  bios_boot=%s  image=%s\n", bios_hle_mode_name(),
                bios_hle_boot_skip_on() ? "HLE (shell skipped)" : "LLE (real intro)", image_id);
    ctx.pc = kResetVector;
    ctx.cop0[CPU_COP0_SR] = kBootExceptionVectors;

    // 37. Host keys and save states.
    host_keymap(host_keymap_find_config(argv0).c_str());
    if (merged.game_entry_pc) {
        savestate_set_disc_token(game && game->disc_paths.size() >= 2 ? merged.disc_index : 0);
        const bool own_bios = module && module->image && module->image->built_in;
        const CompiledModule* first = bios_backend_first_builtin();
        // Legacy slot files carrying the built-in image's identity belong to it.
        const u32 builtin_id = first && first->image ? first->image->image_wordsum : 0u;
        savestate_setup_dir(merged.memcard_dir, mem_bios_word_sum(), merged.game_entry_pc,
                            own_bios ? "openbios" : "scph1001", builtin_id);
        stage_load_slot();
    }

    // 38. The context published.
    netplay_context_published();
    shell_publish_cpu_context(&ctx);
    selfcheck_setup(&ctx, mem_bios_word_sum(), merged.game_entry_pc);
    cpu_precise_slice_init();
    std::printf("kelvane runtime: executing from PC=0x%08X\n", ctx.pc);
    std::printf("kelvane: thread scheduler = %s (PSX_HLE_SCHEDULER)\n", sched_mode_name());
    std::fflush(stdout);

    // 39. Diagnostic traces.
    if (env_on("PSX_PARITY_TRACE")) shell_arm_parity_trace();
    if (env_on("PSX_PARITY_TRACE") || env_on("PSX_DEVTRACE")) {
        dbg_devtrace_arm(1);
        std::puts("kelvane: device-event trace ARMED");
    }

    // 41. The guest; it returns only when the run ends normally.
    cpu_run_guest(&ctx);
    const int status = shell_end_of_run(&ctx, stdout);
    gpu_set_frame_hook(nullptr);
    shell_publish_cpu_context(nullptr);
    mod_session_release();
    return status;
}
