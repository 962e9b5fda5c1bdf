// The three root counters (0x1F801100..0x1F80112F) as the I/O dispatch and
// the scheduler see them.
#pragma once

#include "kelvane/types.h"

constexpr u32 TIMER_COUNT = 3;

u32 timer_read(u32 address);
void timer_write(u32 address, u32 value);
u32 timer_cycles_to_event(u32 interrupt_mask);  // 0xFFFFFFFF: none
void timer_advance(u32 cycles);
// timer_advance(n) would only add n to the cycles the counters owe.
bool timer_advance_only_counts(u32 cycles);
// With the counters settled, the largest n for which timer_advance_only_counts
// (n) holds; 0 when they are not. It stays while the counters are not advanced.
u32 timer_counting_cycles();
void timer_reset();
// Applies the cycles counted lazily; the HBlank length changes only after it.
void timer_catch_up();

// Snapshot section: counters, modes, targets, toggles, divider remainders.
constexpr u32 TIMER_STATE_SIZE = 48;
void timer_save_state(u8* out);
// Refuses (false) a section of any other length; nothing is applied then.
bool timer_load_state(const u8* in, u32 size);
// A remainder is always below its counter's divider (the HBlank source's
// taken at the longer standard's line): the first counter of a 48-byte
// section whose remainder is not, with the two figures, or -1.
int timer_state_out_of_range(const u8* in, u32 size, u32* remainder, u32* divider);

struct TimerPeek {
    u16 counter;
    u16 target;
    u32 mode;
    u64 irq_count;
};
// For the watchdog's freeze report; i > 2 answers zeros.
TimerPeek timer_peek(u32 i);

// Not called by the machine: a whole frame counted the slow way.
void timer_step_frame(u32 frame_cycles);
