// The CD-ROM controller: its ports as the memory bus sees them, its events as
// the scheduler sees them, DMA channel 3's data FIFO, the shell's set-up and
// saved-state calls, and the diagnostics readers.
#pragma once

#include "kelvane/types.h"

// --- machine side -----------------------------------------------------------
u32 cdrom_read_register(u32 address);              // 8-bit value
void cdrom_write_register(u32 address, u32 value); // low 8 bits used
u32 cdrom_cycles_to_event(u32 interrupt_mask);     // 0xFFFFFFFF: none
void cdrom_advance(u32 cycles);
// An advance by `cycles` would only count the read and play delays down:
// nothing is flagged, neither delay runs out, and a read waits for no
// consumer. The event query's answer then comes nearer by exactly `cycles`.
bool cdrom_advance_only_counts(u32 cycles);
// Cycles to the drive's next work of any kind: an advance by fewer only counts
// down, the same in one call as in many (0: the next advance has work).
u32 cdrom_quiet_cycles();
// The scheduler's question: cycles to the drive's next work. The event query's
// answer, except while a raised interrupt waits for its acknowledge (the
// event query then answers 0): the drive's next work is then the first of its
// delays to run out.
u32 cdrom_cycles_to_work();
void cdrom_advance_1ms();
// The port a poll of the drive may read once an iteration: the interrupt
// flag (in bank 1 or 3; in the others it reads the interrupt enable).
inline bool cdrom_poll_register(u32 address) { return address == 0x1F801803u; }
// Guest cycles from now during which a read of the interrupt flag
// (cdrom_poll_register) reads what its last read returned and changes
// nothing the drive keeps but its diagnostic trace: until the drive's next
// interrupt could be flagged, whatever the interrupt mask. 0 in the banks
// where the port reads the interrupt enable, once the flag differs from that
// read, or while the drive has other work to start; 0xFFFFFFFF while the
// drive is idle.
u32 cdrom_steady_read_cycles();

int cdrom_dma_ready();
u32 cdrom_dma_read_word();
// The whole words cdrom_dma_read_word can still take, one after another.
u32 cdrom_dma_words_ready();
// Takes n of those words at once (n at most cdrom_dma_words_ready()), as n
// calls of cdrom_dma_read_word would, and answers where their bytes lie.
const u8* cdrom_dma_take_words(u32 n);
u32 cdrom_dma_word_count();
s32 cdrom_data_lba();
int cdrom_load_active();
u32 cdrom_latch_speed_divisor();

// --- set-up -----------------------------------------------------------------
// Resets the controller; a non-null path replaces the disc image.
void cdrom_init(const char* path);
int cdrom_has_disc();
void cdrom_set_region(const char* region4);
void cdrom_set_speed_divisor(s32 divisor);  // 1 real speed, n times faster, 0 instant
void cdrom_set_live_divisor(s32 divisor);
void cdrom_set_instant_rate(s32 sectors_per_frame);
s32 cdrom_get_instant_rate();
void cdrom_add_warm_route(s32 arm_lba, const s32* lbas, s32 count, s32 rate);
void cdrom_warm_routes_enable(int enable);

// Everything back to power-on, the settings, disc list and rings included,
// the disc closed (tests).
void cdrom_reset_all();

// Where decoded XA and CD-DA frames go (44,100 Hz stereo); the SPU's CD-audio
// ring by default. Null restores the default (tests install a recorder).
using CdromAudioSink = void (*)(const s16* stereo_frames, s32 count);
void cdrom_set_audio_sink(CdromAudioSink sink);

// --- queries of the shell and the frame step --------------------------------
int cdrom_data_reading();
int cdrom_media_streaming();
int cdrom_xa_stream_active();
s32 cdrom_last_sector_lba();
u64 cdrom_rebase_read_timer();

// After a saved state is loaded: long waits are capped for a while.
void cdrom_arm_savestate_boost();
void cdrom_savestate_boost_tick();
int cdrom_savestate_boost_active();
s32 cdrom_savestate_boost_frames();
void cdrom_clamp_delays(int verbose);

// --- saved state, lid, discs --------------------------------------------------
constexpr u32 CDROM_STATE_SIZE = 4935;
u32 cdrom_state_size();
void cdrom_state_save(u8* out);
int cdrom_state_load(const u8* bytes, u32 size);
// What cdrom_state_load would decide, without applying anything (1 = sound).
int cdrom_state_check(const u8* bytes, u32 size);
void cdrom_open_lid();
void cdrom_set_disc_list(const char* const* paths, s32 count, s32 initial);
s32 cdrom_disc_list_count();
s32 cdrom_current_disc();
const char* cdrom_disc_path(s32 n);
u32 cdrom_disc_leadout();
u32 cdrom_disc_track_count();
int cdrom_select_disc(s32 n);
