/*
 * Hands out guest memory from two bump-allocated blocks and lets the writes of a render pass be
 * undone. An allocation only raises a used length, and address folding, snapshots, hashing and the
 * bus all go by that length. Render-pass stores and snapshot loads first copy each page they touch
 * into one log shared by both arenas; rollback copies the pages back and empties it. A snapshot
 * restores bytes, not allocations, so the same lengths must be in use before a load.
 */
#include "core/memory/arena.h"

#include "core/memory/bus.h"
#include "core/snapshot_io.h"
#include "kelvane/abi.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr u32 kPage = 4096;
constexpr u32 kHighPages = MEM_HIGH_ARENA_SIZE / kPage;             // 256
// One bit per page of both arenas: the high arena takes bits 0-255, the extension arena 256-2303.
constexpr u32 kLogBits = kHighPages + MEM_EXT_ARENA_SIZE / kPage;  // 2304
constexpr u32 kLogFirstCapacity = 64;

struct SavedPage {
    u8* storage;
    u32 bit;
    u8 copy[kPage];
};

struct ArenaState {
    // Copy-on-write log of a render pass.
    SavedPage* pages = nullptr;
    u32 count = 0;
    u32 capacity = 0;
    u32 bitmap[kLogBits / 32] = {};
};

ArenaState s;
// The bus decodes from this same object, so raising a used length here maps the new bytes at once.
MemArenas& v = mem_arenas;

// Zero-filled storage, reserved at the first allocation (calloc leaves the
// pages untouched until they are used).
u8* reserve(u8*& base, u32 size) {
    if (!base) base = static_cast<u8*>(std::calloc(size, 1));
    return base;
}

// Returns an offset, or UINT32_MAX with used unchanged when the request is refused. With used = 5,
// alignment 16 and length 3, the offset is 16 and used becomes 19. The sum is 64-bit so that
// rounding up cannot wrap.
u32 alloc(u8* storage, u32& used, u32 capacity, u32 length, u32 alignment) {
    if (length == 0) return UINT32_MAX;
    if (alignment == 0) alignment = 1;
    if (alignment > 4096 || (alignment & (alignment - 1)) != 0) return UINT32_MAX;
    const u64 offset = (static_cast<u64>(used) + alignment - 1) & ~static_cast<u64>(alignment - 1);
    if (offset > capacity || length > capacity - offset) return UINT32_MAX;
    std::memset(storage + offset, 0, length);
    used = static_cast<u32>(offset + length);
    return static_cast<u32>(offset);
}

// Saves the page once per pass; false when the log cannot grow.
bool save_page(u8* storage, u32 bit) {
    if (s.bitmap[bit / 32] & (1u << (bit % 32))) return true;
    if (s.count == s.capacity) {
        const u32 grown = s.capacity ? s.capacity * 2 : kLogFirstCapacity;
        void* p = std::realloc(s.pages, sizeof(SavedPage) * static_cast<std::size_t>(grown));
        // After a failed realloc the old block is still held, so the pages saved so far can still
        // be rolled back.
        if (!p) return false;
        s.pages = static_cast<SavedPage*>(p);
        s.capacity = grown;
    }
    SavedPage& page = s.pages[s.count++];
    page.storage = storage;
    page.bit = bit;
    std::memcpy(page.copy, storage, kPage);
    s.bitmap[bit / 32] |= 1u << (bit % 32);
    return true;
}

// Saves every page of [off, off + len) of one arena.
bool save_range(u8* base, u32 first_bit, u32 off, u32 len) {
    // A zero length would make off + len - 1 wrap at offset 0. Otherwise the last page is
    // inclusive: offset 4094 with length 4 saves pages 0 and 1.
    if (len == 0) return true;
    for (u32 page = off / kPage; page <= (off + len - 1) / kPage; ++page)
        if (!save_page(base + page * kPage, first_bit + page)) return false;
    return true;
}

// Keeps the 24-bit address only when its whole word lies in the extension arena's used part;
// otherwise folds it into RAM. With 0x20 bytes used, 0x80800010 gives 0x800010; with 0x10 used and
// 2 MiB of RAM it gives 0x10.
u32 arena_dma_like(u32 a, bool arena_hit) {
    if (arena_hit && v.ext_used <= MEM_EXT_ARENA_SIZE) {
        const u32 w = a & 0xFFFFFCu;
        const u32 off = w - 0x800000u;
        if (off <= v.ext_used && v.ext_used - off >= 4) return w;
    }
    return a & mem_ram_mask & 0x7FFFFCu;
}

// One field order serves both writer and reader. The lengths come before the bytes they size.
template <class IO>
void section_fields(IO& io, u32& version, u32& capacity, u32& high_used, u32& ext_used) {
    io.u32v(version);
    io.u32v(capacity);
    io.u32v(high_used);
    io.u32v(ext_used);
    io.bytes(v.high, high_used);
    io.bytes(v.ext, ext_used);
}

}  // namespace

MemArenas mem_arenas = {nullptr, 0, nullptr, 0};

u32 mem_arena_alloc_high(u32 length, u32 alignment) {
    if (length == 0 || !reserve(v.high, MEM_HIGH_ARENA_SIZE)) return 0;
    const u32 off = alloc(v.high, v.high_used, MEM_HIGH_ARENA_SIZE, length, alignment);
    return off == UINT32_MAX ? 0 : (0x9F000000u | off);
}

u32 mem_arena_alloc_ext(u32 length, u32 alignment) {
    if (length == 0 || !reserve(v.ext, MEM_EXT_ARENA_SIZE)) return 0;
    const u32 off = alloc(v.ext, v.ext_used, MEM_EXT_ARENA_SIZE, length, alignment);
    return off == UINT32_MAX ? 0 : (0x80800000u + off);
}

u32 mem_dma_address(u32 a) { return arena_dma_like(a, (a & 0x800000u) != 0); }

u32 mem_ot_address(u32 a) { return arena_dma_like(a, (a & 0x1F800000u) == 0x800000u); }

int mem_ext_arena_contains(u32 a, u32 n) {
    const u32 used = v.ext_used;
    if (n == 0 || (a & 0x1F800000u) != 0x800000u || used > MEM_EXT_ARENA_SIZE) return 0;
    const u32 off = (a & 0xFFFFFFu) - 0x800000u;
    return (off < used && n <= used - off) ? 1 : 0;
}

u32 mem_arena_state_size() {
    if (v.high_used == 0 && v.ext_used == 0) return 0;
    return v.high_used + v.ext_used + 16;
}

u32 mem_arena_layout_tag() {
    if (v.high_used == 0 && v.ext_used == 0) return 0;
    return (v.high_used * 0x01000193u) ^ v.ext_used ^ 0x4D4F4402u;
}

void mem_arena_save(u8* out) {
    if (!out || mem_arena_state_size() == 0) return;
    u32 version = MEM_ARENA_SECTION_VERSION, capacity = MEM_EXT_ARENA_SIZE;
    u32 high = v.high_used, ext = v.ext_used;
    snap::Writer w(out);
    section_fields(w, version, capacity, high, ext);
}

int mem_arena_section_valid(const u8* in, u32 size) {
    if (!in || size < 16 || size != mem_arena_state_size()) return 0;
    return snap::le32(in) == MEM_ARENA_SECTION_VERSION && snap::le32(in + 4) == MEM_EXT_ARENA_SIZE &&
           snap::le32(in + 8) == v.high_used && snap::le32(in + 12) == v.ext_used;
}

int mem_arena_load(const u8* in, u32 size) {
    if (!mem_arena_section_valid(in, size)) return 0;
    // Logging every used page first lets rollback undo the load; if a save fails, no arena byte
    // has changed.
    if (guest_clock.render_pass_active) {
        if (!save_range(v.high, 0, 0, v.high_used) ||
            !save_range(v.ext, kHighPages, 0, v.ext_used))
            return 0;
    }
    u32 version, capacity, high = v.high_used, ext = v.ext_used;
    snap::Reader r(in);
    section_fields(r, version, capacity, high, ext);
    return 1;
}

int mem_arena_render_store(u32 a, u32 value, u32 w) {
    const u32 p = a & 0x1FFFFFFFu;
    if (a > 0xBFFFFFFFu || p < mem_ram_size() || p < 0x800000u) return 0;
    u8* base = v.ext;
    u32 first_bit = kHighPages;
    s64 off = mem_ext_arena_offset(p, w);
    if (off < 0) {
        off = mem_high_arena_offset(p, w);
        base = v.high;
        first_bit = 0;
    }
    if (off < 0) return 0;
    const u32 o = static_cast<u32>(off);
    // A store that cannot be undone is dropped, yet still reported as handled so the caller does
    // not try it elsewhere.
    if (!save_range(base, first_bit, o, w)) return 1;
    for (u32 i = 0; i < w; ++i) base[o + i] = static_cast<u8>(value >> (8 * i));
    return 1;
}

void mem_arena_rollback() {
    for (u32 i = s.count; i-- > 0;) {
        SavedPage& page = s.pages[i];
        std::memcpy(page.storage, page.copy, kPage);
        // Clearing the bit lets the next pass save this page again.
        s.bitmap[page.bit / 32] &= ~(1u << (page.bit % 32));
    }
    s.count = 0;
}

u32 mem_arena_saved_pages() { return s.count; }

u64 mem_arena_hash() {
    u64 h = 0x14650FB0739D0383ull;
    for (u32 i = 0; i < v.high_used; ++i) h = (h ^ v.high[i]) * 0x100000001B3ull;
    for (u32 i = 0; i < v.ext_used; ++i) h = (h ^ v.ext[i]) * 0x100000001B3ull;
    return h;
}

void mem_arena_reset() {
    // Must precede the clearing, or saved bytes would be copied back over the zeros.
    mem_arena_rollback();
    if (v.high) std::memset(v.high, 0, v.high_used);
    if (v.ext) std::memset(v.ext, 0, v.ext_used);
    v.high_used = 0;
    v.ext_used = 0;
}
