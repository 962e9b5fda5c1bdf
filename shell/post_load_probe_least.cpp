// Least form of the post-load probe: nothing is measured or reported. The
// launch-phase work replaces this file.
#include "shell/post_load_probe.h"

void post_load_probe_arm(u32) {}
void post_load_probe_disarm() {}
void post_load_probe_tick(bool, bool) {}
