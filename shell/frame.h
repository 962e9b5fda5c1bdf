// The shell's frame counter: frame steps begun; its low 32 bits date records.
#pragma once

#include "kelvane/types.h"

extern u64 frame_counter;
