// The start-up module's objects and callbacks (see module_defaults.h).
#include "shell/startup/module_defaults.h"

#include "config/env_switch.h"
#include "core/memory/bus.h"
#include "media/audio_output.h"
#include "platform/host_window.h"
#include "shell/frame/frame.h"
#include "shell/netplay/netplay.h"
#include "shell/savestate/selfcheck.h"

namespace {

// Owns the start-up module's object and the frame-end stamp, and supplies small callbacks for
// audio, timing and guest memory reads. The initialiser below fills in the defaults before main
// and must stay after both objects, because objects in one file are initialised in order.
ShellModule g_module;
u64 g_frame_end_stamp = 0;
const EnvFlag g_perf_diag{"PSX_RUNTIME_PERF_DIAG", EnvRule::OnUnlessEmptyOrLeadingZero};

// The module's initialiser, before main.
const bool g_defaults_set = (shell_module_defaults(), true);

}  // namespace

ShellModule& shell_module() { return g_module; }

void shell_module_defaults() {
    g_module = ShellModule{};
    // Set after the assignment, since the fresh object replaces the container along with its load
    // factor.
    g_module.disc_serials.max_load_factor(1.0f);
    g_frame_end_stamp = 0;
}

void shell_audio_pump_callback() {
    const int mode = frame_audio_mode();
    if (mode == FRAME_AUDIO_MUTED) return;
    audio_pump(mode == FRAME_AUDIO_ACCELERATED);
}

int shell_audio_output_gate() {
    return netplay_resimulating() || selfcheck_replaying() || frame_audio_mode() == FRAME_AUDIO_MUTED;
}

void shell_perf_end_stamp() {
    // With the switch off the stamp is never taken and stays 0.
    if (g_perf_diag.on()) g_frame_end_stamp = host_get_performance_counter();
}

u64 shell_frame_end_stamp() { return g_frame_end_stamp; }

u32 shell_watch_read_guest(u32 address, u32 count) {
    const u8* ram = mem_ram_base();
    const u32 size = mem_ram_size();
    if (!ram || size == 0 || count == 0) return 0;
    // The mask works as a modulo only for a power-of-two size; it folds mirrored addresses onto
    // RAM and wraps a read that runs past the end.
    const u32 offset = address & (size - 1);
    u32 value = 0;
    // The lowest address lands in the lowest byte: 78 56 34 12 reads as 0x12345678.
    for (u32 i = 0; i < count; ++i) value |= static_cast<u32>(ram[(offset + i) & (size - 1)]) << ((8 * i) % 32);
    return value;
}
