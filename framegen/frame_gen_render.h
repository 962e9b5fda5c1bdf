// Frame generation as the render thread drives it: the recording of each
// executed command (framegen/frame_gen_record.h), the present of commands 31
// and 32 while generation is on, the plan and the timed tick, the drawing of
// each in-between, and the lateness check of the frame end.
#pragma once

#include "framegen/frame_gen_record.h"
#include "framegen/frame_gen_types.h"
#include "kelvane/types.h"

struct RenderCommandHeader;

// In place of the plain present of commands 31 and 32 while generation is
// on; `stale` tells that the render thread is two frames behind.
void frame_gen_on_present(const RenderCommandHeader* header, const void* payload, int stale);
// The ring's tick: answers the next deadline in ns, 0 for none.
u64 frame_gen_tick(void* ctx, u64 now_ns);
// 1 when the guest frame ending at `now_s` came late (the frame end's check).
int frame_gen_guest_late(double now_s, double period_s, double slack_s);
// The guest rate in Hz (59.94 until told otherwise).
double frame_gen_guest_rate();
// Trips the breaker ("guest late" or "queue backed up") and lowers the ceiling.
void frame_gen_trip(const char* reason);

// The plan of in-betweens (planned = 0 while none is active).
FrameGenPlan& frame_gen_plan();
// Ends the active plan: counts "flushed" when in-betweens remained and
// shows the pending real frame.
void frame_gen_end_plan();
// The render thread hands its context away: the plan ends and the recorded
// frames are invalidated at the next present.
void frame_gen_context_handover();

// Draws and shows the in-between at `phase` (0..1 from the older real frame
// to the newer); 1 when a frame was shown.
int frame_gen_make_inbetween(double phase);
// The generated-frame surfaces for the VRAM surface scale (and the
// native-wide one when asked); 1 when they exist.
int frame_gen_surfaces(int need_wide);
// Deletes the generated-frame surfaces (ordinary and wide) when a context exists.
void frame_gen_release_surfaces();
// Keeps the newer real frame's image for reprojection.
void frame_gen_capture_source(int newer_record);

// Test seams: the clock the present path and the tick read, and the
// executor of the present commands (both null: the real ones).
void frame_gen_set_clock_for_tests(u64 (*clock)());
void frame_gen_set_present_executor_for_tests(void (*executor)(s16 op, const void* payload, u32 bytes));
// Frees the working arrays and forgets the plan and the brakes.
void frame_gen_runtime_reset_for_tests();
