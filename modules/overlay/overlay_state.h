// The overlay loader's tables, shared by its source files and private to
// them. Allocated once (tens of MiB) and reset for tests.
#pragma once

#include "modules/overlay/overlay_loader.h"

#include <atomic>

struct DynlibHandle;

namespace overlay_detail {

constexpr int kAddrHash = 65536;
constexpr int kPages = 2048;  // 4 KiB pages of the first 8 MiB
constexpr int kCandPageLinks = 262144;
constexpr int kIndexPageLinks = 524288;
constexpr int kPairCap = 4096;
constexpr int kNegCache = 16384;
constexpr int kContainCache = 16384;
constexpr int kRing = 16384;
constexpr int kFnLog = 65536;
constexpr u32 kPhysRam = 0x800000;

struct IndexedEntry {
    s32 cache_index;
    OverlayManifestEntry entry;
    u32 write_sum;
    u8 state;  // 255 never validated, 0 matches, 1 differs
    s32 bucket_next;
    s32 module_next;
};

struct Link {
    s32 item;
    s32 next;
};

struct AddrSlot {
    u32 address;
    s32 first;
};

struct PairRecord {
    u64 pair_id;
    OverlayManifestEntry* entries;
    int count;
    u8 flavor;
    int kind;
};

struct NegRecord {
    u32 pc, code_gen, valid_gen, load_gen;
};

struct ContainRecord {
    u32 key, reg_gen;
    s32 result;
};

struct RingRecord {
    u32 address, crc, frame;
    u64 sequence;
    s32 returned;
};

struct FnLogRecord {
    u64 sequence, cycle;
    u32 address, crc_in, crc_out, native;
    u32 in[34], out[34];
};

// PSX_RUNTIME_PERF_DIAG's per-function call counts.
struct TimingSlot {
    u32 address;
    u64 calls;
};
constexpr int kTimingSlots = 256;

using FlushFn = void (*)(void);

struct Settings {
    char root[512];
    char game[64];
    u32 config_hash;
    bool perf_diag;
    bool native_exec;
    u32 block[OVERLAY_BLOCKLIST];
    int block_count;
    u64 block_hits;
    bool ratelimit_on;
    u32 ratelimit_period;
    u64 pump_calls;
    u32 budget;
    bool budget_checked;
    u64 budget_last;
    bool no_cdrom;
    bool defer_cdrom;
    bool post_pump;
    bool diff_mode;
    u32 diff_addr;
    bool warm;
    int unit_defer;  // -1 unread
    int fp_log;      // -1 unread
    bool load_freeze;
};

struct Loader {
    std::atomic<bool> initialised{false};
    Settings set;
    char message[256];
    OverlayLoaderCounters counters;

    // cache index
    OverlayCacheEntry cache[OVERLAY_CACHE_IDX_CAP];
    int cache_count;

    // loaded modules
    char loaded[OVERLAY_MAX_LOADED][OVERLAY_PATH_MAX + 1];
    int loaded_count;
    DynlibHandle* handles[OVERLAY_MAX_LOADED];
    FlushFn owners[OVERLAY_OWNER_SLOTS];

    // candidates
    OverlayCandidate cand[OVERLAY_CAND_CAP];
    int cand_count;
    int cand_count_offset;  // tests: registered candidates without records
    AddrSlot addr_hash[kAddrHash];
    u32 bitmap[kPhysRam / 4 / 32];
    s32 cand_page_head[kPages];
    Link cand_links[kCandPageLinks];
    int cand_link_count;
    bool warm_withdrawn_globally;
    PairRecord pairs[kPairCap];
    int pair_count;

    // manifest-entry table
    IndexedEntry indexed[OVERLAY_INDEXED_CAP];
    int indexed_count;
    s32 bucket_head[kAddrHash];
    s32 module_head[OVERLAY_CACHE_IDX_CAP];
    s32 index_page_head[kPages];
    s32 index_page_tail[kPages];
    Link index_links[kIndexPageLinks];
    int index_link_count;

    u32 checked[OVERLAY_CHECKED_REGIONS];
    int checked_count;

    u32 validation_gen;
    u32 load_gen;
    u32 registration_gen;
    NegRecord neg[kNegCache];
    ContainRecord contain[kContainCache];

    // dispatch
    s32 stack[OVERLAY_NATIVE_STACK];
    s32 stack_depth;
    u32 in_progress_pc;
    FlushFn current_flush;
    s32 defer_depth;
    RingRecord ring[kRing];
    u64 ring_sequence;
    TimingSlot timing[kTimingSlots];
    FnLogRecord* fn_log;  // allocated on first use
    u64 fn_log_sequence;
    u32 last_write_pc, last_write_address, last_write_length;
};

extern Loader* L;
// The loader's tables, allocated on first use.
Loader& loader();

u32 address_hash_slot(u32 physical);
inline bool is_segment(u32 s) { return s == 0 || s == 0x80000000u || s == 0xA0000000u; }
// CRC-32 of the ranges read from RAM (physical starts); false when a range
// lies outside RAM.
bool ranges_crc(const u32* starts, const u32* lengths, int count, u32* crc);
u32 ranges_write_sum(const u32* starts, const u32* lengths, int count);
bool range_in_ram(u32 physical_start, u32 length);
void advance_load_generation();
bool path_loaded(const char* path);
int cache_find(const char* path);
u8 flavor_of_path(const std::string& path);
void set_candidate_bit(u32 physical);
// The manifest-entry table, its hash, module chains, page index and the
// candidate bitmap, emptied.
void clear_manifest_table(Loader& l);
// The candidates' page index (overflow flag clear) and the containing-candidate cache.
void clear_candidate_page_index(Loader& l);
// Exactly eight hexadecimal digits of either case at s.
bool parse_hex8(const char* s, u32* out);
// An entry's warm image withdrawn: a queued job is marked so the thread lets
// go of what it loads; a held image is released.
void warm_withdraw(int cache_index);
// The warm-load thread finished and every warm state idle (loader reset).
void warm_reset();

// The shadow-run decision for candidate c at pc (diff mode): run normally,
// shadow run done (the interpreter's end state stands), or refused (the
// interpreter runs it).
enum : int { SHADOW_NONE = 0, SHADOW_HANDLED = 1, SHADOW_GATED = 2 };
int shadow_decide(CpuContext* ctx, u32 pc, int c, bool interior);
// The exception-entry count saved when the current shadow run began.
u64 shadow_entry_count();
// The shadow state back to power-on (loader reset).
void shadow_reset();

}  // namespace overlay_detail
