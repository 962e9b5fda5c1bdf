#include "core/clock/clock.h"

#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "core/clock/dma.h"
#include "core/clock/timers.h"
#include "core/cpu/context.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/safe_point_cells.h"
#include "core/cpu/vblank.h"
#include "core/interp/interp.h"
#include "core/interp/lockstep.h"
#include "input/sio.h"
#include "media/cdrom.h"
#include "modules/datashard/datashard.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr u32 kRatioOne = 0x10000;  // the clock's own rate
}  // namespace

extern "C" {
GuestClock guest_clock = [] {
    GuestClock c{};
    c.scale_configured = 1;
    c.scale_active = 1;
    return c;
}();
u32 clock_ratio = kRatioOne;
// The fetch switch is unread at start.
u32 clock_direct_veto = CLOCK_DIRECT_VETO_ICACHE;

void clock_direct_refresh(void) {
    // A data-shard capture keeps compiled code's GTE waits on the runtime's
    // calls, which poison it: the GTE's registers are not recorded.
    const bool charge = service_trace_on != 0 || clock_ratio != kRatioOne || guest_clock.conservative != 0 ||
                        lockstep_active != 0 || datashard_recording != 0;
    clock_direct_veto = (charge ? CLOCK_DIRECT_VETO_CHARGE : 0u) | (cpu_icache_switch > 0 ? 0u : CLOCK_DIRECT_VETO_ICACHE);
}
}

bool clock_event_time_known = false;
bool clock_others_time_known = false;

namespace {

constexpr u64 kMaxAhead = 0x4000;

u32 vblank_query(u32) { return clock_cycles_to_vblank(); }
u32 cdrom_query(u32) { return cdrom_cycles_to_work(); }
u32 dma_query(u32) { return dma_cycles_to_event(); }
u32 spu_query(u32) { return clock_cycles_to_spu_sample(); }
void spu_advance(u32) { clock_spu_sample_event(); }

const ClockDeviceSet kMachineDevices = {
    {
        {"vblank", vblank_query, clock_advance_vblank},
        {"timers", timer_cycles_to_event, timer_advance},
        {"cdrom", cdrom_query, cdrom_advance},
        {"dma", dma_query, dma_advance},
        {"sio0", sio_cycles_to_event, sio_advance},
        {"spu_sample", spu_query, spu_advance},
    },
    clock_vblank_check,
};

// Advance order: SIO0, CD-ROM, DMA, root counters, VBlank, SPU sample.
constexpr int kAdvanceOrder[6] = {4, 2, 3, 1, 0, 5};

const ClockDeviceSet* g_devices = &kMachineDevices;

GuestClock& c = guest_clock;

bool stepped_mode() { return c.conservative != 0 || lockstep_active != 0; }

bool machine_devices() { return g_devices == &kMachineDevices; }

// The machine's own devices, called directly (the table above holds the same
// functions for code that walks the set).
// Every device's but the SIO's; the port's runs ask these alone.
inline u32 others_earliest_event() {
    u32 d = clock_cycles_to_vblank();
    d = std::min(d, timer_cycles_to_event(0xFFFFFFFFu));
    d = std::min(d, cdrom_cycles_to_work());
    d = std::min(d, dma_cycles_to_event());
    return std::min(d, clock_cycles_to_spu_sample());
}

u32 machine_earliest_event() { return std::min(others_earliest_event(), sio_cycles_to_event(0xFFFFFFFFu)); }

void machine_advance(u32 n) {
    sio_advance(n);
    cdrom_advance(n);
    dma_advance(n);
    timer_advance(n);
    clock_advance_vblank(n);
    clock_spu_sample_event();
}

// The earliest device event as last computed, and the machine state it was
// computed in: the devices' queries read only device state and the clock, so
// while neither moved the answer is the same. Anything that changes device
// state outside the advances clears `known` (clock_events_changed).
struct EventTimeCache {
    u64 cycles = 0;
    u64 now = 0;
    u64 asks = 0;  // counts the asks, so a copy of the answer can tell it is still this one
    u32 env_generation = 0;
    u32 earliest = 0;
};

EventTimeCache g_event_time;

bool sample_with_devices_behind();
void run_events_to_now(bool may_stay_behind);
bool devices_may_stay_behind();
void stay_behind();
bool sio_events_alone(u32 at);

// The devices' answer, when the cache does not hold it.
__attribute__((noinline)) u32 ask_earliest_event() {
    if (!machine_devices()) {
        u32 d = 0xFFFFFFFFu;
        for (const ClockDevice& dev : g_devices->device) d = std::min(d, dev.cycles_to_event(0xFFFFFFFFu));
        return d;
    }
    EventTimeCache& e = g_event_time;
    e.earliest = machine_earliest_event();
    e.cycles = c.cycles;
    e.now = c.cycles + c.pending;
    e.env_generation = env_generation.load(std::memory_order_relaxed);
    ++e.asks;
    clock_event_time_known = true;
    return e.earliest;
}

// The cached answer is tested inline; asking the devices is out of line.
inline u32 earliest_event() {
    const EventTimeCache& e = g_event_time;
    if (clock_event_time_known && machine_devices() && e.cycles == c.cycles && e.now == c.cycles + c.pending &&
        e.env_generation == env_generation.load(std::memory_order_relaxed))
        return e.earliest;
    return ask_earliest_event();
}

// The cycles until the earliest change of the devices whose advance otherwise
// only counts down: VBlank, the timers, the drive, the SIO, the SPU's sample.
u32 counting_horizon() {
    u32 d = clock_cycles_to_vblank();
    d = std::min(d, timer_cycles_to_event(0xFFFFFFFFu));
    d = std::min(d, cdrom_quiet_cycles());
    d = std::min(d, sio_cycles_to_event(0xFFFFFFFFu));
    return std::min(d, clock_cycles_to_spu_sample());
}

// The CD-ROM's DMA stream moves one word a cycle, an event each cycle. While
// nothing else is due and every other advance only counts down, the cycles up
// to `limit` (and to the stream's own stretch) come to the same in one slice
// as in one-cycle slices. Answers the slice (0: none of at least two cycles).
u32 cd_word_slice(u32 limit) {
    if (limit < 2 || !machine_devices() || !sio_advance_only_counts()) return 0;
    u32 n = std::min(dma_cd_word_run(), limit);
    if (n < 2) return 0;
    const u32 others = counting_horizon();
    // An event of the others is reached by the usual one-cycle steps.
    if (others <= n) n = others == 0 ? 0 : others - 1;
    if (n < 2 || !timer_advance_only_counts(n)) return 0;
    return n;
}

void advance_devices(u32 n) {
    // An advance moves device state: the next query asks the devices.
    clock_events_changed();
    if (machine_devices()) {
        machine_advance(n);
        return;
    }
    for (int i : kAdvanceOrder) g_devices->device[i].advance(n);
}

// An advance of the machine's devices by n, short of the cached earliest event
// (n < earliest), in which every device only counts down: the SIO's shift and
// acknowledge, the root counters' lag, the drive's delays, the DMA's
// completions, the frame and the SPU's sample point all come nearer by n, and
// no event falls inside (each answer is above n). An answer that does not count
// (no event: 0xFFFFFFFF, the drive's far deadlines) stays above every counting
// one, the frame's among them. The devices would then answer the earliest
// event less n, which the cache takes as a new ask's answer. The drive's
// answer above n does not make its advance only count: a read held for its
// consumer (a sped-up read's hold, a warm route's wait) counts each advance,
// the hold takes an advance's cycles whole while those it held before are
// short of a sector's time, and its answer counts a read delay the hold does
// not count down; the drive's own test refuses that. Inline at both of the
// run's tests.
[[gnu::always_inline]] inline bool slice_only_counts(u32 n) {
    return sio_advance_only_counts() && timer_advance_only_counts(n) && cdrom_advance_only_counts(n) &&
           dma_advance_only_counts();
}

// The slice of n cycles that ends at the counter, taken with the devices'
// answer in the cache, at the slice's start, above n.
void advance_counted_slice(u32 n) {
    EventTimeCache& e = g_event_time;
    const bool counts = machine_devices() && slice_only_counts(n);
    advance_devices(n);
    if (!counts) return;
    e.earliest -= n;
    e.cycles = c.cycles;
    e.now = c.cycles + c.pending;
    ++e.asks;
    clock_event_time_known = true;
}

// The earliest event lies `take` cycles ahead (take >= 2), with the devices'
// answer in the cache, and the run reaches it by an advance of take - 1
// cycles, then the event's own one-cycle step. When every device only counts
// down over the take - 1 cycles (slice_only_counts), one advance of take
// cycles comes to the same: the first advance moves nothing but the devices'
// countdowns (the SIO's shift and acknowledge, the counters' lag, the drive's
// read and play delays, the DMA's completions, the frame's count), reads no
// clock, raises nothing and finds no work; the event's step then finds every
// device as the one advance does, each countdown take - 1 further on, and
// each device's advance takes its countdowns down by the cycles given before
// it tests them (the counters' lag and their count split anywhere while the
// first part stays quiet). The SPU's sample point and the frame lie at or
// beyond the event, so neither the check after the first advance nor the
// sample test finds anything due.
bool event_joins_slice(u32 take) { return machine_devices() && slice_only_counts(take - 1); }

void vblank_check() {
    if (machine_devices())
        clock_vblank_check();
    else
        g_devices->vblank_check();
}

void hook_64k() {}
void hook_1m() {}

// Adds to the counter, then runs the events when they are due.
void add_with_due_test(u64 n) {
    c.cycles += n;
    if (!c.in_events && (c.deadline == 0 || c.cycles >= c.deadline)) clock_run_events();
}

// The budget check: runs each time the counter reaches the deadline in budget mode.
void budget_check() {
    if (c.budget_limit == 0 || c.cycles - c.budget_start <= c.budget_limit) return;
    if (c.stop_on_timeout) {
        c.budget_mode = 0;
        safe_point_rare_refresh();
        c.budget_limit = 0;
        c.timed_out = 1;
        c.deadline = 0;
        return;
    }
    if (GuestClockTimeoutFn cb = c.timeout_callback) {
        c.timeout_callback = nullptr;
        cb(c.budget_limit);
    }
}

void budget_deadline_and_check() {
    c.deadline = c.cycles + kMaxAhead;
    budget_check();
}

// Applies an amount that already includes the folded batch. The stepped
// modes are out of line, so the common add saves no registers.
void apply_cycles(u32 n) {
    if (__builtin_expect(stepped_mode(), 0))
        clock_add_cycles_stepped(n);
    else
        add_with_due_test(n);
}

// Folds the pending batch into n (or commits it first when the sum overflows).
u32 fold_pending(u32 n) {
    if (c.pending == 0) return n;
    const u32 p = c.pending;
    c.pending = 0;
    c.batch_limit = 0;
    if (static_cast<u64>(p) + n <= 0xFFFFFFFFu) return p + n;
    add_with_due_test(p);
    return n;
}

}  // namespace

void cpu_add_cycles(u32 n) {
    if (clock_ratio != kRatioOne) {
        clock_add_scaled(n);
        return;
    }
    if (stepped_mode()) {
        clock_add_batched(n);
        return;
    }
    if (c.in_events) {
        c.cycles += n;
        return;
    }
    if (static_cast<u64>(c.pending) + n > 0xFFFFFFFFu) {
        const u32 p = c.pending;
        c.pending = 0;
        c.batch_limit = 0;
        add_with_due_test(p);
        add_with_due_test(n);
        return;
    }
    if (c.call_depth > 0) {
        c.pending += n;
        return;
    }
    if (c.pending == 0)
        c.batch_limit = c.deadline > c.cycles ? static_cast<u32>(std::min<u64>(64, c.deadline - c.cycles)) : 1;
    const u32 sum = c.pending + n;
    if (sum < c.batch_limit) {
        c.pending = sum;
        return;
    }
    c.pending = 0;
    c.batch_limit = 0;
    add_with_due_test(sum);
}

void clock_add_cycles_runtime(u32 n) { cpu_add_cycles(n); }

void clock_add_scaled(u32 n) {
    if (clock_ratio != kRatioOne) {
        const u64 acc = c.frac + static_cast<u64>(clock_ratio) * n;
        c.frac = static_cast<u32>(acc & 0xFFFF);
        n = static_cast<u32>(acc >> 16);
        if (n == 0) return;
    }
    apply_cycles(fold_pending(n));
}

void clock_add_batched(u32 n) { apply_cycles(fold_pending(n)); }

void clock_commit_pending() {
    if (c.pending == 0) return;
    const u32 p = c.pending;
    c.pending = 0;
    c.batch_limit = 0;
    apply_cycles(p);
}

__attribute__((noinline)) void clock_add_cycles_stepped(u32 n) {
    if (lockstep_active) {
        if (c.override_active) c.cycles += n;
        return;
    }
    if (n == 0) return;
    if (c.budget_mode) {
        c.cycles += n;
        if (c.cycles >= c.deadline) budget_deadline_and_check();
        return;
    }
    if (c.conservative) {
        vblank_check();
        u32 remaining = n;
        while (remaining > 0) {
            u32 step = 1;
            if (!c.conservative || remaining == 1) {
                const u32 to_vblank = g_devices->device[0].cycles_to_event(0xFFFFFFFFu);
                step = to_vblank == 0 ? remaining : std::min(to_vblank, remaining);
            }
            c.cycles += step;
            advance_devices(step);
            vblank_check();
            remaining -= step;
        }
        c.processed_to = c.cycles;
        c.deadline = 0;
        return;
    }
    add_with_due_test(n);
}

void clock_run_events() {
    // A run due only for the cycle-profile sample point may leave the devices
    // behind, and so may a run whose last slice only counts down, and a run
    // due for the SIO's events alone leaves them all but the port.
    if (c.budget_mode) {
        budget_deadline_and_check();
        return;
    }
    if (c.in_events) return;
    // The port's event within the lag comes first: the port is idle at most runs.
    if (c.processed_to < c.cycles && c.cycles - c.processed_to <= 0xFFFFFFFFu) {
        const u32 at = sio_event_within(static_cast<u32>(c.cycles - c.processed_to));
        if (at != 0xFFFFFFFFu && sio_events_alone(at)) return;
    }
    if (!sample_with_devices_behind()) run_events_to_now(true);
}

void clock_catch_up_events() {
    if (c.budget_mode) {
        budget_deadline_and_check();
        return;
    }
    if (c.in_events) return;
    run_events_to_now(false);
}

namespace {

// The run's last slice, from the cycle the loop has reached (its last event,
// or its start) to the counter `target`, with the devices' answer at that
// cycle in the cache and no event inside: the devices may stay at that cycle
// when a sync at the counter would leave them there (devices_may_stay_behind,
// which refuses whenever the slice has more to do than count down, or the
// run's own steps after the slice are due: a sample point, a hook mark). The
// next run's first slice then takes this one in, as after such a sync. The
// deadline is the one the run would set. Otherwise (and with cycles waiting
// in the batch, which a sync would commit first) the run goes on at that
// cycle, as it was.
bool last_slice_stays_behind(u64 target) {
    if (c.pending != 0) return false;
    const u64 at = c.cycles;
    const u64 processed = c.processed_to;
    c.processed_to = at;
    c.cycles = target;
    c.in_events = 0;
    if (devices_may_stay_behind()) {
        stay_behind();
        return true;
    }
    c.in_events = 1;
    c.cycles = at;
    c.processed_to = processed;
    return false;
}

// The run itself: every event up to the counter, the devices brought up to it
// (or, with may_stay_behind, left at the last event where the rest only
// counts down).
void run_events_to_now(bool may_stay_behind) {
    if (c.probe_counting) ++c.events_runs;
    c.in_events = 1;
    const u64 target = c.cycles;
    if (c.processed_to < target) {
        c.cycles = c.processed_to;
        for (;;) {
            vblank_check();
            if (c.cycles >= target) break;
            const u32 remaining = static_cast<u32>(target - c.cycles);
            u32 step = earliest_event();
            if (step == 1) {
                const u32 words = cd_word_slice(remaining);
                if (words != 0) {
                    c.cycles += words;
                    advance_devices(words);
                    continue;
                }
            }
            if (step == 0) step = 1;
            const u32 take = std::max<u32>(std::min(step, remaining), 1);
            if (take >= 2 && take == step) {
                // The event falls inside the range: reach it in its own one-cycle step.
                if (event_joins_slice(take)) {
                    c.cycles += take;
                    advance_devices(take);
                } else {
                    c.cycles += take - 1;
                    advance_devices(take - 1);
                    c.cycles += 1;
                    advance_devices(1);
                }
            } else if (take < step) {
                // The event lies beyond the range.
                if (may_stay_behind && last_slice_stays_behind(target)) return;
                c.cycles += take;
                advance_counted_slice(take);
            } else {
                c.cycles += take;
                advance_devices(take);
            }
        }
        c.processed_to = target;
    }
    const u32 interval = c.periodic_interval;
    if (interval != 0 && c.periodic_callback) {
        if (c.periodic_due - 1 >= target + interval) {
            // Sample points sit on multiples of the period, so a run restored
            // from a snapshot slices its events exactly as the original did.
            c.periodic_due = (target / interval + 1) * interval;
        } else if (target >= c.periodic_due) {
            const u64 k = (target - c.periodic_due) / interval + 1;
            c.periodic_due += interval * k;
            c.periodic_callback(target, static_cast<u32>(std::min<u64>(k, 0xFFFFFFFFu)));
            clock_events_changed();
        }
    }
    clock_schedule_next();
    c.in_events = 0;
    if (target >= c.hook_due_64k) {
        c.hook_due_64k = target + 0x10000;
        hook_64k();
    }
    if (target >= c.hook_due_1m) {
        c.hook_due_1m = target + 0x100000;
        hook_1m();
    }
}

}  // namespace

u32 clock_run_held(const ClockHeldWork& work) {
    if (!machine_devices() || stepped_mode() || c.budget_mode || c.in_events || c.pending != 0 ||
        c.processed_to != c.cycles)
        return 0;
    u32 d = std::min(counting_horizon(), work.rest());
    if (c.periodic_interval != 0 && c.periodic_callback) {
        // The next sample point must be set already (runs set it), and it ends the stretch.
        if (c.periodic_due <= c.cycles || c.periodic_due - c.cycles > c.periodic_interval) return 0;
        d = static_cast<u32>(std::min<u64>(d, c.periodic_due - c.cycles));
    }
    if (d <= 1) return 0;
    // The stretch ends one cycle before the earliest event, which a run reaches as before.
    const u32 room = d - 1;
    c.in_events = 1;
    const u32 n = work.run(room);
    clock_events_changed();
    sio_advance(n);
    cdrom_advance(n);
    work.pass(n);
    timer_advance(n);
    clock_advance_vblank(n);
    clock_spu_sample_event();
    c.processed_to = c.cycles;
    clock_schedule_next();
    c.in_events = 0;
    return n;
}

u32 clock_schedule_next() {
    u64 d = earliest_event();
    if (d == 0) d = 1;
    d = std::min(d, kMaxAhead);
    if (c.periodic_interval != 0 && c.periodic_due > c.cycles && c.periodic_due - c.cycles < d)
        d = c.periodic_due - c.cycles;
    c.deadline = c.cycles + d;
    return static_cast<u32>(d);
}

namespace {

// The devices' part of devices_may_stay_behind's answer, kept from the
// access that found it for the next: while the devices stay behind at the
// processed cycle `processed` and the one access since, if any, was the one
// it served (every other access, and every change of device state outside
// the advances, may move what the devices answer), each device's answer
// stays as it was, and the lag may grow to below `quiet`. The drive's quiet
// time is counted from the finding access; a fresh test counts it from its
// own, so it may refuse a lag the kept bound allows. Both stop short of the
// drive's next change, which is all that staying behind needs.
struct SteadyStay {
    u64 processed = ~0ull;
    u64 io = 0;     // mem_io_counter when it was found
    u64 quiet = 0;  // the lags at which every advance only counts down are below it
    // The whole answer as it stood when it was last given, for the quick
    // test (steady_stay_kept): while the event cache holds the same ask and
    // the sample point is where it was, it holds for every cycle up to
    // `until`, and the deadline it sets is `deadline` capped at kMaxAhead.
    u64 until = 0;
    u64 deadline = 0;
    u64 asks = 0;
    u64 periodic_due = 0;
    GuestClockPeriodicFn periodic_callback = nullptr;
    u32 periodic_interval = 0;
};

SteadyStay g_steady_stay;

// Each device's advance by the lag n from the processed cycle p would only
// count down; the answer is kept for the next access. Out of line, so the
// kept answer's test saves no registers for the devices' calls.
// Each advance of the devices but the SIO over the lag n would only count
// down; *quiet then bounds the lags for which that holds (the drive's quiet
// time counted from now).
inline bool others_only_count(u32 n, u64* quiet) {
    if (!timer_advance_only_counts(n)) return false;
    // Asked once: the drive's answer reads nothing the tests around it change.
    const u32 drive_quiet = cdrom_quiet_cycles();
    if (n >= drive_quiet || !dma_advance_only_counts()) return false;
    *quiet = std::min<u64>(static_cast<u64>(timer_counting_cycles()) + 1, drive_quiet);
    return true;
}

[[gnu::noinline]] bool devices_only_count(u64 p, u32 n) {
    u64 quiet = 0;
    if (!sio_advance_only_counts() || !others_only_count(n, &quiet)) return false;
    SteadyStay& st = g_steady_stay;
    st.processed = p;
    st.io = mem_io_counter;
    st.quiet = quiet;
    return true;
}

// Notes the answer devices_may_stay_behind has just given at the processed
// cycle p, for the quick test. Each of its bounds only tightens as the
// counter grows: the cached event (p + earliest), the lag below quiet, the
// hook marks and the sample point (a sample point not stale now is not
// stale later). A sample period bounds the deadline with or without a
// sampler, as clock_schedule_next's does; a stale sample point ends the
// answer at once.
void keep_stay(u64 p) {
    SteadyStay& st = g_steady_stay;
    const EventTimeCache& e = g_event_time;
    u64 until = std::min({p + e.earliest, p + st.quiet, c.hook_due_64k, c.hook_due_1m});
    u64 deadline = p + e.earliest;
    if (c.periodic_interval != 0) {
        until = std::min(until, c.periodic_due);
        deadline = std::min(deadline, c.periodic_due);
    }
    st.until = until;
    st.deadline = deadline;
    st.asks = e.asks;
    st.periodic_due = c.periodic_due;
    st.periodic_callback = c.periodic_callback;
    st.periodic_interval = c.periodic_interval;
}

// The answer devices_may_stay_behind gave last still holds, and the one
// access since, if any, was the one it served: nothing the answer was found
// from has moved (the processed cycle, the event cache's ask, the sample
// point, the scheduler's modes), and the counter is still inside its bounds. Sets the
// deadline stay_behind would set. Refusing is always safe: the full test
// follows.
// The kept answer still stands for an access at the processed cycle's
// devices, whatever the access's own cycle: the same processed cycle, at
// most the one access it served since, none of the scheduler's modes, the
// same ask of the devices and the same sample point.
inline bool steady_answer_stands() {
    const SteadyStay& st = g_steady_stay;
    if (c.processed_to != st.processed || mem_io_counter - st.io > 1) return false;
    if ((c.in_events | c.budget_mode | c.conservative | c.probe_counting | lockstep_active) != 0) return false;
    const EventTimeCache& e = g_event_time;
    if (!clock_event_time_known || e.asks != st.asks ||
        e.env_generation != env_generation.load(std::memory_order_relaxed))
        return false;
    return c.periodic_interval == st.periodic_interval && c.periodic_callback == st.periodic_callback &&
           c.periodic_due == st.periodic_due;
}

inline bool steady_stay_kept() {
    SteadyStay& st = g_steady_stay;
    const u64 now = c.cycles;
    if (now <= c.processed_to || now >= st.until || !steady_answer_stands()) return false;
    st.io = mem_io_counter;
    c.deadline = std::min(st.deadline, now + kMaxAhead);
    return true;
}

// The devices' answer at the processed cycle p, asked as the run clock_sync
// would make asks it first (the counter at p, the clock in its events, no
// cycles waiting); that run then finds it in the cache. The VBlank check the
// run makes before its ask is left to the run: a frame due at p answers 0,
// which refuses the stay, and a raise clears the cache.
[[gnu::noinline]] void ask_at_processed(u64 p) {
    const u64 now = c.cycles;
    c.in_events = 1;
    c.cycles = p;
    ask_earliest_event();
    c.cycles = now;
    c.in_events = 0;
}

// The run that clock_sync would make now changes nothing but the devices'
// positions and the deadline, and leaving the devices behind until the next
// run comes to the same:
// - the scheduler's own steps: no stepping, budget, event run or run count;
//   the cached earliest event was asked at the processed cycle p and lies
//   beyond now; the run would neither move the sample point nor the hook
//   marks;
// - the devices: each advance from p to now would only count down, so the
//   run's one slice and the next run's first slice come to the same as the
//   next run's slice over both, and each device's next event moves nearer
//   by exactly the slice, so the next run slices the time after now exactly
//   as it would have. The deadline the run would set is then the cached
//   event less the lag, and stay_behind sets it.
bool devices_may_stay_behind() {
    const u64 p = c.processed_to;
    const u64 now = c.cycles;
    if (p >= now || c.in_events || c.budget_mode || stepped_mode() || c.probe_counting || !machine_devices())
        return false;
    const EventTimeCache& e = g_event_time;
    if (!clock_event_time_known || e.cycles != p || e.now != p ||
        e.env_generation != env_generation.load(std::memory_order_relaxed)) {
        // A change outside the advances (a write to a port, say) cleared
        // the cache.
        ask_at_processed(p);
    }
    if (now - p >= e.earliest) return false;
    const u32 interval = c.periodic_interval;
    if (interval != 0 && c.periodic_callback && (c.periodic_due - 1 >= now + interval || now >= c.periodic_due))
        return false;
    if (now >= c.hook_due_64k || now >= c.hook_due_1m) return false;
    const u32 n = static_cast<u32>(now - p);
    SteadyStay& st = g_steady_stay;
    if (st.processed == p && mem_io_counter - st.io <= 1 && n < st.quiet) {
        st.io = mem_io_counter;
    } else if (!devices_only_count(p, n)) {
        return false;
    }
    keep_stay(p);
    return true;
}

// The deadline clock_schedule_next would set after that run.
void stay_behind() {
    const u64 now = c.cycles;
    u64 d = std::min<u64>(g_event_time.earliest - (now - c.processed_to), kMaxAhead);
    if (c.periodic_interval != 0 && c.periodic_due > now && c.periodic_due - now < d) d = c.periodic_due - now;
    c.deadline = now + d;
}

// The answer of every device but the port at the processed cycle, for the
// port's runs (sio_events_alone): their earliest event from it and the lags
// below which each of their advances only counts down (the drive's quiet time
// counted from the run that found it, as the kept answer counts it). It stands
// while the processed cycle and the host's settings stay and no device but
// the port changed outside the advances (clock_others_time_known).
struct OthersAtProcessed {
    u64 processed = ~0ull;
    u64 quiet = 0;
    u32 env_generation = 0;
    u32 earliest = 0;
};

OthersAtProcessed g_others;

// Asks the other devices at p, as a run asks them (the counter at p, the
// clock in its events), and tests their advances over the lag n as a sync at
// now does (devices_only_count less the port). False when one has an event
// up to now or an advance with more to do than count down.
[[gnu::noinline]] bool ask_others(u64 p, u32 n) {
    const u64 now = c.cycles;
    c.in_events = 1;
    c.cycles = p;
    const u32 d = others_earliest_event();
    c.cycles = now;
    c.in_events = 0;
    u64 quiet = 0;
    if (d <= n || !others_only_count(n, &quiet)) return false;
    OthersAtProcessed& o = g_others;
    o.processed = p;
    o.quiet = quiet;
    o.env_generation = env_generation.load(std::memory_order_relaxed);
    o.earliest = d;
    clock_others_time_known = true;
    return true;
}

// A run due for the SIO's byte ends and acknowledges alone, between the
// processed cycle p and now: no other device has an event up to now and each
// of their advances over the lag only counts down (devices_only_count's
// tests less the port's), no sample point or hook mark is due, and no
// scheduler mode is on. The run would reach each of the port's events in its
// own step, with the counter at the event, and leave the others behind or
// bring them up to now; running the port's engine alone to its last event at
// those counter values (sio_run_ahead), with the run's VBlank check after
// each, and leaving every other device at p comes to the same: the port's
// events read nothing the others' advances change, and raising SIO0's flag
// moves nothing any device's query or advance reads. The devices' answer at
// p, the kept answer and the deadline are the ones a sync at now would then
// find: the others' answers asked at p, as a run asks them, and the port's
// from its new cycle.
[[gnu::noinline]] bool sio_events_alone(u32 at) {
    const u64 p = c.processed_to;
    const u64 now = c.cycles;
    const u32 n = static_cast<u32>(now - p);
    if (c.pending != 0 || stepped_mode() || c.probe_counting || !machine_devices()) return false;
    if (now >= c.hook_due_64k || now >= c.hook_due_1m) return false;
    const u32 interval = c.periodic_interval;
    if (interval != 0 && c.periodic_callback && (c.periodic_due - 1 >= now + interval || now >= c.periodic_due))
        return false;
    const OthersAtProcessed& o = g_others;
    const bool kept = clock_others_time_known && o.processed == p &&
                      o.env_generation == env_generation.load(std::memory_order_relaxed);
    if (kept ? (o.earliest <= n || n >= o.quiet) : !ask_others(p, n)) return false;
    c.in_events = 1;
    do {
        c.cycles = p + at;
        at = sio_run_ahead(at);
        // The run's VBlank check after the event's step notes the port's
        // bytes at the event's cycle; no frame is due up to now.
        clock_vblank_check();
    } while (at <= n);
    c.cycles = now;
    c.in_events = 0;
    EventTimeCache& e = g_event_time;
    e.earliest = std::min(o.earliest, at);
    e.cycles = p;
    e.now = p;
    e.env_generation = o.env_generation;
    ++e.asks;
    clock_event_time_known = true;
    SteadyStay& st = g_steady_stay;
    st.processed = p;
    st.io = mem_io_counter;
    st.quiet = o.quiet;
    keep_stay(p);
    stay_behind();
    return true;
}

// A run due only for the sample point: with no device event up to now and
// each advance from the processed cycle p to now only counting down (the
// test devices_may_stay_behind makes for a port read), the run's slice and
// the next run's come to the same as the next run's one slice over both, so
// the devices may stay behind through the sample. The sampler reads where
// the CPU is, not the devices' state, and takes the same cycle and periods
// as from the run; the deadline is the one the run would set. Refused while
// runs are counted, and whenever a hook mark or the run's own steps are due.
bool sample_with_devices_behind() {
    const u64 p = c.processed_to;
    const u64 now = c.cycles;
    const u32 interval = c.periodic_interval;
    if (interval == 0 || !c.periodic_callback || now < c.periodic_due || c.periodic_due - 1 >= now + interval)
        return false;
    if (p >= now || c.budget_mode || stepped_mode() || c.probe_counting || !machine_devices()) return false;
    if (now >= c.hook_due_64k || now >= c.hook_due_1m) return false;
    const EventTimeCache& e = g_event_time;
    // The ask the run would make first, which it then finds in the cache.
    if (!clock_event_time_known || e.cycles != p || e.now != p ||
        e.env_generation != env_generation.load(std::memory_order_relaxed))
        ask_at_processed(p);
    if (now - p >= e.earliest) return false;
    const u32 n = static_cast<u32>(now - p);
    SteadyStay& st = g_steady_stay;
    if (!(st.processed == p && mem_io_counter - st.io <= 1 && n < st.quiet) && !devices_only_count(p, n)) return false;
    const u64 k = (now - c.periodic_due) / interval + 1;
    c.periodic_due += interval * k;
    c.in_events = 1;
    c.periodic_callback(now, static_cast<u32>(std::min<u64>(k, 0xFFFFFFFFu)));
    c.in_events = 0;
    // The devices' answer found at p still holds (a change of device state
    // would have cleared it), and so does the test of their advances.
    if (!clock_event_time_known) {
        clock_run_events();
        return true;
    }
    keep_stay(p);
    stay_behind();
    return true;
}

// The run clock_sync would make while the kept answer holds (steady_stay_kept
// has just set its deadline): one slice from the processed cycle to now,
// between the VBlank checks the run makes at both ends. Nothing else the run
// does is due. The run would leave the devices' answer at now in the cache;
// it is left to the next ask, which asks in the same state.
void catch_up_kept() {
    const u64 now = c.cycles;
    const u64 p = c.processed_to;
    c.in_events = 1;
    c.cycles = p;
    clock_vblank_check();
    c.cycles = now;
    advance_devices(static_cast<u32>(now - p));
    clock_vblank_check();
    c.processed_to = now;
    c.in_events = 0;
}

void sync_committed() {
    if (c.budget_mode)
        budget_deadline_and_check();
    else if (c.processed_to == c.cycles)
        clock_schedule_next();
    else
        clock_catch_up_events();
}

}  // namespace

void clock_sync() {
    clock_commit_pending();
    if (steady_stay_kept())
        catch_up_kept();
    else
        sync_committed();
}

namespace {

[[gnu::noinline]] bool steady_sync_unkept() {
    if (devices_may_stay_behind()) {
        stay_behind();
        return true;
    }
    sync_committed();
    return false;
}

}  // namespace

void clock_steady_reads_stepped(u64 reads) {
    // Each stepped read comes before the next access, and every bound of the
    // kept answer only tightens as the clock moves on: when that access
    // keeps the answer, each of them would have kept it.
    SteadyStay& st = g_steady_stay;
    if (st.processed == c.processed_to && st.io == mem_io_counter) st.io += reads;
}

bool clock_steady_answer_kept(u64* until, u64* deadline) {
    // steady_stay_kept's tests but for the access's own cycle.
    if (!steady_answer_stands()) return false;
    const SteadyStay& st = g_steady_stay;
    *until = st.until;
    *deadline = st.deadline;
    return true;
}

void clock_steady_reads_kept(u64 reads) {
    // Each read's sync notes the counter before the read joins it.
    g_steady_stay.io = mem_io_counter + reads - 1;
    c.deadline = std::min(g_steady_stay.deadline, c.cycles + kMaxAhead);
}

bool clock_sync_for_steady_access() {
    clock_commit_pending();
    return steady_stay_kept() || steady_sync_unkept();
}

void clock_event_added_behind(u32 cycles) {
    const u64 p = c.processed_to;
    const u64 at = p + cycles;
    if (at < c.deadline) c.deadline = at;
    // The new event only lowers the device's answer (it had none), so the
    // devices' earliest event is the lower of the old one and it; the kept
    // answer's bounds come down to it likewise. The write was the access
    // after the one the kept answer served.
    EventTimeCache& e = g_event_time;
    SteadyStay& st = g_steady_stay;
    if (st.processed != p || st.io + 1 != mem_io_counter || st.asks != e.asks || e.cycles != p || e.now != p ||
        e.env_generation != env_generation.load(std::memory_order_relaxed) || !machine_devices())
        return;
    e.earliest = std::min(e.earliest, cycles);
    ++e.asks;
    clock_event_time_known = true;
    st.until = std::min(st.until, at);
    st.deadline = std::min(st.deadline, at);
    st.asks = e.asks;
}

void clock_reschedule_after_change() {
    if (clock_event_time_known || c.in_events || c.budget_mode || stepped_mode() || c.pending != 0 ||
        c.processed_to != c.cycles)
        return;
    clock_schedule_next();
}

void clock_reset() {
    g_steady_stay = SteadyStay{};
    sio_forget_ahead();
    clock_events_changed();
    c.pending = 0;
    c.batch_limit = 0;
    c.call_depth = 0;
    c.cycles = 0;
    c.processed_to = 0;
    c.deadline = 0;
    c.in_events = 0;
    c.hook_due_64k = 0;
    c.hook_due_1m = 0;
    c.periodic_due = 0;
}

namespace {

// The devices stand at the counter: nothing behind it to catch up, no batch,
// the next deadline computed afresh.
void rebase_scheduler() {
    g_steady_stay = SteadyStay{};
    sio_forget_ahead();
    clock_events_changed();
    c.pending = 0;
    c.batch_limit = 0;
    c.processed_to = c.cycles;
    c.deadline = 0;
}

}  // namespace

void clock_reset_after_load(CpuContext* ctx) {
    rebase_scheduler();
    c.call_depth = 0;
    c.in_events = 0;
    clock_idle_skip_reset_tracker();
    const bool timing_applied = cpu_timing_take_applied_flag();
    if (ctx && !timing_applied) {
        ctx->muldiv_ready_cycle = c.cycles;
        ctx->gte_ready_cycle = c.cycles;
        std::memset(ctx->load_absorb, 0, sizeof ctx->load_absorb);
        ctx->load_absorb_index = 0;
        ctx->load_fudge = 0x20;
        ctx->load_pending_reg = CPU_NO_REG;
        ctx->load_pending_absorb = 0;
    }
    // The restored registers are final: a load the interpreter still had in
    // its delay slot belongs to the state before the load.
    interp_clear_load_delay();
    interp_mark_step_count();
}

int clock_override_begin(u64 recorded) {
    if (!lockstep_active || c.override_active) return 0;
    c.saved_cycles = c.cycles;
    c.cycles = recorded;
    c.override_active = 1;
    return 1;
}

u64 clock_override_end() {
    const u64 now = c.cycles;
    if (c.override_active) {
        c.cycles = c.saved_cycles;
        c.override_active = 0;
    }
    return now;
}

void clock_read_conservative_env() {
    const auto raw = env_raw("PSX_EVENT_STEP_CONSERVATIVE");
    if (raw && !raw->empty() && (*raw)[0] == '1') c.conservative = 1;
    clock_direct_refresh();
}

void clock_set_conservative_events(int on) {
    c.conservative = on ? 1 : 0;
    clock_direct_refresh();
}
int clock_conservative_events() { return c.conservative; }

void clock_save_cycles(u8* out) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<u8>(c.cycles >> (8 * i));
}

bool clock_load_cycles(const u8* in, u32 size) {
    if (!in || size != CLOCK_CYCLES_SECTION_SIZE) return false;
    u64 v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<u64>(in[i]) << (8 * i);
    c.cycles = v;
    rebase_scheduler();
    return true;
}

const ClockDeviceSet& clock_default_devices() { return kMachineDevices; }

void clock_set_devices(const ClockDeviceSet* set) {
    g_steady_stay = SteadyStay{};
    g_devices = set ? set : &kMachineDevices;
    clock_events_changed();
}

void clock_reset_all() {
    g_steady_stay = SteadyStay{};
    sio_forget_ahead();
    c = GuestClock{};
    safe_point_rare_refresh();
    c.scale_configured = 1;
    c.scale_active = 1;
    clock_ratio = kRatioOne;
    clock_direct_refresh();
    g_devices = &kMachineDevices;
    clock_events_changed();
}
