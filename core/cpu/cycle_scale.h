// The guest cycle scale: with a scale of N every instruction charge and
// memory wait costs 1/N of its cycles (the clock ratio applied by
// clock_add_scaled), so the CPU runs up to N times more instructions per unit
// of device time. It can be held at 1 by a mod gate and by up to eight
// predicates on guest RAM, evaluated once per VBlank.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

constexpr u32 CLOCK_SCALE_MAX = 64;
constexpr u32 CLOCK_SPEED_WATCHES = 8;

void clock_set_speed_factor(u32 scale);
void clock_set_speed_gated(int flag);
// Refused while mods run for the player's own view only (returns that
// query's nonzero value); else sets the gate and returns 0.
int clock_set_speed_gate_open(int flag);
void clock_set_speed_gate_open_raw(int flag);
// While blocked the configured scale does not take effect (the active scale
// is 1, whatever the gate and the predicates say). A setting, not machine
// state: the snapshot does not carry it. Refused like the gate while mods run
// for the own view only.
int clock_set_speed_blocked(int flag);
int clock_speed_blocked();

// Reads size bytes (1, 2 or 4) little-endian at a guest address.
using ClockWatchReader = u32 (*)(u32 address, u32 size);
void clock_set_watch_reader(ClockWatchReader reader);
// The reader main installs: the bytes at the address masked into RAM.
u32 clock_ram_watch_reader(u32 address, u32 size);
// 0 when eight predicates exist, the size is not 1, 2 or 4, or the address is
// unaligned or outside 8 MB of main RAM.
int clock_add_speed_watch(u32 address, u32 size, u32 mask, u32 value);
void clock_clear_speed_watches();
// Evaluates the predicates (once per VBlank).
void clock_check_speed_watches();

u32 clock_speed_factor();
u32 clock_active_speed_factor();
u32 clock_effective_speed_factor();

// Applies the effective-scale rule: a changed scale recomputes the ratio and
// drops the fractional remainder.
void clock_apply_speed_rule();

// Snapshot section 19: frac, gate_open, predicates_hold (written only when the
// configured scale is not 1).
constexpr u32 CLOCK_SPEED_SECTION_SIZE = 12;
bool clock_speed_section_wanted();
void clock_save_speed_state(u8* out);
// Refuses (false) a section of any other size; nothing is applied then.
bool clock_load_speed_state(const u8* in, u32 size);

// Scale 1, no gate, no predicates, no reader (tests; clock_reset_all resets
// the clock record's own fields).
void clock_speed_reset();

// --- idle-loop skip --------------------------------------------------------

// The switch: PSX_IDLE_SKIP read on first use (first character '1' = on).
int clock_idle_skip_enabled();
// Forces the switch (tests and the shell's setting); -1 = read again.
// IDLE_SKIP_LOOKS_IN_FULL turns it on with every look inside a handler made
// by the full detector (tests compare clock_idle_skip_note_in_handler with it).
constexpr int IDLE_SKIP_LOOKS_IN_FULL = 2;
void clock_set_idle_skip(int state);
// The idle-loop detector, run by the safe point with the resume pc when no
// interrupt is pending, and inside an exception handler with interrupts off
// after a read of a poll register (sio_poll_register).
void clock_idle_skip_check(CpuContext* ctx, u32 pc);
// The detector's common visit alone, made only with the skip on, at a
// nonzero pc with nothing stored or accessed since the last visit, outside
// an exception delivery, and with lockstep, its trace mode, a precise slice
// and the skip's suppression all down (as the safe point's look finds it): a
// visit inside an iteration of the tracked loop is noted and true returned,
// as is a visit the detector leaves alone while it rests from a restart whose
// trackings keep ending in a store. False (nothing changed but a quiet
// visit's restart taken up) when clock_idle_skip_check must make the visit.
bool clock_idle_skip_note_interior(u32 pc);
// The detector's common visits inside an exception handler with interrupts
// off, made only there, after a read of a poll register (sio_poll_register)
// and with the clock's cycles committed, at a pc inside an iteration of the
// tracked loop (not its head, not the pc of the visit before, within the
// period, not met since the head), taken as clock_idle_skip_check takes
// them, and true returned: with nothing stored or accessed since the visit
// before but the poll's one read, the visit is noted; after anything else
// the tracking starts afresh at it. False (nothing changed) when
// clock_idle_skip_check must make the visit.
bool clock_idle_skip_note_in_handler(const CpuContext* ctx, u32 pc);
// Commits the batch and adds n unscaled cycles.
void clock_add_idle_skip(u32 n);
// Cycles to the next event that could end an idle wait.
u32 clock_cycles_to_irq_alt();
// The tracker forgets its loop (snapshot load).
void clock_idle_skip_reset_tracker();
// Native overlay code pumps interrupts through the safe point: no skipping.
void clock_idle_skip_suppress(int delta);
// Tracker and switch back to start; the statistics in the clock record stay.
void clock_idle_skip_reset();
