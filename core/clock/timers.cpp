#include "core/clock/timers.h"

#include "core/clock/clock.h"
#include "core/cpu/irq.h"
#include "core/cpu/vblank.h"
#include "core/snapshot_io.h"
#include "diag/rings/dbg_hooks.h"

#include <algorithm>

namespace {

constexpr u32 TIMER_BASE = 0x1F801100u;
constexpr u32 TIMER_END = 0x1F801130u;

// Mode register fields.
namespace mode {
constexpr u32 RESET_AT_TARGET = 1u << 3;
constexpr u32 IRQ_AT_TARGET = 1u << 4;
constexpr u32 IRQ_AT_WRAP = 1u << 5;
constexpr u32 REPEAT = 1u << 6;
constexpr u32 TOGGLE = 1u << 7;
constexpr u32 ALT_SOURCE = 1u << 8;
constexpr u32 DIV8 = 1u << 9;
constexpr u32 NO_IRQ_REQUEST = 1u << 10;
constexpr u32 REACHED_TARGET = 1u << 11;
constexpr u32 REACHED_WRAP = 1u << 12;
constexpr u32 WRITABLE = 0x3FFu;
}  // namespace mode

struct Timer {
    u16 counter;
    u32 mode;
    u16 target;
    u32 toggle;
};

struct TimerState {
    Timer t[TIMER_COUNT];
    u32 prescale_rem[TIMER_COUNT];
    u64 irq_count[TIMER_COUNT];  // never reset, not saved
    // Lazy counting. While no counter with an interrupt to raise reaches its
    // target or wraps, advances only add up in `lag`; every observer applies
    // it first (catch_up). A counter without one is counted in closed form
    // however many turns the lag makes. A quiet stretch splits any way
    // without changing the result, and the scheduler's event distance only
    // shrinks by the cycles it ran.
    u32 lag;
    u32 quiet;      // cycles the counters can run from lag 0 with no interrupt's hit reached
    u32 due;        // timer_cycles_to_event(all lines) at lag 0
    bool settled;   // quiet and due hold for the current registers
};

TimerState s{};

// Cycles per tick of the active source; 1 for the system clock.
u32 divider_of(u32 i, u32 m, u32 hblank_cycles) {
    switch (i) {
        case 0: return (m & mode::ALT_SOURCE) ? 5 : 1;
        case 1: return (m & mode::ALT_SOURCE) ? std::max<u32>(hblank_cycles, 1) : 1;
        default: return (m & mode::DIV8) ? 8 : 1;
    }
}
u32 divider(u32 i) { return divider_of(i, s.t[i].mode, clock_hblank_cycles()); }

u32 to_target(const Timer& t) {
    const u32 d = (static_cast<u32>(t.target) - t.counter) & 0xFFFF;
    return d == 0 ? 0x10000 : d;
}

void interrupt(u32 i) {
    Timer& t = s.t[i];
    const u32 before = t.mode;
    ++s.irq_count[i];
    if (!(before & mode::TOGGLE)) {
        t.mode &= ~mode::NO_IRQ_REQUEST;
        irq_raise(IRQ_TIMER0 + static_cast<int>(i), t.counter);
        t.mode |= mode::NO_IRQ_REQUEST;
    } else {
        t.toggle ^= 1;
        if (t.toggle) {
            t.mode &= ~mode::NO_IRQ_REQUEST;
            irq_raise(IRQ_TIMER0 + static_cast<int>(i), t.counter);
        } else {
            t.mode |= mode::NO_IRQ_REQUEST;
        }
    }
    if (!(before & mode::REPEAT)) t.mode &= ~(mode::IRQ_AT_TARGET | mode::IRQ_AT_WRAP | mode::REPEAT);
    dbg_event_ring_record(10, static_cast<u8>(24 + i), t.counter);
}

// Neither the target nor the wrap is reached: the counter only moves.
inline bool count_quietly(Timer& t, u64 ticks) {
    if (ticks >= to_target(t) || ticks >= 0x10000u - t.counter) return false;
    t.counter = static_cast<u16>(t.counter + ticks);
    return true;
}

// A counter with no interrupt to raise: only the counter and the reached
// flags move, and each follows from the distances to the first target and
// wrap and the length of a turn, however many turns the ticks make.
void count_silently(Timer& t, u64 ticks) {
    u32 c = t.counter;
    const u32 target = t.target;
    if (!(t.mode & mode::RESET_AT_TARGET) || target == 0) {
        // Turns of 2^16: the target (for target 0, the wrap) and the wrap are
        // each reached once the ticks cover the distance to it.
        if (ticks >= to_target(t)) t.mode |= mode::REACHED_TARGET;
        if (ticks >= 0x10000u - c) t.mode |= mode::REACHED_WRAP;
        t.counter = static_cast<u16>(c + ticks);
        return;
    }
    // Reset at a target: from the target or above it the counter runs to
    // the wrap first and goes on from 0.
    if (c >= target) {
        const u32 wrap = 0x10000u - c;
        if (ticks < wrap) {
            t.counter = static_cast<u16>(c + ticks);
            return;
        }
        t.mode |= mode::REACHED_WRAP;
        ticks -= wrap;
        c = 0;
    }
    // Below the target: target - c ticks to the first reset, then turns of
    // `target` ticks from 0.
    if (ticks < target - c) {
        t.counter = static_cast<u16>(c + ticks);
        return;
    }
    t.mode |= mode::REACHED_TARGET;
    t.counter = static_cast<u16>((ticks - (target - c)) % target);
}

void count_ticks(u32 i, u64 ticks) {
    Timer& t = s.t[i];
    if (count_quietly(t, ticks)) return;
    while (ticks > 0) {
        // Silent from the start, or once a one-shot interrupt has cleared its bits.
        if ((t.mode & (mode::IRQ_AT_TARGET | mode::IRQ_AT_WRAP)) == 0) {
            count_silently(t, ticks);
            return;
        }
        const u32 wrap = 0x10000u - t.counter;
        const u64 step = std::min<u64>({ticks, to_target(t), wrap});
        ticks -= step;
        const u32 next = t.counter + static_cast<u32>(step);
        const bool hit_target = static_cast<u32>(step) == to_target(t);
        const bool hit_wrap = next >= 0x10000u;
        t.counter = static_cast<u16>(next);
        if (hit_target) {
            t.mode |= mode::REACHED_TARGET;
            if (t.mode & mode::IRQ_AT_TARGET) interrupt(i);
            if (t.mode & mode::RESET_AT_TARGET) t.counter = 0;
        }
        if (hit_wrap) {
            t.mode |= mode::REACHED_WRAP;
            if (t.mode & mode::IRQ_AT_WRAP) interrupt(i);
        }
    }
}

void count_cycles(u64 n);
u32 event_distance(u32 interrupt_mask);
void settle();
void catch_up();

template <class IO>
void u16_field(IO& io, u16& v) {
    u8 b[2] = {static_cast<u8>(v), static_cast<u8>(v >> 8)};
    io.bytes(b, 2);
    if constexpr (IO::loading) v = static_cast<u16>(b[0] | (b[1] << 8));
}

template <class IO>
void state_fields(IO& io, TimerState& st = s) {
    for (Timer& t : st.t) u16_field(io, t.counter);
    for (Timer& t : st.t) io.u32v(t.mode);
    for (Timer& t : st.t) u16_field(io, t.target);
    for (Timer& t : st.t) io.u32v(t.toggle);
    for (u32& r : st.prescale_rem) io.u32v(r);
}

}  // namespace

u32 timer_read(u32 address) {
    if (address < TIMER_BASE || address >= TIMER_END) return 0;
    catch_up();
    const u32 i = (address - TIMER_BASE) >> 4;
    Timer& t = s.t[i];
    switch (address & 0xF) {
        case 0: return t.counter;
        case 4: {
            const u32 m = t.mode;
            t.mode &= ~(mode::REACHED_TARGET | mode::REACHED_WRAP);
            return m;
        }
        case 8: return t.target;
        default: return 0;
    }
}

void timer_write(u32 address, u32 value) {
    clock_events_changed();
    if (address < TIMER_BASE || address >= TIMER_END) return;
    catch_up();
    s.settled = false;
    const u32 i = (address - TIMER_BASE) >> 4;
    Timer& t = s.t[i];
    switch (address & 0xF) {
        case 0: t.counter = static_cast<u16>(value); break;
        case 4:
            t.mode = (value & mode::WRITABLE) | mode::NO_IRQ_REQUEST;
            t.counter = 0;
            t.toggle = 0;
            s.prescale_rem[i] = 0;
            dbg_event_ring_record(9, static_cast<u8>(24 + i), t.mode);
            break;
        case 8: t.target = static_cast<u16>(value); break;
        default: break;
    }
}

namespace {

// The advance that counts: the lag and n cycles in one count. The lag is
// quiet (no counter reaches its target or wraps in it), so counting it first
// and then n comes to the same hits, in the same order, at the same counts.
__attribute__((noinline)) void advance_counting(u32 n) {
    if (n == 0) return;
    const u64 total = static_cast<u64>(s.lag) + n;
    s.lag = 0;
    count_cycles(total);
    settle();
}

}  // namespace

void timer_advance(u32 n) {
    if (s.settled && n <= s.quiet - s.lag) {
        s.lag += n;  // nothing for n == 0
        return;
    }
    advance_counting(n);
}

bool timer_advance_only_counts(u32 n) { return s.settled && n <= s.quiet - s.lag; }

u32 timer_counting_cycles() { return s.settled ? s.quiet - s.lag : 0; }

u32 timer_cycles_to_event(u32 interrupt_mask) {
    if (interrupt_mask == 0xFFFFFFFFu && s.settled) return s.due == 0xFFFFFFFFu ? s.due : s.due - s.lag;
    catch_up();
    return event_distance(interrupt_mask);
}

void timer_catch_up() {
    catch_up();
    s.settled = false;
}

namespace {

void count_cycles(u64 n) {
    for (u32 i = 0; i < TIMER_COUNT; ++i) {
        const u32 div = divider(i);
        u64 ticks = n;
        if (div != 1) {
            const u64 total = n + s.prescale_rem[i];
            ticks = total / div;
            s.prescale_rem[i] = static_cast<u32>(total % div);
        }
        if (!count_quietly(s.t[i], ticks)) count_ticks(i, ticks);
    }
}

u32 event_distance(u32 interrupt_mask) {
    u32 best = 0xFFFFFFFFu;
    for (u32 i = 0; i < TIMER_COUNT; ++i) {
        const Timer& t = s.t[i];
        if (!(interrupt_mask & (1u << (4 + i)))) continue;
        const bool at_target = t.mode & mode::IRQ_AT_TARGET;
        const bool at_wrap = t.mode & mode::IRQ_AT_WRAP;
        if (!at_target && !at_wrap) continue;
        u32 ticks = at_target ? to_target(t) : 0x10000u - t.counter;
        if (at_target && at_wrap) ticks = std::min(ticks, 0x10000u - t.counter);
        const u64 cycles = static_cast<u64>(ticks) * divider(i);
        const u64 left = cycles > s.prescale_rem[i] ? cycles - s.prescale_rem[i] : 0;
        best = static_cast<u32>(std::min<u64>(best, std::min<u64>(left, 0xFFFFFFFFu)));
    }
    return best;
}

// The cycles n the counters can run with no counter that has an interrupt
// to raise reaching its target or wrapping: n + remainder stays below the
// ticks to the first hit times the divider. The others only set their
// reached flags, which the count sets the same at any split.
u32 quiet_cycles() {
    u64 q = 0xFFFFFFFFu;
    for (u32 i = 0; i < TIMER_COUNT; ++i) {
        const Timer& t = s.t[i];
        if ((t.mode & (mode::IRQ_AT_TARGET | mode::IRQ_AT_WRAP)) == 0) continue;
        const u64 hit = std::min(to_target(t), 0x10000u - t.counter);
        q = std::min(q, hit * divider(i) - s.prescale_rem[i] - 1);
    }
    return static_cast<u32>(q);
}

void settle() {
    s.quiet = quiet_cycles();
    s.due = event_distance(0xFFFFFFFFu);
    s.settled = true;
}

// Applies the lazily counted cycles; quiet and due then count from here.
void catch_up() {
    if (s.lag == 0) return;
    const u32 n = s.lag;
    s.lag = 0;
    count_cycles(n);
    s.quiet -= n;
    if (s.due != 0xFFFFFFFFu) s.due -= n;
}

}  // namespace

void timer_reset() {
    clock_events_changed();
    s.lag = 0;
    s.settled = false;
    for (Timer& t : s.t) t = Timer{};
    for (u32& r : s.prescale_rem) r = 0;
}

void timer_save_state(u8* out) {
    catch_up();
    snap::Writer w(out);
    state_fields(w);
}

int timer_state_out_of_range(const u8* in, u32 size, u32* remainder, u32* divider) {
    if (!in || size != TIMER_STATE_SIZE) return -1;
    TimerState st{};
    snap::Reader r(in);
    state_fields(r, st);
    for (u32 i = 0; i < TIMER_COUNT; ++i) {
        const u32 div = divider_of(i, st.t[i].mode, std::max(HBLANK_CYCLES_NTSC, HBLANK_CYCLES_PAL));
        if (st.prescale_rem[i] >= div) {
            if (remainder) *remainder = st.prescale_rem[i];
            if (divider) *divider = div;
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool timer_load_state(const u8* in, u32 size) {
    clock_events_changed();
    if (!in || size != TIMER_STATE_SIZE) return false;
    snap::Reader r(in);
    state_fields(r);
    s.lag = 0;
    s.settled = false;
    return true;
}

TimerPeek timer_peek(u32 i) {
    if (i >= TIMER_COUNT) return {};
    // The counter and its reached flags as the lazily counted cycles leave
    // them, counted on a copy (a watchdog may ask from its own thread).
    Timer t = s.t[i];
    const u64 ticks = (static_cast<u64>(s.lag) + s.prescale_rem[i]) / divider(i);
    if (!count_quietly(t, ticks)) count_silently(t, ticks);
    return {t.counter, t.target, t.mode, s.irq_count[i]};
}

void timer_step_frame(u32 frame_cycles) {
    clock_events_changed();
    catch_up();
    s.settled = false;
    if (s.t[1].mode & mode::ALT_SOURCE) count_ticks(1, clock_lines_per_frame());
    for (u32 i = 0; i < TIMER_COUNT; ++i) {
        if (i == 1 && (s.t[1].mode & mode::ALT_SOURCE)) continue;
        if (i == 0 && (s.t[0].mode & mode::ALT_SOURCE)) continue;
        const u32 ticks = (i == 2 && (s.t[2].mode & mode::DIV8)) ? frame_cycles / 8 : frame_cycles;
        for (u32 k = 0; k < ticks; ++k) count_ticks(i, 1);
    }
}
