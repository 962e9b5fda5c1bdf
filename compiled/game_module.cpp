// The compiled game module's operations over the tables the generated module
// registered: the in-image test, the entry lookup through the dense index,
// the validity test against the code ranges, and the dispatch of an entry.
#include "compiled/game_module.h"

#include "core/cpu/vsync_hle.h"
#include "core/cpu/exception.h"

namespace {

// The loaded image of the built-in title's executable, used while no module
// is registered.
constexpr u32 kDefaultImagePageLo = 0x10u;
constexpr u32 kDefaultImagePages = 0x51u;

const GameModuleTables* g_tables = nullptr;

}  // namespace

extern "C" {

const GameModuleTables* game_module_register(const GameModuleTables* tables) {
    const GameModuleTables* old = g_tables;
    g_tables = tables;
    return old;
}

const GameModuleTables* game_module_tables(void) { return g_tables; }

int game_module_contains(u32 address) {
    const u32 lo = g_tables ? g_tables->image_page_lo : kDefaultImagePageLo;
    const u32 n = g_tables ? g_tables->image_page_count : kDefaultImagePages;
    return ((address & 0x1FFFFFFFu) >> 12) - lo < n;
}

const GuestEntry* game_module_find_entry(u32 address) {
    const GameModuleTables* t = g_tables;
    if (!t || (address & 3u)) return nullptr;
    const u32 p = (address & 0x1FFFFFFFu) - (t->window_first & 0x1FFFFFFFu);
    const u32 slot = p >> 2;
    if (slot >= t->index_count) return nullptr;
    const u32 n = t->entry_index[slot];
    if (n == 0 || n > t->entry_count) return nullptr;
    const GuestEntry* e = &t->entries[n - 1];
    return e->guest_addr == address ? e : nullptr;
}

int game_module_has_entry(u32 address) { return game_module_find_entry(address) != nullptr; }

namespace {

// The entry's ranges, checked: null when the entry names ranges outside the
// table (a broken module is never trusted).
const CodeRange* entry_ranges(const GuestEntry* e) {
    const GameModuleTables* t = g_tables;
    if (e->range_count == 0 || e->first_range >= t->range_count || e->range_count > t->range_count - e->first_range)
        return nullptr;
    return t->ranges + e->first_range;
}

}  // namespace

const GuestEntry* game_module_valid_entry(u32 address) {
    const GuestEntry* e = game_module_find_entry(address);
    if (!e) return nullptr;
    const CodeRange* r = entry_ranges(e);
    return r && mem_code_ranges_intact(r, e->range_count) ? e : nullptr;
}

int game_module_entry_valid(u32 address) { return game_module_valid_entry(address) ? 1 : 0; }

int game_module_entry_valid_alt(u32 address) {
    const GuestEntry* e = game_module_find_entry(address);
    if (!e) return 0;
    const CodeRange* r = entry_ranges(e);
    return r && mem_code_ranges_intact_thunk(r, e->range_count) ? 1 : 0;
}

void game_module_run_entry(CpuContext* ctx, const GuestEntry* e, u32 address) {
    cpu_safe_point_on_entry(ctx, address);
    ctx->pc = e->entry_pc;
    if (vsync_hle_try(ctx, address)) return;
    e->host_fn(ctx);
}

int game_module_dispatch(CpuContext* ctx, u32 address) {
    const GuestEntry* e = game_module_valid_entry(address);
    if (!e) return 0;
    game_module_run_entry(ctx, e, address);
    return 1;
}

}  // extern "C"
