/* The compiled game module: the game's executable translated ahead of time,
 * reached by guest address through three read-only tables that the generated
 * module hands over from its static constructor. Without a registered module
 * no address has an entry and the whole game is interpreted. */
#ifndef KELVANE_COMPILED_GAME_MODULE_H
#define KELVANE_COMPILED_GAME_MODULE_H

#include "kelvane/abi.h"

#ifdef __cplusplus
#include "core/memory/code_validity.h"
extern "C" {
#endif

/* The generated module's static constructor registers its tables here; a
 * null pointer takes them away (tests). Returns the tables registered before. */
const GameModuleTables* game_module_register(const GameModuleTables* tables);
const GameModuleTables* game_module_tables(void);

/* Whether an executable's payload may stand as the reference copy of the
 * game's text (the text image) that compiled entries are validated against:
 * only the code the registered module was compiled from may. */
typedef enum GameTextVerdict {
    GAME_TEXT_MATCHES = 0,
    GAME_TEXT_NO_MODULE = 1,          /* no game module is registered */
    GAME_TEXT_OTHER_LOAD_ADDRESS = 2, /* the payload loads elsewhere */
    GAME_TEXT_WINDOW_NOT_COVERED = 3, /* the payload ends before the code window does */
    GAME_TEXT_OTHER_CODE = 4          /* the window's bytes have another digest */
} GameTextVerdict;
GameTextVerdict game_module_check_text(u32 load_address, const u8* payload, u32 size);
/* One line of text saying why a verdict refuses ("" for a match). */
const char* game_module_text_verdict_reason(GameTextVerdict verdict);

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

#include "core/cpu/exception.h"
#include "core/cpu/safe_point.h"
#include "core/cpu/safe_point_cells.h"
#include "core/cpu/safe_point_done.h"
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
    /* The entry again when the address lies in the game's image and is not
     * the exception sentinel (the quick game dispatch may take it), else null. */
    const GuestEntry* quick_entry;
    u64 epoch; /* mem_code_epoch when stored; 0 for an empty slot */
};
constexpr u32 kGameEntryVerdicts = 1024;
extern GameEntryVerdict game_entry_verdicts[kGameEntryVerdicts];

/* The range test behind the verdicts, for the entry found at the address. */
const GuestEntry* game_module_valid_entry_checked(const GuestEntry* e, u32 address);

/* The entry a verdict holds valid for the address under the current code
 * epoch, or null (an empty slot's epoch 0 never matches). */
[[gnu::always_inline]] inline const GuestEntry* game_module_kept_entry_inline(u32 address) {
    const GameEntryVerdict& v = game_entry_verdicts[(address >> 2) & (kGameEntryVerdicts - 1)];
    return v.address == address && v.epoch == mem_code_epoch ? v.entry : nullptr;
}

/* The kept entry of an address in the game's image other than the exception
 * sentinel, or null. */
[[gnu::always_inline]] inline const GuestEntry* game_module_kept_quick_entry_inline(u32 address) {
    const GameEntryVerdict& v = game_entry_verdicts[(address >> 2) & (kGameEntryVerdicts - 1)];
    return v.address == address && v.epoch == mem_code_epoch ? v.quick_entry : nullptr;
}

/* game_module_valid_entry, inline. */
[[gnu::always_inline]] inline const GuestEntry* game_module_valid_entry_inline(u32 address) {
    if (!game_module_registered) return nullptr;  // the interpreter's every step asks this
    if (const GuestEntry* kept = game_module_kept_entry_inline(address)) return kept;
    const GuestEntry* e = game_module_find_entry_inline(address);
    return e ? game_module_valid_entry_checked(e, address) : nullptr;
}

/* game_module_run_entry, inline; its safe point on entry makes the quiet
 * visit here. */
[[gnu::always_inline]] inline void game_module_run_entry_inline(CpuContext* ctx, const GuestEntry* e, u32 address) {
    if (!safe_point_done_inline(address)) {
        const int kind = safe_point_visit_kind(ctx, address);
        if (kind != SAFE_POINT_QUIET) cpu_safe_point_visit(ctx, address, kind);
    }
    ctx->pc = e->entry_pc;
    if (vsync_hle_try(ctx, address)) return;
    e->host_fn(ctx);
}
#endif

#endif
