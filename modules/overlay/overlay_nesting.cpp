// The native overlay layer's nesting cells. Native dispatch settles its
// cycles as it goes and enters overlay code without a call-unit count, so
// both cells keep their start values; the render-pass engine still saves,
// restores and compares them around every pass.
#include "modules/overlay/overlay_nesting.h"

OverlayPendingCycleHook overlay_pending_cycle_hook = nullptr;
s32 overlay_call_unit_depth = 0;
