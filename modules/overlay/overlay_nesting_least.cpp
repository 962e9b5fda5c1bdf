// Least form: the native overlay layer does not defer cycles or count call
// units yet, so both cells keep their start values. The overlay work that
// needs them replaces this file.
#include "modules/overlay/overlay_nesting.h"

OverlayPendingCycleHook overlay_pending_cycle_hook = nullptr;
s32 overlay_call_unit_depth = 0;
