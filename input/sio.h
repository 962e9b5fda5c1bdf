// SIO0: the serial port of the two controller ports, each carrying a
// controller and a memory card, as the memory bus and the scheduler see it.
#pragma once

#include "input/sio_poll.h"
#include "kelvane/types.h"

// Registers 0x1F801040-0x1F80105F (data, status, mode, control, baud).
u32 sio_read_register(u32 address);
void sio_write_register(u32 address, u32 value);

// A write at `address` (a SIO register) made while the byte engine is idle
// and no acknowledge counts accesses, to any register but the data port:
// it cannot start the engine, so the port has no event before or after it
// and its effect is the same at any cycle the port stays idle through
// (sio_write_register marks every other write as moving the port's events).
bool sio_write_steady(u32 address);
// A byte written to the data port now starts the engine: transmit is on,
// the engine is idle, no acknowledge counts accesses and the synchronous
// controller path is off. The port has no event before the write.
bool sio_data_starts_engine();
// sio_write_register(address, value) for a write sio_write_steady(address)
// has just allowed, without the tests and the closing acknowledge count that
// its answer makes idle.
void sio_write_steady_register(u32 address, u32 value);
// sio_write_register(data port, value) for a byte sio_data_starts_engine()
// has just allowed, then sio_engine_started_behind(lag); returns
// sio_cycles_to_event(0xFFFFFFFF) after both.
u32 sio_data_started_behind(u32 value, u32 lag);
// The byte that a data write has just started was written `lag` cycles
// past the cycle the devices were last brought to, where the engine's next
// advance starts: its countdown takes those cycles first, so the byte ends
// one byte time after the write.
void sio_engine_started_behind(u32 lag);
// Runs the byte engine over `cycles` when positive, then counts the
// access-counted acknowledge down by one. Returns 1 when that acknowledge
// fired, else 0. The register functions call it with 0.
s32 sio_ack_tick(s32 cycles);
// Interrupt-mask writes, for the card-handoff diagnostics.
void sio_card_handoff_note_imask(u32 old_mask, u32 new_mask);
// Guest cycles from the devices' cycle to the port's next event; 0xFFFFFFFF
// for none (also whenever bit 7 of the mask is clear).
u32 sio_cycles_to_event(u32 interrupt_mask);
// Runs the byte engine over that many guest cycles; returns at once while idle.
// Cycles the engine has run ahead of the devices' cycle (sio_run_ahead) come
// off first.
void sio_advance(u32 cycles);
// Runs the byte engine alone up to `to` cycles past the cycle the clock last
// brought the devices to, at or beyond where it stands, while the clock
// leaves the other devices there; the engine's answers and advances then
// count from that cycle as before. The clock calls it only while no other
// device has an event up to there. Returns sio_cycles_to_event(0xFFFFFFFF)
// after the run.
u32 sio_run_ahead(u32 to);
// sio_cycles_to_event(0xFFFFFFFF) when the engine runs, only counts down
// (sio_advance_only_counts) and its next event comes within n cycles of the
// devices' cycle; 0xFFFFFFFF otherwise. The scheduler's first test of a run
// the port alone may make.
u32 sio_event_within(u32 n);
// The engine stands at the devices' cycle again: after a load of the port's
// state, or a reset of the clock that moves that cycle.
void sio_forget_ahead();
// No acknowledge counts accesses and no byte or acknowledge is due now:
// sio_advance(n) before the next event then only counts the engine's
// remainders down, and two such advances come to the same as one over both.
bool sio_advance_only_counts();
// A SIO0 register a poll may read once an iteration (sio_poll_address).
inline bool sio_poll_register(u32 p) { return sio_poll_address(p) != 0; }
// Guest cycles from the cycle the devices were last brought to during which
// a read at `address` (a SIO0 register other than the data port) reads the
// same value each time and changes nothing but the access count: until the
// engine's next byte or acknowledge, whatever the interrupt mask. 0 while a
// read changes the port itself (the access-counted acknowledge, the
// acknowledge level's read count) or the status is not what its last read
// returned; 0xFFFFFFFF while the engine is idle.
u32 sio_steady_read_cycles(u32 address);
// Counts `reads` register reads that the idle skip stepped over, as the reads
// themselves would have counted them.
void sio_count_skipped_reads(u32 reads);
// Number of bytes exchanged since start (restored by snapshots).
u32 sio_byte_trace_count();
// A memory-card transaction is in progress (pad transfers do not count).
bool sio_busy();

// Resets the port, both controller ports and both card transfer contexts
// (not the card images).
void sio_init();
// A card transaction is moving: 0 once it exchanged no byte for 5,644,800 cycles.
int sio_transfer_recent();
u16 sio_stat_reg();
u16 sio_ctrl_reg();
u8 sio_last_rx();
void sio_frame_hook(int);
int sio_frame_pending();
void sio_tick();

// Forgets the cached PSX_SIO_PAD_SYNC_RX switch (tests, with env_cache_reset).
void sio_switch_cache_reset();
