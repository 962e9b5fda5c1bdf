// Whether a visit at pc in this cycle was already made, inline for the
// dispatch, which asks it before every compiled run: a checked visit at pc
// in this cycle, or a quiet one that noted the idle skip's restart at pc with
// nothing stored or accessed since (a second visit would only repeat it).
#pragma once

#include "core/clock/clock.h"
#include "core/cpu/safe_point_cells.h"
#include "kelvane/abi.h"
#include "kelvane/types.h"

// The last checked visit's cycle and pc (core/cpu/exception.cpp owns them).
extern const u64* const safe_point_last_check_cycle;
extern const u32* const safe_point_last_hint_pc;

// The quiet visit's note is tested first: the dispatch after a compiled
// function's exit finds it more often than a checked visit.
[[gnu::always_inline]] inline bool safe_point_done_inline(u32 pc) {
    const u64 now = clock_now();
    const IdleSkipVisit& v = idle_skip_visit;
    if (v.restart_pc != 0 && v.restart_cycles == now && ((pc ^ v.restart_pc) & 0x1FFFFFFFu) == 0 &&
        mem_store_counter == v.stores_seen && mem_io_counter == v.io_seen)
        return true;
    return *safe_point_last_check_cycle == now && ((pc ^ *safe_point_last_hint_pc) & 0x1FFFFFFFu) == 0;
}
