// The compiled game module's operations over the tables the generated module
// registered: the in-image test, the entry lookup through the dense index,
// the validity test against the code ranges, and the dispatch of an entry.
#include "compiled/game_module.h"

const GameModuleTables* game_module_registered = nullptr;
GameEntryVerdict game_entry_verdicts[kGameEntryVerdicts];

namespace {

// The loaded image of the built-in title's executable, used while no module
// is registered.
constexpr u32 kDefaultImagePageLo = 0x10u;
constexpr u32 kDefaultImagePages = 0x51u;

// Epoch 0 is never current: an emptied slot matches nothing.
void forget_verdicts() {
    for (GameEntryVerdict& v : game_entry_verdicts) v = GameEntryVerdict{};
}

}  // namespace

const GuestEntry* game_module_valid_entry_checked(const GuestEntry* e, u32 address) {
    const CodeRange* r = game_module_entry_ranges(e);
    if (!r || !mem_code_ranges_intact(r, e->range_count)) return nullptr;
    if (mem_code_ranges_kept(r, e->range_count))
        game_entry_verdicts[(address >> 2) & (kGameEntryVerdicts - 1)] = GameEntryVerdict{address, e, mem_code_epoch};
    return e;
}

extern "C" {

const GameModuleTables* game_module_register(const GameModuleTables* tables) {
    const GameModuleTables* old = game_module_registered;
    game_module_registered = tables;
    forget_verdicts();
    return old;
}

const GameModuleTables* game_module_tables(void) { return game_module_registered; }

int game_module_contains(u32 address) {
    const GameModuleTables* t = game_module_registered;
    const u32 lo = t ? t->image_page_lo : kDefaultImagePageLo;
    const u32 n = t ? t->image_page_count : kDefaultImagePages;
    return ((address & 0x1FFFFFFFu) >> 12) - lo < n;
}

const GuestEntry* game_module_find_entry(u32 address) { return game_module_find_entry_inline(address); }

int game_module_has_entry(u32 address) { return game_module_find_entry(address) != nullptr; }

const GuestEntry* game_module_valid_entry(u32 address) { return game_module_valid_entry_inline(address); }

int game_module_entry_valid(u32 address) { return game_module_valid_entry(address) ? 1 : 0; }

int game_module_entry_valid_alt(u32 address) {
    const GuestEntry* e = game_module_find_entry(address);
    if (!e) return 0;
    const CodeRange* r = game_module_entry_ranges(e);
    return r && mem_code_ranges_intact_thunk(r, e->range_count) ? 1 : 0;
}

void game_module_run_entry(CpuContext* ctx, const GuestEntry* e, u32 address) {
    game_module_run_entry_inline(ctx, e, address);
}

int game_module_dispatch(CpuContext* ctx, u32 address) {
    const GuestEntry* e = game_module_valid_entry(address);
    if (!e) return 0;
    game_module_run_entry(ctx, e, address);
    return 1;
}

}  // extern "C"
