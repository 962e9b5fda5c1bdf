// Frame generation as the render thread drives it: the recording of each
// executed command (framegen/frame_gen_record.h), the present of commands 31
// and 32 while generation is on, the plan and the timed tick, and the
// lateness check of the frame end.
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
// 1 when the guest is late against the frame period at `now_s`.
int frame_gen_guest_late(double now_s, double period_s, double two_periods_s);
// The guest rate in Hz (59.94 until told otherwise).
double frame_gen_guest_rate();
// Shows a generated frame that is pending.
void present_generated_frame();

// The plan of in-betweens (planned = 0 while none is active).
FrameGenPlan& frame_gen_plan();
// Ends the active plan: counts "flushed" when in-betweens remained and
// shows the pending real frame.
void frame_gen_end_plan();
// Deletes the generated-frame surfaces (ordinary and wide) when a context exists.
void frame_gen_release_surfaces();
