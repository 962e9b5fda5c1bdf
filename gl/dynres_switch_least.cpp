// Least form of dynamic resolution's scale switch: the scale never changes
// while the game runs, so a step only records its context. The
// dynamic-resolution work replaces this file.
#include "gl/dynres_switch.h"

#include <cstring>

namespace {
int g_in_progress = 0;
s32 g_context[5] = {};
}  // namespace

void dynres_switch_scale(int) {}
int dynres_step_in_progress() { return g_in_progress; }
const s32* dynres_step_context() { return g_context; }
void dynres_set_step(int in_progress, const s32 context[5]) {
    g_in_progress = in_progress != 0;
    if (context) std::memcpy(g_context, context, sizeof g_context);
}
