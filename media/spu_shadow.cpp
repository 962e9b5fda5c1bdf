// The shadow mix: a floating-point re-mix of the voices with cubic
// interpolation that replaces the canonical output only while a verifier finds
// it following the canonical mix closely. What the canonical mix adds beside
// the interpolated voices (CD audio, noise voices, the reverb output) it takes
// from the canonical mix of the same sample, so only the voices' interpolation
// differs between the two.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "config/env_switch.h"
#include "media/spu_internal.h"
#include "media/spu_shadow.h"

namespace spu_detail {

namespace {

// Upper bound for one batch. The record array and the static mix buffer both have this many
// entries, so a longer batch is shadowed only up to here.
constexpr u32 kMaxBatch = 2048;
// A window holds 1024 points of one per 64 samples, that is 65536 samples or about 1.5 seconds at
// 44.1 kHz.
constexpr u32 kHistory = 1024;
constexpr u32 kDecimate = 64;

// Cleared with memset for every batch, so it must stay plain data in which zero means "nothing
// recorded".
struct SampleRecord {
    ShadowVoicePoint voices[SPU_VOICE_SLOTS];
    s32 carried[2];  // the canonical mix's part beside the interpolated voices, before its clamp
    s16 main_l, main_r;
    u32 enabled;
};

// Running state that outlives a batch: envelopes feed the two histories, and a full window feeds
// the judgement. reset_verifier clears it with memset, so no member may need a constructor.
struct Verifier {
    float env[4];  // canonical L/R, shadow L/R
    float canon[kHistory][2];
    float shadow[kHistory][2];
    // Next free index in both histories. It returns to 0 after each judgement, so windows never
    // overlap.
    u32 count;
    u32 sub;
    float gain;
    bool calibrated;
    float ratios[3];
    u32 ratio_count;
    bool active;
    // Good windows needed in a row before activation: 1 after a reset, doubled by each degrade up
    // to 16.
    u32 required;
    u32 good;
    u32 fails;
    u64 degrades;
    char reason[161];
    float correlation;
    float level_ratio;
};

struct Shadow {
    int setting;          // the shell's setting
    int decision;         // -1 undecided, 0 off, 1 on
    std::unique_ptr<SampleRecord[]> records;
    u32 record_count;
    Verifier ver;
    SpuShadowStatus status;
};
// The verifier starts here with gain 0, which would mute the voices; shadow_reset has to run first
// to set the gain and the required count to 1.
Shadow g_shadow{0, -1, nullptr, 0, {}, {}};

// The environment variable, when present, overrides the shell's setting. The empty check comes
// first because strchr would also match a terminating zero.
bool decide() {
    const auto raw = env_read_uncached("PSX_AUDIO_SHADOW");
    if (raw) return !raw->empty() && std::strchr("OTYoty1", (*raw)[0]) != nullptr;
    return g_shadow.setting != 0;
}

// Average over both sides of points [from, to); the range must not be empty, since its length is
// the divisor.
float mean(const float (*h)[2], u32 from, u32 to) {
    double sum = 0;
    for (u32 i = from; i < to; ++i) sum += h[i][0] + h[i][1];
    return static_cast<float>(sum / (2.0 * (to - from)));
}

// Pearson correlation of canonical points [a0, a0 + n) and shadow points
// [b0, b0 + n) of one side; false when either side has no variance.
bool pearson(const Verifier& v, int side, u32 a0, u32 b0, u32 n, double* r) {
    double ma = 0, mb = 0;
    for (u32 i = 0; i < n; ++i) {
        ma += v.canon[a0 + i][side];
        mb += v.shadow[b0 + i][side];
    }
    ma /= n;
    mb /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (u32 i = 0; i < n; ++i) {
        const double a = v.canon[a0 + i][side] - ma, b = v.shadow[b0 + i][side] - mb;
        sab += a * b;
        saa += a * a;
        sbb += b * b;
    }
    // Without this test a flat side would divide by zero. r is left unwritten on this path, so
    // callers must look at the result first.
    if (saa / n <= 1e-12 || sbb / n <= 1e-12) return false;
    *r = sab / std::sqrt(saa * sbb);
    return true;
}

// Best correlation over a range of delays, so that a constant offset between the two mixes does
// not count as a difference.
float window_correlation(const Verifier& v) {
    const float u = mean(v.canon, 0, kHistory);
    double var = 0;
    for (u32 i = 0; i < kHistory; ++i)
        for (int s = 0; s < 2; ++s) var += (v.canon[i][s] - u) * (v.canon[i][s] - u);
    // A steady canonical level has no shape to compare, so it scores 1 and the level ratio alone
    // decides.
    if (var / (2.0 * kHistory) <= 1e-10) return 1.0f;
    double best = 0;
    bool any = false;
    // Canonical points from 56 on are compared with shadow points starting lag earlier. Lag 56
    // reaches back 56 * 64 = 3584 samples, and the fixed start at 56 keeps the index from going
    // below zero.
    for (u32 lag = 0; lag <= 56; lag += 2) {
        double sum = 0;
        int sides = 0;
        for (int s = 0; s < 2; ++s) {
            double r;
            if (pearson(v, s, 56, 56 - lag, kHistory - 56, &r)) {
                sum += r;
                ++sides;
            }
        }
        if (!sides) continue;
        const double c = sum / sides;
        // The flag lets a negative first result become the best; comparing with the initial 0
        // alone would hide it.
        if (!any || c > best) best = c;
        any = true;
    }
    return any ? static_cast<float>(best) : 0.0f;
}

// Runs once per full window, first trying to calibrate the gain and otherwise moving the active
// state.
void judge_window() {
    Verifier& v = g_shadow.ver;
    const float u = mean(v.canon, 0, kHistory);
    // A nearly silent window proves nothing: it changes no counter, and the ratio below is never
    // taken over a tiny mean.
    if (u < 0.002f) return;
    const float ratio = mean(v.shadow, 0, kHistory) / u;
    const float corr = window_correlation(v);
    v.level_ratio = ratio;
    v.correlation = corr;
    // Well correlated but more than 15 % off in level suggests a constant gain error. Such a
    // window only gathers ratios and counts neither as good nor as failed.
    if (!v.calibrated && corr >= 0.7f && ratio >= 0.2f && ratio <= 5.0f && (ratio < 0.85f || ratio > 1.15f)) {
        if (v.ratio_count < 6) {
            v.ratios[v.ratio_count % 3] = ratio;
            ++v.ratio_count;
        }
        if (v.ratio_count >= 3) {
            const float m = (v.ratios[0] + v.ratios[1] + v.ratios[2]) / 3.0f;
            bool close = true;
            // All three ratios must lie within 10 % of their mean. For 1.30, 1.28 and 1.32 the
            // mean is 1.30, the tolerance 0.13, and a gain of 1 becomes about 0.77.
            for (float r : v.ratios) close = close && std::fabs(r - m) <= 0.1f * m;
            if (close) {
                v.gain = std::clamp(v.gain / m, 0.25f, 4.0f);
                v.calibrated = true;
            }
        }
        return;
    }
    const bool good = corr >= 0.5f && ratio >= 0.55f && ratio <= 1.6f;
    if (!v.active) {
        if (good) {
            // One bad window before activation restarts the streak.
            if (++v.good >= v.required) {
                v.active = true;
                v.fails = 0;
            }
        } else {
            v.good = 0;
        }
        return;
    }
    if (!good) {
        // Failures leak away rather than reset: bad, good, bad, bad gives 1, 0, 1, 2, and one more
        // bad window then degrades.
        if (++v.fails >= 3) {
            v.active = false;
            v.good = v.fails = 0;
            v.required = std::min(v.required * 2, 16u);
            ++v.degrades;
            std::snprintf(v.reason, sizeof v.reason,
                          "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)",
                          static_cast<double>(corr), static_cast<double>(ratio));
        }
    } else if (v.fails > 0) {
        --v.fails;
    }
}

// The voices are re-mixed; the carried part joins them where the canonical
// mix adds it, before the clamp to full scale and the main volume. The gain
// calibrates the voices alone.
void mix_float(u32 i, float* l, float* r) {
    // The index is not checked here; the caller keeps it below record_count.
    const SampleRecord& rec = g_shadow.records[i];
    *l = *r = 0.0f;
    if (!rec.enabled) return;
    for (const ShadowVoicePoint& p : rec.voices) {
        if (!p.valid) continue;
        const float d = p.frac;
        const float p0 = p.s_prev / 32768.0f, p1 = p.s_cur / 32768.0f, p2 = p.s_next / 32768.0f,
                    p3 = p.s_next2 / 32768.0f;
        // Catmull-Rom cubic in Horner form. It passes through the samples: d = 0 gives p1 and d =
        // 1 gives p2, while d = 0.5 weighs the four by -1/16, 9/16, 9/16 and -1/16.
        const float v = (((1.5f * p1 - 0.5f * p0 - 1.5f * p2 + 0.5f * p3) * d + (p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3)) * d +
                         (0.5f * p2 - 0.5f * p0)) * d + p1;
        const float e = v * p.level / 32768.0f;
        *l += e * p.vol_left / 16384.0f;
        *r += e * p.vol_right / 16384.0f;
    }
    const float gain = g_shadow.ver.gain;
    // Largest value a 16-bit sample can hold, so the float clamp has the same limits as an integer
    // one.
    constexpr float top = 32767.0f / 32768.0f;
    *l = std::clamp(*l * gain + rec.carried[0] / 32768.0f, -1.0f, top) * rec.main_l / 16384.0f;
    *r = std::clamp(*r * gain + rec.carried[1] / 32768.0f, -1.0f, top) * rec.main_r / 16384.0f;
}

void reset_verifier() {
    Verifier& v = g_shadow.ver;
    std::memset(&v, 0, sizeof v);
    v.gain = 1.0f;
    v.required = 1;
}

}  // namespace

// The decision is made on first use and cached until spu_set_shadow_mix discards it.
bool shadow_enabled() {
    if (g_shadow.decision < 0) g_shadow.decision = decide() ? 1 : 0;
    return g_shadow.decision == 1;
}

// Must precede the recorders of a batch: carried parts are summed and valid flags only ever set,
// so old records would leak into the new mix.
void shadow_begin_batch(u32 samples) {
    if (!g_shadow.records) g_shadow.records.reset(new SampleRecord[kMaxBatch]);
    g_shadow.record_count = std::min(samples, kMaxBatch);
    std::memset(g_shadow.records.get(), 0, sizeof(SampleRecord) * g_shadow.record_count);
}

void shadow_record_voice(u32 sample, u32 slot, const SpuVoice& v, bool noise, s32 out, s32 vol_l, s32 vol_r) {
    if (sample >= g_shadow.record_count) return;
    // Noise has no decoded samples to interpolate, so its canonical output joins the carried part,
    // which the calibration gain does not touch.
    if (noise) {
        shadow_record_carried(sample, (out * vol_l) >> 15, (out * vol_r) >> 15);
        return;
    }
    ShadowVoicePoint& p = g_shadow.records[sample].voices[slot];
    // Position can be 28, one past the block. At the block's edges the neighbours repeat the end
    // sample: at 26 both following points are sample 27, at 0 the previous one is sample 0.
    const s32 pos = std::min(v.position, 27);
    p.s_prev = v.samples[pos > 0 ? pos - 1 : 0];
    p.s_cur = v.samples[pos];
    p.s_next = v.samples[std::min(pos, 26) + 1];
    p.s_next2 = v.samples[std::min(pos, 25) + 2];
    p.frac = static_cast<float>(v.counter) / 4096.0f;
    p.level = static_cast<u16>(v.level);
    // Halved here and divided by 16384 in mix_float: 0x4000 is stored as 0x2000 and yields 0.5.
    p.vol_left = static_cast<s16>(vol_l >> 1);
    p.vol_right = static_cast<s16>(vol_r >> 1);
    p.valid = 1;
}

void shadow_record_carried(u32 sample, s32 left, s32 right) {
    if (sample >= g_shadow.record_count) return;
    SampleRecord& rec = g_shadow.records[sample];
    rec.carried[0] += left;
    rec.carried[1] += right;
}

void shadow_record_main(u32 sample, s16 main_l, s16 main_r, bool enabled) {
    if (sample >= g_shadow.record_count) return;
    SampleRecord& rec = g_shadow.records[sample];
    rec.main_l = main_l;
    rec.main_r = main_r;
    rec.enabled = enabled ? 1 : 0;
}

// Takes the finished canonical frames, interleaved left and right, after the batch has been
// recorded.
void spu_shadow(s16* frames, u32 count) {
    if (!shadow_enabled() || count < 1 || g_shadow.record_count == 0) return;
    Verifier& v = g_shadow.ver;
    const bool was_active = v.active;
    const u32 n = std::min(count, g_shadow.record_count);
    // Held back until the loop ends, because the frames are still needed as the canonical
    // reference and the judgement may change whether they are replaced.
    static float mixed[kMaxBatch][2];
    for (u32 i = 0; i < n; ++i) {
        mix_float(i, &mixed[i][0], &mixed[i][1]);
        const float c[2] = {frames[i * 2] / 32768.0f, frames[i * 2 + 1] / 32768.0f};
        for (int s = 0; s < 2; ++s) {
            // One-pole follower of the absolute level, with a time constant of about 133 samples.
            v.env[s] += (std::fabs(c[s]) - v.env[s]) * 0.0075f;
            v.env[2 + s] += (std::fabs(mixed[i][s]) - v.env[2 + s]) * 0.0075f;
        }
        if (++v.sub >= kDecimate) {
            v.sub = 0;
            v.canon[v.count][0] = v.env[0];
            v.canon[v.count][1] = v.env[1];
            v.shadow[v.count][0] = v.env[2];
            v.shadow[v.count][1] = v.env[3];
            if (++v.count == kHistory) {
                judge_window();
                v.count = 0;
            }
        }
    }
    SpuShadowStatus& st = g_shadow.status;
    st.active = v.active;
    st.degrade_count = v.degrades;
    st.correlation = v.correlation;
    st.level_ratio = v.level_ratio;
    st.gain = v.gain;
    // Reported only on the change from active to inactive, not for each inactive batch.
    if (was_active && !v.active) {
        std::snprintf(st.reason, sizeof st.reason, "%s", v.reason);
        std::fprintf(stderr, "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 %s\n", v.reason);
        v.reason[0] = '\0';
    }
    // The state after the loop governs the whole batch, including samples mixed before the
    // judgement.
    if (!v.active) return;
    for (u32 i = 0; i < n; ++i)
        for (int s = 0; s < 2; ++s)
            frames[i * 2 + s] = static_cast<s16>(std::clamp(mixed[i][s] * 32768.0f, -32768.0f, 32767.0f));
}

// With no records, recorders and spu_shadow do nothing until the next shadow_begin_batch. The
// allocated array is kept for reuse.
void shadow_reset() {
    g_shadow.record_count = 0;
    reset_verifier();
    g_shadow.status = SpuShadowStatus{};
    g_shadow.status.enabled = shadow_enabled() ? 1 : 0;
    g_shadow.status.gain = 1.0f;
}

}  // namespace spu_detail

using namespace spu_detail;

// Takes effect at the next shadow_enabled call; the status field "enabled" follows only at
// shadow_reset.
void spu_set_shadow_mix(bool on) {
    g_shadow.setting = on ? 1 : 0;
    g_shadow.decision = -1;
}

void spu_shadow_status(SpuShadowStatus* out) {
    if (out) *out = g_shadow.status;
}
