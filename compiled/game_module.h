/* The compiled game module: the game's executable translated ahead of time,
 * reached by guest address through three read-only tables that the generated
 * module hands over from its static constructor. Without a registered module
 * no address has an entry and the whole game is interpreted. */
#ifndef KELVANE_COMPILED_GAME_MODULE_H
#define KELVANE_COMPILED_GAME_MODULE_H

#include "kelvane/abi.h"

#ifdef __cplusplus
#include "core/memory/code_validity.h" /* CodeRange */
extern "C" {
#else
/* One guest code range a compiled game function was built from. */
typedef struct CodeRange {
    u32 start;  /* guest address, KSEG0 form */
    u32 length; /* bytes, never 0 */
} CodeRange;
#endif

/* One enterable address of the compiled game. */
typedef struct GuestEntry {
    u32 guest_addr;  /* KSEG0 form; lookups compare all 32 bits */
    u32 entry_pc;    /* stored into ctx->pc before host_fn: 0 at a function start */
    u32 first_range; /* index into the code ranges */
    u32 range_count;
    CompiledFn host_fn;
} GuestEntry;

/* What the generated module hands over: the title's code window, its loaded
 * image, and the tables. */
typedef struct GameModuleTables {
    u32 window_first;      /* first compiled word, KSEG0 */
    u32 window_last;       /* last compiled word, KSEG0 */
    u32 image_page_lo;     /* physical 4 KiB pages of the loaded image, */
    u32 image_page_count;  /* as game_module_contains answers them */
    const u16* entry_index; /* one slot per word of the window: 1-based entry number or 0 */
    u32 index_count;
    const GuestEntry* entries; /* ascending guest_addr */
    u32 entry_count;
    const CodeRange* ranges;   /* one per function start, ascending starts */
    u32 range_count;
    u32 function_count;
} GameModuleTables;

/* The generated module's static constructor registers its tables here; a
 * null pointer takes them away (tests). Returns the tables registered before. */
const GameModuleTables* game_module_register(const GameModuleTables* tables);
const GameModuleTables* game_module_tables(void);

/* Nonzero when the address's physical page lies in the loaded game image
 * (pages 0x10000 to 0x60FFF while no module says otherwise); segment bits and
 * the low 12 bits do not matter. */
int game_module_contains(u32 address);
/* The entry whose guest address is exactly this address, or null. */
const GuestEntry* game_module_find_entry(u32 address);
int game_module_has_entry(u32 address);
/* The entry exists and the guest bytes its function was built from are still
 * in RAM unchanged. The _alt form reaches the code-range check through its
 * second entry point (the interpreter's hand-back test). */
int game_module_entry_valid(u32 address);
int game_module_entry_valid_alt(u32 address);
/* Runs a valid entry: safe point on entry, selector into ctx->pc, the
 * VSync-poll veto, then the host function. 0 when nothing was run. */
int game_module_dispatch(CpuContext* ctx, u32 address);
/* The entry for the address when it is valid, else null: the validity test
 * and the lookup in one step, for a caller that then runs it. */
const GuestEntry* game_module_valid_entry(u32 address);
/* The dispatch steps after the validity test, for an entry that
 * game_module_valid_entry has just given for this address. Always runs. */
void game_module_run_entry(CpuContext* ctx, const GuestEntry* entry, u32 address);

#ifdef __cplusplus
}
static_assert(sizeof(CodeRange) == 8 && offsetof(CodeRange, length) == 4, "CodeRange layout");
static_assert(offsetof(GuestEntry, host_fn) == 16, "GuestEntry layout");

#include "core/cpu/exception.h"
#include "core/cpu/safe_point.h"
#include "core/cpu/safe_point_cells.h"
#include "core/cpu/vsync_hle.h"

/* The registered tables; game_module_register owns the pointer. */
extern const GameModuleTables* game_module_registered;

/* game_module_find_entry, inline for the dispatch paths. */
[[gnu::always_inline]] inline const GuestEntry* game_module_find_entry_inline(u32 address) {
    const GameModuleTables* t = game_module_registered;
    if (!t || (address & 3u)) return nullptr;
    const u32 slot = ((address & 0x1FFFFFFFu) - (t->window_first & 0x1FFFFFFFu)) >> 2;
    if (slot >= t->index_count) return nullptr;
    const u32 n = t->entry_index[slot];
    if (n == 0 || n > t->entry_count) return nullptr;
    const GuestEntry* e = &t->entries[n - 1];
    return e->guest_addr == address ? e : nullptr;
}

/* The code ranges of a registered entry; null when it names ranges outside
 * the table (a broken module is never trusted). */
[[gnu::always_inline]] inline const CodeRange* game_module_entry_ranges(const GuestEntry* e) {
    const GameModuleTables* t = game_module_registered;
    if (e->range_count == 0 || e->first_range >= t->range_count || e->range_count > t->range_count - e->first_range)
        return nullptr;
    return t->ranges + e->first_range;
}

/* Valid entries by address, while their ranges' intact verdict is kept:
 * one load answers a repeated dispatch. Emptied when the tables change. */
struct GameEntryVerdict {
    u32 address;
    const GuestEntry* entry;
    u64 epoch; /* mem_code_epoch when stored; 0 for an empty slot */
};
constexpr u32 kGameEntryVerdicts = 1024;
extern GameEntryVerdict game_entry_verdicts[kGameEntryVerdicts];

/* The range test behind the verdicts, for the entry found at the address. */
const GuestEntry* game_module_valid_entry_checked(const GuestEntry* e, u32 address);

/* game_module_valid_entry, inline. */
[[gnu::always_inline]] inline const GuestEntry* game_module_valid_entry_inline(u32 address) {
    if (!game_module_registered) return nullptr;  // the interpreter's every step asks this
    const GameEntryVerdict& v = game_entry_verdicts[(address >> 2) & (kGameEntryVerdicts - 1)];
    if (v.address == address && v.epoch == mem_code_epoch) return v.entry;
    const GuestEntry* e = game_module_find_entry_inline(address);
    return e ? game_module_valid_entry_checked(e, address) : nullptr;
}

/* game_module_run_entry, inline; its safe point on entry makes the quiet
 * visit here. */
[[gnu::always_inline]] inline void game_module_run_entry_inline(CpuContext* ctx, const GuestEntry* e, u32 address) {
    if (!cpu_safe_point_done(address) && !safe_point_quiet_visit(ctx)) cpu_safe_point_at(ctx, address);
    ctx->pc = e->entry_pc;
    if (vsync_hle_try(ctx, address)) return;
    e->host_fn(ctx);
}
#endif

#endif
