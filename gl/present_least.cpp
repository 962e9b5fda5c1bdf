// Least form of the present compositor: nothing has been presented, so
// nothing is held. The compositor work replaces this file.
#include "gl/present.h"

void present_set_blend_hold(int) {}
int present_hold_last() { return 0; }
