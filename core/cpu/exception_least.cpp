// Least form of exception delivery: never delivering. The run loop's
// interrupt work replaces this file.
#include "core/cpu/exception.h"

bool cpu_in_exception() { return false; }
