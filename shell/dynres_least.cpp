// Least form of the dynamic-resolution set-up: it stays inactive. The
// dynamic-resolution work replaces this file.
#include "shell/dynres.h"

void dynres_setup() {}
bool dynres_active() { return false; }
void dynres_feed_frame() {}
void dynres_feed_hold(double, const char*) {}
void dynres_add_wait_ms(double) {}
