// The mod session's presentation requests as the shell reads them.
#pragma once

// The output resolution in lines that the active mods request; 0 = none.
int mod_output_lines();
// Clears the mods' output resolution request.
void mod_output_lines_reset();
