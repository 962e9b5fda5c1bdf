// Large zero-filled buffers that live for the whole run. Their pages are
// reserved, not committed: a page costs memory only once it is written. They
// are mapped apart from the heap and the static data, so leak checkers do not
// scan them; they must hold no pointers.
#pragma once

#include <cstddef>

// Maps `bytes` of zeroed memory for the rest of the run. When the address
// space cannot be had, prints "kelvane: cannot reserve N bytes for <what>"
// on standard error and ends the process with status 1.
void* psx_map_zeroed(size_t bytes, const char* what);
