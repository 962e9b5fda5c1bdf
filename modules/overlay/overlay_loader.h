// The overlay loader: the module cache index, module loading with the
// candidate registry, validation against guest RAM, on-demand loading, native
// dispatch, start-up with its switches, and rescans. The machine core's
// entries are in modules/overlay_runtime.h.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"
#include "modules/overlay/overlay_manifest.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// Capacities, as the messages name them.
constexpr int OVERLAY_CACHE_IDX_CAP = 4096;
constexpr int OVERLAY_MAX_LOADED = 4096;  // MAX_LOADED_DLLS
constexpr int OVERLAY_OWNER_SLOTS = 4096;
constexpr int OVERLAY_CAND_CAP = 32768;
constexpr int OVERLAY_INDEXED_CAP = 65536;
constexpr int OVERLAY_CHECKED_REGIONS = 256;
constexpr int OVERLAY_NATIVE_STACK = 64;
constexpr int OVERLAY_BLOCKLIST = 64;
constexpr int OVERLAY_PATH_MAX = 767;

// Toolchain flavors: a higher flavor wins wherever two modules offer a function.
constexpr u8 OVERLAY_FLAVOR_GCC = 2;
constexpr u8 OVERLAY_FLAVOR_TCC = 1;

struct OverlayCacheEntry {
    u32 region_base;
    u32 name_word;
    u32 segment;
    u64 write_time;  // 100 ns units
    s32 manifest_functions;
    s32 indexed_functions;
    u8 flavor;
    u8 manifest_read;
    u8 load_failed;
    s32 resident;
    s32 suppressed;
    s32 loaded_list_seen;  // -1 at first
    s32 already_loaded;
    char path[OVERLAY_PATH_MAX + 1];
};

struct OverlayCandidate {
    u32 address;  // physical entry
    u32 segment;
    CompiledFn function;
    u32 range_starts[OVERLAY_MAX_RANGES];  // physical
    u32 range_lengths[OVERLAY_MAX_RANGES];
    s32 range_count;
    u32 crc;
    u32 write_sum;
    s32 state;  // 0 valid, 1 stale, 2 blacklisted
    u32 owner;
    u8 flavor;
    s32 next;
    u32 diff_passes;
    u32 device_touch;
    u64 native_runs;  // calls of its function that ran to the end natively
};

// --- start-up, settings, rescans ---------------------------------------------------
void overlay_runtime_init(const char* cache_root, const char* game_id, u32 config_hash);
void overlay_rescan_cache();
bool overlay_set_load_freeze(bool on);
bool overlay_get_load_freeze();
bool overlay_set_irq_ratelimit(bool on, u32 period);
void overlay_irq_ratelimit_state(bool* on, u32* period, u64* suppressed);
bool overlay_initialised();
// Everything back to its state before start-up (tests; the tables stay allocated).
void overlay_loader_reset();
// The last loader message (256 bytes, each replacing the previous one).
const char* overlay_last_message();
void overlay_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- cache index ------------------------------------------------------------------
const char* overlay_arch_tag();
void overlay_cache_scan();
void overlay_cache_scan_flavor(const char* toolchain, u8 flavor);
void overlay_cache_index_dir(const std::string& dir, u8 flavor);
void overlay_abi_preflight(const std::string& dir);
void overlay_cache_hash_mismatch_check(const char* toolchain);
bool overlay_resident_marker(const char* module_path);
bool overlay_dll_name_parse(const char* name, u32* region_base, u32* name_word);
// The segment a module's directory gives it (the parent directory's name).
u32 overlay_dir_segment(const std::string& module_path);
int overlay_cache_count();
const OverlayCacheEntry* overlay_cache_entry(int i);

// --- loading and the candidate registry -------------------------------------------
struct DynlibHandle;
int overlay_module_load(const char* path, DynlibHandle* prepared);
void overlay_resident_preload();
bool overlay_candidate_register(u32 address, CompiledFn function, const OverlayManifestEntry& e, u32 owner,
                                u8 flavor);
bool overlay_candidate_shortfall(int cache_index, int needed);
// The pair registry: a module/manifest pair already registered (-1 when
// none), and remembering one whose functions all registered.
int overlay_pair_find(u8 flavor, int kind, u64 pair_id, const OverlayManifestEntry* entries, int count);
void overlay_pair_remember(u8 flavor, int kind, u64 pair_id, const OverlayManifestEntry* entries, int count);
int overlay_candidate_count();
OverlayCandidate* overlay_candidate(int i);
// The first candidate of an address's chain, -1 when none.
int overlay_candidate_chain(u32 physical);
struct OverlayLoaderCounters {
    u64 loads, registered_valid, unregistered, dropped, pair_aliases;
    u64 load_us_total, load_us_max, load_us_last;
    u64 fast_accepts, crc_validations, crc_misses, revalidations, invalidations, stale_lookups;
    u64 dispatches, native_runs, fallbacks, calls, would_run, segment_native, segment_interp, self_mods;
    u64 pump_nested, pump_suppressed, pump_none, pump_sr_masked, pump_deferred, pump_delivered;
    u32 last_crc;
    bool file_found, lazy_overflow, page_link_overflow, range_index_overflow;
    u64 lazy_manifests, page_links;
};
const OverlayLoaderCounters& overlay_loader_counters();
// Tests: pretends `count` candidates are registered (no records behind them).
void overlay_set_candidate_count_for_tests(int count);
// Tests: pretends `count` modules are loaded (names without modules behind them).
void overlay_set_loaded_count_for_tests(int count);

// --- validation and on-demand loading ----------------------------------------------
void overlay_manifest_index();
u32 overlay_region_base(u32 physical);
bool overlay_load_for_address(u32 segment, u32 physical);
bool overlay_candidate_valid_at(int candidate, u32 segment, u32 physical);
// The validation rule applied to record i of the manifest-entry table.
bool overlay_indexed_entry_valid(int record);
int overlay_containing_candidate(u32 segment, u32 physical);
bool overlay_code_structure_ok(const u32* starts, const u32* lengths, int count);
void overlay_reset_checked();
int overlay_checked_region_count();
u32 overlay_load_generation();

// --- native dispatch -------------------------------------------------------------
bool overlay_set_native_exec(bool on);
bool overlay_native_exec();
void overlay_native_stack_info(s32* depth, u32* in_progress_pc);
void overlay_native_stack_restore(s32 depth, u32 in_progress_pc);
u32 overlay_in_progress_pc();
s32 overlay_native_depth();
int overlay_native_block_add(u32 address);
void overlay_native_block_clear();
int overlay_native_block_list(u32* out, int capacity);
u64 overlay_native_block_hits();
// The continuation probe: arm one address; read what its last dispatch found
// (null outputs are skipped).
void overlay_cps_probe_arm(u32 address);
void overlay_cps_probe_read(u32* address, u32* count, u32* chosen_address, s32* chosen, s32* chosen_ranges,
                            u32* crc, s32* outcome, s32* containing);
// --- warm loads and publication ----------------------------------------------------
// Warm states of a cache entry.
enum : int {
    OVERLAY_WARM_FAILED = -1,
    OVERLAY_WARM_IDLE = 0,
    OVERLAY_WARM_QUEUED = 1,
    OVERLAY_WARM_LOADED = 2,
    OVERLAY_WARM_WITHDRAWN = 3,
};
struct OverlayWarmJob;
// Part of start-up, after the cache scan (reads PSX_OVERLAY_IMAGE_WARM).
void overlay_warm_start();
// The thread's body; it owns and frees the job list.
void overlay_warm_thread(std::vector<OverlayWarmJob>* jobs);
int overlay_warm_state(int cache_index);
void overlay_warm_counters(u64* loaded, s64* pending);
bool overlay_warm_running();
// Tests: the thread's start time (psx_host_ms), brought forward.
void overlay_warm_set_start_for_tests(u64 start_ms);
// The canonical path of a file or directory (resolved links), of an open file.
bool overlay_final_path(const char* path, char* out, size_t capacity);
bool overlay_final_path_of_handle(int fd, char* out, size_t capacity);
// A module built after start-up: checked and mapped on the publisher's
// thread, committed (registered) on the emulation thread. Commit answers the
// module load's result (> 0) or 0, and owns the record either way. `benign`,
// when given, is set for a refusal that is no fault of the module: loading
// frozen, the library already loaded, or a repeat of a registered pair.
struct OverlayPrepared;
bool overlay_publish_path_ok(const char* path, char* canonical, size_t capacity);
OverlayPrepared* overlay_publish_prepare(const char* path);
int overlay_publish_commit(OverlayPrepared* prepared, bool* benign = nullptr);
void overlay_publish_discard(OverlayPrepared* prepared);

// --- shadow runs (diff mode) -------------------------------------------------------
constexpr int OVERLAY_DIVERGENCE_RECORDS = 512;
struct OverlayDivergenceRecord {
    u64 seq;
    u32 addr;
    s32 kind;
    s32 index;
    s64 cycle_native, cycle_interp;
    u32 trace_ops, replay_ops;
    s32 trace_kind;
    u32 trace_pc, trace_addr, trace_expected, trace_actual;
    s32 reg;
    u32 reg_native, reg_interp;
    s32 hi, lo;
    s64 ram_off;
    u32 ram_native, ram_interp;
};
bool overlay_set_diff_mode(bool on);
// Ends a shadow run that the guest left non-locally (the context-switch hooks).
void overlay_shadow_end_escaped();
void overlay_shadow_stats(u64* calls, u64* divergences, u32* captured_address);
void overlay_shadow_counters(u64* skipped_device, u64* interior_gated, u32* escapes, u32* escapes_native);
// The divergence records in order; their count.
int overlay_shadow_records(const OverlayDivergenceRecord** records);
// The first divergence's address and the two register sets (32 general
// registers, hi, lo); false while nothing was captured.
bool overlay_shadow_detail(u32* address, u32* native_regs, u32* interp_regs);

// Whether the negative dispatch cache says there is no native code at pc.
bool overlay_negative_cached(u32 pc);
// Interrupt deferral for interpreter entries (PSX_OVERLAY_UNIT_DEFER).
bool overlay_unit_defer();

// --- diagnostics (read-only; emulation thread) -----------------------------------------
// Optional out pointers may be null. Producers append to the caller's buffer,
// cut at its end, and answer the text's length.
u32 overlay_current_native_pc();
// The last live CRC; *out is set to 0.
u32 overlay_last_crc(u32 ignored, u8* out);
s32 overlay_registered_count();
void overlay_loader_counters(u64* loads, u64* invalidations, u64* unregistered, u64* dispatches, u64* fallbacks,
                             u64* stale_lookups, u32* write_pc, u32* write_address, u32* write_length, u64* loads_again,
                             u64* revalidations);
void overlay_loader_detail_counters(s32* registered_valid, u64* self_mods, s32* registered, u64* loads, u32* last_crc,
                                    u64* crc_validations, u64* crc_misses, u32* last_crc_again);
u64 overlay_gen_fastpath_count();
s32 overlay_range_links();
bool overlay_range_index_overflow();
s32 overlay_lazy_manifests();
bool overlay_lazy_manifest_overflow();
u64 overlay_candidate_overflow();
u64 overlay_pair_aliases();
u64 overlay_segment_alias_interp();
u64 overlay_segment_native();
void overlay_irq_pump_counters(u64* nested, u64* suppressed, u64* none, u64* sr_masked, u64* deferred,
                               u64* delivered);
void overlay_perf_totals(u64* total_us, u64* max_us, u64* last_us);
// With PSX_RUNTIME_PERF_DIAG: the most-called function (the first on a tie),
// then every count back to 0; otherwise 0 and 0.
void overlay_perf_take_hottest(u32* address, u64* count);
void overlay_escape_stats(s32* value, s32* detail, u64* count);
void overlay_loader_status_fill(bool* initialised, s32* registered_valid, s32* regions_checked, char* root,
                                s32 root_capacity, char* game, s32 game_capacity, u32* checked, s32 checked_capacity,
                                s32* checked_length, u32* last_crc, bool* file_found);
bool overlay_unit_defer_enabled();
bool overlay_module_matches_ram(u32 region_base, u32 name_word);
// CRC-32 of registers 1 to 31, hi and lo.
u32 overlay_regs_crc(const CpuContext* ctx);
// Appends a function-log record (before: the input registers); the output CRC.
u32 overlay_fp_log_record(u32 pc, const CpuContext* before, const CpuContext* ctx, int native);

s32 overlay_candidates_json(char* buffer, s32 capacity);
s32 overlay_candidates_by_index_json(u32 physical, char* buffer, s32 capacity);
s32 overlay_recovered_region_json(u32 address, char* buffer, s32 capacity);
s32 overlay_native_ring_json(char* buffer, s32 capacity);
s32 overlay_shadow_dump_json(char* buffer, s32 capacity);
s32 overlay_shadow_detail_json(char* buffer, s32 capacity);
// Writes the function log (the last 65,536 records, oldest first) to a new
// file; an existing file is never replaced. The records written, or -1.
s32 overlay_fp_log_json(const char* path);
// The same log into an open file; the records written, or -1 on a write error.
s32 overlay_fp_log_write(std::FILE* file);
