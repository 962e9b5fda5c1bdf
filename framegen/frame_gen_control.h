// Frame generation as the frame hook drives it.
#pragma once

void frame_generation_method(int method);
void frame_generation(int on);
// The host and guest rates in Hz (0: unknown).
void frame_gen_set_rates(double host_hz, double guest_hz);
void frame_gen_counts(unsigned long long* generated, unsigned long long* real);
