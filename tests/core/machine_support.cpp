/*
 * Puts the emulated machine's global state back to a known start, so that tests sharing one
 * process do not see each other's leftovers. The general reset detaches pointers and callbacks as
 * well as clearing state; the pad variant builds on it and then restores a saved serial port
 * state. A TestCpu connects its own context to the memory and interrupt code for as long as it
 * lives. It has to be constructed after a reset, because the reset drops those connections.
 */
#include "core/test_machine.h"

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
#include "core/cpu/irq_query.h"
#include "core/cpu/vblank.h"
#include "core/cpu/vsync_hle.h"
#include "core/interp/game_entry.h"
#include "core/interp/lockstep.h"
#include "core/interp/precise_slice.h"
#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "core/memory/io.h"
#include "core/memory/timing.h"
#include "core/memory/tty.h"
#include "diag/rings/dbg_hooks.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_pad.h"
#include "input/sio_state.h"
#include "media/cdrom.h"
#include "modules/bios_backend.h"

#include <cstring>
#include <vector>

void reset_machine() {
    env_cache_reset();
    clock_reset_all();
    // No transfer or counter interrupt of an earlier test still on its way.
    dma_reset();
    timer_reset();
    lockstep_reset();
    precise_slice_reset();
    dma_transfer_depth = 0;
    dma_transfer_store_pc = 0;
    last_store_pc = 0;
    dbg_read_watch = 0;
    game_entry_set_reached(false);
    mem_set_sr_pointer(nullptr);
    mem_set_write_observer(nullptr);
    mem_set_store_trace(nullptr);
    mem_io_set_devices(nullptr);
    // Goes through the bus, so it comes after the observer, store trace and SR pointer of an
    // earlier test are detached.
    mem_write32(MEM_CACHE_CONTROL_ADDR, 0);
    mem_clear_8mb_mode();
    mem_arena_reset();
    mem_reset();
    mem_clear_text_image();
    mem_configure_code_layout(0, 0, 0);  // the default overlay floor and text start
    std::memset(mem_rom_base(), 0, MEM_ROM_SIZE);
    mem_tty_reset();
    mem_timing_reset_switches();
    irq_set_cause_pointer(nullptr);
    irq_reset();
    cpu_icache_init();
    dbg_attach_cpu_context(nullptr);
    bios_hle_reset();
    clock_speed_reset();
    clock_idle_skip_reset();
    irq_query_reset();
    vsync_hle_reset();
    bios_backend_reset(nullptr);  // a test's scripted BIOS must not outlive it
    // A timing section a test loaded without the after-load step would
    // otherwise keep the next load's pipeline fields.
    cpu_timing_take_applied_flag();
}

bool reset_devices_for_pad_runs() {
    reset_machine();
    timer_reset();
    dma_reset();
    cdrom_reset_all();
    vblank_power_on();
    env_cache_reset();
    sio_switch_cache_reset();
    sio_init();
    memcard_init(nullptr, nullptr);
    sio_pad_reset(0);
    // Saved on the first call and kept for the process, so later calls load the same port state
    // whatever ran in between.
    static std::vector<u8> port_at_start;
    if (port_at_start.empty()) {
        port_at_start.resize(sio_state_size());
        sio_state_save(port_at_start.data());
    }
    return sio_state_load(port_at_start.data(), sio_state_size()) == 1;
}

TestCpu::TestCpu() {
    cpu_context_init(&ctx);
    // Both pointers lead into this object, so it must stay where it is while they are set. A
    // second TestCpu takes them over.
    mem_set_sr_pointer(&ctx.cop0[CPU_COP0_SR]);
    irq_set_cause_pointer(&ctx.cop0[CPU_COP0_CAUSE]);
}

TestCpu::~TestCpu() {
    // Clears the pointers even if another TestCpu has set them since, so lifetimes should not
    // overlap.
    mem_set_sr_pointer(nullptr);
    irq_set_cause_pointer(nullptr);
}
