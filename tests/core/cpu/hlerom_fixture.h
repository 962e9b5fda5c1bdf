// The BIOS-hook ROM (tests/core/cpu/hlerom) selected as the BIOS backend,
// with an image record whose anchors the test chooses, and the machine at
// power-on around it.
#pragma once

#ifdef KELVANE_HLEROM_IMAGE

#include "compiled/kernel_bless.h"
#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/clock/icache.h"
#include "core/clock/timers.h"
#include "core/cpu/bios_hle.h"
#include "core/cpu/context.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/irq.h"
#include "core/cpu/irq_query.h"
#include "core/cpu/run_loop.h"
#include "core/cpu/threads.h"
#include "core/cpu/vblank.h"
#include "core/interp/game_entry.h"
#include "core/memory/bus.h"
#include "core/memory/code_query.h"
#include "core/memory/timing.h"
#include "core/test_machine.h"
#include "modules/bios_backend.h"

#include <gtest/gtest.h>

extern "C" {
// The ROM's compiled code with its image record. The fixture copies both and leaves these
// untouched.
extern const CompiledModule rtparts_hlerom_module;
}

namespace hlerom {

// Routines of the ROM and the cells it shares with the test.
constexpr u32 COUNT_LOOP = 0xBFC00100u, EVENT_HANDLER = 0xBFC00600u, EVENT_CALLS = 0xBFC00800u,
              B0_ENTRY = 0xBFC00A00u, SHELL_CALLS = 0xBFC00C00u, COUNTDOWN = 0xBFC00D00u,
              WAIT_VBLANKS = 0xBFC00E00u, WAIT_TWO_BRANCHES = 0xBFC00E80u, SIO_POLL = 0xBFC01000u,
              SIO_POLL_IN_HANDLER = 0xBFC01100u, CD_POLL = 0xBFC01300u, DIV_EACH_COUNTDOWN = 0xBFC01480u,
              DIV_COUNTDOWN = 0xBFC01500u;
// The cells are in RAM, so a test can set inputs before a run and read results after it; run()
// fills ROUTINE itself.
constexpr u32 ROUTINE = 0x80000200u, VBLANKS = 0x80000204u, TARGET = 0x80000208u, MASK = 0x8000020Cu,
              LOOPS = 0x80000210u, SEEN = 0x80000214u, RESULTS = 0x80000220u, SHELL_V0 = 0x80000260u,
              HANDLER_CALLS = 0x80000280u, KERNEL_FN = 0x80000284u, SIO_LEFT = 0x80000290u,
              SIO_RECEIVED = 0x8000029Cu, SIO_DELAY = 0x800002A4u, CD_DELAY = 0x800002A8u, CD_LIMIT = 0x800002D0u,
              CD_LEFT = 0x800002D4u, CD_FLAG = 0x800002D8u;
// The stand-in shell; its physical address is the synthetic shell anchor.
constexpr u32 SHELL = 0xBFC00F00u;

// Holds a whole machine around the ROM. SetUp powers it on without anchors; a test that needs them
// calls power_on again with its own, then starts routines with run().
class HleRom : public ::testing::Test {
protected:
    void SetUp() override { power_on(0, 0); }
    // The interrupt code, the bus and the BIOS backend are detached first, as ctx, module and
    // image end with the fixture. The video standard, clock speed and idle skipping are reset so a
    // test's choice does not reach the next one.
    void TearDown() override {
        irq_set_cause_pointer(nullptr);
        mem_set_sr_pointer(nullptr);
        bios_hle_reset();
        bios_backend_reset(nullptr);
        clock_set_video_standard(0);
        clock_speed_reset();
        clock_idle_skip_reset();
    }

    // The machine at power-on with the ROM selected under an image record
    // carrying the given anchors.
    void power_on(u32 shell_anchor, u32 deliver_anchor) {
        reset_machine();
        vblank_power_on();
        timer_reset();
        sched_reset();
        sched_threads_reset();
        bios_hle_reset();
        clock_speed_reset();
        clock_idle_skip_reset();
        irq_query_reset();
        game_entry_reset();
        mem_load_bios(KELVANE_HLEROM_IMAGE);
        mem_timing_reset_switches();
        cpu_icache_init();
        compiled_cells_reset();
        mem_code_query_set_answers(0, 0);
        bios_backend_reset(nullptr);
        // A copy, so the anchors of one test do not change the record shared by all of them.
        image = *rtparts_hlerom_module.image;
        image.shell_entry_phys = shell_anchor;
        image.deliver_event_ret = deliver_anchor;
        module = rtparts_hlerom_module;
        // Without this the copied module would still point to the shared record, and the anchors
        // set above would have no effect.
        module.image = &image;
        // A failed assertion returns from power_on at once and leaves the CPU context below
        // unprepared.
        ASSERT_EQ(bios_backend_select(&module), 1);
        cpu_context_init(&ctx);
        // The guest begins at the reset vector, in the ROM; which routine it is to run comes from
        // the ROUTINE cell.
        cpu_context_set_reset_vector(&ctx);
        ctx.cop0[CPU_COP0_SR] = 0;
        mem_set_sr_pointer(&ctx.cop0[CPU_COP0_SR]);
        irq_set_cause_pointer(&ctx.cop0[CPU_COP0_CAUSE]);
    }

    // Needs a machine prepared by power_on. The routine's address is stored before the guest
    // starts, and any way of stopping other than finishing fails the test.
    void run(u32 routine) {
        mem_write32(ROUTINE, routine);
        cpu_run_guest(&ctx);
        ASSERT_EQ(sched_last_reason(), ESCAPE_FINISHED);
    }

    CpuContext ctx{};
    // module.image points to this member, so the two have to live equally long.
    psx_bios_image image{};
    CompiledModule module{};
};

}  // namespace hlerom

#endif
