// The precision-geometry shadow (PGXP): beside every tracked guest word and
// every guest register, the sub-pixel screen position the GTE computed before
// it reduced it to the integers the guest sees. Storage and its generations,
// transactions, captures, diagnostics rings and counters; the switches and
// their start-up configuration; and the vertex resolution the GPU asks for.
// Everything here runs on the emulation thread; a diagnostics server reaches
// it through its request pump.
#pragma once

#include "core/gte/pgxp_gte.h"  // PgxpPerspective
#include "kelvane/types.h"

// ---- Records ------------------------------------------------------------------

// Validity bits of a record.
enum : u16 {
    PGXP_X_VALID = 0x01,      // x belongs to the low halfword of value
    PGXP_Y_VALID = 0x02,      // y belongs to the high halfword
    PGXP_Z_VALID = 0x04,      // z holds a depth
    PGXP_PERSP_VALID = 0x08,  // persp belongs to exactly this value
    PGXP_X_LOOSE = 0x10,      // x came from arithmetic: within (half - 1, half + 2)
    PGXP_Y_LOOSE = 0x20,
};

// One tracked word or register. Current while its generation is the shadow's
// generation; generation 0 is never current, so zeroed storage is empty.
struct PgxpShadowRecord {
    s32 x;  // precise low halfword, 16.16 (a screen x)
    s32 y;  // precise high halfword, 16.16 (a screen y)
    u16 z;  // screen depth (SZ3, 0..0xFFFF); 0 = none
    u16 flags;
    u32 value;  // the word the precise data belongs to
    u32 generation;
    PgxpPerspective persp;
};
static_assert(sizeof(PgxpShadowRecord) == 36);

// A register's precise scalar (CPU mode): usable while current and while
// `integer` is the register's value.
struct PgxpPrecise {
    double value;
    u32 integer;
    u32 generation;
};
static_assert(sizeof(PgxpPrecise) == 16);

// One word's record taken out of the shadow, to be put back later.
struct PgxpWordCapture {
    u32 address;  // physical; RAM already reduced by the RAM mask
    u32 value;
    u32 generation;
    u32 valid;    // 1 when the record was current for value
    s32 x, y;
    u16 z;
    u16 flags;
    PgxpPerspective persp;
};
static_assert(sizeof(PgxpWordCapture) == 44);

// The counters, in the order the debug report prints them.
struct PgxpStats {
    u64 lookups, dataflow_hit, fallback_hit, native, value_mismatch, trunc_reject,
        tolerance_reject, depth_only, w_valid, produced, swc2_stores, ppp_produced,
        ppp_window_fallback, tri_precise, tri_mixed, tri_native, rect_bypass, rect_partial,
        nclip_precise, nclip_disagree, nclip_corrected;
    // The word lookups of the geometry cache path.
    u64 word_lookups, word_hit, word_untracked, word_mismatch, word_partial, word_no_z;
};
static_assert(sizeof(PgxpStats) == 216);
constexpr int PGXP_STAT_COUNT = 27;
// The report key of counter i (the word-lookup group repeats "lookups").
extern const char* const pgxp_stat_keys[PGXP_STAT_COUNT];

// Store ring entry: one SW, SH or SWC2 that reached a tracked word.
struct PgxpStoreLogEntry {
    u64 sequence;
    u32 frame;
    u32 pc;       // last guest store pc
    u32 address;
    u32 value;
    u8 opcode;    // 43 SW (and whole-word SWL/SWR), 41 SH, 58 SWC2
    u8 source_reg;
    u8 source_current;
    u8 zero;
    u16 source_flags;
    u16 word_flags;  // 0 when the word's record is not current
    s32 x, y;        // the word record's
};
static_assert(sizeof(PgxpStoreLogEntry) == 40);

// Miss ring entry: one failed word lookup.
struct PgxpMissEntry {
    u64 sequence;
    u32 address;
    u32 word;
    u32 record_value;
    u8 record_flags;
    u8 record_current;
    u8 reason;  // 1 untracked or stale, 2 value mismatch, 3 a half missing, 4 no depth
    u8 spare;
};
static_assert(sizeof(PgxpMissEntry) == 24);

// One triangle of the triangle ring (80 bytes). The GPU fills it; the ring
// writes its own sequence number over `seq` and 1 into `tracking` while a
// transaction is open.
struct PgxpTriangleVertex {
    u8 hit;
    u8 word_index;
    s16 x, y;
    u16 z;
    u32 word;
    s32 sub_x, sub_y;
};
struct PgxpTriangleRecord {
    u64 seq;
    u32 frame;
    u32 address;
    u8 opcode;
    u8 tracking;
    u8 pad[2];
    PgxpTriangleVertex v[3];
};
static_assert(sizeof(PgxpTriangleRecord) == 80);

constexpr u32 PGXP_STORE_RING = 0x40000;
constexpr u32 PGXP_MISS_RING = 8192;
constexpr u32 PGXP_TRI_RING = 65536;

// ---- Storage ----------------------------------------------------------------

// Enables or disables the shadow; the first enable allocates it. Returns
// whether it is live after a change, or, when nothing changed, whether the
// memory shadow exists.
int pgxp_alloc_shadow(int on);
// Advances the generation (deferred until the last resume while suspended).
void pgxp_reset_shadow();
bool pgxp_shadow_enabled();
bool pgxp_shadow_live();
bool pgxp_live_flag();
s32 pgxp_suspend_depth();
u32 pgxp_generation();
void pgxp_set_generation(u32 generation);
// Nesting suspension; suspend returns whether the shadow is live afterwards,
// resume 1 when it ended a level (0 for an unbalanced call).
bool pgxp_suspend();
u32 pgxp_resume();
// The record of a guest word, or null when the word is untracked. The slot
// form logs the record in an open transaction before it is written.
PgxpShadowRecord* pgxp_shadow_lookup(u32 address);
PgxpShadowRecord* pgxp_shadow_slot(u32 address);
void pgxp_log_undo(PgxpShadowRecord* record);
// Rebinds a current record to a new value, dropping the halves it changes.
void pgxp_rebind(PgxpShadowRecord* record, u32 value);
// Marks the word at a guest address stale (DMA and host writes).
void pgxp_invalidate_word(u32 address);
// Transactions for render passes: everything between them is undone at the
// outermost rollback, or everything invalidated when that is not possible.
void pgxp_checkpoint();
void pgxp_rollback();
bool pgxp_capture_word(u32 address, u32 value, PgxpWordCapture* out);
bool pgxp_restore_word(u32 address, u32 value, const PgxpWordCapture* capture);
bool pgxp_restore_word_moved(u32 address, u32 value, const PgxpWordCapture* capture);
bool pgxp_restore_word_ex(u32 address, u32 value, const PgxpWordCapture* capture, bool allow_moved);
// Diagnostics read of one record: kind 0 a guest address, 1 a general
// register (0-31, 32 HI, 33 LO), 2 a GTE data register. False for other
// kinds, indices out of range and untracked addresses.
bool pgxp_shadow_peek(int kind, u32 where, bool* current, u32* value, u16* flags, s32* x, s32* y,
                      u16* z);
void pgxp_stats_copy(PgxpStats* out);
// Counting calls of the GPU side and NCLIP.
void pgxp_count_precise_draw(int all_four);
void pgxp_count_vertex_hits(int n);
void pgxp_log_triangle(const PgxpTriangleRecord* record);
// Ring base and capacity; returns the number of entries ever appended.
u64 pgxp_tri_ring_view(const PgxpTriangleRecord** base, u32* capacity);
u64 pgxp_store_ring_view(const PgxpStoreLogEntry** base, u32* capacity);
u64 pgxp_miss_ring_view(const PgxpMissEntry** base, u32* capacity);
// The cells the store ring dates its entries with (null: 0).
void pgxp_set_debug_pointers(const u32* last_store_pc, const u64* frame_counter);

// Everything back to start, the storage kept but emptied (tests).
void pgxp_module_reset();
// While set, every entry an undo log would take needs a growth, and the
// growth fails (tests).
void pgxp_fail_undo_growth(bool fail);
bool pgxp_undo_growth_fails();

// ---- Switches and configuration ------------------------------------------

struct PgxpConfigInput {
    u32 geometry;          // geometry correction wanted
    u32 perspective;       // perspective texturing wanted
    u32 cpu;               // CPU tracking wanted
    float tolerance;
    u32 fallback;          // position fallback
    u32 tolerance_present;
    u32 fallback_present;
    u32 preserve;          // preserve projection
    u32 mod_only;          // precision only through a mod policy or the environment
    u32 netplay;
};
struct PgxpConfigResult {
    u32 geometry, perspective, cpu, culling;
};
struct PgxpConfigReport {
    s32 geometry_in, perspective_in, cpu_in;
    s32 env_geometry, env_perspective, env_cpu, env_culling;  // -1 unset, 0, 1
    s32 mod_forced, mod_cpu, mod_culling;
    s32 mod_only, netplay;
};

// Start-up decision from the settings, the environment and the mod policy;
// switches the GTE and GPU sides. Writes and returns `out`.
PgxpConfigResult* pgxp_configure(PgxpConfigResult* out, const PgxpConfigInput* in,
                                 PgxpConfigReport* report);

bool pgxp_set_cpu_mode(bool on);
bool pgxp_cpu_mode();
int pgxp_set_depth_enabled(int on);
bool pgxp_depth_enabled();
void pgxp_set_tolerance(float tolerance);
float pgxp_tolerance();
bool pgxp_set_position_fallback(bool on);
bool pgxp_position_fallback();
bool pgxp_set_preserve_projection(bool on);
bool pgxp_preserve_projection();
bool pgxp_set_culling(bool on);
bool pgxp_culling();

bool pgxp_set_mod_policy(bool forced, bool cpu, bool culling);
bool pgxp_mod_policy(bool* cpu, bool* culling);
bool pgxp_mod_policy_for_config(bool* cpu, bool* culling);
void pgxp_clear_mod_policy();

// ---- Vertex resolution ------------------------------------------------------

// A vertex word from guest memory (address 0xFFFFFFFF: not from memory) with
// the coordinates the GPU will use: 2 from the shadow, 1 from the GTE's
// screen-position cache, 0 none. sx, sy (16.16) and z are always written.
int pgxp_resolve_vertex(u32 address, u32 word, int x, int y, s32* sx, s32* sy, u16* z);
// The same without counting and without outputs.
int pgxp_probe_vertex(u32 address, u32 word, int x, int y);
int pgxp_resolve_vertex_ex(u32 address, u32 word, int x, int y, s32* sx, s32* sy, u16* z, bool probe);
// 0 accept, 1 integer mismatch, 2 beyond the tolerance.
int pgxp_check_vertex(s32 x, s32 y, int gpu_x, int gpu_y, u32 word, u16 flags);
// The perspective record of a word (x, y, w and a fourth value); out may be null.
int pgxp_vertex_at(u32 address, u32 word, float out[4]);
// The word lookup of the geometry cache path; misses go to the miss ring.
bool pgxp_lookup_word_vertex(u32 address, u32 word, s32* x, s32* y, u16* z);

// Guest-address tags in the 32 KB from 0x800F0000.
u32 pgxp_tag_note(u32 address);
u32 pgxp_tag_note_kind(u32 address, u32 tag);
u32 pgxp_tag_last();
u32 pgxp_tag_note2(u32 address);
u32 pgxp_tag_last2();
