// Least form of the fatal stop: print and exit 1. The diagnostics' own
// implementation replaces this file.
#include "diag/crash.h"

#include "diag/log.h"

#include <cstdlib>

void crash_fatal_halt(const char* message) {
    log_printf(LogStream::Err, "FATAL: ", "%s", message ? message : "(fatal)");
    std::exit(1);
}
