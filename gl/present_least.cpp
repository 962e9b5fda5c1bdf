// Least form of the present compositor: the OpenGL road is never taken, so
// nothing is held or drawn here. The compositor work replaces this file.
#include "gl/present.h"

void present_set_blend_hold(int) {}
int present_blend_allowed() { return 0; }
int present_hold_last() { return 0; }
int present_oversize(int, int, int, int, int, int) { return 0; }
int present_oversize_wide(int, int, int, int) { return 0; }
void present(const u32*, int, int, int, int) {}
void present_blank() {}
void set_fmv_filter(int) {}
void present_d24(int) {}
