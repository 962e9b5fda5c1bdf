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
void cdrom_advance_1ms();

int cdrom_dma_ready();
u32 cdrom_dma_read_word();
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
void cdrom_open_lid();
void cdrom_set_disc_list(const char* const* paths, s32 count, s32 initial);
s32 cdrom_disc_list_count();
s32 cdrom_current_disc();
const char* cdrom_disc_path(s32 n);
u32 cdrom_disc_leadout();
u32 cdrom_disc_track_count();
int cdrom_select_disc(s32 n);

// --- diagnostics ----------------------------------------------------------------
#pragma pack(push, 1)
struct CdromTraceEvent {
    u64 seq;
    u32 value;
    u32 value2;
    u32 func;
    u32 pc;
    u32 frame;
    u32 i_stat;
    u8 kind;
    u8 aux;
    u8 index;
    u8 stat;
    u8 irq_enable;
    u8 irq_flag;
    u8 param_count;
    u8 response_read;
    u8 response_count;
    u8 sector_available;
    u8 request;
    u8 mode;
    u8 pending_cmd;
    u8 pending;
    u8 reading;
    u8 read_cmd;
    u32 sector_read_pos;
    u32 sector_size;
    u32 pending_delay;
    u32 read_delay;
};
static_assert(sizeof(CdromTraceEvent) == 64);

struct CdromCommandRecord {
    u64 seq;
    u64 cycle;
    u32 frame;
    u32 func;
    u32 pc;
    u32 i_stat;
    u8 kind;  // 'C' executed, 'Q' queued
    u8 command;
    u8 param_count;
    u8 params[16];
    u8 stat;
    u8 request;
    u8 irq_enable;
    u8 irq_flag;
    u8 mode;
    u8 seek_msf[3];
    u8 read_msf[3];
    u8 read_cmd;
    u8 reading;
    u8 pending_cmd;
    u8 pending;
    u8 queued_cmd;
    u8 queued;
    u8 response_length;
    u8 response[16];
    u8 zero[3];
};

struct CdromSectorRecord {
    u64 seq;
    s32 lba;
    s32 size;
    u32 frame;
    u8 mode;
    u8 have_raw;
    u8 raw_mode;
    u8 xa_file;
    u8 xa_channel;
    u8 xa_submode;
    u8 xa_coding;
    u8 data_delivered;
    u8 xa_audio_delivered;
    u8 skip_reason;
    u16 bytes_len;
    u8 bytes[128];
};

struct CdromTimingRecord {
    u64 seq;
    u64 due;
    u64 buffer;
    u64 irq_arm;
    u64 intc;
    u32 frame;
    s32 lba;
    u8 flags;
    u8 zero[7];
};
static_assert(sizeof(CdromTimingRecord) == 56);

struct CdromBurst {
    u32 start_frame;
    u32 end_frame;
    u64 start_ms;
    u64 end_ms;
    u32 sectors;
    u32 rate;
    u32 divisor;
};
#pragma pack(pop)

struct CdromStateInfo {
    u64 seq;
    u8 index, stat, request, irq_enable, irq_flag, mode;
    u8 seek_msf[3];
    u8 pending_cmd, queued_cmd, queued, queued_param_count;
    s32 has_disc;
    s32 param_count, response_read, response_count;
    s32 sector_read_pos, sector_available, sector_size;
    s32 reading;
    s32 read_msf[3];
    u8 read_cmd, filter_file, filter_channel, muted;
    s32 read_delay;
    u32 irq_delay;
    s32 pending;
    u32 pending_delay;
    s32 pending_phase;
    s32 speed_divisor;
    u32 i_stat;
    s32 last_lba, last_size, last_frame;
    u8 last_mode, last_have_raw;
    u64 int1_pended, int1_lost, ring_starved, ring_dropped, read_hold_events, read_hold_cycles;
    u8 int1_pending_now;
};

void cdrom_trace_event(char kind, u32 value, u32 value2, u8 aux);
u64 cdrom_get_event_trace(const CdromTraceEvent** ring);       // 65,536 slots
u64 cdrom_get_command_history(const CdromCommandRecord** ring); // 8,192 slots
u64 cdrom_get_sector_history(const CdromSectorRecord** ring);   // 8,192 slots
void cdrom_clear_event_trace();
void cdrom_clear_command_history();
void cdrom_clear_sector_history();
void cdrom_command_history_record(char kind, u8 command, const u8* params, s32 count);
const char* cdrom_trace_kind_name(u8 kind);
u64 cdrom_timing_count();
int cdrom_timing_record(u64 seq, CdromTimingRecord* out);
void cdrom_timing_reset();
int cdrom_timing_json(char* buffer, int size);
int cdrom_burst_history(CdromBurst* out, int maximum);
u32 cdrom_burst_count();
int cdrom_warm_routes_json(char* buffer, int size);
void cdrom_get_state(CdromStateInfo* info);
struct CdromSectorInfo {
    s32 sector_available;
    s32 sector_read_pos;
    s32 sector_size;
    s32 last_lba;
    s32 last_size;
    s32 last_frame;
    u8 last_mode;
    u8 last_have_raw;
};
u32 cdrom_copy_sector(u32 position, u32 length, u8* dest, CdromSectorInfo* info);
u64 cdrom_dataready_fires();
// The data path's counters.
struct CdromCounters {
    u64 ring_starved, ring_dropped, int1_pended, int1_lost, read_hold_events, read_hold_cycles,
        cd_dataready_fires;
};
CdromCounters cdrom_counters();
