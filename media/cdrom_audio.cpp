// CD-ROM audio: XA-ADPCM sectors decoded and resampled to 44,100 Hz, CD-DA
// tracks played sector by sector with position reports, both mixed through
// the CD volume matrix into the SPU's CD-audio ring.
#include <algorithm>
#include <cstring>

#include "media/cdrom_internal.h"
#include "media/disc_access.h"
#include "media/spu.h"

namespace cdrom_detail {

namespace {

constexpr int kXaGroups = 18;
// Mono is the larger case: 18 groups x 4 byte columns x 2 nibbles x 28 samples = 4,032 frames.
// Stereo pairs the nibbles and gives 2,016.
constexpr int kXaMaxDecoded = 4032;
// 4,032 frames at 18,900 Hz become 4,032 x 44,100 / 18,900 = 9,408 at the output rate, the longest
// result resample has to hold.
constexpr int kXaMaxOutput = 9408;
constexpr int kCddaFrames = 588;
constexpr u32 kSilenceKind = 9;  // XA_ZERO

// Never null: cdrom_set_audio_sink swaps a null for the default, and audio_push calls through it
// directly.
CdromAudioSink g_sink = spu_cd_audio_push;

constexpr s32 kK0[4] = {0, 60, 115, 98};
constexpr s32 kK1[4] = {0, 0, -52, -55};

s16 sat16(s32 v) { return static_cast<s16>(std::clamp(v, -32768, 32767)); }

// One 4-bit ADPCM sample with the unit's shift and filter; updates the history.
s16 decode_nibble(u8 nibble, int shift, int filter, s32& s1, s32& s2) {
    // Moving the nibble to the top of a signed byte and shifting back extends its sign: 0xF
    // becomes 0xF0, which is -16, then -1, while 0x7 stays 7.
    const s32 n = static_cast<s32>(static_cast<s8>(static_cast<u8>(nibble << 4))) >> 4;
    // The prediction weights are in 64ths, so + 32 rounds before >> 6. The clamped value goes into
    // the history, so later predictions start from what was output.
    const s32 s = std::clamp(n * (1 << shift) + ((s1 * kK0[filter] + s2 * kK1[filter] + 32) >> 6), -32768, 32767);
    s2 = s1;
    s1 = s;
    return static_cast<s16>(s);
}

void unit_params(u8 header, int& shift, int& filter) {
    // Header nibbles 13 to 15 would make the shift negative, so they count as 0. Header 0x23 gives
    // shift 9 and filter 2.
    shift = std::max(12 - (header & 0x0F), 0);
    filter = (header >> 4) & 3;
}

// Runs of more than 63 silent frames, each reported where it ends.
void report_silence(const s16* frames, s32 count, s32 lba, u32 tag) {
    s32 run = 0;
    // The extra pass at i == count reads no frame; it closes a run that lasts to the end of the
    // buffer.
    for (s32 i = 0; i <= count; ++i) {
        if (i < count && frames[2 * i] == 0 && frames[2 * i + 1] == 0) {
            ++run;
            continue;
        }
        if (run > 63) {
            const u32 start = static_cast<u32>(i - run);
            // Bits 0-13 hold the run length, capped at 16,383, and bits 14-27 the start, which
            // leaves bit 28 free for the caller's tag. A run of 100 from frame 200 packs as 200 *
            // 16,384 + 100 = 3,276,900.
            const u32 b = static_cast<u32>(std::min(run, 16383)) | ((start << 14) & 0x0FFFC000u);
            audio_event_record(kSilenceKind, static_cast<u32>(lba), b + tag);
        }
        run = 0;
    }
}

s32 decode_groups(const u8* user, bool stereo, s16* out) {
    // References into the controller state: the prediction runs on from one sector to the next,
    // and reset_xa or a stream change zeroes it.
    s32& l1 = cd.xa_history[0];
    s32& l2 = cd.xa_history[1];
    s32& r1 = cd.xa_history[2];
    s32& r2 = cd.xa_history[3];
    s32 n = 0;
    for (int g = 0; g < kXaGroups; ++g) {
        const u8* group = user + g * 128;
        for (int b = 0; b < 4; ++b) {
            int shift_lo, filter_lo, shift_hi, filter_hi;
            unit_params(group[4 + 2 * b], shift_lo, filter_lo);
            unit_params(group[4 + 2 * b + 1], shift_hi, filter_hi);
            if (stereo) {
                for (int j = 0; j < 28; ++j) {
                    const u8 byte = group[16 + j * 4 + b];
                    out[2 * n] = decode_nibble(byte & 0x0F, shift_lo, filter_lo, l1, l2);
                    out[2 * n + 1] = decode_nibble(byte >> 4, shift_hi, filter_hi, r1, r2);
                    ++n;
                }
            } else {
                for (int half = 0; half < 2; ++half) {
                    const int shift = half ? shift_hi : shift_lo;
                    const int filter = half ? filter_hi : filter_lo;
                    for (int j = 0; j < 28; ++j) {
                        const u8 byte = group[16 + j * 4 + b];
                        const s16 v = decode_nibble(half ? byte >> 4 : byte & 0x0F, shift, filter, l1, l2);
                        out[2 * n] = out[2 * n + 1] = v;
                        ++n;
                    }
                }
            }
        }
    }
    if (!stereo) {
        r1 = l1;
        r2 = l2;
    }
    return n;
}

s32 resample(const s16* in, s32 count, u32 rate, s16* out) {
    s32 p = 0;
    s32 produced = 0;
    s32 phase = 0;
    while (p < count && produced < kXaMaxOutput) {
        const s32 q = p + 1 < count ? p + 1 : p;
        for (int c = 0; c < 2; ++c) {
            const s32 a = in[2 * p + c];
            const s32 b = in[2 * q + c];
            out[2 * produced + c] = static_cast<s16>(a + ((b - a) * phase) / 44100);
        }
        ++produced;
        phase += static_cast<s32>(rate);
        // Phase counts in 44,100ths of an input frame. Both rates are below 44,100, so one
        // subtraction is enough: 37,800 Hz yields seven frames for six, 2,016 becoming 2,352.
        if (phase >= 44100) {
            phase -= 44100;
            ++p;
        }
    }
    return produced;
}

void report_position(const s16* frames) {
    const s32 d = std::max(cd.play_lba, -150) + 150;
    const s32 fr = (d % 4500) % 75;
    // Reports come at absolute frames 0, 10, ... 70 of a second; even tens carry the disc
    // position, odd tens the position relative to the track's start.
    if (fr % 10 != 0) return;
    const s32 tens = fr / 10;
    const s32 start = static_cast<s32>(disc_toc_track_start(cd.disc, static_cast<u32>(cd.play_track)));
    u8 m, s, f;
    if (tens & 1) {
        // Bit 7 of the seconds byte marks a track-relative time. With the track at 0 and play_lba
        // 4510, absolute frame 10, the bytes are 0x01, 0x80, 0x10.
        const s32 r = std::abs(cd.play_lba - start);
        m = bcd_encode(static_cast<u32>(r / 4500));
        s = static_cast<u8>(bcd_encode(static_cast<u32>((r / 75) % 60)) + 0x80);
        f = bcd_encode(static_cast<u32>(r % 75));
    } else {
        m = bcd_encode(static_cast<u32>(d / 4500));
        s = bcd_encode(static_cast<u32>((d / 75) % 60));
        f = static_cast<u8>(tens << 4);
    }
    s32 peak = 0;
    for (int i = 0; i < kCddaFrames; ++i) peak = std::max(peak, std::abs(static_cast<s32>(frames[2 * i])));
    peak = std::min(peak, 0x7FFF);
    response_clear();
    for (u8 b : {cd.stat, bcd_encode(static_cast<u32>(cd.play_track)), static_cast<u8>(cd.play_lba >= start ? 1 : 0), m,
                 s, f, static_cast<u8>(peak), static_cast<u8>(peak >> 8)})
        response_push(b);
    cdrom_set_irq(1);
}

void play_one_sector() {
    // The sector's little-endian samples are the frames on a little-endian host.
    s16 frames[kCddaFrames * 2];
    u8* raw = reinterpret_cast<u8*>(frames);
    if (!disc_toc_read_raw(cd.disc, static_cast<u32>(cd.play_lba), raw, sizeof frames)) std::memset(frames, 0, sizeof frames);
    // Reported before muting, so the peak shows the disc's samples even when the output is silent.
    // A report is skipped while an earlier interrupt is still unacknowledged.
    if (mode_report(cd.mode) && cd.irq_flag == 0) report_position(frames);
    if (cd.muted) std::memset(frames, 0, sizeof frames);
    apply_volume_matrix(frames, kCddaFrames);
    audio_push(frames, kCddaFrames);
    ++cd.played_sectors;
    trace('d', 0, static_cast<u32>(cd.play_lba), static_cast<u8>(cd.play_track));
    // Added, not assigned, so an overrun in play_delay shortens the wait for the next sector and
    // the average rate holds.
    cd.play_delay += static_cast<s32>(kSingleSpeedPeriod);
    ++cd.play_lba;

    const u32 count = cd.disc ? disc_toc_track_count(cd.disc) : 0;
    const u32 track = static_cast<u32>(cd.play_track);
    // A track ends where index 0 of the next begins, so a pregap already counts as part of the
    // track after it; the last track ends at the lead-out.
    const u32 boundary = (cd.disc && cd.play_track > 0 && track < count) ? disc_toc_track_index0(cd.disc, track + 1)
                                                                          : disc_toc_leadout(cd.disc);
    if (boundary != 0 && static_cast<u32>(cd.play_lba) < boundary) return;
    if (mode_auto_pause(cd.mode) || track >= count || !disc_toc_track_is_audio(cd.disc, track + 1)) {
        cd.playing = 0;
        cd.play_track = 0;
        cd.play_delay = 0;
        cd.stat &= static_cast<u8>(~kStatPlaying);
        // Marked first, then tried: a position report raised above may still hold the interrupt
        // flag, and the end notice then waits for a later check.
        cd.play_end_pending = 1;
        cdrom_play_end_check();
    } else {
        ++cd.play_track;
    }
}

}  // namespace

void audio_push(const s16* frames, s32 count) {
    if (count > 0) g_sink(frames, count);
}

void apply_volume_matrix(s16* frames, s32 count) {
    const s32 ll = cd.volume_applied[0], lr = cd.volume_applied[1], rl = cd.volume_applied[2],
              rr = cd.volume_applied[3];
    if (ll == 0x80 && rr == 0x80 && lr == 0 && rl == 0) return;
    for (s32 i = 0; i < count; ++i) {
        const s32 l = frames[2 * i];
        const s32 r = frames[2 * i + 1];
        // Saturates the sum, not the parts: 30,000 from both sides at unity (0x80) gives 60,000
        // and so 32,767.
        frames[2 * i] = sat16(((l * ll) >> 7) + ((r * rl) >> 7));
        frames[2 * i + 1] = sat16(((l * lr) >> 7) + ((r * rr) >> 7));
    }
}

int xa_decode_sector(const u8* raw, s32 lba, u8 file, u8 channel, u8 coding) {
    const u32 rate_field = (coding >> 2) & 3;
    // Refused before the stream fields are touched, so an unsupported sector does not disturb the
    // history of the current stream. The answer is 0; 1 means decoded.
    if ((coding & 0x30) != 0 || rate_field > 1) {
        trace('X', 0, static_cast<u32>(file) << 16 | static_cast<u32>(channel) << 8 | coding, 0);
        return 0;
    }
    if (!cd.xa_stream_active || file != cd.xa_stream_file || channel != cd.xa_stream_channel ||
        coding != cd.xa_stream_coding) {
        std::memset(cd.xa_history, 0, sizeof cd.xa_history);
        cd.xa_stream_file = file;
        cd.xa_stream_channel = channel;
        cd.xa_stream_coding = coding;
        cd.xa_stream_active = 1;
    }
    s16 decoded[kXaMaxDecoded * 2];
    s16 output[kXaMaxOutput * 2];
    const s32 count = decode_groups(raw + 24, (coding & 1) != 0, decoded);
    // Checked twice, as decoded and again after the volume with tag bit 28, so silence on the disc
    // can be told from silence made by the matrix.
    report_silence(decoded, count, lba, 0);
    const s32 produced = resample(decoded, count, rate_field ? 18900 : 37800, output);
    apply_volume_matrix(output, produced);
    report_silence(output, produced, lba, 0x10000000u);
    audio_push(output, produced);
    trace('A', 0,
          static_cast<u32>(file) << 24 | static_cast<u32>(channel) << 16 | static_cast<u32>(coding) << 8 |
              ((static_cast<u32>(produced) / 32) & 0xFF),
          0);
    return 1;
}

void cdda_step(u32 elapsed) {
    if (!cd.playing) return;
    cd.play_delay -= static_cast<s32>(elapsed);
    if (cd.play_delay > 0) return;
    // One long step plays at most 16 sectors; if time is still owed after that, it is dropped and
    // a fresh period starts.
    for (int i = 0; i < 16 && cd.playing && cd.play_delay <= 0; ++i) play_one_sector();
    if (cd.playing && cd.play_delay <= 0) cd.play_delay = static_cast<s32>(kSingleSpeedPeriod);
}

void cdrom_play_end_check() {
    if (!cd.play_end_pending || cd.irq_flag != 0) return;
    cd.play_end_pending = 0;
    response_clear();
    response_push(cd.stat);
    cdrom_set_irq(4);
}

}  // namespace cdrom_detail

void cdrom_set_audio_sink(CdromAudioSink sink) { cdrom_detail::g_sink = sink ? sink : spu_cd_audio_push; }

int cdrom_xa_stream_active() { return cdrom_detail::cd.xa_stream_active; }
