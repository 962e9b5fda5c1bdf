// Plain-pass planning: the phases that fit into a frame interval, the cost
// tracker, the image bracket of in-between presents, and the small rules
// the present path shares with them.
#include "framegen/pass_plan.h"

#include "config/env_switch.h"
#include "platform/host_window.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr u32 kMaxCandidates = 64;
constexpr u32 kMaxPhases = 16;
constexpr double kMinPhase = 1.0 / 64.0;  // presents closer to the interval's start are not worth a pass
constexpr u32 kMaxSkips = 8;              // passes that made GL objects left out in a row
constexpr u32 kDefaultCooldown = 30;      // plans between re-probes
constexpr u32 kCooldownCap = 480;         // doubled at most to 960

u32 phase_q16(double phase) {
    const double q = std::floor(phase * 65536.0 + 0.5);
    return static_cast<u32>(std::clamp(q, 1.0, 65535.0));
}

}  // namespace

// Works in three steps: collect the presents inside the interval as phases, lower the count to
// what capacity and budget allow, then choose which phases to keep. Unusable input gives 0, with
// the candidate count already cleared.
u32 pass_plan_phases(const PassPlanInput* in, u32* out, u32* candidates) {
    u32 ignored = 0;
    u32& found = candidates ? *candidates : ignored;
    found = 0;
    if (!in || !out || in->capacity == 0) return 0;
    const double length = in->interval_length, period = in->present_period, start = in->interval_start;
    // Written as negated comparisons so that NaN is refused along with zero and negative values.
    if (!(length > 0.0) || !std::isfinite(length) || !(period > 0.0) || !std::isfinite(period)) return 0;
    if (!std::isfinite(in->next_present) || !std::isfinite(start)) return 0;
    const double end = start + length;
    double t = in->next_present;
    // Moves in whole periods to the first present strictly after the start: start 100, present 70
    // and period 16 give floor(30 / 16) + 1 = 2 periods, so 102.
    if (t <= start) t += (std::floor((start - t) / period) + 1.0) * period;
    if (t >= end) return 0;

    double phases[kMaxCandidates];
    u32 k = 0;
    for (; t < end && k < kMaxCandidates; t += period) {
        const double phase = (t - start) / length;
        // Rounding in the division can yield 1.0 although t is still below end.
        if (phase >= 1.0) break;
        if (phase < kMinPhase) continue;
        phases[k++] = phase;
    }
    if (k == 0) return 0;
    // Reported before capacity and budget cut the number, so a caller can compare presents wanted
    // with passes planned.
    found = k;

    u32 n = std::min({k, in->capacity, kMaxPhases});
    // With an unknown cost, a positive budget allows one pass, which can supply a first
    // measurement. With a known cost, a budget of 1000 and 300 per pass allow 3.
    if (in->budget >= 0.0) {
        double allowed = 0.0;
        if (in->cost_per_pass > 0.0) allowed = std::floor(in->budget / in->cost_per_pass);
        else if (in->budget > 0.0) allowed = 1.0;
        // Compared as doubles first, so a huge quotient is not cast to u32.
        if (allowed < static_cast<double>(n)) n = static_cast<u32>(std::max(allowed, 0.0));
    }
    if (n == 0) return 0;
    if (n == k) {
        for (u32 j = 0; j < k; ++j) out[j] = phase_q16(phases[j]);
        return k;
    }
    // Spread: the candidate at the middle of each of n equal parts.
    u32 written = 0;
    s64 previous = -1;
    for (u32 j = 0; j < n; ++j) {
        // For six candidates and three passes the positions are 1, 3 and 5.
        const u32 index = std::min(static_cast<u32>(std::floor((j + 0.5) * k / n)), k - 1);
        if (static_cast<s64>(index) == previous) continue;
        previous = index;
        out[written++] = phase_q16(phases[index]);
    }
    return written;
}

// A negative spare or prior counts as zero instead of eating into the other: spare -5, prior 300
// and fraction 0.8 give 240.
double pass_budget_ticks(double spare, double prior, double length, double fraction) {
    if (!(length > 0.0) || !(fraction > 0.0)) return 0.0;
    return std::min(length, (std::max(0.0, spare) + std::max(0.0, prior)) * std::min(1.0, fraction));
}

int pass_budget_percent() {
    // Text without a leading number makes atoi return 0, which falls outside the range and so
    // selects 80.
    const auto raw = env_raw("PSX_RENDER_PASS_BUDGET");
    const int percent = raw ? std::atoi(raw->c_str()) : 0;
    return percent >= 5 && percent <= 100 ? percent : 80;
}

void pass_cost_clear(PassCostTracker* t) {
    if (t) *t = PassCostTracker{};
}

void pass_cost_push(PassCostTracker* t, double sample, bool created) {
    if (!t || std::isnan(sample) || sample < 0.0) return;
    // The limit stops a run of object-creating passes from starving the tracker: after eight
    // skipped in a row, the ninth is taken as a sample.
    if (created && t->skips < kMaxSkips) {
        ++t->skips;
        return;
    }
    t->skips = 0;
    // An accepted sample also restarts the wait for a re-probe, so that wait runs out when plans
    // go by without accepted samples.
    t->counter = 0;
    // From the fourth sample on: an estimate of 400 and a sample of 800 give 500.
    if (t->count > 2) {
        t->estimate = t->estimate > 0.0 ? 0.25 * sample + 0.75 * t->estimate : sample;
        return;
    }
    t->samples[t->count++] = sample;
    if (t->count < 3) return;
    // Sorts a copy and takes the middle, so one outlier has no effect: 100, 900, 120 gives 120.
    double s[3] = {t->samples[0], t->samples[1], t->samples[2]};
    std::sort(s, s + 3);
    t->estimate = s[1];
    // A positive reference marks these three samples as a re-probe. Against a reference of 400, a
    // median of 300 or less resets the wait; otherwise it grows 60, 120, 240, 480, 960 and stays
    // there.
    if (t->reference > 0.0) {
        // A re-probe that found the cost a quarter lower plans as usual again;
        // otherwise the next one waits twice as long.
        if (s[1] <= 0.75 * t->reference) t->cooldown = 0;
        else t->cooldown = 2 * (t->cooldown == 0 ? kDefaultCooldown : std::min(t->cooldown, kCooldownCap));
        t->reference = 0.0;
    }
}

// While a re-probe gathers its samples this gives 0, which pass_plan_phases takes as an unknown
// cost.
double pass_cost_estimate(const PassCostTracker* t) { return t && t->count >= 3 ? t->estimate : 0.0; }

bool pass_cost_reprobe_due(PassCostTracker* t) {
    if (!t || t->count < 3) return false;
    ++t->counter;
    if (t->counter < (t->cooldown ? t->cooldown : kDefaultCooldown)) return false;
    // The old estimate is kept for pass_cost_push to compare with. Clearing count sends the next
    // samples down the median path and makes this function return false until three are in.
    t->reference = t->estimate;
    t->count = t->skips = t->counter = 0;
    return true;
}

namespace {

// Expects alphas in ascending order. A phase at or before the first image gives the first, one
// past the last gives the last. A return of 0 leaves the outputs untouched.
int bracket(const u32* alphas, u32 n, double phase, bool limit, u32* lo, u32* hi, double* fraction) {
    if (std::isnan(phase) || (limit && !(phase <= 4.0)) || !alphas || n == 0) return 0;
    const double t = phase * 65536.0;
    u32 l = n - 1, h = n - 1;
    double f = 0.0;
    if (t <= alphas[0]) {
        l = h = 0;
    } else {
        for (u32 i = 1; i < n; ++i) {
            // Stops at the first image later than t, so the one before it is at or below t. Images
            // 16384 and 49152 with phase 0.5 give t 32768 and a fraction of 0.5.
            if (alphas[i] <= t) continue;
            const double gap = static_cast<double>(alphas[i]) - static_cast<double>(alphas[i - 1]);
            f = gap > 0.0 ? (t - alphas[i - 1]) / gap : 0.0;
            if (f <= 1.0 / 256.0) l = h = i - 1;
            else if (f >= 255.0 / 256.0) l = h = i;
            else l = i - 1, h = i;
            break;
        }
    }
    if (l == h) f = 0.0;
    if (lo) *lo = l;
    if (hi) *hi = h;
    if (fraction) *fraction = f;
    return 1;
}

}  // namespace

// The bracket goes into locals first, so that hold can collapse it onto the lower image before the
// caller's outputs are written.
int pass_image_bracket(const u32* alphas, u32 n, double phase, int hold, u32* lo, u32* hi, double* fraction) {
    u32 l = 0, h = 0;
    double f = 0.0;
    if (!bracket(alphas, n, phase, true, &l, &h, &f)) return 0;
    if (hold) h = l, f = 0.0;
    if (lo) *lo = l;
    if (hi) *hi = h;
    if (fraction) *fraction = f;
    return 1;
}

int pass_image_bracket_checked(const u32* alphas, u32 n, double phase, u32* lo, u32* hi, double* fraction) {
    return bracket(alphas, n, phase, true, lo, hi, fraction);
}

int pass_image_bracket_unchecked(const u32* alphas, u32 n, double phase, u32* lo, u32* hi, double* fraction) {
    return bracket(alphas, n, phase, false, lo, hi, fraction);
}

// At 10 MHz a 64-bit product would overflow after about 31 minutes of counting. A frequency of 0
// gives 0 instead of a division by zero.
u64 frame_gen_clock_ns() {
    const u64 counter = host_get_performance_counter(), frequency = host_get_performance_frequency();
    if (frequency == 0) return 0;
    // counter x 10^9 / frequency without overflowing the product.
    return static_cast<u64>(static_cast<unsigned __int128>(counter) * 1000000000u / frequency);
}

int present_pick_oldest(u32 mask, const u64* stamps, int n) {
    if (!stamps) return -1;
    int best = -1;
    // The cap of 32 matches the mask's width; a larger shift would be undefined.
    for (int i = 0; i < std::min(n, 32); ++i)
        if ((mask >> i & 1u) && (best < 0 || stamps[i] < stamps[best])) best = i;
    return best;
}

// With flip zero the positions must match; with flip set they must differ, so equal positions then
// count as a mismatch.
int present_same_display(int flip, int a, int b, int c, int d, int e, int f, int g, int h, int i, int j) {
    const bool same_place = a == f && b == g;
    return c == h && d == i && e == j && ((flip != 0) != same_place);
}

double present_smooth_alpha(double average, double sample) {
    if (std::isnan(sample) || sample < 0.0) return average;
    // An average of 0 means not started. From 8, a sample of 12 gives 9.
    return average > 0.0 ? 0.75 * average + 0.25 * sample : sample;
}
