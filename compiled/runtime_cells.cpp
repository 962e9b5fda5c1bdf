/*
 * Gives the cells shared by compiled code and its dispatcher their storage and load-time values,
 * and lets tests reset the counters and cached state.
 */
#include "compiled/runtime_cells.h"

#include "core/clock/icache.h"
#include "core/memory/bus.h"

extern "C" {
u32 last_store_pc = 0;
u32 current_func = 0;
u32 last_func_addr = 0;
int dispatch_depth = 0;
u64 static_hits = 0;
int bail_pending = 0;
u64 bail_first = 0;
u64 bail_resolved = 0;
u64 bail_flattened = 0;
u64 bail_anomaly = 0;
// The trace switch is read at the first dispatch.
DispatchRare dispatch_rare = {{0, 0, 0, 0, 0, 1, {0, 0}, 0, 0, 0, 0}};
int cps_code_form = 0;
u8* compiled_ram = mem_ram_base();
int compiled_load_delay = -1;
const u32* compiled_icache_tags = cpu_icache_tags();
}

void compiled_cells_reset() {
    last_store_pc = 0;
    current_func = 0;
    last_func_addr = 0;
    dispatch_depth = 0;
    static_hits = 0;
    bail_pending = 0;
    bail_first = bail_resolved = bail_flattened = bail_anomaly = 0;
    // A nonzero byte only makes dispatches run their tests; the other causes stay with their
    // switches' writers.
    dispatch_rare.by.flattened = 1;
    // Unread again, so the next kv_load_delay asks mem_load_delay_enabled.
    compiled_load_delay = -1;
}
