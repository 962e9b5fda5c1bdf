#include "core/memory/bus.h"

#include "config/title_profile.h"

#include "compiled/kernel_bless.h"
#include "compiled/runtime_cells.h"
#include "core/clock/dma.h"
#include "core/clock/icache.h"
#include "core/cpu/exception.h"
#include "core/interp/exec_maps.h"
#include "core/interp/lockstep.h"
#include "modules/datashard/datashard.h"
#include "core/memory/access_counts.h"
#include "core/memory/arena.h"
#include "core/memory/code_validity.h"
#include "core/memory/io.h"
#include "core/memory/store_cells.h"
#include "core/memory/store_guards.h"
#include "core/pgxp/pgxp.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/rings/parity_trace.h"
#include "framegen/render_pass.h"
#include "kelvane/abi.h"
#include "platform/vmem.h"
#include "shell/frame/frame.h"

#include <cstddef>
#include <cstring>

static_assert(MEM_STORE_RAM_BYTES == MEM_RAM_STORAGE);

u32 mem_ram_mask = 0x1FFFFF;

namespace {

constexpr u32 kIsolateCache = 1u << 16;

// The status register the bus reads while none is bound: always 0.
const u32 kNoStatusRegister = 0;

}  // namespace

extern "C" {
u64 mem_store_counter = 0;
u32 mem_store_rare = 0;
const u32* mem_store_sr = &kNoStatusRegister;
const u32* const mem_store_watched_word = &title_profile.watched_word;
const u32* const mem_store_interp_pages = interp_exec_maps.pages;
const u32* const mem_store_bless_window = &mem_kernel_bless_window.start;
void mem_store_kernel_note(u32 r) { mem_note_kernel_store(r); }
}

static_assert(offsetof(KernelBlessWindow, length) == sizeof(u32), "the window's cells are start, then length");

namespace {

struct BusState {
    u32 ram_size = 0x200000;
    int want_8mb = 0;
    u32 cache_control = 0;
    u32 host_depth = 0;
    u8 recording = 0;
    MemWriteObserver observer = nullptr;
    MemStoreTrace trace = nullptr;
    u64 refusals[6] = {};
    WatchedWordRecord watched[MEM_WATCHED_WORD_RING] = {};
    u64 watched_total = 0;
};

BusState b;

// Four bytes of zeroed padding keep a misaligned word load at the very end of
// an 8 MiB RAM inside storage.
alignas(64) u8 g_ram[MEM_RAM_STORAGE + 4];
alignas(64) u8 g_scratch[MEM_SCRATCHPAD_SIZE];
alignas(64) u8 g_rom[MEM_ROM_SIZE];

#define STORE_TRACE(step, a, v) \
    do { \
        if (__builtin_expect(b.trace != nullptr, 0)) b.trace(MemStoreStep::step, a, v); \
    } while (0)

// Little-endian load of w (1, 2 or 4) bytes at off; an access running past the
// end of the store wraps inside it (store_mask = store size - 1).
inline u32 load_le(const u8* base, u32 off, u32 w, u32 store_mask) {
    if (__builtin_expect(off + w - 1 <= store_mask, 1)) {
        const u8* p = base + (off & store_mask);
        if (w == 4) {
            u32 v;
            std::memcpy(&v, p, 4);
            return v;
        }
        if (w == 2) {
            u16 v;
            std::memcpy(&v, p, 2);
            return v;
        }
        return *p;
    }
    u32 v = 0;
    for (u32 i = 0; i < w; ++i) v |= static_cast<u32>(base[(off + i) & store_mask]) << (8 * i);
    return v;
}

inline void store_le(u8* base, u32 off, u32 w, u32 store_mask, u32 value) {
    if (__builtin_expect(off + w - 1 <= store_mask, 1)) {
        u8* p = base + (off & store_mask);
        if (w == 4) {
            std::memcpy(p, &value, 4);
        } else if (w == 2) {
            const u16 h = static_cast<u16>(value);
            std::memcpy(p, &h, 2);
        } else {
            *p = static_cast<u8>(value);
        }
        return;
    }
    for (u32 i = 0; i < w; ++i) base[(off + i) & store_mask] = static_cast<u8>(value >> (8 * i));
}

inline u32 width_mask(u32 w) { return w == 4 ? 0xFFFFFFFFu : (1u << (8 * w)) - 1; }

// The region decode for reads of w bytes.
inline u32 read_decoded(u32 a, u32 w) {
    if (a >= 0xC0000000u) return (w == 4 && a == MEM_CACHE_CONTROL_ADDR) ? b.cache_control : 0;
    const u32 p = a & 0x1FFFFFFFu;
    if (p < 0x800000u) return load_le(g_ram, p & mem_ram_mask, w, MEM_RAM_STORAGE - 1);
    // The I/O ports next: the polls read them over and over, and no other
    // region (an arena's used part included) overlaps them.
    if (p - 0x1F801000u < 0x3000u) {
        // SIO0's registers, which the pad and card exchanges poll, at once.
        if ((p & ~0xFu) == 0x1F801040u) return mem_io_read_sio0(p, w);
        switch (w) {
            case 4: return mem_io_read32(p);
            case 2: return mem_io_read16(p);
            default: return mem_io_read8(p);
        }
    }
    if ((p & 0x1F800000u) == 0x800000u) {
        const s64 off = mem_ext_arena_offset(p, w);
        if (off >= 0) return load_le(mem_arenas.ext, static_cast<u32>(off), w, MEM_EXT_ARENA_SIZE - 1);
    }
    if (p >= 0x1F000000u) {
        const s64 off = mem_high_arena_offset(p, w);
        if (off >= 0) return load_le(mem_arenas.high, static_cast<u32>(off), w, MEM_HIGH_ARENA_SIZE - 1);
    }
    if ((p & 0x1F800000u) == 0x1F000000u) return width_mask(w);
    if ((p & 0x1FFFFC00u) == 0x1F800000u)
        return load_le(g_scratch, p - 0x1F800000u, w, MEM_SCRATCHPAD_SIZE - 1);
    if ((p & 0x1FF80000u) == 0x1FC00000u) return load_le(g_rom, p - 0x1FC00000u, w, MEM_ROM_SIZE - 1);
    return 0;
}

inline bool cache_isolated_now() {
    return (*mem_store_sr & kIsolateCache) && dma_transfer_depth == 0;
}

// The store that reaches only the cache while the status register isolates it.
void isolated_store(u32 a, u32 value, u32 w) {
    STORE_TRACE(CacheIsolated, a, value);
    if (lockstep_trace_mode == 1) lockstep_note_cache_write();
    cpu_icache_isolated_write(b.cache_control, a, value);
    if ((b.cache_control & 0x81u) == 0x80u)
        for (u32 i = 0; i < w; ++i) g_scratch[(a + i) & 0x3FFu] = static_cast<u8>(value >> (8 * i));
}

void note_watched_word(u32 old_value, u32 new_value) {
    STORE_TRACE(WatchedWord, 0x80000000u | title_profile.watched_word, new_value);
    const DmaTransferContext dma = dma_transfer_context();
    WatchedWordRecord& r = b.watched[b.watched_total % MEM_WATCHED_WORD_RING];
    r = WatchedWordRecord{b.watched_total, new_value, old_value, last_store_pc,
                          static_cast<u32>(dma_transfer_depth), dma.channel, dma.address,
                          dma.block_control, static_cast<u32>(frame_counter)};
    ++b.watched_total;
}

// Every step of a store; out of line, so that the quick path below keeps no
// frame of its own.
[[gnu::noinline]] void write_raw(u32 a, u32 value, u32 w) {
    ++mem_store_counter;
    value &= width_mask(w);
    if (cache_isolated_now() && b.host_depth == 0) {
        isolated_store(a, value, w);
        return;
    }
    if (w == 4 && a == MEM_CACHE_CONTROL_ADDR) {
        STORE_TRACE(CacheControl, a, value);
        b.cache_control = value;
        return;
    }
    if (a >= 0xC0000000u) {
        STORE_TRACE(Ignored, a, value);
        return;
    }
    const u32 p = a & 0x1FFFFFFFu;
    if (p < 0x800000u) {
        const u32 r = p & mem_ram_mask;
        if (w == 4) {
            // Every guard names RAM offsets 0..0xF or the store pc 0x1CE4.
            if ((r <= 0xFu || last_store_pc == 0x1CE4u) && mem_store_guarded(r, value)) {
                STORE_TRACE(Guarded, a, value);
                return;
            }
            if (r == title_profile.watched_word && r != 0) note_watched_word(load_le(g_ram, r, 4, MEM_RAM_STORAGE - 1), value);
        }
        const u32 pc = (dma_transfer_depth > 0 && dma_transfer_store_pc != 0) ? dma_transfer_store_pc
                                                                               : last_store_pc;
        STORE_TRACE(ParityNote, r, pc);
        if (dbg_parity_store_armed) {
            dbg_parity_note_write(r, w, pc);
            dbg_parity_record_store(r, value, pc);
        }
        STORE_TRACE(CardCheck, r, value);
        if (dbg_card_write_armed) dbg_card_write_check(r, value, static_cast<u8>(w));
        if (r <= 0xFFFFu) {
            STORE_TRACE(KernelNote, r, value);
            mem_note_kernel_store(r);
        }
        STORE_TRACE(TextNote, r, value);
        mem_note_text_store(r, value, w);
        STORE_TRACE(CodeNote, r, value);
        mem_note_code_store(r, w);
        if (dma_transfer_depth > 0 || b.host_depth > 0) {
            STORE_TRACE(PgxpInvalidate, r, value);
            pgxp_invalidate_word(r);
        }
        STORE_TRACE(RamStore, r, value);
        store_le(g_ram, r, w, MEM_RAM_STORAGE - 1, value);
        return;
    }
    if ((p & 0x1F800000u) == 0x800000u) {
        const s64 off = mem_ext_arena_offset(p, w);
        if (off >= 0) {
            STORE_TRACE(ArenaStore, a, value);
            store_le(mem_arenas.ext, static_cast<u32>(off), w, MEM_EXT_ARENA_SIZE - 1, value);
            return;
        }
    }
    if (p >= 0x1F000000u) {
        const s64 off = mem_high_arena_offset(p, w);
        if (off >= 0) {
            STORE_TRACE(ArenaStore, a, value);
            store_le(mem_arenas.high, static_cast<u32>(off), w, MEM_HIGH_ARENA_SIZE - 1, value);
            return;
        }
    }
    if ((p & 0x1F800000u) == 0x1F000000u) {
        STORE_TRACE(Ignored, a, value);
        return;
    }
    if ((p & 0x1FFFFC00u) == 0x1F800000u) {
        const u32 off = p - 0x1F800000u;
        if (dma_transfer_depth > 0 || b.host_depth > 0) {
            STORE_TRACE(PgxpInvalidate, off, value);
            pgxp_invalidate_word(0x1F800000u + off);
        }
        STORE_TRACE(ScratchpadStore, off, value);
        store_le(g_scratch, off, w, MEM_SCRATCHPAD_SIZE - 1, value);
        return;
    }
    if (p >= 0x1F801000u && p <= 0x1F803FFFu) {
        STORE_TRACE(IoStore, p, value);
        switch (w) {
            case 4: mem_io_write32(p, value); break;
            case 2: mem_io_write16(p, value); break;
            default: mem_io_write8(p, value); break;
        }
        return;
    }
    STORE_TRACE(Ignored, a, value);
}

void refresh_rare() {
    mem_store_rare = static_cast<u32>((b.observer != nullptr) | (b.trace != nullptr) | (b.host_depth != 0) |
                                      (dbg_parity_store_armed != 0) | (dbg_card_write_armed != 0) |
                                      (mem_hook_mode != 0));
}

// A RAM store (at offset r) that needs none of the rare steps, wherever in
// RAM it lies: no cache isolation, no trace, observer or host store, no DMA
// store, no armed diagnostics, no lockstep or data-shard hook, away from the
// guarded store and the watched word. With `hooks`, also no render pass.
template <u32 W, bool hooks>
inline bool ram_store_plain(u32 a, u32 r) {
    u32 rare = mem_store_rare | (*mem_store_sr & kIsolateCache) | static_cast<u32>(dma_transfer_depth > 0);
    if (hooks) rare |= static_cast<u32>(guest_clock.render_pass_active);
    if (a >= 0xC0000000u || (a & 0x1F800000u) != 0 || rare != 0) return false;
    if (W == 4 && (last_store_pc == 0x1CE4u || r == title_profile.watched_word)) return false;
    return true;
}

// A plain RAM store outside the kernel's area. It takes the same steps as
// write_raw's RAM path (counter, text and code notes, bytes) without the
// general decode, the notes only on pages they may act on. Compiled units
// make the same tests on the same cells (kv_ram_store and, for the kernel's
// area, kv_bios_ram_store in compiled/unit_routines.h): they change together.
template <u32 W, bool hooks>
inline bool ram_store_quiet(u32 a, u32 r) {
    return r > 0xFFFFu && ram_store_plain<W, hooks>(a, r);
}

// The notes read none of RAM, so they may follow the bytes, as a tail call.
template <u32 W>
inline void ram_store_quick(u32 r, u32 value) {
    ++mem_store_counter;
    value &= width_mask(W);
    store_le(g_ram, r, W, MEM_RAM_STORAGE - 1, value);
    if (mem_store_page_noted(r)) mem_note_code_pages(r, value, W);
}

// The quick RAM store when it applies; false leaves the store to the caller.
template <u32 W, bool hooks>
inline bool ram_store_tried(u32 a, u32 value) {
    const u32 r = a & mem_ram_mask;
    if (!__builtin_expect(ram_store_quiet<W, hooks>(a, r), 1)) return false;
    ram_store_quick<W>(r, value);
    return true;
}

template <u32 W>
inline void write_sized(u32 a, u32 value) {
    if (!ram_store_tried<W, false>(a, value)) write_raw(a, value, W);
}

inline bool may_record() { return b.recording == 0 && lockstep_suppress == 0 && dma_transfer_depth <= 0; }

inline u32 read_raw(u32 a, u32 w) {
    return w == 4 ? mem_read32_raw(a) : w == 2 ? mem_read16_raw(a) : read_decoded(a, 1);
}

// A data-shard capture sees the guest's reads outside DMA and exception
// delivery, and its writes (a write during DMA poisons it).
[[gnu::noinline]] void datashard_read(u32 a, u32 w) {
    if (dma_transfer_depth <= 0 && !cpu_in_exception()) datashard_note_read(a, w);
}
[[gnu::noinline]] void datashard_write(u32 a, u32 w) {
    if (dma_transfer_depth > 0) datashard_poison_dma();
    else if (!cpu_in_exception()) datashard_note_write(a, w);
}

inline u32 read_cb(u32 a, u32 w) {
    if (__builtin_expect(mem_hook_mode != 0, 0)) {
        if (mem_hook_mode & MEM_HOOK_DATASHARD) datashard_read(a, w);
        if (lockstep_trace_mode == 2) return lockstep_read_hook(a, w, 0);
        if (lockstep_trace_mode == 1 && may_record()) {
            b.recording = 1;
            const u32 v = read_raw(a, w);
            b.recording = 0;
            if (!cpu_in_exception()) lockstep_read_hook(a, w, v);
            return v;
        }
    }
    return read_raw(a, w);
}

// A store while an observer, a render pass or a lockstep or data-shard hook
// is about.
template <u32 w>
[[gnu::noinline]] void write_hooked(u32 a, u32 value) {
    if (b.observer) {
        STORE_TRACE(Observer, a, value);
        b.observer(a, value);
    }
    if (guest_clock.render_pass_active) {
        STORE_TRACE(RenderPass, a, value);
        mem_write_render_pass(a, value & width_mask(w), w);
        return;
    }
    if (__builtin_expect(mem_hook_mode != 0, 0)) {
        if (mem_hook_mode & MEM_HOOK_DATASHARD) datashard_write(a, w);
        const u32 masked = value & width_mask(w);
        if (lockstep_trace_mode == 2) {
            STORE_TRACE(LockstepHook, a, masked);
            lockstep_write_hook(a, w, masked);
            return;
        }
        if (lockstep_trace_mode == 1 && may_record()) {
            if (!cpu_in_exception()) {
                STORE_TRACE(LockstepHook, a, masked);
                lockstep_write_hook(a, w, masked);
            }
            b.recording = 1;
            write_raw(a, value, w);
            b.recording = 0;
            return;
        }
    }
    write_raw(a, value, w);  // the quick store refuses while a hook or observer is on
}

// A plain store to the kernel's area of RAM (the kernel's variables and
// stack) away from the guarded words at 0..0xF: the same steps as
// write_raw's RAM path, in its order: the counter, the kernel, text and code
// notes (the last two only on pages they may act on), then the bytes. The
// BIOS's compiled unit makes the same steps on the same cells
// (kv_kernel_store in compiled/unit_routines.h): they change together.
template <u32 W>
inline void kernel_store_quick(u32 r, u32 value) {
    ++mem_store_counter;
    value &= width_mask(W);
    // Most stores leave the kernel note nothing to do: an earlier store
    // marked the page, and the bless window does not hold the store.
    if (!mem_code_page_dirty(r) || mem_kernel_bless_window_holds(r)) mem_note_kernel_store(r);
    if (mem_store_page_noted(r)) mem_note_code_pages(r, value, W);
    store_le(g_ram, r, W, MEM_RAM_STORAGE - 1, value);
}

// A store to the I/O ports (physical 0x1F801000..0x1F803FFF, which no arena
// reaches) that needs none of the rare steps: no trace, observer, host store,
// armed diagnostics, hook, render pass, DMA store or cache isolation. It
// takes write_raw's steps for the ports (the counter, then the port) without
// the decode before them.
inline bool io_store_plain(u32 a) {
    static_assert(MEM_HIGH_ARENA_SIZE <= 0x801000u);
    const u32 rare = mem_store_rare | (*mem_store_sr & kIsolateCache) | static_cast<u32>(dma_transfer_depth > 0) |
                     static_cast<u32>(guest_clock.render_pass_active);
    return rare == 0 && a < 0xC0000000u && (a & 0x1FFFFFFFu) - 0x1F801000u < 0x3000u;
}

template <u32 W>
inline void io_store_quick(u32 p, u32 value) {
    ++mem_store_counter;
    value &= width_mask(W);
    if (W == 4)
        mem_io_write32(p, value);
    else if (W == 2)
        mem_io_write16(p, value);
    else
        mem_io_write8(p, value);
}

template <u32 w>
[[gnu::noinline]] void write_cb_slow(u32 a, u32 value) {
    if (io_store_plain(a)) return io_store_quick<w>(a & 0x1FFFFFFFu, value);
    if (__builtin_expect((b.observer != nullptr) | guest_clock.render_pass_active | mem_hook_mode, 0))
        write_hooked<w>(a, value);
    else
        write_raw(a, value, w);  // the quick stores have just refused it
}

// A store to the I/O ports that needs none of the rare steps goes to the
// ports at once: ram_store_plain's and io_store_plain's tests of the rare
// steps are the same, and a port address is never RAM's.
template <u32 w>
inline void write_cb(u32 a, u32 value) {
    const u32 r = a & mem_ram_mask;
    if (__builtin_expect(ram_store_plain<w, true>(a, r), 1)) {
        if (r > 0xFFFFu) return ram_store_quick<w>(r, value);
        if (r >= 0x10u) return kernel_store_quick<w>(r, value);
    } else if (io_store_plain(a)) {
        return io_store_quick<w>(a & 0x1FFFFFFFu, value);
    }
    write_cb_slow<w>(a, value);
}

}  // namespace

u32 mem_read32_raw(u32 a) {
    const u32 v = read_decoded(a, 4);
    if (__builtin_expect(dbg_read_watch != 0, 0) && a < 0xC0000000u && (a & 0x1FFFFFFFu) < 0x800000u)
        dbg_record_read(a & 0x1FFFFFFFu, v);
    return v;
}
u32 mem_read16_raw(u32 a) { return read_decoded(a, 2); }

u32 mem_read32(u32 a) { return read_cb(a, 4); }
u32 mem_read16(u32 a) { return read_cb(a, 2); }
u32 mem_read8(u32 a) { return read_cb(a, 1); }
void mem_write32(u32 a, u32 v) { write_cb<4>(a, v); }
void mem_write16(u32 a, u32 v) { write_cb<2>(a, v); }
void mem_write8(u32 a, u32 v) { write_cb<1>(a, v); }

void mem_write32_raw(u32 a, u32 v) { write_sized<4>(a, v); }
void mem_write16_raw(u32 a, u32 v) { write_sized<2>(a, v); }
void mem_write8_raw(u32 a, u32 v) { write_sized<1>(a, v); }

void mem_host_write32(u32 a, u32 v) {
    ++b.host_depth;
    mem_store_rare = 1;
    mem_write32(a, v);
    --b.host_depth;
    refresh_rare();
}
void mem_host_write16(u32 a, u32 v) {
    ++b.host_depth;
    mem_store_rare = 1;
    mem_write16(a, v);
    --b.host_depth;
    refresh_rare();
}
void mem_host_write8(u32 a, u32 v) {
    ++b.host_depth;
    mem_store_rare = 1;
    mem_write8(a, v);
    --b.host_depth;
    refresh_rare();
}

u32 mem_host_store_depth() { return b.host_depth; }
void mem_set_host_store_depth(u32 depth) {
    b.host_depth = depth;
    refresh_rare();
}

u32 mem_read32_entry(u32 a) { return mem_read32(a); }
u32 mem_read16_entry(u32 a) { return mem_read16(a); }
u32 mem_read8_entry(u32 a) { return mem_read8(a); }

int mem_peek32(u32 a, u32* out) {
    if ((a & 3) != 0 || a >= 0xC0000000u) return 0;
    const u32 p = a & 0x1FFFFFFFu;
    const u8* src = nullptr;
    if (p < 0x800000u) {
        const u32 r = p & mem_ram_mask;
        if (r + 4 <= b.ram_size) src = g_ram + r;
    } else if ((p & 0x1FFFFC00u) == 0x1F800000u) {
        src = g_scratch + (p - 0x1F800000u);  // word-aligned, so at most 0x3FC
    } else if ((p & 0x1FF80000u) == 0x1FC00000u) {
        src = g_rom + (p - 0x1FC00000u);
    }
    if (!src) return 0;
    if (out) std::memcpy(out, src, 4);
    return 1;
}

u8* mem_ram_base() { return g_ram; }
u8* mem_scratchpad_base() { return g_scratch; }
u8* mem_rom_base() { return g_rom; }
void mem_clear_ram_head() { std::memset(g_ram, 0, 16); }

u32 mem_ram_size() { return b.ram_size; }
int mem_ram_is_8mb() { return b.ram_size > 0x200000u; }
int mem_set_8mb_mode(int flag) {
    b.want_8mb = flag != 0;
    return 1;
}
void mem_clear_8mb_mode() { b.want_8mb = 0; }
u32 mem_apply_ram_size() {
    b.ram_size = b.want_8mb ? 0x800000u : 0x200000u;
    mem_ram_mask = b.ram_size - 1;
    return 0x200000u;
}

void mem_set_sr_pointer(u32* sr) { mem_store_sr = sr ? sr : &kNoStatusRegister; }
u32 mem_read_sr() { return *mem_store_sr; }

void mem_write_render_pass(u32 a, u32 value, u32 w) {
    if (mem_arena_render_store(a, value, w)) return;
    int isolated = 0;
    if (cache_isolated_now()) {
        isolated = b.host_depth == 0;
        if (isolated) isolated_store(a, value & width_mask(w), w);
    }
    const RenderPassStoreView view{g_ram, b.ram_size, g_scratch, MEM_SCRATCHPAD_SIZE, isolated, mem_io_write_sized};
    const s32 verdict = render_pass_filter_store(&view, a, value, w);
    if (verdict >= 0) ++b.refusals[verdict > 5 ? 5 : verdict];
}

u64 mem_render_pass_refusals(u32 refusal_class) { return refusal_class < 6 ? b.refusals[refusal_class] : 0; }
void mem_render_pass_refusals_reset() { std::memset(b.refusals, 0, sizeof b.refusals); }

void mem_set_write_observer(MemWriteObserver observer) {
    b.observer = observer;
    refresh_rare();
}
MemWriteObserver mem_write_observer() { return b.observer; }
u64 mem_store_count() { return mem_store_counter; }
u32 mem_cache_control() { return b.cache_control; }

const WatchedWordRecord* mem_watched_word_ring(u64* total) {
    if (total) *total = b.watched_total;
    return b.watched;
}

void mem_store_switches_changed() { refresh_rare(); }

void mem_set_store_trace(MemStoreTrace trace) {
    b.trace = trace;
    refresh_rare();
}

void mem_save_ram(u8* out) { std::memcpy(out, g_ram, b.ram_size); }

bool mem_load_ram(const u8* in, u32 size) {
    if (!in || size != b.ram_size) return false;
    std::memcpy(g_ram, in, size);
    return true;
}

void mem_save_scratchpad(u8* out) { std::memcpy(out, g_scratch, MEM_SCRATCHPAD_SIZE); }

bool mem_load_scratchpad(const u8* in, u32 size) {
    if (!in || size != MEM_SCRATCHPAD_SIZE) return false;
    std::memcpy(g_scratch, in, size);
    return true;
}

void mem_reset() {
    mem_apply_ram_size();
    vmem_zero(g_ram, sizeof g_ram);
    std::memset(g_scratch, 0, sizeof g_scratch);
    mem_io_reset();
    mem_code_tracking_reset();
    mem_store_counter = 0;
    b.watched_total = 0;
    std::memset(b.watched, 0, sizeof b.watched);
    std::memset(b.refusals, 0, sizeof b.refusals);
}
