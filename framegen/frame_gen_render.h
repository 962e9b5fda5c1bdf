// Frame generation as the render thread drives it: the recording of each
// executed command, the present of commands 31 and 32 while generation is
// on, the timed tick, the lateness check of the frame end, and the recorded
// frames' reset.
#pragma once

#include "kelvane/types.h"

struct RenderCommandHeader;

// Before every command up to id 41 while generation is on.
void frame_gen_record_command(const RenderCommandHeader* header, const void* payload);
// In place of the plain present of commands 31 and 32 while generation is
// on; `stale` tells that the render thread is two frames behind.
void frame_gen_on_present(const RenderCommandHeader* header, const void* payload, int stale);
// The ring's tick: answers the next deadline in ns, 0 for none.
u64 frame_gen_tick(void* ctx, u64 now_ns);
// 1 when the guest is late against the frame period at `now_s`.
int frame_gen_guest_late(double now_s, double period_s, double two_periods_s);
// The guest rate in Hz (59.94 until told otherwise).
double frame_gen_guest_rate();
// Forgets the recorded frames (render-thread start, context release).
void frame_gen_recording_reset();
// Shows a generated frame that is pending.
void present_generated_frame();
