// Always-on audio records: four taps with level statistics and the audio
// event ring with its counters. Tap 2 ("host") is fed on the audio thread.
#pragma once

#include "kelvane/types.h"

inline constexpr u32 AUDIO_TAP_COUNT = 4;  // 0 spu_out, 1 cd_in, 2 host, 3 voices
inline constexpr u32 AUDIO_EVENT_RING = 0x80000;

struct AudioEvent {
    u64 seq;
    u64 smp;  // frames counted on tap 0 at that moment
    u32 frame;
    u16 kind;
    s32 a;
    u32 b;
};

struct AudioTapStats {
    u64 frames[AUDIO_TAP_COUNT];
    u64 nonzero[AUDIO_TAP_COUNT];
    u64 audible[AUDIO_TAP_COUNT];
    s32 peak[AUDIO_TAP_COUNT];
    u64 pump_calls;
    u64 pump_skips;
    u64 underruns;
    u32 queue_hiwater;
    u32 queue_lowater;  // 0 when unset
    u64 mutes;
    u64 unmutes;
    u64 events_total;
};

// The level statistics of stereo frames. A frame's level is the larger of
// its two samples' magnitudes, 0..32768.
struct AudioLevels {
    u32 nonzero;  // frames with a level above 0
    u32 audible;  // frames with a level above 256
    s32 peak;     // the highest level, 0 for no frames
};
AudioLevels audio_levels(const s16* stereo_frames, u32 count);
// Tests compare the baseline steps with the wider ones: false keeps to the baseline.
void audio_levels_allow_avx2_for_tests(bool allow);

void audio_tap_record(u32 tap, const s16* stereo_frames, s32 count);
// What audio_tap_record adds for frames whose levels are already known.
void audio_tap_add(u32 tap, u32 count, const AudioLevels& levels);
void audio_tap_set_rate(u32 tap, u32 rate);
u32 audio_tap_rate(u32 tap);
u64 audio_tap_frames(u32 tap);
void audio_set_frame(u32 frame);
void audio_taps_reset();
void audio_taps_snapshot(AudioTapStats* out);
u64 audio_event_count();
u32 audio_events_copy(AudioEvent* out, u32 n);
const char* audio_event_name(u32 kind);
// WAV export of a tap does not exist; always -1.
int audio_wav_dump(u32 tap, const char* path);
