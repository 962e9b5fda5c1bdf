// The compiled game module's operations over the tables the generated module
// registered: the in-image test, the entry lookup through the dense index,
// the validity test against the code ranges, and the dispatch of an entry.
#include "compiled/game_module.h"

#include "core/hash/hash.h"

#include <cstring>

const GameModuleTables* game_module_registered = nullptr;
// Direct-mapped by word address: addresses 4096 bytes apart, such as 0x80010000 and 0x80011000,
// share a slot, and the later store replaces the earlier.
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
    // Only a verdict the range check can keep is stored. Otherwise the entry is still returned for
    // this call, and the next dispatch compares its ranges again.
    if (mem_code_ranges_kept(r, e->range_count))
        game_entry_verdicts[(address >> 2) & (kGameEntryVerdicts - 1)] = GameEntryVerdict{
            address, e, game_module_contains(address) && address != EXCEPTION_SENTINEL ? e : nullptr, mem_code_epoch};
    return e;
}

extern "C" {

const GameModuleTables* game_module_register(const GameModuleTables* tables) {
    const GameModuleTables* old = game_module_registered;
    game_module_registered = tables;
    // The verdicts point into the old tables and match on address and epoch alone, so a swap must
    // empty them or old entries would still be dispatched.
    forget_verdicts();
    return old;
}

const GameModuleTables* game_module_tables(void) { return game_module_registered; }

GameTextVerdict game_module_check_text(u32 load_address, const u8* payload, u32 size) {
    const GameModuleTables* t = game_module_registered;
    if (!t) return GAME_TEXT_NO_MODULE;
    const u32 load = load_address & 0x1FFFFFFFu;
    if (load != t->load_physical) return GAME_TEXT_OTHER_LOAD_ADDRESS;
    const u32 first = (t->window_first & 0x1FFFFFFFu) - load;
    // window_last is the address of the last word, hence the 4: load 0x10000 with a window of
    // 0x80010800 to 0x80010FFC gives first 0x800 and end 0x1000. In 64 bits the sum cannot wrap to
    // a small end, and a window starting below the load address wraps to a huge offset that the
    // next test refuses.
    const u64 end = static_cast<u64>((t->window_last & 0x1FFFFFFFu) - load) + 4;
    if (!payload || end > size || first >= end) return GAME_TEXT_WINDOW_NOT_COVERED;
    u8 digest[SHA256_DIGEST_SIZE];
    sha256(payload + first, end - first, digest);
    return std::memcmp(digest, t->window_sha256, sizeof digest) == 0 ? GAME_TEXT_MATCHES : GAME_TEXT_OTHER_CODE;
}

const char* game_module_text_verdict_reason(GameTextVerdict verdict) {
    switch (verdict) {
    case GAME_TEXT_MATCHES: return "";
    case GAME_TEXT_NO_MODULE: return "no compiled game module is built in";
    case GAME_TEXT_OTHER_LOAD_ADDRESS: return "it loads at another address than the compiled game";
    case GAME_TEXT_WINDOW_NOT_COVERED: return "it ends before the compiled game's code does";
    case GAME_TEXT_OTHER_CODE: return "its code is not the code the game module was compiled from";
    }
    return "";
}

int game_module_contains(u32 address) {
    const GameModuleTables* t = game_module_registered;
    const u32 lo = t ? t->image_page_lo : kDefaultImagePageLo;
    const u32 n = t ? t->image_page_count : kDefaultImagePages;
    // The unsigned subtraction covers both bounds: with the defaults page 0x60 gives 0x50 and is
    // inside, while page 0xF wraps to 0xFFFFFFFF and is outside.
    return ((address & 0x1FFFFFFFu) >> 12) - lo < n;
}

const GuestEntry* game_module_find_entry(u32 address) { return game_module_find_entry_inline(address); }

int game_module_has_entry(u32 address) { return game_module_find_entry(address) != nullptr; }

const GuestEntry* game_module_valid_entry(u32 address) { return game_module_valid_entry_inline(address); }

int game_module_entry_valid(u32 address) { return game_module_valid_entry(address) ? 1 : 0; }

// Passes over the kept verdicts and tests the ranges on each call. A found entry implies
// registered tables, which game_module_entry_ranges reads without a null test.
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
    // Also 1 when vsync_hle_try took the call and the host function did not run.
    return 1;
}

}  // extern "C"
