// The CD-ROM controller's diagnostic records and their readers: the event
// trace, command and sector histories, timing records, bursts, the state
// report and the counters. Recording is always on.
#pragma once

#include "kelvane/types.h"

#pragma pack(push, 1)
// Packing removes all padding: 32 bytes of sequence number and words, 16 single-byte fields and
// four more words make exactly 64. Adding or widening a field trips the assert below.
struct CdromTraceEvent {
    u64 seq;
    u32 value;
    // Its meaning depends on kind. The sector reader puts the LBA here for 'S'; for 's' it packs
    // file, channel, submode and coding from the top byte down, so file 1, channel 2, submode
    // 0x64, coding 1 gives 0x01026401.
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
    // Rounds the packed 85 bytes up to 88, a multiple of 8, so seq and cycle keep 8-byte offsets
    // throughout an array.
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
    // 1 for a Mode 2 real-time audio sector kept out of the data ring, even when it was decoded as
    // XA audio; 0 otherwise.
    u8 skip_reason;
    u16 bytes_len;
    // Room for the start of a sector only: the reader's sectors are 2,048 to 2,340 bytes long.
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
    // Holds the kTiming bits OR-ed together: a sector delivered (0x01), held (0x04) and then lost
    // (0x08) reads 0x0D.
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

// Declared after the pack is popped, so the compiler may pad between fields; compare it by field,
// not by bytes.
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
    // int1_pended less int1_lost is not the number released, because a held INT1 that a new read
    // clears is counted in neither int1_lost nor cd_dataready_fires.
    u64 ring_starved, ring_dropped, int1_pended, int1_lost, read_hold_events, read_hold_cycles,
        cd_dataready_fires;
};
CdromCounters cdrom_counters();
