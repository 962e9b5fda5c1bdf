// The memory bus: the guest's view of memory. Owns main RAM (one contiguous
// 8 MiB array), the scratchpad and the BIOS ROM, decodes guest addresses into
// them, the mod arenas and the I/O registers, and carries out a store's side
// effects.
#pragma once

#include "kelvane/types.h"

constexpr u32 MEM_RAM_STORAGE = 0x800000;
constexpr u32 MEM_SCRATCHPAD_SIZE = 0x400;
constexpr u32 MEM_ROM_SIZE = 0x80000;
constexpr u32 MEM_CACHE_CONTROL_ADDR = 0xFFFE0130u;

// The active RAM mirror mask (active size - 1); fast paths index RAM with it.
extern u32 mem_ram_mask;

// --- the CPU context's six callbacks --------------------------------------
// The stores have C linkage: compiled units compare a context's store
// callbacks with them before they store to RAM themselves.
u32 mem_read32(u32 address);
extern "C" void mem_write32(u32 address, u32 value);
u32 mem_read16(u32 address);
extern "C" void mem_write16(u32 address, u32 value);
u32 mem_read8(u32 address);
extern "C" void mem_write8(u32 address, u32 value);

// Region decode and read, no hooks.
u32 mem_read32_raw(u32 address);
u32 mem_read16_raw(u32 address);
// Region decode and store with all store side effects, no lockstep hooks.
void mem_write32_raw(u32 address, u32 value);
void mem_write16_raw(u32 address, u32 value);
void mem_write8_raw(u32 address, u32 value);

// Stores on behalf of the host (never cache-isolated).
void mem_host_write32(u32 address, u32 value);
void mem_host_write16(u32 address, u32 value);
void mem_host_write8(u32 address, u32 value);
// Non-zero while the host stores on its own behalf; a render pass saves and
// puts it back.
u32 mem_host_store_depth();
void mem_set_host_store_depth(u32 depth);

u32 mem_read32_entry(u32 address);
u32 mem_read16_entry(u32 address);
u32 mem_read8_entry(u32 address);

// A word of RAM, scratchpad or ROM without hooks; 0 when not peekable.
int mem_peek32(u32 address, u32* out);

u8* mem_ram_base();
u8* mem_scratchpad_base();
u8* mem_rom_base();
void mem_clear_ram_head();

// --- RAM size -------------------------------------------------------------
u32 mem_ram_size();
int mem_ram_is_8mb();
int mem_set_8mb_mode(int flag);
void mem_clear_8mb_mode();
u32 mem_apply_ram_size();

// --- the status register (cache isolation) ---------------------------------
void mem_set_sr_pointer(u32* sr);
u32 mem_read_sr();

// The store path while a render pass re-executes guest code.
void mem_write_render_pass(u32 address, u32 value, u32 width);
u64 mem_render_pass_refusals(u32 refusal_class);
void mem_render_pass_refusals_reset();

// --- write observer and counters -------------------------------------------
using MemWriteObserver = void (*)(u32 address, u32 value);
void mem_set_write_observer(MemWriteObserver observer);
MemWriteObserver mem_write_observer();
u64 mem_store_count();
u32 mem_cache_control();

// Every word store to the title's watched word (config/title_profile.h) that
// the guards let through.
struct WatchedWordRecord {
    u64 sequence;
    u32 new_value;
    u32 old_value;
    u32 store_pc;
    u32 dma_depth;
    u32 dma_channel;
    u32 dma_address;
    u32 dma_block_control;
    u32 frame;
};
constexpr u32 MEM_WATCHED_WORD_RING = 32;
// The ring (record i in slot i mod 32) and the number of records written.
const WatchedWordRecord* mem_watched_word_ring(u64* total);

// The steps of a store, in the order the bus takes them; a test or a
// diagnostics tool can watch them through mem_set_store_trace.
enum class MemStoreStep : u8 {
    Observer,
    RenderPass,
    LockstepHook,
    CacheIsolated,
    CacheControl,
    Guarded,
    WatchedWord,
    ParityNote,
    CardCheck,
    KernelNote,
    TextNote,
    CodeNote,
    PgxpInvalidate,
    RamStore,
    ArenaStore,
    ScratchpadStore,
    IoStore,
    Ignored,
};
using MemStoreTrace = void (*)(MemStoreStep step, u32 address, u32 value);
void mem_set_store_trace(MemStoreTrace trace);
// Every writer of a switch the store path tests outside the bus (the parity
// and card-write store checks, the memory hook mode) calls this after it.
void mem_store_switches_changed();

// Snapshot sections 2 (main RAM: exactly mem_ram_size () bytes) and 3 (the
// scratchpad: exactly 1024 bytes). A section of another size is refused.
void mem_save_ram(u8* out);
bool mem_load_ram(const u8* in, u32 size);
void mem_save_scratchpad(u8* out);
bool mem_load_scratchpad(const u8* in, u32 size);

// The memory reset: applies the RAM size and clears RAM, the scratchpad, the
// I/O registers, I_STAT, I_MASK, the code tracking and the bus's counters.
// The ROM, the arenas and the cache control register are kept.
void mem_reset();
