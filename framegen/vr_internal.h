// What the VR backend and its GL-side wrappers share inside framegen/.
#pragma once

// Drops the native-surface request (backend shutdown).
void vr_bridge_clear_native();
// The GL side's bridge state back to start (GL names are forgotten, not
// deleted: the context they belonged to may be gone).
void vr_bridge_reset();
