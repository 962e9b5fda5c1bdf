// The guest clock and its event scheduler. All guest time is one 64-bit count
// of CPU cycles (guest_clock.cycles, declared in kelvane/abi.h); charges
// collect in a pending batch, and devices are advanced lazily, in slices that
// end exactly on the earliest device event.
#pragma once

#include "core/clock/timing_calls.h"
#include "kelvane/abi.h"
#include "kelvane/types.h"

// --- charges -------------------------------------------------------------
// The per-instruction charge through the batch.
void cpu_add_cycles(u32 n);
// clock_add_scaled, clock_add_batched, clock_commit_pending and
// clock_run_events have C linkage (timing_calls.h).
// Applies n cycles under the special modes (lockstep, budget, conservative).
void clock_add_cycles_stepped(u32 n);
// clock_add_batched(n) outside the stepped modes (conservative, lockstep),
// inline: folds the pending batch into n, adds it and runs the events when
// they are due.
inline void clock_add_folded(u32 n) {
    GuestClock& c = guest_clock;
    const u32 p = c.pending;
    if (p != 0) {
        if (p > 0xFFFFFFFFu - n) return clock_add_batched(n);
        c.pending = 0;
        c.batch_limit = 0;
    }
    c.cycles += p + n;
    if (!c.in_events && (c.deadline == 0 || c.cycles >= c.deadline)) clock_run_events();
}

// A load's issue cycle, cpu_add_cycles(1), may wait to join the charge of its
// access wait that follows it (clock_add_tick_and_wait): nothing vetoes a
// direct charge, no event run is under way, and the cycle alone only joins
// the batch, inside a compiled activation, or cannot reach the deadline.
inline bool clock_tick_may_join() {
    const GuestClock& c = guest_clock;
    return !((clock_direct_veto & CLOCK_DIRECT_VETO_CHARGE) | c.in_events) &&
           (c.call_depth > 0 || (c.deadline != 0 && c.cycles + c.pending + 1 < c.deadline));
}
// cpu_add_cycles(1) then clock_add_scaled(wait), in one add. The caller found
// clock_tick_may_join() and moved no clock cell since.
inline void clock_add_tick_and_wait(u32 wait) {
    GuestClock& c = guest_clock;
    const u32 p = c.pending;
    if (p > 0xFFFFFFFEu - wait) {
        cpu_add_cycles(1);
        clock_add_scaled(wait);
        return;
    }
    c.pending = 0;
    c.batch_limit = 0;
    c.cycles += static_cast<u64>(p) + 1 + wait;
    if (c.deadline == 0 || c.cycles >= c.deadline) clock_run_events();
}

// --- scheduler -----------------------------------------------------------
// Sets the deadline at most 0x4000 cycles ahead; returns the distance.
u32 clock_schedule_next();
// Commits, then makes the devices current (before every I/O register access).
void clock_sync();
// Runs the events up to the counter as clock_run_events does, but always
// brings the devices up to it: a run due only for the cycle-profile sample
// point, or one whose slice after its last event only counts down, may leave
// them behind, this one does not (a snapshot, the bus's syncs).
void clock_catch_up_events();
// After a change of device state made with the devices current (an I/O
// register write), which may bring a device's next event before the
// deadline the sync ahead of it set: sets the deadline anew. Does nothing
// while the devices' answer is still known (the change moved no event), the
// devices stay behind, cycles wait in the batch, or an event run or a mode of
// the scheduler's own (budget, conservative, lockstep) sets the deadline.
void clock_reschedule_after_change();
// clock_sync before an access whose value and effects no device's position
// between events changes (reads of the SIO registers, writes to them while
// the port's byte engine is idle, writes to the GPU's command port): leaves the devices behind when bringing them up to date now
// and at the next run comes to the same as at the next run only. True when
// it left them behind (by guest_clock.cycles - guest_clock.processed_to).
bool clock_sync_for_steady_access();
// After a write made right after a clock_sync_for_steady_access that left
// the devices behind, which gave one device without an event an event
// `cycles` past the processed cycle and changed nothing else any device's
// query or advance reads: the deadline comes no later than that event, and
// the devices' answer and the steady accesses' kept answer take it in when
// they still stand, as asking the devices again would.
void clock_event_added_behind(u32 cycles);
// `reads` reads of the same steady register stepped over as one (the idle
// skip's), made after a clock_sync_for_steady_access that left the devices
// behind, with no access since: each would have found the devices' kept
// answer as the next access finds it, so they count as served by it. Call
// before the reads join mem_io_counter.
void clock_steady_reads_stepped(u64 reads);
// The kept answer of the steady accesses' sync (clock_sync_for_steady_access)
// holds now for the next access: a read of a steady register at a cycle past
// the current one and before *until keeps the devices behind, notes the
// access and sets the deadline to *deadline, capped kMaxAhead past the read.
// False when the next such access would make the full test.
bool clock_steady_answer_kept(u64* until, u64* deadline);
// `reads` reads of a steady register made with no other access between, each
// kept by that answer, the last at the current cycle: what their syncs do,
// before they join mem_io_counter.
void clock_steady_reads_kept(u64 reads);
// Work the CPU is held on (the DMA's GPU list walk), stepped alone while the
// rest of the machine has nothing due. `rest` answers the cycles to the next
// work of its device's other parts (0: they have work now, or their advance
// depends on how the cycles are sliced); `run` takes up to `room` cycles of
// the held work one at a time, moving guest_clock.cycles on to each step's
// cycle first, and answers the cycles taken (it stops early when the work
// ends); `pass` gives the device's other parts n cycles in one advance.
struct ClockHeldWork {
    u32 (*rest)();
    u32 (*run)(u32 room);
    void (*pass)(u32 n);
};
// Runs the held work while no device has an event, no sample point falls and
// every other advance only counts down; the other devices then take those
// cycles in one advance, in their usual order. The state is what one-cycle
// event runs would leave. Returns the cycles passed: 0 when the next cycle
// has other work, the clock is not current, or the scheduler runs scripted
// devices or a mode of its own (conservative, lockstep, budget).
u32 clock_run_held(const ClockHeldWork& work);
// The current guest cycle: committed cycles + the pending batch.
inline u64 clock_now() { return guest_clock.cycles + guest_clock.pending; }

// The scheduler keeps the earliest device event it last computed and reuses
// it while neither the clock nor any device state moved. Everything that
// changes device state outside the scheduler's advances (register accesses,
// resets, snapshot loads, host-side changes) calls clock_events_changed.
extern bool clock_event_time_known;
// The same answer for every device but SIO0, kept apart while only the port
// changes (clock_port_events_changed).
extern bool clock_others_time_known;
inline void clock_events_changed() {
    clock_event_time_known = false;
    clock_others_time_known = false;
}
// A change of SIO0's own state outside the advances: it moves no other
// device's answer.
inline void clock_port_events_changed() { clock_event_time_known = false; }

// The guest cycle-profile sampler's cells: the clock calls clock_sampler
// (now, periods) each time its counter passes the next sample point, every
// clock_sampler_period cycles (0: never).
inline GuestClockPeriodicFn& clock_sampler = guest_clock.periodic_callback;
inline u32& clock_sampler_period = guest_clock.periodic_interval;

// --- lifecycle -----------------------------------------------------------
// Zeroes the counter, the batch, the call depth and the scheduler marks.
void clock_reset();
// Re-bases the scheduler on a restored counter (snapshot load). Without a CPU
// timing section in the snapshot, the context's ready cycles and load-delay
// bytes return to their initial form.
void clock_reset_after_load(CpuContext* ctx);
// Lockstep replay: substitutes the counter (1) or refuses (0).
int clock_override_begin(u64 recorded);
// Returns the substituted counter and puts the real one back.
u64 clock_override_end();
// PSX_EVENT_STEP_CONSERVATIVE beginning with '1' selects conservative stepping.
void clock_read_conservative_env();
// The conservative-events flag (debug requests switch it at run time).
void clock_set_conservative_events(int on);
int clock_conservative_events();

// Selects PAL (non-zero) or NTSC frame timing; 1 when the standard changed.
int clock_set_video_standard(int pal);

// --- snapshot section: the cycle counter (8 bytes) ------------------------
constexpr u32 CLOCK_CYCLES_SECTION_SIZE = 8;
// The highest counter a running machine reaches: 2^56 cycles are 67 years
// of guest time at the console's clock, and leave room for every sum of the
// counter with a device's delay or a ready cycle.
constexpr u64 CLOCK_CYCLES_LIMIT = 1ull << 56;
void clock_save_cycles(u8* out);
// Sets the counter and re-bases the scheduler on it (the devices stand at
// the restored instant: nothing to catch up, no batch, no deadline). Refuses
// (false) a section of any other size; the load executors still call
// clock_reset_after_load for the rest of the run loop's state.
bool clock_load_cycles(const u8* in, u32 size);

// --- the devices the scheduler drives ------------------------------------
// One event-driven device: cycles to its next event whose interrupt line is
// in the mask (0xFFFFFFFF = none), and an advance by n cycles.
struct ClockDevice {
    const char* name;
    u32 (*cycles_to_event)(u32 interrupt_mask);
    void (*advance)(u32 cycles);
};
// The devices in query order (VBlank, root counters, CD-ROM, DMA, SIO0, SPU
// sample) and the VBlank check that runs after each advance of the set.
struct ClockDeviceSet {
    ClockDevice device[6];
    void (*vblank_check)();
};
const ClockDeviceSet& clock_default_devices();
// Replaces the device set (tests drive the scheduler with scripted devices);
// null restores the machine's own.
void clock_set_devices(const ClockDeviceSet* set);

// Everything back to power-on: the record zeroed, scale 1, ratio 1.0, the
// machine's own devices (tests).
void clock_reset_all();
