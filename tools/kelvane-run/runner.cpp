#include "runner.h"

#include "config/title_profile.h"

#include "modules/overlay/overlay_autocompile.h"
#include "modules/overlay/overlay_cache_start.h"
#include "modules/overlay/overlay_capture.h"
#include "modules/overlay/overlay_loader.h"
#include "modules/overlay_runtime.h"

#include <exception>
#include <thread>

#include "bios_module_run.h"
#include "host_script.h"
#include "screenshot.h"
#include "sideload.h"

#include "compiled/game_module.h"
#include "compiled/kernel_bless.h"
#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/icache.h"
#include "core/clock/timers.h"
#include "core/cpu/bios_hle.h"
#include "core/cpu/context.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/irq.h"
#include "core/cpu/run_loop.h"
#include "core/cpu/threads.h"
#include "core/cpu/vblank.h"
#include "core/gte/gte.h"
#include "core/interp/game_entry.h"
#include "core/interp/lockstep.h"
#include "core/interp/precise_slice.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "core/memory/exe_loader.h"
#include "core/pgxp/pgxp.h"
#include "diag/crash/crash.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/frame_diag.h"
#include "diag/shell_diag.h"
#include "gpu/gpu.h"
#include "gpu/mdec.h"
#include "gl/gl_backend.h"
#include "gl/gl_renderer.h"
#include "gl/raster/hires_windows.h"
#include "gpu/display.h"
#include "gpu/renderer.h"
#include "platform/host_window.h"
#include "input/memcard.h"
#include "input/pad_assembly.h"
#include "input/sio.h"
#include "input/sio_pad.h"
#include "media/audio_output.h"
#include "media/cdrom.h"
#include "media/disc_image.h"
#include "media/disc_probe.h"
#include "media/mount.h"
#include "media/spu.h"
#include "modules/bios_backend.h"
#include "modules/bios_module.h"
#include "diag/log.h"
#include "platform/fs.h"
#include "config/game_config.h"
#include "mods/session.h"
#include "shell/frame/frame.h"
#include "shell/frame/guest_halt.h"
#include "shell/host/renderer_choice.h"
#include "shell/launcher/launcher.h"
#include "shell/startup/mod_steps.h"
#include "shell/savestate/savestate_setup.h"
#include "shell/startup/startup_config.h"
#include "shell/startup/startup_utils.h"
#include "shell/startup/startup_machine.h"
#include "shell/startup/text_guard.h"
#include "textures/hd_session.h"
#include "textures/xlate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <optional>

// The compiled OpenBIOS unit (bios/); it also defines the program's built-in
// module list, which this reference links in.
extern "C" const CompiledModule openbios_module;

namespace {

struct RunnerState {
    u32 frames = 0;
    u32 limit = 0;
    const RunnerConfig* config = nullptr;
    size_t next_pad = 0;
    u16 pad_word = 0xFFFF;  // the script's port-1 word
    u32 shots_failed = 0;
    GuestHaltWatch halt;      // the BIOS's system-error line, once seen
    std::string quit_origin;  // the quit signal that stopped the run, once taken
};

RunnerState rs;

// The OpenGL run never presents; with high-resolution windows it places the
// window the program's present places at each frame, over the displayed
// columns of a 15-bit display, so the game draws into it at the internal
// scale and the screenshots read it.
void gl_place_display_window() {
    DisplayArea a{};
    gpu_get_display_area(&a);
    if (!a.disabled && !a.depth24 && a.width > 0 && a.height > 0)
        present_hires_window_place_display(a.display_x, a.width);
}

// Pads and screenshots follow the frame count; the last frame, or the BIOS
// halting in a system error, asks the run loop to stop.
void runner_frame_hook() {
    dbg_frame_step();
    ++frame_counter;
    ++rs.frames;
    const RunnerConfig& c = *rs.config;
    while (rs.next_pad < c.pad.size() && c.pad[rs.next_pad].frame <= rs.frames) {
        rs.pad_word = static_cast<u16>(~c.pad[rs.next_pad].pressed);
        sio_pad_set_buttons(0, rs.pad_word);
        ++rs.next_pad;
    }
    if (!c.host_input.empty()) runner_host_input_frame(c, rs.frames);
    if (c.debug_port >= 0) {
        // With the debug server, injected input replaces this frame's pads
        // and the script's words return once an injection ends.
        if (c.host_input.empty()) sio_pad_set_buttons(0, rs.pad_word);
        sio_pad_set_buttons(1, 0xFFFF);
        input_apply_debug_overrides();
    }
    if (c.opengl) gl_place_display_window();
    for (const RunnerShot& shot : c.shots) {
        if (shot.frame != rs.frames) continue;
        errno = 0;
        if (screenshot_write_png(shot.path, screenshot_capture())) {
            std::fprintf(stderr, "kelvane-run: screenshot of frame %u written to %s\n", shot.frame, shot.path.c_str());
        } else {
            std::fprintf(stderr, "kelvane-run: the screenshot %s (frame %u) could not be written (%s)\n",
                         shot.path.c_str(), shot.frame, errno ? std::strerror(errno) : "no picture");
            ++rs.shots_failed;
        }
    }
    // A sideloaded program is the game of an overlay-cache run: the capture
    // store arms with its first overlay load.
    // The frame count the overlay capture's trigger samples by, kept as the
    // program's frame step keeps it.
    if (c.overlay_start) {
        frame_counter = rs.frames;
        if (rs.frames == 1 && !c.exe.empty()) game_entry_set_reached(true);
    }
    overlay_capture_service();
    if (const OverlayFrameFn compiler = overlay_compiler_frame_fn()) compiler();
    if (c.on_frame) c.on_frame(rs.frames);
    // The tool's own pump point: one request a frame at most.
    dbg_server_pump();
    guest_halt_watch(&rs.halt);
    // A quit signal (only caught once the crash handlers are installed) ends
    // the run here, at a frame boundary, as the program's frame step does.
    if (const char* origin = crash_quit_origin(); origin && rs.quit_origin.empty()) {
        crash_set_exit_origin(origin);
        rs.quit_origin = origin;
    }
    if (rs.frames >= rs.limit || !rs.halt.line.empty() || !rs.quit_origin.empty()) sched_request_quit();
}

// Headless: the clock's audio callback renders the SPU and drops the samples,
// so the SPU keeps the pace it has with sound on.
void runner_audio_pump() { audio_pump(true); }

// The precision-geometry decision of start-up, with its probe line, from the
// [video] and PGXP values of the game description beside the disc (there is
// no settings.toml here) and the environment.
void configure_precision(const std::optional<GameConfig>& game) {
    ShellVideoValues video;
    if (game) shell_copy_video_defaults(game->runtime, &video);
    shell_configure_precision(video, game ? &game->runtime : nullptr, false);
}

// The OpenGL renderer on a hidden window, for the run's length.
struct GlRun {
    HostWindow* window = nullptr;
} gl_run;
bool gl_video = false;

void gl_run_end() {
    if (gl_run.window) {
        gl_renderer_shutdown();
        host_destroy_window(gl_run.window);
    }
    // SDL's video stays up until the process ends: shutting it down leaks
    // inside the display driver.
    gl_run = GlRun{};
}

bool gl_run_start(int scale, std::string* error) {
    gl_run_end();
    if (!gl_video && !host_video_init()) {
        *error = std::string("the OpenGL renderer needs a display: ") + host_get_error();
        return false;
    }
    gl_video = true;
    gl_run.window = host_create_window("kelvane-run", 640, 480, HOST_WINDOW_OPENGL | HOST_WINDOW_HIDDEN);
    if (!gl_run.window) {
        *error = std::string("the hidden OpenGL window failed: ") + host_get_error();
        gl_run_end();
        return false;
    }
    gl_backend_ops()->set_scale(scale);
    if (!gl_renderer_init(gl_run.window)) {
        *error = "the OpenGL renderer could not start";
        gl_run_end();
        return false;
    }
    return true;
}

void reset_devices(int scale, bool opengl) {
    // Through the renderer front's selection, as the program's start-up
    // does: the front then reports the kind the run draws with.
    render_select_backend(opengl ? RENDERER_OPENGL : RENDERER_SOFTWARE);
    gpu_module_reset();
    backend_set_scale(scale);
    shell_reset_devices();
    sio_pad_set_connected(0, 1);
    sio_pad_set_type_now(0, PAD_TYPE_DIGITAL, 0x80, 0x80, 0x80, 0x80);
    sio_pad_set_buttons(0, 0xFFFF);
    spu_init();
}

// Arms the text image guard as the program's start-up does: the game's
// executable (the side-loaded one, else the disc's boot file) becomes the
// reference copy its compiled functions are validated against, and its entry
// point the game's entry, but only when it is the code the compiled game
// module was built from. Any other program (another disc's boot file, a
// side-loaded program over the game's addresses) is refused and runs
// interpreted. A side-loaded program is checked at its own load address, a
// disc's at the compiled game's.
void register_game_text(const RunnerConfig& config, const PsxExeImage& sideloaded,
                        const std::filesystem::path& mount_path) {
    shell_text_guard_reset();
    game_entry_reset();
    const GameModuleTables* t = game_module_tables();
    if (!t) return;
    const u32 load = sideloaded.valid ? exe_header_fields(sideloaded.header).t_addr : 0x80000000u | t->load_physical;
    shell_arm_text_guard(config.exe.string(), load, mount_path.string());
}

bool open_cards(const std::filesystem::path& dir, std::string* error) {
    if (dir.empty()) {
        const MemcardSettings none{nullptr, 0, nullptr, 0};
        memcard_init(nullptr, &none);
        return true;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!std::filesystem::is_directory(dir)) {
        *error = "cannot create the memory-card folder " + dir.string();
        return false;
    }
    const MemcardSettings both{nullptr, 1, nullptr, 1};
    memcard_init(dir.string().c_str(), &both);
    return true;
}

// The game description beside the disc, when there is one: false with the
// reader's message for a file that cannot be read.
bool load_description(const RunnerConfig& config, std::optional<GameConfig>* game, std::string* error) {
    const std::filesystem::path description = config.disc.parent_path() / "game.toml";
    std::error_code ec;
    if (config.disc.empty() || !std::filesystem::is_regular_file(description, ec)) return true;
    try {
        game->emplace(game_config_load(description));
    } catch (const std::exception& e) {
        *error = "cannot read the game description " + description.string() + ": " + e.what();
        return false;
    }
    return true;
}

// The start-up's mod steps for the game that game.toml beside the disc
// describes: the session over the mods folder, then the disc prepared and the
// plan's plug-ins activated; the disc to mount becomes the plan's derived disc
// when it has one.
bool start_mods(const RunnerConfig& config, const std::optional<GameConfig>& game, std::filesystem::path* disc,
                std::string* error) {
    if (!game) {
        *error = "--mods needs the game description " + (config.disc.parent_path() / "game.toml").string();
        return false;
    }
    const std::filesystem::path exe =
        game->exe_path.is_absolute() ? game->exe_path : game->project_root / game->exe_path;
    shell_mod_session_start(config.mods, game->id, game->entry_pc, exe.string());
    if (!shell_mod_prepare_disc(config.disc.string(), false)) {
        *error = "the selected mods cannot be used with " + config.disc.string();
        return false;
    }
    *disc = shell_mount_mod_cache_disc(config.disc.string());
    mod_plugins_activate();
    return true;
}

}  // namespace

std::filesystem::path runner_default_bios() { return fs_executable_dir() / "bios" / "openbios.bin"; }

u32 runner_frames() { return rs.frames; }

bool runner_setup(const RunnerConfig& config, CpuContext* ctx, std::string* error) {
    mem_clear_text_image();
    rs = RunnerState{};
    rs.config = &config;
    rs.limit = config.frames;

    // The GTE with its precision shadow starts over; the run's mods would
    // set their precision policy after this.
    gte_reset();
    pgxp_module_reset();
    pgxp_clear_mod_policy();

    // Clock, scheduler and the BIOS module first: loading the ROM checks it
    // against the selected module's record.
    shell_reset_guest_clock();
    sideload_disarm();
    bios_hle_configure(0, 0);
    bios_backend_reset(nullptr);
    const CompiledModule* module = bios_backend_first_builtin();
    if (module != &openbios_module) {
        *error = "the built-in BIOS module is not OPENBIOS";
        return false;
    }
    const std::filesystem::path bios = config.bios.empty() ? runner_default_bios() : config.bios;
    bios_module_set_test_profile(config.bios_profile_stem.empty() ? nullptr : config.bios_profile_stem.c_str(),
                                 config.bios_profile_crc);
    if (!config.bios.empty()) {
        module = runner_bios_backend(module, bios, shell_exe_dir(config.program_path.c_str()), error);
        if (!module) return false;
    }
    if (!bios_backend_select(module)) {
        *error = "the BIOS module cannot be selected";
        return false;
    }
    mem_load_bios(bios.string().c_str());
    if (mem_bios_word_sum() != module->image->image_wordsum) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "%s is not the ROM image the %s BIOS %s was compiled from "
                      "(word sum 0x%08X, expected 0x%08X)",
                      bios.string().c_str(), module->image->built_in ? "built-in" : "module's",
                      module->image->image_id ? module->image->image_id : "?", mem_bios_word_sum(),
                      module->image->image_wordsum);
        *error = text;
        return false;
    }

    PsxExeImage exe;
    if (!config.exe.empty()) {
        std::string why;
        exe = exe_load_file(config.exe.string(), why);
        if (!exe.valid) {
            *error = "cannot load " + config.exe.string() + ": " + why;
            return false;
        }
    }

    if (config.opengl && !gl_run_start(config.scale, error)) return false;
    reset_devices(config.scale, config.opengl);
    if (!config.host_input.empty()) runner_host_input_begin(config);
    if (exe.valid && !sideload_fits(exe)) {
        *error = config.exe.string() + " does not fit into guest RAM";
        return false;
    }
    std::optional<GameConfig> game;
    if (std::string why; !load_description(config, &game, &why)) {
        // Only the mod steps need it; without them the run goes on.
        if (!config.mods.empty()) {
            *error = why;
            return false;
        }
        std::fprintf(stderr, "kelvane-run: %s; data shards and mods stay off\n", why.c_str());
    }
    // The description's data-shard routines, as the program's start-up installs them.
    if (game && !game->data_shard_funcs.empty()) title_profile_set_datashard_routines(game->data_shard_funcs);
    std::filesystem::path disc = config.disc;
    if (!config.mods.empty() && !start_mods(config, game, &disc, error)) return false;
    std::filesystem::path mount_path;
    std::string reason;
    if (!shell_mount_disc(disc, &mount_path, &reason)) {
        *error = "the disc image " + config.disc.string() + " could not be mounted";
        if (!reason.empty()) *error += "\n" + reason;
        return false;
    }
    shell_set_video_standard(config.disc);
    if (!config.mods.empty()) mod_disc_hooks_enable();
    // After the GPU's power-on, which clears its switches, and after the
    // mods, whose precision policy it takes, as in the program's start-up;
    // once the disc is mounted, so a run that cannot start says only why.
    configure_precision(game);
    // The shell's idle_skip setting is on; PSX_IDLE_SKIP overrides it.
    clock_set_idle_skip(env_raw("PSX_IDLE_SKIP") ? -1 : 1);
    if (!open_cards(config.memcard_dir, error)) return false;
    // The start-up's translation load: the language stays as it is unless
    // PSX_LANG gives one.
    xlate_load((config.base.empty() ? fs_executable_dir() : config.base).string().c_str(), "");
    // The texture pack a windowed start-up would open, from the same switches.
    char hd_error[512] = {};
    if (hd_session_open_configured(hd_error, sizeof hd_error) < 0)
        std::fprintf(stderr, "BRASKEL_TEXTURES failed: %s\n", hd_error);
    gpu_set_frame_hook(runner_frame_hook);
    clock_set_audio_callback(runner_audio_pump);

    cpu_precise_slice_init();
    lockstep_reset();
    lockstep_func_set_window(config.verify_first, config.verify_last);
    lockstep_func_set_filter(config.verify_filter);
    shell_create_cpu_context(ctx);
    shell_publish_cpu_context(ctx);
    dbg_attach_cpu_context(ctx);
    if (config.debug_port >= 0) dbg_server_start(config.debug_port);
    register_game_text(config, exe, mount_path);
    // With the debug server, save-state requests have the run's card folder
    // as their state folder, as the shell's start-up gives them.
    if (config.debug_port >= 0 && !config.memcard_dir.empty())
        savestate_setup_dir(config.memcard_dir, mem_bios_word_sum(), game_entry_pc(), "openbios",
                            module->image->image_wordsum);
    if (exe.valid) sideload_arm(exe);
    // The capture store as the program's start-up sets it when the overlay
    // cache is on.
    overlay_capture_store_reset();
    if (!config.overlay_capture.empty()) {
        if (!overlay_capture_set_path(config.overlay_capture.string().c_str())) {
            *error = "the overlay capture path is too long";
            return false;
        }
        overlay_capture_set_enabled(true);
        std::printf("kelvane: additive overlay capture store = %s (+ .d history)\n", overlay_capture_path());
        overlay_capture_history_configure(config.overlay_capture_history, nullptr, config.game_id.c_str());
    }
    if (config.overlay_start) {
        // The program's own start-up of the overlay cache, on a thread of
        // its own joined at once.
        OverlayCacheStartArgs args;
        args.program_path = config.program_path;
        std::error_code ec;
        args.project_root = std::filesystem::current_path(ec).string();
        args.game_id = config.game_id;
        std::string failure;
        std::thread start([&] {
            try {
                overlay_cache_thread_main(args);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        start.join();
        if (!failure.empty()) {
            *error = failure;
            return false;
        }
    } else if (!config.overlay_cache.empty()) {
        // The loader starts on a thread of its own, which is joined at once:
        // it is ready before the guest is entered.
        const std::string root = config.overlay_cache.string();
        std::thread start([&] { overlay_runtime_init(root.c_str(), config.game_id.c_str(), 0); });
        start.join();
    }
    return true;
}

RunnerResult runner_run(const RunnerConfig& config) {
    RunnerResult r;
    CpuContext ctx{};
    if (!runner_setup(config, &ctx, &r.error)) {
        if (!config.mods.empty()) mod_session_end();
        if (config.opengl) {
            render_select_backend(RENDERER_SOFTWARE);
            gl_run_end();
        }
        return r;
    }
    if (config.frames > 0) cpu_run_guest(&ctx);
    guest_halt_watch(&rs.halt);
    if (config.overlay_start) {
        char status[4096];
        overlay_autocompile_status_json(status, sizeof status);
        std::printf("kelvane-run: autocompile status %s\n", status);
        game_entry_reset();
    }
    // The program's shutdown order for the overlay workers; the store is then
    // closed (its files stay).
    overlay_autocompile_stop();
    overlay_capture_stop_writer();
    overlay_capture_shutdown_flush();
    overlay_capture_flush_manual();
    overlay_capture_store_reset();
    sched_clear_quit();
    memcard_flush();
    gpu_set_frame_hook(nullptr);
    clock_set_audio_callback(nullptr);
    shell_publish_cpu_context(nullptr);
    dbg_attach_cpu_context(nullptr);
    dbg_server_shutdown();
    sideload_disarm();
    hd_session_close();
    // The run's mods end with it: the next run in this process starts
    // without their plan, hook tables or added sectors.
    if (!config.mods.empty()) mod_session_end();
    if (!config.host_input.empty()) runner_host_input_end();
    if (config.opengl) {
        render_select_backend(RENDERER_SOFTWARE);
        gl_run_end();
    }
    r.ok = true;
    r.frames = rs.frames;
    r.cycles = clock_now();
    r.shots_failed = rs.shots_failed;
    r.halted = rs.halt.line;
    r.quit_origin = rs.quit_origin;
    return r;
}
