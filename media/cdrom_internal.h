// The CD-ROM controller's module state, shared by its files (registers and
// interrupts, commands, reading, audio, saved state, diagnostics). Nothing
// outside media/cdrom*.cpp includes this header.
#pragma once

#include "diag/rings/dbg_hooks.h"  // guest event ring
#include "kelvane/abi.h"
#include "kelvane/types.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "media/spu.h"  // the SPU's CD-audio ring

struct DiscImage;

namespace cdrom_detail {

constexpr u32 kSectorBytes = 2340;
constexpr int kRingSize = 8;
constexpr u32 kCyclesPerSecond = 33868800;
constexpr u32 kSingleSpeedPeriod = 451584;  // 0x6E400: 75 sectors a second
constexpr u32 kDoubleSpeedPeriod = 225792;  // 0x37200
constexpr u32 kFramePeriod = 564480;        // one 60 Hz frame
constexpr u32 kResponseLatency = 5000;
constexpr u64 kLidCloseDelay = 67737600;    // two seconds
constexpr u64 kInt1ReleaseDelay = 500;      // a held INT1 after the acknowledge
constexpr u32 kMinDelay = 500;
constexpr u32 kBoostCap = 4096;
constexpr int kMaxRoutes = 16;
constexpr int kMaxRouteEntries = 64;
constexpr int kMaxDiscs = 8;
constexpr int kDiscPathMax = 1023;

// Status byte bits.
constexpr u8 kStatError = 0x01;
constexpr u8 kStatMotor = 0x02;
constexpr u8 kStatSeekError = 0x04;
constexpr u8 kStatIdError = 0x08;
constexpr u8 kStatShellOpen = 0x10;
constexpr u8 kStatReading = 0x20;
constexpr u8 kStatSeeking = 0x40;
constexpr u8 kStatPlaying = 0x80;

// Mode bits (Setmode).
constexpr bool mode_auto_pause(u8 m) { return (m & 0x02) != 0; }
constexpr bool mode_report(u8 m) { return (m & 0x04) != 0; }
constexpr bool mode_xa_filter(u8 m) { return (m & 0x08) != 0; }
constexpr bool mode_whole_sector(u8 m) { return (m & 0x20) != 0; }
constexpr bool mode_xa_adpcm(u8 m) { return (m & 0x40) != 0; }
constexpr bool mode_double_speed(u8 m) { return (m & 0x80) != 0; }

struct SectorBuffer {
    u8 data[kSectorBytes];
    s32 size;      // 0: empty
    s32 read_pos;
};

inline bool buffer_has_unread(const SectorBuffer& b) { return b.size > 0 && b.read_pos < b.size; }

struct LastSector {
    s32 lba;
    s32 size;
    s32 frame;
    u8 mode;
    u8 have_raw;
};

struct WarmCdRoute {
    s32 arm_lba;
    s32 lba[kMaxRouteEntries];
    s32 count;
    s32 rate;
};

struct WarmRoutes {
    WarmCdRoute route[kMaxRoutes];
    s32 routes;
    u8 configured;
    s32 enabled;
    u8 armed;
    s32 armed_lba;
    u8 active;
    s32 active_route;
    s32 next_entry;
    s32 last_matched;
    u64 matches, mismatches, sectors, consumer_waits, consumer_wait_cycles;
};

struct CdromState {
    // Registers.
    u8 index;
    u8 stat;
    u8 request;
    u8 irq_enable;
    u8 irq_flag;
    u8 mode;

    // FIFOs and the sector ring.
    u8 params[16];
    s32 param_count;
    u8 response[16];
    s32 response_read;
    s32 response_count;
    SectorBuffer ring[kRingSize];
    s32 ring_current;
    s32 ring_latest;

    // Interrupt delivery.
    s32 irq_raised;
    u64 irq_not_before;
    s32 response_serial;
    s32 raised_serial;

    // Command slots.
    u8 queued_cmd;
    u8 queued_params[16];
    s32 queued_param_count;
    s32 queued;
    u8 pending_cmd;
    s32 pending;
    s32 pending_phase;
    u64 pending_due;

    // Lid.
    u8 lid_open;
    u64 lid_close_at;
    u8 shell_open_latched;
    u8 lid_irq_pending;

    // Drive position and Setloc target.
    s32 read_msf[3];
    u8 seek_msf[3];
    s32 setloc_lba;
    u8 setloc_pending;
    s32 seek_far;
    u8 filter_file;
    u8 filter_channel;
    u8 muted;

    // Reading.
    s32 reading;
    u8 read_cmd;
    s32 read_delay;
    u64 read_due;
    s32 read_hold_accum;
    s32 data_end_pending;
    u8 int1_pending_now;
    u8 int1_held_stat;
    s32 int1_held_buffer;
    u64 int1_release_at;
    s64 int1_held_seq;

    // Speed settings (kept by cdrom_init).
    s32 speed_divisor;
    s32 speed_divisor_requested;
    s32 instant_rate;

    // The last sector read.
    u8 last_bytes[kSectorBytes];
    LastSector last;
    u8 raw_mode, xa_file, xa_channel, xa_submode, xa_coding;
    u8 subq[12];  // carried through saved states unchanged
    u32 subq_valid;

    // XA decoder and CD-DA play.
    s32 xa_stream_active;
    s32 xa_history[4];  // left s1, left s2, right s1, right s2
    u8 xa_stream_file, xa_stream_channel, xa_stream_coding;
    s32 playing;
    s32 play_track;
    s32 play_lba;
    s32 play_delay;
    s32 play_end_pending;
    u64 played_sectors;
    u8 volume_pending[4];  // LL, LR, RL, RR (kept by cdrom_init)
    u8 volume_applied[4];

    // Disc, region, disc list (kept by cdrom_init).
    DiscImage* disc;
    char region[4];
    char disc_paths[kMaxDiscs][kDiscPathMax + 1];
    s32 disc_count;
    s32 current_disc;

    WarmRoutes warm;
    CdromCounters counters;
    s32 boost_frames;
    u64 stream_starts;
};

extern CdromState cd;

// The guest cycle counter every deadline is measured on.
inline u64 now() { return guest_clock.cycles; }
// Cycles from now to an absolute deadline: 0 when unset or reached, else capped.
inline u32 delay_to(u64 deadline) {
    const u64 t = now();
    if (deadline == 0 || deadline <= t) return 0;
    const u64 d = deadline - t;
    return d > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<u32>(d);
}

inline bool disc_present() { return cd.disc != nullptr && (cd.lid_open & 1) == 0; }

inline s32 msf_to_lba(s32 m, s32 s, s32 f) {
    return static_cast<s32>(static_cast<s64>(m) * 4500 + static_cast<s64>(s) * 75 + f - 150);
}
inline u8 bcd_decode(u8 v) { return static_cast<u8>(v - (v >> 4) * 6); }
inline u8 bcd_encode(u32 v) { return static_cast<u8>((v / 10) * 16 + v % 10); }
// Absolute minute, second, frame of an LBA (LBAs below -149 count as 0).
void lba_to_msf(s32 lba, u8 out[3]);

// Registers and interrupts (cdrom.cpp).
void response_clear();
void response_push(u8 byte);
void cdrom_set_irq(int code);
void cdrom_raise_irq();
void cdrom_lid_irq_check();
void lid_close_check();
void dequeue_and_execute();

// Commands (cdrom_commands.cpp).
void cdrom_execute_command(u8 command);
void stop_read();
void stop_play();
void reset_xa(bool clear_spu);
void second_response(u8 command);

// Reading (cdrom_read.cpp).
void cdrom_start_read(u8 command);
int cdrom_read_sector(s32 minute, s32 second, s32 frame);
void advance_read_msf();
void reading_step(u32 elapsed);
// The cycles reading_step only counts down, when its next call has no other
// work and keeps no count of its calls (0 otherwise).
u32 reading_quiet_cycles();
void release_held_int1();
void clear_held_int1();
void empty_ring();
void warm_route_match(s32 lba);
void warm_routes_disarm();
bool warm_route_active();

// Audio (cdrom_audio.cpp).
void cdda_step(u32 elapsed);
void cdrom_play_end_check();
int xa_decode_sector(const u8* raw, s32 lba, u8 file, u8 channel, u8 coding);
void apply_volume_matrix(s16* frames, s32 count);
void audio_push(const s16* frames, s32 count);

// Diagnostics (cdrom_diag.cpp).
void trace(char kind, u32 value, u32 value2, u8 aux);
void history_record(char kind, u8 command, const u8* params, s32 count);
void sector_history_record(s32 lba, s32 size, const u8* bytes, u8 delivered, u8 xa_audio, u8 skip_reason);
void diag_reset_rings();
// Every ring, count and total back to zero (cdrom_reset_all).
void diag_reset_all();
// The saved-state section's size as its field walk counts it.
u32 section_walk_size();
// Per-sector timing records.
s64 timing_open(u64 due, u64 actual, s32 lba);
void timing_flag(s64 seq, u8 flags);
void timing_armed(s64 seq);
void timing_set_last_int1(s64 seq);
void timing_note_raise_int1();
void timing_add_class(int cls, u64 delay);
void burst_note();
enum TimingClass { kClassReadStart, kClassPause, kClassSeek, kClassMotor, kClassStop };
constexpr u8 kTimingDelivered = 0x01, kTimingDmaRefill = 0x02, kTimingHeld = 0x04, kTimingLost = 0x08,
             kTimingArmed = 0x10, kTimingRaised = 0x20;

}  // namespace cdrom_detail
