// Least form of the overlays: only the title's rewind block exists yet. The
// overlay work replaces this file.
#include "shell/overlay.h"

namespace {
int g_rewind_blocked = 0;
}

int rewind_title_blocked() { return g_rewind_blocked; }
int rewind_set_title_blocked(int flag) { return g_rewind_blocked = flag != 0; }
