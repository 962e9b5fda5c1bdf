// The present schedule and the hold cadence: plain arithmetic on counter
// ticks, no clock read here (the caller passes now).
#include "gl/present/present_schedule.h"

#include <algorithm>
#include <cmath>

namespace {
double clamp01(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }
}  // namespace

void present_schedule_reset(PresentSchedule* s) {
    if (s) *s = PresentSchedule{};
}

// Each valid call opens one guest interval, chained to the previous due time so that jitter in now
// does not move the grid. At a frequency of 1000000, 50 Hz guest and 100 Hz host give periods of
// 20000 and 10000 ticks.
int present_schedule_update_ex(PresentSchedule* s, u64 now, u64 frequency, double guest_hz, double host_hz,
                               double alpha_start, double alpha_end) {
    if (!s) return 0;
    const double f = static_cast<double>(frequency);
    // Written so that a NaN rate fails every test.
    if (frequency == 0 || !(guest_hz >= 1.0 && guest_hz <= 1000.0) || !std::isfinite(host_hz) ||
        !(host_hz <= 1000.0) || guest_hz > host_hz || !(f / guest_hz >= 1.0) || !(f / host_hz >= 1.0)) {
        present_schedule_reset(s);
        return 0;
    }
    const double g = f / guest_hz, h = f / host_hz, t = static_cast<double>(now);
    // The interval restarts at now when the schedule is not running, when the due time is over one
    // guest period ahead, or when now is over four periods late.
    if (s->frame_due <= 0.0 || s->frame_due > t + g || t > s->frame_due + 4.0 * g) {
        s->frame_start = t;
        s->frame_due = t + g;
        s->next_present = t + h;
    } else {
        s->frame_start = s->frame_due;
        s->frame_due += g;
    }
    s->frame_end = s->frame_due;
    s->host_period = h;
    s->alpha_start = clamp01(alpha_start);
    s->alpha_end = std::max(s->alpha_start, clamp01(alpha_end));
    // Whole missed host periods are skipped, keeping the phase: with a period of 10000, a present
    // set for 10000 and now at 35000, it moves to 30000.
    if (t >= s->next_present + h) s->next_present += std::floor((t - s->next_present) / h) * h;
    return 1;
}

int present_schedule_update(PresentSchedule* s, u64 now, u64 frequency, double guest_hz, double host_hz) {
    return present_schedule_update_ex(s, now, frequency, guest_hz, host_hz, 0.0, 1.0);
}

int present_schedule_next(PresentSchedule* s, u64 now, u64* present_time, float* alpha) {
    if (!s || s->host_period <= 0.0 || s->next_present > s->frame_end + 0.5) return 0;
    double c = s->next_present;
    // The grid advances before the clamp below, so a late present does not shift the ones after
    // it.
    s->next_present += s->host_period;
    // A late present takes now as its time, but not beyond the frame's end. In a frame from 0 to
    // 20000 with weights 0 to 1, a present set for 10000 gets 0.5, or 0.6 when now is 12000.
    c = std::min(std::max(c, static_cast<double>(now)), s->frame_end);
    const double span = s->frame_end - s->frame_start;
    const double f = span > 0.0 ? (c - s->frame_start) / span : 1.0;
    if (present_time) *present_time = static_cast<u64>(c + 0.5);
    if (alpha) *alpha = static_cast<float>(clamp01(s->alpha_start + (s->alpha_end - s->alpha_start) * f));
    return 1;
}

int present_schedule_due(PresentSchedule* s, u64 now, double limit, u64* present_time) {
    if (!s || s->host_period <= 0.0 || s->next_present <= 0.0) return 0;
    const double t = static_cast<double>(now), p = s->host_period;
    // A present is dropped only when its successor is also due and within limit, so a late caller
    // gets the newest one allowed.
    if (t >= s->next_present + p && limit >= s->next_present + p)
        while (t >= s->next_present + p && s->next_present + p <= limit) s->next_present += p;
    if (t < s->next_present || limit < s->next_present) return 0;
    if (present_time) *present_time = static_cast<u64>(s->next_present + 0.5);
    return 1;
}

void present_schedule_advance(PresentSchedule* s) {
    if (s && s->host_period > 0.0) s->next_present += s->host_period;
}

u64 present_schedule_deadline(const PresentSchedule* s) {
    if (!s || !(s->frame_end > 0.0)) return 0;
    return static_cast<u64>(s->frame_end + 0.5);
}

void present_cadence_reset(PresentCadence* c) {
    if (c) *c = PresentCadence{0, 1, 0};
}

unsigned present_cadence_step(PresentCadence* c, int new_frame, double* fraction_start, double* fraction_end) {
    if (!c) {
        if (fraction_start) *fraction_start = 0.0;
        if (fraction_end) *fraction_end = 1.0;
        return 0;
    }
    if (c->per_frame == 0) c->per_frame = 1;
    u32 index;
    if (new_frame) {
        // The finished frame's count predicts the new frame's; the first frame has no predecessor
        // and keeps 1.
        if (c->frames != 0) c->per_frame = std::min<u32>(std::max<u32>(c->presents, 1), 4);
        if (c->frames != 0xFFFFFFFFu) ++c->frames;
        index = 0;
    } else {
        index = c->presents;
    }
    const double per = static_cast<double>(c->per_frame);
    // With two presents per frame, index 0 covers 0 to 0.5 and index 1 covers 0.5 to 1. An extra
    // third present gets 1 to 1.
    if (fraction_start) *fraction_start = clamp01(index / per);
    if (fraction_end) *fraction_end = clamp01((index + 1) / per);
    // The count stops at 65535, so a frame held very long keeps returning that index.
    if (index <= 65534) c->presents = index + 1;
    return index;
}

int present_rect_changed(int a, int b, int c, int x, int y, int previous_x, int previous_y) {
    return a || b || c || x != previous_x || y != previous_y ? 1 : 0;
}
