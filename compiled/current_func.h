// The guest start address of the compiled function entered last.
#pragma once

#include "kelvane/types.h"

extern u32 current_func;
