// Least form of the save-state slots' disc token: remembered, not yet used in
// file names. The shell's save states replace this file.
#include "shell/savestate_disc_token.h"

namespace {
int g_disc_token = 0;
}

void savestate_set_disc_token(int n) { g_disc_token = n > 0 ? n : 0; }
