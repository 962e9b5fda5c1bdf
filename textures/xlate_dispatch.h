// The text translation's hook on every compiled dispatch. With capture and
// application both off it is two flag reads; the work is out of line.
#pragma once

#include "kelvane/abi.h"

// Set by the translation loader (textures/xlate.h); read before every
// compiled function runs.
struct XlateHookFlags {
    bool capture;
    bool apply;
};
extern XlateHookFlags xlate_hook_flags;

// Capture, replacement and the RAM patches of one dispatch.
void xlate_dispatch_work(CpuContext* ctx, u32 pc);

inline void xlate_on_dispatch(CpuContext* ctx, u32 pc) {
    if (!xlate_hook_flags.capture && !xlate_hook_flags.apply) [[likely]]
        return;
    xlate_dispatch_work(ctx, pc);
}
