// How much of the host stack the running code uses: the stack base minus the
// current position, on the thread's own stack or on a guest fiber's.
#pragma once

#include "kelvane/types.h"

// Bytes in use; 0 when the position lies outside the known stack.
u64 host_stack_in_use();
