// The native overlay layer's nesting state as the render-pass engine saves,
// restores and compares it around a pass.
#pragma once

#include "kelvane/types.h"

// Set while compiled overlay code has cycles to settle; the bus's write path
// and the render-pass engine call it when set.
using OverlayPendingCycleHook = void (*)(u32 address, u32 value);
extern OverlayPendingCycleHook overlay_pending_cycle_hook;
// Nesting depth of native overlay calls.
extern s32 overlay_call_unit_depth;
