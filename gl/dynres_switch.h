// The internal scale switch of dynamic resolution, as the render thread
// runs it for RENDER_CMD_DYNRES_STEP.
#pragma once

#include "kelvane/types.h"

// Switches the GL surfaces to `scale` on the thread that owns the context.
void dynres_switch_scale(int scale);
// The step the render thread is running: the flag and its 20 bytes of
// context (display disabled, display x, y, width, height).
int dynres_step_in_progress();
const s32* dynres_step_context();
void dynres_set_step(int in_progress, const s32 context[5]);
