// The present schedule: where host presents fall between two guest frames
// and the blend weight each one gets, and the hold cadence that counts how
// many presents land on one guest frame. Times are performance-counter
// ticks kept as doubles. Free of GL; a record belongs to the presenting
// thread.
#pragma once

#include "kelvane/types.h"

// All zero: not running.
struct PresentSchedule {
    double frame_due;     // when the next guest frame is due
    double next_present;  // the next host present
    double frame_start;   // start of the current guest frame
    double frame_end;     // its end (frame_due after each update)
    double host_period;   // ticks per host refresh
    double alpha_start;   // blend weight at the frame's start, 0..1
    double alpha_end;     // and at its end
};

struct PresentCadence {
    u32 presents;   // presents since the last new frame
    u32 per_frame;  // presents per frame, 1..4 (1 at the start)
    u32 frames;     // frames counted (stops at 0xFFFFFFFF)
};

void present_schedule_reset(PresentSchedule* s);
// Starts the next guest-frame interval; 1 when the schedule is valid
// afterwards (1 <= guest_hz <= host_hz <= 1000 and both periods at least a
// tick), otherwise the schedule is reset.
int present_schedule_update_ex(PresentSchedule* s, u64 now, u64 frequency, double guest_hz, double host_hz,
                               double alpha_start, double alpha_end);
int present_schedule_update(PresentSchedule* s, u64 now, u64 frequency, double guest_hz, double host_hz);
// The next present inside the current guest frame: its time and weight; 0
// once the next present lies past the frame's end by more than half a tick.
int present_schedule_next(PresentSchedule* s, u64 now, u64* present_time, float* alpha);
// 1 when a present is due now (at or before `limit`); the caller then
// calls present_schedule_advance.
int present_schedule_due(PresentSchedule* s, u64 now, double limit, u64* present_time);
void present_schedule_advance(PresentSchedule* s);
// The frame's end rounded to a tick; 0 when not running.
u64 present_schedule_deadline(const PresentSchedule* s);

void present_cadence_reset(PresentCadence* c);
// The index of this present within its guest frame, with the fraction of
// the frame it covers.
unsigned present_cadence_step(PresentCadence* c, int new_frame, double* fraction_start, double* fraction_end);

// Whether a present starts a new frame: any of a, b, c set, or the display
// position moved.
int present_rect_changed(int a, int b, int c, int x, int y, int previous_x, int previous_y);
