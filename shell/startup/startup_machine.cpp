// The machine steps of the start-up (see startup_machine.h).
#include "shell/startup/startup_machine.h"

#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/icache.h"
#include "core/clock/timers.h"
#include "core/cpu/context.h"
#include "core/cpu/cpu_state.h"
#include "core/cpu/irq.h"
#include "core/cpu/run_loop.h"
#include "core/cpu/threads.h"
#include "core/cpu/vblank.h"
#include "core/memory/bus.h"
#include "core/memory/tty.h"
#include "diag/rings/dbg_hooks.h"
#include "gpu/gpu.h"
#include "gpu/mdec.h"
#include "input/sio.h"
#include "media/cdrom.h"
#include "media/disc_image.h"
#include "media/disc_probe.h"
#include "diag/log.h"
#include "shell/frame/frame.h"
#include "shell/startup/startup_discs.h"

#include <cstdio>

// Brings the emulated machine to a startable state in steps that the caller runs in order.
// shell_run resets the guest clock before it activates the BIOS, then resets the devices, mounts
// the disc, sets the video standard from the mounted file, and creates and publishes the CPU
// context. The steps act on global modules; the mounted path and the CpuContext pass between them
// through the caller.
void shell_reset_guest_clock() {
    clock_reset_all();
    sched_reset();
    sched_threads_reset();
    compiled_cells_reset();
    frame_counter = 0;
    mem_tty_reset();
}

void shell_reset_devices() {
    dma_reset();
    mdec_init();
    timer_reset();
    irq_reset();
    vblank_power_on();
    sio_init();
    clock_read_conservative_env();
}

bool shell_mount_disc(const std::filesystem::path& chosen, std::filesystem::path* mounted, std::string* reason,
                      std::string* warning) {
    // Removes an earlier disc before anything can fail; each way out below then calls cdrom_init,
    // with null for an empty drive.
    cdrom_reset_all();
    mounted->clear();
    if (warning) warning->clear();
    if (chosen.empty()) {
        cdrom_init(nullptr);
        return true;
    }
    const MountResult m = shell_resolve_disc_mount(chosen);
    *mounted = m.mount_path;
    // Opened only to check the image and collect its warnings, and released before cdrom_init is
    // given the same path.
    DiscImage image;
    if (!disc_image_open(image, m.mount_path, reason)) {
        cdrom_init(nullptr);
        return false;
    }
    for (const std::string& text : image.warnings) KV_LOG(LOG_PREFIX_MAIN, "warning: %s", text.c_str());
    if (warning && !image.warnings.empty()) *warning = image.warnings.front();
    disc_image_release(image);
    cdrom_init(m.mount_path.string().c_str());
    return cdrom_has_disc() != 0;
}

void shell_set_video_standard(const std::filesystem::path& disc) {
    int pal = 0;
    if (!disc.empty()) {
        const DiscProbeResult probe = disc_probe(disc, "", 0, 0, 0, nullptr);
        if (probe.region == "PAL") {
            cdrom_set_region("SCEE");
            pal = 1;
        } else if (probe.region == "NTSC-J") {
            cdrom_set_region("SCEI");
        } else if (probe.region == "NTSC-U") {
            cdrom_set_region("SCEA");
        }
        if (!probe.serial.empty())
            std::fprintf(stderr, "kelvane: disc region %s (serial %s)\n", probe.region.c_str(), probe.serial.c_str());
    }
    // Set on every call, so a PAL setting does not carry over to a later disc or an empty drive.
    gpu_set_pal(pal);
}

void shell_create_cpu_context(CpuContext* ctx) {
    cpu_context_init(ctx);
    cpu_icache_init();
    cpu_context_set_reset_vector(ctx);
}

// The bus and the interrupt controller receive pointers into ctx, so it must outlive their use;
// shell_run publishes null before its local context goes away.
void shell_publish_cpu_context(CpuContext* ctx) {
    cpu_publish_context(ctx);
    mem_set_sr_pointer(ctx ? &ctx->cop0[CPU_COP0_SR] : nullptr);
    irq_set_cause_pointer(ctx ? &ctx->cop0[CPU_COP0_CAUSE] : nullptr);
    dbg_attach_cpu_context(ctx);
}
