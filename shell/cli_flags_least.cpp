// Least form of the command line's flags: all off until the command-line
// parser sets them. The command-line work replaces this file.
#include "shell/cli_flags.h"

bool shell_headless = false;
bool shell_hidden_gl_context = false;
bool shell_hidden_window = false;
