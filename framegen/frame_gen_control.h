// Frame generation as the frame hook drives it.
#pragma once

// 1 = "reprojection", 0 = "redraw".
void frame_generation_method(int method);
void frame_generation(int on);
// The host and guest rates in Hz; answers the previous host rate. A guest
// rate of 1 or less keeps the one before.
double frame_gen_set_rates(double host_hz, double guest_hz);
void frame_gen_counts(unsigned long long* generated, unsigned long long* real);
