// Windowed-sinc ring resampler with a proportional(-integral) drift controller.
#include "media/audio_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

void audio_resampler_defaults(AudioResamplerConfig* c) {
    if (!c) return;
    *c = AudioResamplerConfig{2, 48000.0, 48000.0, 32, 512, 180.0, 280.0, 0.02, 0.0, 0.005, 75.0, 0.75, 1.0};
}

namespace {

// Fills one row of filter taps per fractional read position: a sinc shaped by a Blackman window.
void build_table(AudioResampler* r) {
    const AudioResamplerConfig& c = r->config;
    const double pi = std::numbers::pi;
    const double half = r->half;
    // When the output rate is lower, the cutoff falls with it to limit aliasing: 48000 to 44100
    // gives about 0.845 instead of 0.92.
    const double cutoff = c.output_rate < c.input_rate ? 0.92 * c.output_rate / c.input_rate : 0.92;
    for (s32 i = 0; i < c.phases; ++i) {
        float* row = r->table + static_cast<size_t>(i) * c.taps;
        double sum = 0;
        for (s32 j = 0; j < c.taps; ++j) {
            // Distance from the read point. With 32 taps and phase 0, tap 15 has x = 0 and so
            // falls on the current frame.
            const double x = j - half + 1 - static_cast<double>(i) / c.phases;
            double w = 0;
            if (std::fabs(x / half) < 1) {
                const double a = pi * (x / half + 1);
                w = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a);
            }
            const double xc = x * cutoff;
            const double s = std::fabs(xc) < 1e-9 ? 1.0 : std::sin(pi * xc) / (pi * xc);
            const double coef = w * s * cutoff;
            row[j] = static_cast<float>(coef);
            sum += coef;
        }
        // Scaling each row to a sum of 1 keeps a constant signal at the same level in every phase.
        if (sum > 1e-12)
            for (s32 j = 0; j < c.taps; ++j) row[j] = static_cast<float>(row[j] / sum);
    }
}

// Turns the fill error into a small change of step. A fill above target gives a positive error and
// a larger step, which drains the ring faster: 198 ms against 180 is 0.1, or a 0.002 correction at
// gain 0.02.
void update_controller(AudioResampler* r, u32 n) {
    const AudioResamplerConfig& c = r->config;
    const double fill = audio_resampler_fill_ms(r);
    r->stats.fill_ms = fill;
    // Playback starts once the fill has reached the target; later underruns don't clear the mark.
    if (fill >= c.target_latency_ms) r->primed = 1;
    const double dt = std::clamp(n * 1000.0 / c.output_rate, 0.1, 100.0);
    const double target = c.target_latency_ms;
    const double error =
        (fill > target - c.dead_band_ms && fill < target + c.dead_band_ms) ? 0.0 : (fill - target) / target;
    r->filtered_error += (error - r->filtered_error) * dt / (c.error_filter_ms + dt);
    const double lim = c.correction_limit;
    const double p = c.proportional_gain * r->filtered_error + r->integral;
    // The integral stops growing while the output is at its limit, unless the error is pulling it
    // back.
    if (std::fabs(p) <= lim || (p > lim && r->filtered_error < 0) || (p < -lim && r->filtered_error > 0))
        r->integral = std::clamp(r->integral + r->filtered_error * c.integral_gain * dt / 1000.0, -lim, lim);
    const double wanted = std::clamp(p, -lim, lim);
    // Limits the change per call so that pitch moves gradually: 0.75 % a second over 20 ms allows
    // 0.00015.
    const double max_move = c.slew_limit_pct / 100.0 * dt / 1000.0;
    r->correction += std::clamp(wanted - r->correction, -max_move, max_move);
    r->step = (1.0 + r->correction) * c.input_rate / c.output_rate;
    r->stats.correction = r->correction;
}

// Clamping comes before the cast because full scale, 1.0, would give 32768, one above the s16
// range.
inline s16 to_s16(double v) { return static_cast<s16>(std::lround(std::clamp(v * 32768.0, -32768.0, 32767.0))); }

}  // namespace

// The configuration is checked before *r is written, so a refused one leaves it unchanged. Any
// earlier buffers must be destroyed first, since the pointers are overwritten.
int audio_resampler_create(AudioResampler* r, const AudioResamplerConfig* config) {
    if (!r || !config) return RESAMPLER_NULL;
    const AudioResamplerConfig& c = *config;
    if (c.channels != 1 && c.channels != 2) return RESAMPLER_BAD_CHANNELS;
    if (c.taps < 4 || c.taps % 2) return RESAMPLER_BAD_TAPS;
    if (c.phases < 16) return RESAMPLER_BAD_PHASES;
    if (!(c.input_rate > 0) || !(c.output_rate > 0)) return RESAMPLER_BAD_RATE;
    *r = AudioResampler{};
    r->config = c;
    r->half = c.taps / 2;
    r->table = static_cast<float*>(std::calloc(static_cast<size_t>(c.phases) * c.taps, sizeof(float)));
    if (!r->table) return RESAMPLER_NO_TABLE;
    const double span_ms = std::max(c.target_latency_ms + 40.0, c.max_latency_ms);
    r->capacity = static_cast<s64>(span_ms * c.input_rate / 1000.0) + c.taps + 2;
    r->ring = static_cast<float*>(std::calloc(static_cast<size_t>(r->capacity) * c.channels, sizeof(float)));
    if (!r->ring) {
        std::free(r->table);
        r->table = nullptr;
        return RESAMPLER_NO_RING;
    }
    build_table(r);
    // The first filter window then begins exactly at frame 0.
    r->read_pos = r->half - 1;
    r->step = c.input_rate / c.output_rate;
    return RESAMPLER_OK;
}

void audio_resampler_destroy(AudioResampler* r) {
    if (!r) return;
    std::free(r->table);
    std::free(r->ring);
    r->table = nullptr;
    r->ring = nullptr;
}

u32 audio_resampler_push(AudioResampler* r, const s16* frames, u32 count) {
    const s32 ch = r->config.channels;
    for (u32 i = 0; i < count; ++i) {
        // When the ring is full, reading skips ahead one frame, so old audio is lost rather than
        // the new frame.
        if (static_cast<double>(r->write_pos) - r->read_pos >= static_cast<double>(r->capacity - 1)) {
            r->read_pos += 1.0;
            ++r->stats.overflow_drops;
        }
        float* dst = r->ring + static_cast<size_t>(r->write_pos % static_cast<u64>(r->capacity)) * ch;
        for (s32 c = 0; c < ch; ++c) dst[c] = frames[i * ch + c] / 32768.0f;
        ++r->write_pos;
    }
    r->stats.frames_pushed += count;
    return count;
}

void audio_resampler_pull(AudioResampler* r, s16* out, u32 frames) {
    const AudioResamplerConfig& c = r->config;
    update_controller(r, frames);
    const s32 ch = c.channels;
    const s32 taps = c.taps;
    const s64 half = r->half;
    // The gain takes 3 ms to cross its full range, 144 frames at 48000 Hz.
    const double slope = 1.0 / (c.output_rate * 0.003);
    for (u32 f = 0; f < frames; ++f) {
        const s64 k = static_cast<s64>(std::floor(r->read_pos));
        float value[2] = {0.0f, 0.0f};
        // The window reaches frame k + half, which must already be written. Otherwise the last
        // value is held and faded out to avoid a click, and read_pos stays put.
        const bool no_data = !r->primed || static_cast<s64>(r->write_pos) <= k + half || k - half < -1;
        if (no_data) {
            value[0] = r->last_left;
            value[1] = r->last_right;
            r->gain = std::max(0.0, r->gain - slope);
            if (r->primed) ++r->stats.underrun_frames;
        } else {
            // A fraction of 0.25 with 512 phases selects row 128.
            const s32 phase = std::min(static_cast<s32>(c.phases * (r->read_pos - k)), c.phases - 1);
            const float* coef = r->table + static_cast<size_t>(phase) * taps;
            const u64 cap = static_cast<u64>(r->capacity);
            const u64 first = static_cast<u64>(k - half + 1) % cap;
            for (s32 cc = 0; cc < ch; ++cc) {
                float acc = 0.0f;
                // A window that doesn't cross the ring's end is read directly; otherwise each
                // index wraps.
                if (first + taps <= cap) {
                    const float* src = r->ring + first * ch + cc;
                    for (s32 j = 0; j < taps; ++j) acc += coef[j] * src[static_cast<size_t>(j) * ch];
                } else {
                    for (s32 j = 0; j < taps; ++j) acc += coef[j] * r->ring[((first + j) % cap) * ch + cc];
                }
                value[cc] = acc;
            }
            if (ch == 1) value[1] = value[0];
            r->last_left = value[0];
            r->last_right = value[1];
            r->read_pos += r->step;
            r->gain = std::min(1.0, r->gain + slope);
        }
        for (s32 cc = 0; cc < ch; ++cc) out[f * ch + cc] = to_s16(value[cc] * r->gain);
    }
    r->stats.frames_pulled += frames;
}

// Clamped at 0 because read_pos starts ahead of write_pos. 7938 unread frames at 44100 Hz are 180
// ms.
double audio_resampler_fill_ms(const AudioResampler* r) {
    return std::max(0.0, static_cast<double>(r->write_pos) - r->read_pos) * 1000.0 / r->config.input_rate;
}

void audio_resampler_stats(const AudioResampler* r, AudioResamplerStats* out) {
    if (r && out) *out = r->stats;
}
