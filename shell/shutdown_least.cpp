// Least form of the orderly shutdown: nothing is open yet that needs closing
// but the standard streams. The exit and shutdown work replaces this file.
#include "shell/shutdown.h"

#include <cstdio>

void shell_shutdown() {
    std::fflush(stdout);
    std::fflush(stderr);
}
