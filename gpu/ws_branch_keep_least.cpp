// Least form of the widescreen sign-test branch rule that compiled modules
// call: no site is configured for it yet, so every branch keeps its own
// decision. The widescreen branch-site work completes it.
#include "gpu/ws.h"

s32 gpu_ws_branch_keep_rule(u32, u32, s32, s32 taken) { return taken; }
