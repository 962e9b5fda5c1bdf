// Audio taps and the audio event ring.
#include "media/audio_taps.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "media/spu.h"

namespace {

struct Tap {
    u64 frames;
    u64 nonzero;
    u64 audible;
    s32 peak;
    u32 rate;
};

struct AudioDiag {
    Tap taps[AUDIO_TAP_COUNT];
    std::unique_ptr<AudioEvent[]> ring;  // 16 MiB, allocated at the first event
    u64 total;
    u32 frame;
    u64 pump_calls, pump_skips, underruns, mutes, unmutes;
    u32 hiwater;
    u32 lowater;
    bool lowater_set;
};
AudioDiag g_diag{};  // a tap rate of 0 reads as 44,100

}  // namespace

void audio_tap_record(u32 tap, const s16* stereo_frames, s32 count) {
    if (!stereo_frames || tap >= AUDIO_TAP_COUNT || count <= 0) return;
    Tap& t = g_diag.taps[tap];
    // 32-bit counters (count is an s32) keep the loop in vector lanes.
    u32 nonzero = 0, audible = 0;
    s32 peak = t.peak;
    for (s32 i = 0; i < count; ++i) {
        const s32 m = std::max(std::abs(static_cast<s32>(stereo_frames[i * 2])),
                               std::abs(static_cast<s32>(stereo_frames[i * 2 + 1])));
        nonzero += m > 0;
        audible += m > 256;
        peak = std::max(peak, m);
    }
    t.frames += static_cast<u64>(count);
    t.nonzero += nonzero;
    t.audible += audible;
    t.peak = peak;
}

void audio_tap_set_rate(u32 tap, u32 rate) {
    if (tap < AUDIO_TAP_COUNT && rate != 0) g_diag.taps[tap].rate = rate;
}

u32 audio_tap_rate(u32 tap) {
    return tap < AUDIO_TAP_COUNT && g_diag.taps[tap].rate ? g_diag.taps[tap].rate : 44100;
}

u64 audio_tap_frames(u32 tap) { return tap < AUDIO_TAP_COUNT ? g_diag.taps[tap].frames : 0; }

void audio_event_record(u32 kind, u32 a, u32 b) {
    if (!g_diag.ring) g_diag.ring.reset(new AudioEvent[AUDIO_EVENT_RING]);
    AudioEvent& e = g_diag.ring[g_diag.total % AUDIO_EVENT_RING];
    e.seq = g_diag.total;
    e.smp = g_diag.taps[0].frames;
    e.frame = g_diag.frame;
    e.kind = static_cast<u16>(kind);
    e.a = static_cast<s32>(a);
    e.b = b;
    ++g_diag.total;
    switch (kind) {
        case AUDIO_EV_RENDER:
            ++g_diag.pump_calls;
            g_diag.hiwater = std::max(g_diag.hiwater, b);
            g_diag.lowater = g_diag.lowater_set ? std::min(g_diag.lowater, b) : b;
            g_diag.lowater_set = true;
            break;
        case AUDIO_EV_SKIP: ++g_diag.pump_skips; break;
        case AUDIO_EV_UNDERRUN: ++g_diag.underruns; break;
        case AUDIO_EV_MUTE: ++g_diag.mutes; break;
        case AUDIO_EV_UNMUTE: ++g_diag.unmutes; break;
        default: break;
    }
}

void audio_set_frame(u32 frame) { g_diag.frame = frame; }

void audio_taps_reset() {
    for (Tap& t : g_diag.taps) t = Tap{0, 0, 0, 0, t.rate};
    g_diag.total = 0;
    g_diag.pump_calls = g_diag.pump_skips = g_diag.underruns = g_diag.mutes = g_diag.unmutes = 0;
    g_diag.hiwater = g_diag.lowater = 0;
    g_diag.lowater_set = false;
}

void audio_taps_snapshot(AudioTapStats* out) {
    if (!out) return;
    for (u32 i = 0; i < AUDIO_TAP_COUNT; ++i) {
        out->frames[i] = g_diag.taps[i].frames;
        out->nonzero[i] = g_diag.taps[i].nonzero;
        out->audible[i] = g_diag.taps[i].audible;
        out->peak[i] = g_diag.taps[i].peak;
    }
    out->pump_calls = g_diag.pump_calls;
    out->pump_skips = g_diag.pump_skips;
    out->underruns = g_diag.underruns;
    out->queue_hiwater = g_diag.hiwater;
    out->queue_lowater = g_diag.lowater_set ? g_diag.lowater : 0;
    out->mutes = g_diag.mutes;
    out->unmutes = g_diag.unmutes;
    out->events_total = g_diag.total;
}

u64 audio_event_count() { return g_diag.total; }

u32 audio_events_copy(AudioEvent* out, u32 n) {
    if (!out) return 0;
    const u64 count = std::min<u64>({n, g_diag.total, AUDIO_EVENT_RING});
    const u64 first = g_diag.total - count;
    for (u64 i = 0; i < count; ++i) out[i] = g_diag.ring[(first + i) % AUDIO_EVENT_RING];
    return static_cast<u32>(count);
}

const char* audio_event_name(u32 kind) {
    static const char* const names[] = {"?",      "REG",     "RENDER",  "SKIP",    "UNDERRUN", "MUTE",
                                        "UNMUTE", "CD_PUSH", "DMA",     "XA_ZERO", "SINK_DROP"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : "?";
}

int audio_wav_dump(u32, const char*) { return -1; }
