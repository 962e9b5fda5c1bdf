// Least form of the mods' presentation requests: no mod asks for anything.
// The mod session runtime replaces this file.
#include "mods/mod_presentation.h"

int mod_output_lines() { return 0; }
void mod_output_lines_reset() {}
