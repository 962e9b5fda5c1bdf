// Data shards: the memoised effect of one call of a guest routine (the bytes
// it read with their values, the bytes it wrote with their final values, the
// caller-saved registers it left and the cycles it took). A later call with
// the same key, arguments, stack pointer and read bytes applies the effect
// instead of running the routine. Shards are kept in memory and in ".dss"
// files under the overlay cache. Emulation thread only.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

#include <cstddef>
#include <vector>

// Offsets: RAM 0 to 0x7FFFFF, then the scratchpad's 1,024 bytes.
constexpr u32 DATASHARD_SCRATCH_OFFSET = 0x800000u;
constexpr u32 DATASHARD_SPACE = 0x800400u;
constexpr u32 DATASHARD_BUDGET = 0x400000u;
constexpr u32 DATASHARD_HEADER = 128;  // "PDS2" header, the entry stack pointer last
constexpr u32 DATASHARD_MAGIC = 0x32534450u;  // "PDS2"

// Nonzero while a capture records (the memory bus tests the shared hook cell,
// see mem_hook_mode).
extern int datashard_recording;

void datashard_init_dir(const char* cache_root, const char* game_id);
// 1: a shard was replayed and ctx returns to its caller; 0: run the routine.
int datashard_enter(CpuContext* ctx, u32 key);
void datashard_exit(CpuContext* ctx);
// The memory bus while a capture records.
void datashard_note_read(u32 address, u32 length);
void datashard_note_write(u32 address, u32 length);
void datashard_poison_dma();
void datashard_poison_thread();
void datashard_poison_mmio();
// The guest left the captured routine non-locally (a context switch): the
// capture ends as stale.
void datashard_abandon();
void datashard_set_enabled(int on);
int datashard_enabled();
// The statistics line; the length of the full text.
int datashard_stats_json(char* buffer, size_t size);

struct DatashardStats {
    u64 enters, replays, captures_armed, captures_ok, captures_poisoned, verify_fail, bytes_replayed, cyc_credited;
    u32 shards, poison_mmio, poison_dma, poison_thread, poison_budget, poison_stale, last_key, last_poison_key;
};
const DatashardStats& datashard_stats();
// The dispatch's routine list (the title profile's): true when key is listed.
bool datashard_routine_listed(u32 key);
// Everything back to power-on, shards and folder forgotten (tests).
void datashard_reset();

// The file form of a shard, and its reader's checks (exposed for tests).
struct DatashardRange {
    u32 offset, length;
};
// The newest shard of key in memory (tests and diagnostics); false when none.
struct DatashardView {
    u32 args[4], sp, regs[19];
    u64 cycles;
    u32 replays;
    std::vector<DatashardRange> reads, writes;
    std::vector<u8> read_bytes, written_bytes;
};
bool datashard_newest(u32 key, DatashardView* out);
// A ".dss" file's bytes are sound: magic, key, exact size, ranges inside the
// offset space without crossing the scratchpad boundary, byte totals.
bool datashard_file_ok(const u8* data, size_t size, u32 key);
