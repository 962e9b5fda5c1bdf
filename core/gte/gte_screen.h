// The GTE's last RTPS and RTPT records of a screen position, as the
// widescreen NCLIP rescue asks for them.
#pragma once

#include "kelvane/types.h"

// True with the precise value of the screen position `sxy` in `out` when the
// GTE's last RTPS (RTPT) of the current generation produced it.
bool gte_last_rtps_screen(u32 sxy, int* out);
bool gte_last_rtpt_screen(u32 sxy, int* out);
