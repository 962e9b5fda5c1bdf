/*
 * Turns the execution phase that the CPU core publishes into counts. A detached thread sleeps,
 * reads the host clock and takes one sample, which lands in the slot of the current second and in
 * running totals. Samples of compiled code also feed a hashed table keyed by current_func. The
 * counters are relaxed atomics, so a reader on another thread gets whole values but not a
 * consistent set.
 */
#include "diag/rings/dbg_phase.h"

#include "compiled/runtime_cells.h"
#include "core/cpu/cpu_state.h"
#include "modules/overlay/overlay_loader.h"
#include "platform/crash.h"
#include "platform/time.h"

#include <pthread.h>

#include <mutex>
#include <thread>

namespace {

DbgPhaseState g_phase;
std::once_flag g_started;

constexpr auto R = std::memory_order_relaxed;

// A separate load and store, not an atomic add: two threads bumping one counter could lose counts,
// so it relies on a single writer.
void bump(std::atomic<u32>& c) { c.store(c.load(R) + 1, R); }
void bump(std::atomic<u64>& c) { c.store(c.load(R) + 1, R); }

// The CPU core's phases: 0 compiled code, 1 interpreter, 3 exception
// delivery, 4 GPU port. Native overlay code has no phase of its own here.
enum : int { PHASE_COMPILED = 0, PHASE_INTERP = 1, PHASE_GPU = 4 };

}  // namespace

DbgPhaseState& dbg_phase_state() { return g_phase; }

u32 dbg_static_func_addr() { return std::atomic_ref<u32>(current_func).load(R); }
void dbg_note_static_func(u32 address) { current_func = address; }

void dbg_hot_table_add(DbgHotTable& t, u32 address) {
    if (address == 0) return;
    // 0x80010000 gives home slot 0 and 0x80010004 gives 2481, so neighbouring functions spread
    // out.
    const u32 home = (address / 4 * 2481u) % DBG_HOT_SLOTS;
    for (u32 i = 0; i < 16; ++i) {
        const u32 k = (home + i) % DBG_HOT_SLOTS;
        const u32 held = t.addr[k].load(R);
        if (held == address) {
            bump(t.count[k]);
            return;
        }
        if (held == 0) {
            t.addr[k].store(address, R);
            t.count[k].store(1, R);
            return;
        }
    }
    bump(t.drops);
}

void dbg_phase_sample(u64 now_ms) {
    DbgPhaseState& s = g_phase;
    const u64 second = now_ms / 1000;
    PhaseSecondSlot& slot = s.slots[second % DBG_PHASE_SECONDS];
    // Second 70 maps to slot 6, which may still hold second 6, so the counters are cleared before
    // the slot is relabelled.
    if (slot.second.load(R) != second) {
        slot.samples.store(0, R);
        slot.interp.store(0, R);
        slot.native.store(0, R);
        slot.statik.store(0, R);
        slot.gpu.store(0, R);
        slot.exc.store(0, R);
        slot.second.store(second, R);
    }
    bump(slot.samples);
    bump(s.total);
    switch (std::atomic_ref<int>(cpu_exec_phase).load(R)) {
    case PHASE_INTERP:
        bump(slot.interp);
        bump(s.interp_total);
        break;
    case PHASE_COMPILED:
        bump(slot.statik);
        bump(s.static_total);
        dbg_hot_table_add(s.statik, dbg_static_func_addr());
        break;
    case PHASE_GPU: bump(slot.gpu); break;
    default: break;
    }
    // Counted on top of the phase, so the columns can add up to more than samples.
    if (cpu_in_exception()) bump(slot.exc);
}

void dbg_phase_sampler_start() {
    std::call_once(g_started, [] {
        std::thread t([] {
            crash_platform_thread_enter();
            for (;;) {
                psx_sleep_ms(1);
                dbg_phase_sample(psx_host_ms());
            }
        });
        pthread_setname_np(t.native_handle(), "psx-dbg-phase");
        t.detach();
    });
}
