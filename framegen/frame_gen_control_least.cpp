// Least form of frame generation's controls: generation stays off and
// counts nothing. The frame-generation work replaces this file.
#include "framegen/frame_gen_control.h"

void frame_generation_method(int) {}
void frame_generation(int) {}
void frame_gen_set_rates(double, double) {}
void frame_gen_counts(unsigned long long* generated, unsigned long long* real) {
    if (generated) *generated = 0;
    if (real) *real = 0;
}
