// The internal scale the GL renderer starts at, within what the GPU's
// largest surface and a memory budget allow, or the high-resolution window
// mode when the full-VRAM surface cannot reach the displayed area's scale.
#pragma once

#include "kelvane/types.h"

enum GlClampReason : int { GL_CLAMP_TEXTURE = 1, GL_CLAMP_BUDGET = 2, GL_CLAMP_CEILING = 4 };

struct GlScaleChoice {
    int scale = 1;         // s
    int target_scale = 1;  // s_t: the VRAM target's multiplier
    bool window_mode = false;
    int reasons = 0;  // GlClampReason bits
};

// window_rule: -1 allows the window mode, 0 forbids it, 1 forces it.
// max_dim 0 and budget 0 mean no limit.
GlScaleChoice gl_choose_scale(int requested, int max_dim, u64 budget, int window_rule);
// PSX_GL_VRAM_BUDGET_MB: digits only give that many MiB (0: none); anything
// else leaves 2 GiB.
u64 gl_budget_from_env(const char* value);
