// The post-load probe: armed by a snapshot load, counted down per frame.
#pragma once

#include "kelvane/types.h"

// Takes the baselines of every counter the probe reports as a difference and
// starts the countdown of `vblanks` frames.
void post_load_probe_arm(u32 vblanks);
void post_load_probe_disarm();
// One frame of the probe: accelerated and presented as the frame step ended.
void post_load_probe_tick(bool accelerated, bool presented);
