// Least form of frame generation's render-thread side: generation never
// runs, so nothing is recorded, no tick is due and no frame is pending. The
// frame-generation work replaces this file.
#include "framegen/frame_gen_render.h"

void frame_gen_record_command(const RenderCommandHeader*, const void*) {}
void frame_gen_on_present(const RenderCommandHeader*, const void*, int) {}
u64 frame_gen_tick(void*, u64) { return 0; }
int frame_gen_guest_late(double, double, double) { return 0; }
double frame_gen_guest_rate() { return 59.94; }
void frame_gen_recording_reset() {}
void present_generated_frame() {}
