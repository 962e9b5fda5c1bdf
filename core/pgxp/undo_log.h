// Growth of the undo logs of render-pass transactions (the PGXP shadow's and
// the screen-position cache's): the first capacity, then doubling.
#pragma once

#include "core/pgxp/pgxp.h"

#include <cstdlib>

// False, leaving the log as it was, when the allocation fails or tests make
// every growth fail.
template <class Entry>
bool undo_log_grow(Entry*& log, u32& capacity, u32 first_capacity) {
    if (pgxp_undo_growth_fails()) return false;
    const u32 grown_capacity = capacity ? capacity * 2 : first_capacity;
    void* grown = std::realloc(log, sizeof(Entry) * grown_capacity);
    if (!grown) return false;
    log = static_cast<Entry*>(grown);
    capacity = grown_capacity;
    return true;
}
