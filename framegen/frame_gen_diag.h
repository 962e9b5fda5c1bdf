// Frame generation's state for the diagnostics, as JSON members.
#pragma once

#include <cstddef>

// The members without braces; 0 when it wrote nothing.
int frame_gen_json(char* out, size_t size);
