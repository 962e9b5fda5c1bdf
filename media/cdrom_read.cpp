// CD-ROM reading: sector timing at real, accelerated and instant speeds, one
// sector from the disc into the eight-buffer ring, the INT1 data-ready
// protocol with held interrupts, DMA channel 3 and the speed settings.
#include <algorithm>
#include <cstring>

#include "config/env_switch.h"
#include "core/clock/dma.h"
#include "diag/log.h"
#include "media/cdrom_internal.h"
#include "media/disc_access.h"
#include "shell/frame/frame.h"

namespace cdrom_detail {

namespace {

EnvFlag g_bisect{"PSX_RB_CD_BISECT", EnvRule::OnUnlessEmptyOrLeadingZero};
// Logs one 'D' event per DMA word. A 2,048-byte sector adds 512 of them, so 128 sectors turn over
// the whole 65,536-slot trace ring.
EnvFlag g_dma_trace{"PSX_CD_DMA_TRACE", EnvRule::OnUnlessEmptyOrLeadingZero};

u32 real_period() { return mode_double_speed(cd.mode) ? kDoubleSpeedPeriod : kSingleSpeedPeriod; }

// Reads outside XA (neither XA-ADPCM nor the XA filter) may run faster than
// the drive: at a warm route's rate, the live divisor or the instant rate.
bool accelerable() { return !cd.xa_stream_active && (cd.mode & 0x48) == 0; }

// Shortens a delay for accelerated reading. A warm route's rate comes first, then a nonzero
// divisor, then the instant rate; only the divisor scales base, while the two rates are sectors
// per 60 Hz frame and ignore it. Rate 32 gives 564480 / 32 = 17640 cycles; divisor 2 on 225792
// gives 112896.
u32 accelerated(u32 base) {
    u32 d;
    if (warm_route_active()) {
        const s32 r = cd.warm.active_route;
        const s32 rate = (r >= 0 && r < cd.warm.routes) ? cd.warm.route[r].rate : 32;
        d = kFramePeriod / static_cast<u32>(std::max(rate, 1));
    } else if (cd.speed_divisor != 0) {
        d = base / static_cast<u32>(cd.speed_divisor);
    } else {
        d = kFramePeriod / static_cast<u32>(std::max(cd.instant_rate, 1));
    }
    // The 500-cycle floor takes over at rates above 1128: 4096 a frame would come to 137 cycles.
    return std::max(d, kMinDelay);
}

u32 sector_period() { return accelerable() ? accelerated(real_period()) : real_period(); }

s32 read_lba() { return msf_to_lba(cd.read_msf[0], cd.read_msf[1], cd.read_msf[2]); }

void print_bisect_line(u8 command) {
    const u32 present = cd.irq_not_before > now() ? static_cast<u32>(cd.irq_not_before - now()) : 0;
    log_printf(LogStream::Err, LOG_PREFIX_MAIN,
               "rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=%d mode=%02x div=%d cmd=%02x lba=%d "
               "seek=%02d:%02d:%02d irq_f=%02x present_d=%d\n",
               static_cast<unsigned long long>(now()), 0u, cd.read_delay, cd.mode, cd.speed_divisor, command,
               read_lba(), cd.read_msf[0], cd.read_msf[1], cd.read_msf[2], cd.irq_flag, static_cast<int>(present));
}

// True while the guest has yet to deal with the previous sector. An unacknowledged interrupt does
// not count when DMA is waiting on the CD, since holding back the next sector would then starve
// the transfer.
bool consumer_busy() { return cd.int1_pending_now || (cd.irq_flag != 0 && !dma_cdrom_waiting()); }

}  // namespace

bool warm_route_active() { return cd.warm.active != 0; }

// The fields are plain binary, not BCD, and the carry runs frame to second to minute: 0:59:74
// becomes 1:00:00.
void advance_read_msf() {
    if (++cd.read_msf[2] >= 75) {
        cd.read_msf[2] = 0;
        if (++cd.read_msf[1] >= 60) {
            cd.read_msf[1] = 0;
            ++cd.read_msf[0];
        }
    }
}

// Size 0 is what marks a slot as empty. With both indexes at 0 the first sector afterwards lands
// in slot 1, because the reader steps ring_latest before it writes.
void empty_ring() {
    for (SectorBuffer& b : cd.ring) {
        std::memset(b.data, 0, sizeof b.data);
        b.size = b.read_pos = 0;
    }
    cd.ring_current = cd.ring_latest = 0;
}

// int1_held_buffer may stay stale, as it is read only while int1_pending_now is set. Sequence -1
// stands for no timing record.
void clear_held_int1() {
    cd.int1_pending_now = 0;
    cd.int1_held_stat = 0;
    cd.int1_release_at = 0;
    cd.int1_held_seq = -1;
}

void cdrom_start_read(u8 command) {
    stop_play();
    empty_ring();
    // Drops the data request bit, so DMA reads return 0 until it is set again.
    cd.request &= 0x7F;
    // A held INT1 names a slot of the ring just emptied, so it has to go with it.
    clear_held_int1();
    if (mode_xa_adpcm(cd.mode)) reset_xa(true);
    cd.setloc_pending = 0;
    for (int i = 0; i < 3; ++i) cd.read_msf[i] = cd.seek_msf[i];
    cd.read_cmd = command;
    // The first sector takes two normal periods: 451584 cycles at double speed, 903168 at single
    // speed. Acceleration then applies to that sum.
    const u32 first = mode_double_speed(cd.mode) ? kSingleSpeedPeriod : 2 * kSingleSpeedPeriod;
    const u32 delay = accelerable() ? accelerated(first) : first;
    timing_add_class(kClassReadStart, delay);
    cd.read_delay = static_cast<s32>(delay);
    cd.read_due = now() + delay;
    ++cd.stream_starts;
    cd.reading = 1;
    cd.stat |= kStatReading;
    dbg_event_ring_record(9, 18, delay);
    if (g_bisect.on()) print_bisect_line(command);
}

// Reads one sector, routes it to the XA decoder or the ring, and returns 1 only if it entered the
// ring. It moves ring_latest but neither ring_current nor the read position, and raises no
// interrupt; reading_step does those. With no disc or a failed read the data is zeros, still
// delivered as an ordinary sector.
int cdrom_read_sector(s32 minute, s32 second, s32 frame) {
    const s32 lba = msf_to_lba(minute, second, frame);
    u8 raw[2352];
    u8 user[2048];
    bool have_raw = false;
    if (!cd.disc) {
        std::memset(user, 0, sizeof user);
    } else if (disc_read_raw(cd.disc, static_cast<u32>(lba), raw, sizeof raw)) {
        have_raw = true;
        // 24 skips the 12 sync, 4 header and 8 subheader bytes of a Mode 2 sector.
        std::memcpy(user, raw + 24, sizeof user);
    } else if (!disc_read_sector(cd.disc, static_cast<u32>(lba), user, sizeof user)) {
        std::memset(user, 0, sizeof user);
    }

    u8 raw_mode = 0, file = 0, channel = 0, submode = 0, coding = 0;
    if (have_raw) {
        raw_mode = raw[15];
        if (raw_mode == 2) {
            file = raw[16];
            channel = raw[17];
            submode = raw[18];
            coding = raw[19];
        }
    }
    // Both bits must be set, real-time 0x40 and audio 0x04: submode 0x64 passes, 0x24 does not.
    // The next test does the same with end-of-file 0x80.
    const bool realtime_audio = (submode & 0x44) == 0x44;
    const bool eof_audio = (submode & 0x84) == 0x84;
    const bool filter_ok = !mode_xa_filter(cd.mode) || (file == cd.filter_file && channel == cd.filter_channel);

    bool decoded = false;
    if (raw_mode == 2 && mode_xa_adpcm(cd.mode) && !cd.muted && realtime_audio) {
        if (filter_ok) decoded = xa_decode_sector(raw, lba, file, channel, coding) != 0;
        else trace('a', 0, static_cast<u32>(file) << 16 | static_cast<u32>(channel) << 8 | coding, 0);
    }
    // With the XA filter on, real-time audio stays out of the ring even if its file and channel
    // match and it was not decoded. With the filter off, undecoded audio goes to the guest as
    // data.
    const bool delivered = !decoded && !(raw_mode == 2 && mode_xa_filter(cd.mode) && realtime_audio);

    if (eof_audio && filter_ok) {
        // reading_step turns this into INT4 on a step that finds no interrupt outstanding.
        cd.data_end_pending = 1;
        if (mode_auto_pause(cd.mode)) stop_read();
    }

    s32 size = 2048;
    const u8* kept = user;
    if (delivered) {
        // The mask wraps the eight slots, 7 back to 0. The slot is overwritten even if the guest
        // has not finished it, which only adds to ring_dropped.
        const s32 n = (cd.ring_latest + 1) & 7;
        SectorBuffer& b = cd.ring[n];
        if (buffer_has_unread(b)) ++cd.counters.ring_dropped;
        std::memset(b.data, 0, sizeof b.data);
        if (mode_whole_sector(cd.mode) && have_raw) {
            // Everything after the sync pattern: 2352 - 12 = 2340 bytes.
            std::memcpy(b.data, raw + 12, kSectorBytes);
            b.size = static_cast<s32>(kSectorBytes);
        } else if (mode_whole_sector(cd.mode)) {
            // Without raw data a header is built from the position in BCD with mode 2. The
            // subheader bytes 4 to 11 stay zero from the memset, and the size is 12 + 2048 = 2060.
            b.data[0] = bcd_encode(static_cast<u32>(minute));
            b.data[1] = bcd_encode(static_cast<u32>(second));
            b.data[2] = bcd_encode(static_cast<u32>(frame));
            b.data[3] = 0x02;
            std::memcpy(b.data + 12, user, sizeof user);
            b.size = 2060;
        } else {
            std::memcpy(b.data, user, sizeof user);
            b.size = 2048;
        }
        b.read_pos = 0;
        cd.ring_latest = n;
        std::memcpy(cd.last_bytes, b.data, kSectorBytes);
        size = b.size;
        kept = b.data;
        burst_note();
        if (warm_route_active()) ++cd.warm.sectors;
    } else {
        std::memcpy(cd.last_bytes, user, sizeof user);
        std::memset(cd.last_bytes + sizeof user, 0, kSectorBytes - sizeof user);
    }

    // Updated for undelivered sectors too, so the last sector read need not be the one in the
    // current slot.
    cd.last = LastSector{lba, size, static_cast<s32>(static_cast<u32>(frame_counter)), cd.mode, have_raw ? u8{1} : u8{0}};
    cd.raw_mode = raw_mode;
    cd.xa_file = file;
    cd.xa_channel = channel;
    cd.xa_submode = submode;
    cd.xa_coding = coding;
    sector_history_record(lba, size, kept, delivered ? 1 : 0, decoded ? 1 : 0,
                          (realtime_audio && raw_mode == 2 && !delivered) ? 1 : 0);
    trace('S', 0, static_cast<u32>(lba), 0);
    if (!delivered)
        trace('s', 0,
              static_cast<u32>(file) << 24 | static_cast<u32>(channel) << 16 | static_cast<u32>(submode) << 8 | coding,
              0);
    return delivered ? 1 : 0;
}

// Its two hold tests mirror those in reading_step and must change with them: a held step counts
// waits on each call, so such calls cannot be skipped over.
u32 reading_quiet_cycles() {
    if (warm_route_active() && consumer_busy()) return 0;
    if (accelerable() && (cd.mode & 0x20) == 0 && cd.speed_divisor != 1 && consumer_busy()) return 0;
    return cd.read_delay > 0 ? static_cast<u32>(cd.read_delay) : 0;
}

// Counts read_delay down and, when it runs out, reads a sector, signals it and sets the next
// deadline. The guest's backlog may first hold the countdown.
void reading_step(u32 elapsed) {
    if (!cd.reading) return;
    // A warm route waits for the guest without limit, its countdown frozen.
    if (warm_route_active() && consumer_busy()) {
        ++cd.warm.consumer_waits;
        cd.warm.consumer_wait_cycles += elapsed;
        return;
    }
    if (accelerable() && (cd.mode & 0x20) == 0 && cd.speed_divisor != 1 && consumer_busy()) {
        // Other accelerated reads are held for about one real sector period in total; after that
        // the countdown resumes even if the guest is still busy. The test precedes the addition,
        // so the last step may overshoot.
        if (static_cast<u32>(cd.read_hold_accum) < real_period()) {
            cd.read_hold_accum += static_cast<s32>(elapsed);
            ++cd.counters.read_hold_events;
            cd.counters.read_hold_cycles += elapsed;
            return;
        }
    }
    if (elapsed > 0) cd.read_delay -= static_cast<s32>(elapsed);
    if (cd.read_delay > 0) return;

    // Opened before the read so that read_lba() still gives this sector's position.
    const s64 seq = timing_open(cd.read_due ? cd.read_due : now(), now(), read_lba());
    if (cd.irq_flag != 0) {
        const bool dma_waiting = dma_cdrom_waiting() != 0;
        const int delivered = cdrom_read_sector(cd.read_msf[0], cd.read_msf[1], cd.read_msf[2]);
        advance_read_msf();
        // DMA is already waiting, so the new sector feeds it directly and needs no INT1 of its
        // own.
        if (delivered && dma_waiting) {
            cd.ring_current = cd.ring_latest;
            timing_flag(seq, kTimingDelivered | kTimingDmaRefill);
        } else if (delivered) {
            cd.ring_current = cd.ring_latest;
            timing_flag(seq, kTimingDelivered | kTimingHeld);
            // Only one INT1 can be held. A newer sector replaces the older one, whose timing
            // record is marked lost.
            if (cd.int1_pending_now) {
                ++cd.counters.int1_lost;
                trace('P', 0, static_cast<u32>(cd.last.lba), 0);
                timing_flag(cd.int1_held_seq, kTimingLost);
            }
            cd.int1_pending_now = 1;
            cd.int1_held_stat = cd.stat;
            cd.int1_held_buffer = cd.ring_latest;
            cd.int1_held_seq = seq;
            ++cd.counters.int1_pended;
        }
    } else {
        const SectorBuffer& current = cd.ring[cd.ring_current];
        if (buffer_has_unread(current)) trace('O', 0, static_cast<u32>(current.read_pos), 0);
        const int delivered = cdrom_read_sector(cd.read_msf[0], cd.read_msf[1], cd.read_msf[2]);
        advance_read_msf();
        bool armed = false;
        // Data end comes before data ready: the step sends INT4 in place of INT1. A sector that
        // was decoded or filtered out, with no end pending, arms nothing.
        if (cd.data_end_pending) {
            cd.data_end_pending = 0;
            response_clear();
            response_push(cd.stat);
            cdrom_set_irq(4);
            armed = true;
        } else if (delivered) {
            response_clear();
            response_push(cd.stat);
            cd.ring_current = cd.ring_latest;
            cdrom_set_irq(1);
            ++cd.counters.cd_dataready_fires;
            armed = true;
        }
        if (armed) {
            timing_flag(seq, kTimingDelivered);
            timing_armed(seq);
            timing_set_last_int1(seq);
        }
    }
    cd.read_hold_accum = 0;
    const s32 period = static_cast<s32>(sector_period());
    // The overshoot carries over to keep the average rate: a delay of 1000 less 1500 elapsed
    // leaves -500, and a period of 225792 then gives 225292. If the step ran late by a whole
    // period or more, a full period starts afresh instead of a burst of catch-up reads.
    cd.read_delay += period;
    if (cd.read_delay <= 0) cd.read_delay = period;
    cd.read_due = now() + static_cast<u64>(cd.read_delay);
}

// Sends the held INT1 once its release time is reached. The release time is used up even when
// another interrupt occupies the flag; the INT1 then stays held until a new time is set.
void release_held_int1() {
    if (cd.int1_release_at == 0 || now() < cd.int1_release_at) return;
    cd.int1_release_at = 0;
    if (!cd.int1_pending_now || cd.irq_flag != 0) return;
    cd.int1_pending_now = 0;
    response_clear();
    response_push(cd.int1_held_stat);
    // Returns to the slot saved with the INT1, since a DMA refill may have moved ring_current on
    // in the meantime.
    cd.ring_current = cd.int1_held_buffer;
    cdrom_set_irq(1);
    timing_armed(cd.int1_held_seq);
    timing_set_last_int1(cd.int1_held_seq);
    cd.int1_held_seq = -1;
    ++cd.counters.cd_dataready_fires;
}

}  // namespace cdrom_detail

using namespace cdrom_detail;

// Assembles a little-endian word from the current slot. With the request bit clear or fewer than 4
// bytes left it returns 0 and leaves the position alone.
u32 cdrom_dma_read_word() {
    SectorBuffer& b = cd.ring[cd.ring_current];
    if (!(cd.request & 0x80) || b.size <= 0 || b.read_pos >= b.size || b.read_pos + 4 > b.size) return 0;
    const u8* p = b.data + b.read_pos;
    const u32 word = static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
                     static_cast<u32>(p[3]) << 24;
    b.read_pos += 4;
    if (g_dma_trace.on()) trace('D', 0, word, 4);
    return word;
}

// Makes no checks: n must not exceed what cdrom_dma_words_ready() returns. The pointer leads into
// the ring slot itself, so its bytes last only until the slot is refilled or the ring emptied.
const u8* cdrom_dma_take_words(u32 n) {
    SectorBuffer& b = cd.ring[cd.ring_current];
    const u8* p = b.data + b.read_pos;
    if (!g_dma_trace.on()) {
        b.read_pos += static_cast<s32>(4 * n);
        return p;
    }
    // Each word's trace event notes the buffer's position as its own read
    // left it.
    for (u32 i = 0; i < n; ++i) {
        const u8* w = p + 4 * i;
        b.read_pos += 4;
        trace('D', 0, static_cast<u32>(w[0]) | static_cast<u32>(w[1]) << 8 | static_cast<u32>(w[2]) << 16 |
                          static_cast<u32>(w[3]) << 24, 4);
    }
    return p;
}

int cdrom_dma_ready() {
    const SectorBuffer& b = cd.ring[cd.ring_current];
    // Counts each poll that finds the current slot drained while a newer sector sits in another
    // slot.
    if (!buffer_has_unread(b) && cd.ring_current != cd.ring_latest) ++cd.counters.ring_starved;
    return cdrom_dma_words_ready() != 0 ? 1 : 0;
}

u32 cdrom_dma_words_ready() {
    const SectorBuffer& b = cd.ring[cd.ring_current];
    if (!(cd.request & 0x80) || b.size <= 0 || b.read_pos >= b.size) return 0;
    return static_cast<u32>(b.size - b.read_pos) / 4;
}

// The length of the whole sector, not what is left of it: 2048 bytes give 512 words, 2060 give
// 515, 2340 give 585. An empty slot falls back on the size the mode implies.
u32 cdrom_dma_word_count() {
    const SectorBuffer& b = cd.ring[cd.ring_current];
    const u32 size = b.size > 0 ? static_cast<u32>(b.size) : (mode_whole_sector(cd.mode) ? 2340u : 2048u);
    return (size + 3) / 4;
}

// Takes effect only at the next latch; cdrom_set_live_divisor acts at once but is overwritten by
// that latch. Divisor 0 selects the instant rate.
void cdrom_set_speed_divisor(s32 divisor) { cd.speed_divisor_requested = divisor; }

u32 cdrom_latch_speed_divisor() {
    cd.speed_divisor = cd.speed_divisor_requested;
    return static_cast<u32>(cd.speed_divisor);
}

void cdrom_set_live_divisor(s32 divisor) { cd.speed_divisor = divisor; }

// Clamped to 1..4096 sectors a frame.
void cdrom_set_instant_rate(s32 rate) { cd.instant_rate = rate < 2 ? 1 : std::min(rate, 4096); }
s32 cdrom_get_instant_rate() { return cd.instant_rate; }

int cdrom_data_reading() { return cd.reading && !cd.xa_stream_active ? 1 : 0; }
// 0x68 joins the XA filter, whole-sector and XA-ADPCM mode bits.
int cdrom_media_streaming() { return cd.xa_stream_active || (cd.reading && (cd.mode & 0x68) != 0) ? 1 : 0; }
s32 cdrom_last_sector_lba() { return cd.last.lba; }

// Rebuilds the absolute deadline from the relative read_delay, for use when the cycle counter no
// longer matches the old one. Returns the new deadline, or 0 if none was set. It also leaves the
// lid closed with no lid event pending.
u64 cdrom_rebase_read_timer() {
    u64 result = 0;
    if (cd.reading && cd.read_delay > 0) {
        cd.read_due = now() + static_cast<u64>(cd.read_delay);
        result = cd.read_due;
    } else if (!cd.reading) {
        cd.read_due = 0;
    }
    cd.lid_close_at = 0;
    cd.lid_open = cd.shell_open_latched = cd.lid_irq_pending = 0;
    return result;
}
