// The threaded "opengl" backend table: slot i is the threaded twin of the
// direct table's slot i. Each call becomes a ring record, takes the context
// at a sync point named after the slot, or acts directly.
#pragma once

#include "kelvane/types.h"

struct RendererBackendOps;

const RendererBackendOps* gl_threaded_ops();

// The emulation side's copies the getters answer from while the render
// thread owns the context: taken from the renderer at threaded start and
// whenever the context returns to the render thread.
void gl_threaded_refresh_shadows();
int gl_threaded_wide_width();
// Projected oversize drawing from the emulation side while the render thread
// runs: command 28 with the primitive's wide tag; a refused reservation takes
// the context ("projected_oversize") and answers false, as does a call that
// must draw directly.
bool gl_threaded_queue_projected_oversize(const double records[3][8], u16 texpage, u16 clut_x, u16 clut_y, int raw,
                                          int semi, int texture_correction);
// Whether a native-wide surface is current: the emulation side's copy while
// the render thread owns the context, else the renderer's own selection.
int gl_threaded_wide_current();
// The record tag of a primitive (commands 9 to 17 and 28): 0 unless the
// native-wide width is positive and wide classification is on; then, in
// HUD-tag mode, 1 + 4 x (wide path & 3), else 3 when the packet's tag was
// found and 1 when not.
s16 gl_primitive_tag(int wide_width, int classification, int hud_tag_mode, int wide_path, int tag_found);
// The tag of the GP0 primitive being executed, for a native-wide surface
// `wide_width` columns wide (emulation thread: it asks the widescreen layer).
s16 gl_primitive_tag_now(int wide_width);
// The renderer's wide classification and HUD-tag mode settings (both 1 at
// start).
void gl_set_wide_classification(int on, int hud_tag_mode);
