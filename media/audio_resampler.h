// The host-audio resampler: a windowed-sinc ring resampler whose ratio is
// steered so that the ring's fill tracks a target latency, absorbing the drift
// between guest time and the sound card's clock.
#pragma once

#include "kelvane/types.h"

struct AudioResamplerConfig {
    s32 channels;              // 1 or 2
    double input_rate;         // Hz
    double output_rate;        // Hz
    s32 taps;                  // even, >= 4
    s32 phases;                // >= 16
    double target_latency_ms;
    double max_latency_ms;
    double proportional_gain;
    double integral_gain;
    double correction_limit;
    double error_filter_ms;    // error filter time constant
    double slew_limit_pct;     // % of ratio per second
    double dead_band_ms;
};

struct AudioResamplerStats {
    u64 frames_pushed;
    u64 frames_pulled;
    u64 underrun_frames;
    u64 overflow_drops;
    double fill_ms;
    double correction;
};

struct AudioResampler {
    AudioResamplerConfig config;
    s32 half;
    float* table;  // phases x taps
    float* ring;   // capacity x channels
    s64 capacity;
    u64 write_pos;
    double read_pos;
    double step;
    double filtered_error;
    double correction;
    double integral;
    double gain;
    s32 primed;
    float last_left;
    float last_right;
    AudioResamplerStats stats;
};

enum AudioResamplerError : int {
    RESAMPLER_OK = 0,
    RESAMPLER_NULL = 1,
    RESAMPLER_BAD_CHANNELS = 2,
    RESAMPLER_BAD_TAPS = 3,
    RESAMPLER_BAD_PHASES = 4,
    RESAMPLER_BAD_RATE = 5,
    RESAMPLER_NO_TABLE = 6,
    RESAMPLER_NO_RING = 7,
};

void audio_resampler_defaults(AudioResamplerConfig* config);
int audio_resampler_create(AudioResampler* r, const AudioResamplerConfig* config);
void audio_resampler_destroy(AudioResampler* r);
u32 audio_resampler_push(AudioResampler* r, const s16* frames, u32 count);
void audio_resampler_pull(AudioResampler* r, s16* out, u32 frames);
double audio_resampler_fill_ms(const AudioResampler* r);
void audio_resampler_stats(const AudioResampler* r, AudioResamplerStats* out);
