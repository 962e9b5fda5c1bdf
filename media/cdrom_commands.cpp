// CD-ROM command executor: each command byte's parameters, first response,
// scheduled second response, and the drive-position model behind them.
#include <algorithm>
#include <cstring>

#include "media/cdrom_internal.h"
#include "media/disc_access.h"

namespace cdrom_detail {

namespace {

// Cycles. The two seek delays go through scaled_delay; the other three are scheduled at full
// length whatever the speed divisor.
constexpr u32 kInitDelay = 0x20000;
constexpr u32 kGetIdDelay = 33868;
constexpr u32 kReadTocDelay = 30000000;
constexpr u32 kSeekFar = 0x1B9000;
constexpr u32 kSeekNear = 2048;

s32 read_lba() { return msf_to_lba(cd.read_msf[0], cd.read_msf[1], cd.read_msf[2]); }
s32 seek_lba() { return msf_to_lba(cd.seek_msf[0], cd.seek_msf[1], cd.seek_msf[2]); }

void respond(int code, std::initializer_list<u8> bytes) {
    for (u8 b : bytes) response_push(b);
    cdrom_set_irq(code);
}

void respond_stat(int code = 3) { respond(code, {cd.stat}); }
// The error bit goes into the reply only; cd.stat keeps its value.
void error_plain() { respond(5, {static_cast<u8>(cd.stat | kStatError)}); }

// There is one pending slot, so a new schedule replaces the old one. The due time is absolute; a
// negative timing_class leaves the delay out of the class totals.
void schedule(u8 command, u32 delay, int timing_class) {
    cd.pending_cmd = command;
    cd.pending = 1;
    cd.pending_phase = 1;
    cd.pending_due = now() + delay;
    if (timing_class >= 0) timing_add_class(timing_class, delay);
}

// A delay scaled like the sector period outside XA streaming: by the live
// divisor, or one frame over the instant rate at divisor 0; at least 500.
u32 scaled_delay(u32 base) {
    // At divisor 2 the far seek of 0x1B9000 becomes 0xDC800; at divisor 8 the near seek's 256 is
    // raised to the minimum.
    u32 d = base;
    if (!cd.xa_stream_active) {
        if (cd.speed_divisor != 0) d = base / static_cast<u32>(cd.speed_divisor);
        else d = kFramePeriod / static_cast<u32>(std::max(cd.instant_rate, 1));
    }
    return std::max(d, kMinDelay);
}

u32 pause_delay() {
    s32 lba;
    if (cd.reading) lba = read_lba();
    else if (cd.stat & (kStatReading | kStatPlaying)) lba = cd.last.lba;
    else return 5000;
    // last.lba can be -1 and then counts as 0. The product is 64-bit because l * 42596 passes 32
    // bits above sector 100,830. Sector 4,500 gives 1,167,180 cycles, doubled at single speed.
    const u64 l = lba < 0 ? 0 : static_cast<u64>(lba);
    u64 d = l * 42596 / 4500 + 1124584;
    if (!mode_double_speed(cd.mode)) d <<= 1;
    return static_cast<u32>(d);
}

void cmd_getstat() {
    const u8 value = static_cast<u8>(cd.stat | ((cd.lid_open != 0 || !cd.disc) ? kStatShellOpen : kStatMotor));
    cd.stat = value;
    respond(3, {value});
    // Cleared after the reply was pushed: the first status after the lid closes still shows bit 4
    // if it was set, and the stored status then loses it.
    if (cd.lid_open == 0 && cd.shell_open_latched) {
        cd.shell_open_latched = 0;
        cd.stat = value & 0xEF;
    }
}

void cmd_setloc(const u8* p, s32 n) {
    if (n >= 3) {
        // Taken before the new target overwrites seek_msf. More than 16 sectors away makes the
        // next seek long: from 1,000, sector 1,016 is near and 1,017 far.
        const s32 previous = cd.last.lba != -1 ? cd.last.lba : seek_lba();
        for (int i = 0; i < 3; ++i) cd.seek_msf[i] = bcd_decode(p[i]);
        cd.setloc_lba = seek_lba();
        cd.setloc_pending = 1;
        const s32 distance = cd.setloc_lba > previous ? cd.setloc_lba - previous : previous - cd.setloc_lba;
        cd.seek_far = distance > 16 ? 1 : 0;
        warm_route_match(cd.setloc_lba);
    }
    respond_stat();
}

void cmd_read(u8 command) {
    if (!disc_present()) return error_plain();
    // A read already running goes on unbroken unless a fresh Setloc names a sector other than the
    // one due next, so repeating the command costs no restart.
    if (!cd.reading || (cd.setloc_pending == 1 && read_lba() != cd.setloc_lba))
        cdrom_start_read(command);
    else
        cd.setloc_pending = 0;
    respond_stat();
}

void cmd_play(const u8* p, s32 n) {
    if (!disc_present()) return error_plain();
    s32 track = 0;
    s32 start = 0;
    bool explicit_track = false;
    const u32 count = disc_toc_track_count(cd.disc);
    if (n >= 1 && bcd_decode(p[0]) != 0) {
        track = bcd_decode(p[0]);
        start = static_cast<s32>(disc_toc_track_start(cd.disc, static_cast<u32>(track)));
        explicit_track = true;
    } else {
        start = cd.setloc_lba != -1 ? cd.setloc_lba : std::max(seek_lba(), 0);
        if (count != 0 && start >= static_cast<s32>(disc_toc_track_index0(cd.disc, 1))) {
            // The last track whose index 0 is not past the start wins, so a start in a pregap
            // belongs to the track after it. A start before track 1 leaves track 0, which the
            // audio test below turns down.
            for (u32 t = 1; t <= count; ++t)
                if (static_cast<s32>(disc_toc_track_index0(cd.disc, t)) <= start) track = static_cast<s32>(t);
        }
    }
    if (track > 0 && static_cast<u32>(track) <= count && disc_toc_track_is_audio(cd.disc, static_cast<u32>(track))) {
        stop_read();
        spu_cd_audio_clear();
        cd.play_end_pending = 0;
        cd.playing = 1;
        cd.play_track = track;
        cd.play_lba = start;
        cd.play_delay = static_cast<s32>(kSingleSpeedPeriod);
    } else if (explicit_track) {
        // Refused with reading and playing left as they were; a start without a track number that
        // finds no audio track stops the read and is still acknowledged.
        respond(5, {static_cast<u8>(cd.stat | kStatError), 0x10});
        return;
    } else {
        stop_read();
        cd.play_end_pending = 0;
    }
    // Clears bits 1, 5, 6 and 7, then sets 1 and 7, so reading and seeking do not show beside
    // playing.
    cd.stat = static_cast<u8>((cd.stat & 0x1D) | 0x82);
    respond_stat();
}

void cmd_motor_on() {
    if (cd.stat & kStatMotor) return respond(5, {static_cast<u8>(cd.stat | kStatError), 0x20});
    respond_stat();
    schedule(0x07, scaled_delay(30000), kClassMotor);
}

void cmd_stop() {
    stop_read();
    stop_play();
    reset_xa(true);
    // Bit 1 survives this mask; second_response clears it when the stop completes.
    cd.stat &= 0x1F;
    respond_stat();
    schedule(0x08, scaled_delay(30000), kClassStop);
}

void cmd_pause() {
    // Must come first: pause_delay looks at cd.reading and the playing bit, which the two stops
    // clear. Asked later, it could fall through to the idle 5,000 cycles.
    const u32 delay = pause_delay();
    stop_read();
    stop_play();
    reset_xa(true);
    cd.stat &= 0x5F;
    respond_stat();
    schedule(0x09, delay, kClassPause);
}

void cmd_init() {
    stop_read();
    stop_play();
    reset_xa(true);
    cd.stat = disc_present() ? kStatMotor : kStatShellOpen;
    respond_stat();
    schedule(0x0A, kInitDelay, -1);
}

void cmd_seek(u8 command) {
    if (!disc_present()) return respond(5, {static_cast<u8>(cd.stat | 0x05)});
    stop_read();
    reset_xa(true);
    stop_play();
    // The read position jumps to the target at once, so a position query during the seek already
    // answers with it.
    for (int i = 0; i < 3; ++i) cd.read_msf[i] = cd.seek_msf[i];
    cd.stat = static_cast<u8>((cd.stat & 0x3F) | kStatSeeking);
    respond_stat();
    // seek_far comes from the last Setloc and second_response clears it, so seeking again without
    // a new one takes the near delay.
    schedule(command, scaled_delay(cd.seek_far ? kSeekFar : kSeekNear), kClassSeek);
}

void cmd_gettn() {
    if (!cd.disc) return respond(3, {cd.stat, 0x01, 0x01});
    const u32 count = disc_toc_track_count(cd.disc);
    respond(3, {cd.stat, 0x01, bcd_encode(count < 2 ? 1 : count)});
}

void cmd_gettd(const u8* p, s32 n) {
    if (!disc_present()) return respond(5, {static_cast<u8>(cd.stat | kStatError), 0x80});
    // A missing parameter counts as track 0 and asks for the lead-out, as does 0xAA, which is
    // tested raw because it is not BCD.
    const u8 raw = n >= 1 ? p[0] : 0;
    const u8 track = bcd_decode(raw);
    const u32 lba = (track == 0 || raw == 0xAA) ? disc_toc_leadout(cd.disc) : disc_toc_track_start(cd.disc, track);
    u8 msf[3];
    lba_to_msf(static_cast<s32>(lba), msf);
    respond(3, {cd.stat, bcd_encode(msf[0]), bcd_encode(msf[1])});
}

void cmd_getloc_l() {
    // While last.lba is -1 there is no last sector to report, so the read position stands in.
    const s32 lba = cd.last.lba != -1 ? cd.last.lba : read_lba();
    u8 msf[3];
    lba_to_msf(lba, msf);
    respond(3, {bcd_encode(msf[0]), bcd_encode(msf[1]), bcd_encode(msf[2]),
                static_cast<u8>(cd.raw_mode == 0 ? 2 : cd.raw_mode), cd.xa_file, cd.xa_channel, cd.xa_submode,
                cd.xa_coding});
}

void cmd_getloc_p() {
    s32 e, track, start;
    if (cd.playing) {
        e = cd.play_lba;
        track = cd.play_track;
        start = static_cast<s32>(disc_toc_track_start(cd.disc, static_cast<u32>(track)));
    } else {
        e = read_lba();
        track = 1;
        start = 0;
    }
    // In a pregap e lies before start, and the track time is held at 0.
    const s32 rel = std::max(e - start, 0);
    u8 abs[3];
    lba_to_msf(e, abs);
    respond(3, {bcd_encode(static_cast<u32>(track)), 0x01, bcd_encode(static_cast<u32>(rel / 4500)),
                bcd_encode(static_cast<u32>((rel / 75) % 60)), bcd_encode(static_cast<u32>(rel % 75)),
                bcd_encode(abs[0]), bcd_encode(abs[1]), bcd_encode(abs[2])});
}

void run_command(u8 command, const u8* p, s32 n) {
    switch (command) {
        case 0x01: return cmd_getstat();
        case 0x02: return cmd_setloc(p, n);
        case 0x03: return cmd_play(p, n);
        case 0x06:
        case 0x1B: return cmd_read(command);
        case 0x07: return cmd_motor_on();
        case 0x08: return cmd_stop();
        case 0x09: return cmd_pause();
        case 0x0A: return cmd_init();
        case 0x0B: cd.muted = 1; return respond_stat();
        case 0x0C: cd.muted = 0; return respond_stat();
        case 0x0D:
            if (n >= 2) {
                cd.filter_file = p[0];
                cd.filter_channel = p[1];
                // A changed filter restarts the decoder but lets audio already queued play out;
                // setting a mode without XA, below, clears the queue as well.
                reset_xa(false);
            }
            return respond_stat();
        case 0x0E:
            if (n >= 1) {
                cd.mode = p[0];
                if (!mode_xa_adpcm(cd.mode)) reset_xa(true);
            }
            return respond_stat();
        case 0x0F: return respond(3, {cd.stat, cd.mode, 0x00, cd.filter_file, cd.filter_channel});
        case 0x10: return cmd_getloc_l();
        case 0x11: return cmd_getloc_p();
        case 0x13: return cmd_gettn();
        case 0x14: return cmd_gettd(p, n);
        case 0x15:
        case 0x16: return cmd_seek(command);
        case 0x19:
            if (n >= 1 && p[0] == 0x20) return respond(3, {0x94, 0x09, 0x19, 0xC0});
            return respond_stat();
        case 0x1A:
            respond_stat();
            return schedule(0x1A, kGetIdDelay, -1);
        case 0x1E:
            respond_stat();
            return schedule(0x1E, kReadTocDelay, -1);
        default: return error_plain();  // 0x00, Forward, Backward, SetSession, 0x17/0x18, Reset, GetQ, invalid
    }
}

}  // namespace

// Leaves cd.stat alone, unlike stop_play, so callers mask the reading bit themselves.
void stop_read() {
    cd.reading = 0;
    cd.read_cmd = 0;
    cd.read_delay = 0;
    cd.read_due = 0;
    clear_held_int1();
}

void stop_play() {
    cd.playing = 0;
    cd.play_track = 0;
    cd.play_delay = 0;
    cd.play_end_pending = 0;
    cd.stat &= static_cast<u8>(~kStatPlaying);
}

void reset_xa(bool clear_spu) {
    std::memset(cd.xa_history, 0, sizeof cd.xa_history);
    cd.xa_stream_file = cd.xa_stream_channel = cd.xa_stream_coding = 0xFF;
    // With this at 0 the next XA sector counts as a new stream whatever its file and channel.
    cd.xa_stream_active = 0;
    if (clear_spu) spu_cd_audio_clear();
}

// The later half of a command, chosen by the byte that was given to schedule; for the read
// commands it delivers one sector.
void second_response(u8 command) {
    switch (command) {
        case 0x07: cd.stat |= kStatMotor; return respond_stat(2);
        case 0x08: cd.stat &= 0x1D; return respond_stat(2);
        case 0x09: cd.stat &= 0xDF; return respond_stat(2);
        case 0x0A:
        case 0x1E: return respond_stat(2);
        case 0x15:
        case 0x16:
            cd.stat = static_cast<u8>((cd.stat & 0x9F) | kStatReading);
            cd.seek_far = 0;
            cd.setloc_pending = 0;
            return respond_stat(2);
        case 0x1A:
            if (!disc_present()) return respond(5, {static_cast<u8>(cd.stat | kStatIdError), 0x80});
            return respond(2, {cd.stat, 0x00, 0x20, 0x00, static_cast<u8>(cd.region[0]), static_cast<u8>(cd.region[1]),
                               static_cast<u8>(cd.region[2]), static_cast<u8>(cd.region[3])});
        case 0x06:
        case 0x1B: {
            if (!cd.reading) return;
            const int delivered = cdrom_read_sector(cd.read_msf[0], cd.read_msf[1], cd.read_msf[2]);
            // Moves on even when nothing was delivered, or a skipped sector would be read again on
            // the next call. Such a sector raises no interrupt.
            advance_read_msf();
            if (!delivered) return;
            response_push(cd.stat);
            // Switched before the interrupt, so its handler finds the new sector as the current
            // buffer.
            cd.ring_current = cd.ring_latest;
            return cdrom_set_irq(1);
        }
        default: return;
    }
}

void cdrom_execute_command(u8 command) {
    trace('C', 0, command, 0);
    dbg_event_ring_record(9, 17, command);
    // A new command cancels a second response that has not been sent yet.
    if (cd.pending) {
        trace('X', 0, cd.pending_cmd, 0);
        cd.pending = 0;
    }
    u8 params[16];
    const s32 n = std::clamp(cd.param_count, 0, 16);
    std::memcpy(params, cd.params, static_cast<size_t>(n));
    response_clear();
    run_command(command, params, n);
    cd.param_count = 0;
    if (cd.irq_flag != 0 && (cd.irq_flag & cd.irq_enable & 7) == 0) trace('f', 0, cd.irq_flag, 0);
    cdrom_raise_irq();
    // Recorded last, so the entry holds the response and status after the command, while the 'C'
    // trace above shows the state before it.
    cdrom_command_history_record('C', command, params, n);
}

}  // namespace cdrom_detail

// The last Setloc target, not the sector being read.
s32 cdrom_data_lba() { return cdrom_detail::cd.setloc_lba; }
