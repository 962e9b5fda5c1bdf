// Least form of frame generation's pacing and showing of in-betweens: no
// plan is ever made, so no tick is due and no generated frame is pending;
// ending a plan does what the record pool needs of it. The pacing work
// replaces this file.
#include "framegen/frame_gen_render.h"
#include "framegen/frame_gen_settings.h"
#include "framegen/frame_gen_stats.h"
#include "gl/present_thread.h"

namespace {

FrameGenPlan plan{};

}  // namespace

void frame_gen_on_present(const RenderCommandHeader*, const void*, int) {}
u64 frame_gen_tick(void*, u64) { return 0; }
int frame_gen_guest_late(double, double, double) { return 0; }
void present_generated_frame() {}

FrameGenPlan& frame_gen_plan() { return plan; }
void frame_gen_end_plan() {
    if (!plan.planned) return;
    plan.planned = 0;
    if (plan.next_index <= plan.count) frame_gen_bump(frame_gen_stats().flushed);
    present_pending_frame();
}
void frame_gen_release_surfaces() {}
void frame_gen_release_reprojection() {}
