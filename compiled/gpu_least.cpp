// Least form of the compiled code's globals as the GPU sees them.
#include "compiled/current_func.h"

u32 current_func = 0;
