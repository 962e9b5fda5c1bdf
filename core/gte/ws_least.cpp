// Least form of the GTE's screen-position records: none are kept.
#include "core/gte/gte_screen.h"

bool gte_last_rtps_screen(u32, int*) { return false; }
bool gte_last_rtpt_screen(u32, int*) { return false; }
