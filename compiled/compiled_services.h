/* Everything a compiled unit calls or reads: the records, the runtime cells
 * and the runtime services, with C linkage. Generated C includes this (via
 * unit_routines.h); C++ code includes the individual headers instead. */
#ifndef KELVANE_COMPILED_SERVICES_H
#define KELVANE_COMPILED_SERVICES_H

#include "compiled/game_module.h"
#include "compiled/kernel_bless.h"
#include "compiled/rom_poll.h"
#include "compiled/runtime_cells.h"
#include "core/cpu/bios_hle.h"
#include "core/cpu/faults.h"
#include "core/clock/timing_calls.h"
#include "core/cpu/irq_lines.h"
#include "core/cpu/safe_point.h"
#include "core/cpu/safe_point_cells.h"
#include "core/gte/gte.h"
#include "core/interp/dispatch_diag.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/precise_slice.h"
#include "core/memory/code_query.h"
#include "core/memory/load_calls.h"
#include "core/memory/store_cells.h"
#include "core/pgxp/pgxp_hooks.h"
#include "diag/rings/dispatch_tail.h"
#include "kelvane/abi.h"
#include "mods/mod_hooks.h"

#ifndef __cplusplus
/* Machine-core and shell cells (plain C++ globals, unmangled). */
extern int lockstep_active;
extern int lockstep_trace_mode;
extern u32 compiled_fast_load_limit;
extern u32 mem_ram_mask;
extern u64 frame_counter;
extern s32 dma_transfer_depth;
extern u32 mem_noted_pages[64];
void mem_write32(u32 address, u32 value);
void mem_write16(u32 address, u32 value);
void mem_write8(u32 address, u32 value);
#endif

#endif
