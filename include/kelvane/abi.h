/* The records shared by the runtime, the generated guest code and loadable
 * modules. C99 and C++; field order, sizes and offsets are fixed and checked
 * below, because code compiled separately addresses these fields directly. */
#ifndef KELVANE_ABI_H
#define KELVANE_ABI_H

#include <stddef.h>

#include "kelvane/types.h"

#ifdef __cplusplus
#define KV_ABI_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define KV_ABI_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* The six guest memory callbacks, in slot order. Reads return the value in
 * the low 32, 16 or 8 bits; writes use the low 32, 16 or 8 bits of value. */
typedef struct CpuMemoryOps {
    u32 (*read32)(u32 address);
    void (*write32)(u32 address, u32 value);
    u32 (*read16)(u32 address);
    void (*write16)(u32 address, u32 value);
    u32 (*read8)(u32 address);
    void (*write8)(u32 address, u32 value);
} CpuMemoryOps;

/* COP0 register numbers the runtime interprets. */
enum {
    CPU_COP0_SR = 12,
    CPU_COP0_CAUSE = 13,
    CPU_COP0_EPC = 14
};

/* No register: the load-delay "none" value and the spare absorb slot. */
#define CPU_NO_REG 32u

/* The guest R3000A register state; one instance for the whole run. The first
 * seven fields (0x20C bytes) are the CPU section of a machine snapshot. */
typedef struct CpuContext {
    u32 gpr[32];
    u32 pc; /* next guest address; on entry, the entry selector (0 = start) */
    u32 hi;
    u32 lo;
    u32 cop0[32];
    u32 gte_data[32];
    u32 gte_ctrl[32];
    CpuMemoryOps mem;
    u64 muldiv_ready_cycle;
    u64 gte_ready_cycle;
    u8 load_absorb[33];     /* per register: cycles a delayed load can still hide */
    u8 load_absorb_index;   /* the entry the per-instruction tick consumes */
    u8 load_fudge;          /* register committed last, 32 when none was pending */
    u8 load_pending_reg;    /* load issued by the current instruction, 32 = none */
    u32 load_pending_absorb; /* credit installed by the next commit (low byte) */
} CpuContext;

#define CPU_SNAPSHOT_BLOCK_SIZE 0x20Cu

KV_ABI_ASSERT(offsetof(CpuContext, gpr) == 0, "gpr");
KV_ABI_ASSERT(offsetof(CpuContext, pc) == 128, "pc");
KV_ABI_ASSERT(offsetof(CpuContext, hi) == 132, "hi");
KV_ABI_ASSERT(offsetof(CpuContext, lo) == 136, "lo");
KV_ABI_ASSERT(offsetof(CpuContext, cop0) == 140, "cop0");
KV_ABI_ASSERT(offsetof(CpuContext, gte_data) == 268, "gte_data");
KV_ABI_ASSERT(offsetof(CpuContext, gte_ctrl) == 396, "gte_ctrl");
KV_ABI_ASSERT(offsetof(CpuContext, gte_ctrl) + 128 == CPU_SNAPSHOT_BLOCK_SIZE, "snapshot block");
KV_ABI_ASSERT(offsetof(CpuContext, mem) == 528, "mem");
KV_ABI_ASSERT(sizeof(CpuMemoryOps) == 48, "CpuMemoryOps");
KV_ABI_ASSERT(offsetof(CpuMemoryOps, write8) == 40, "write8 slot");
KV_ABI_ASSERT(offsetof(CpuContext, muldiv_ready_cycle) == 576, "muldiv_ready_cycle");
KV_ABI_ASSERT(offsetof(CpuContext, gte_ready_cycle) == 584, "gte_ready_cycle");
KV_ABI_ASSERT(offsetof(CpuContext, load_absorb) == 592, "load_absorb");
KV_ABI_ASSERT(offsetof(CpuContext, load_absorb_index) == 625, "load_absorb_index");
KV_ABI_ASSERT(offsetof(CpuContext, load_fudge) == 626, "load_fudge");
KV_ABI_ASSERT(offsetof(CpuContext, load_pending_reg) == 627, "load_pending_reg");
KV_ABI_ASSERT(offsetof(CpuContext, load_pending_absorb) == 628, "load_pending_absorb");
KV_ABI_ASSERT(sizeof(CpuContext) == 632, "CpuContext size");

/* The guest clock: one 64-bit cycle count, its pending batch, the event
 * scheduler's bookkeeping, and the speed, idle-skip and budget state kept in
 * the same record. */
typedef void (*GuestClockPeriodicFn)(u64 now, u32 periods);
typedef int (*GuestClockTimeoutFn)(u64 limit);

typedef struct GuestClock {
    u64 cycles;             /* committed guest cycles since reset */
    u32 frac;               /* fractional remainder of scaled adds (low 16 bits) */
    u32 pending;            /* charged but not yet committed */
    u32 batch_limit;        /* commit size of a batch started outside compiled code */
    s32 call_depth;         /* live compiled activations */
    u32 render_pass_active; /* a budgeted render pass runs */
    u32 budget_mode;        /* events suspended, cycles only measured */
    u8 override_active;     /* lockstep replay substitutes cycles */
    u64 saved_cycles;       /* the real counter while override_active */
    u32 conservative;       /* conservative single-cycle stepping */
    u64 deadline;           /* next event run; 0 = at the next commit */
    u32 in_events;          /* the scheduler is stepping devices */
    u32 probe_counting;
    u64 events_runs;
    u32 periodic_interval;
    GuestClockPeriodicFn periodic_callback;
    u64 periodic_due;
    u64 processed_to;       /* devices are current up to this cycle */
    u64 hook_due_64k;
    u64 hook_due_1m;
    /* guest cycle scale */
    u32 scale_configured;   /* 1..64 */
    u32 scale_active;       /* scale in effect */
    u32 scale_gated;
    u32 gate_open;
    u32 predicates_hold;
    u32 predicate_count;
    /* idle-loop skip statistics */
    u64 skip_count;
    u64 skipped_cycles;
    u32 last_skip_pc;
    u32 last_period;
    s32 idle_suppress;
    /* cycle budgets */
    u64 budget_limit;       /* 0 = no limit */
    u64 budget_start;
    GuestClockTimeoutFn timeout_callback;
    u8 stop_on_timeout;
    u8 timed_out;
} GuestClock;

KV_ABI_ASSERT(offsetof(GuestClock, cycles) == 0, "cycles");
KV_ABI_ASSERT(offsetof(GuestClock, frac) == 8, "frac");
KV_ABI_ASSERT(offsetof(GuestClock, pending) == 12, "pending");
KV_ABI_ASSERT(offsetof(GuestClock, batch_limit) == 16, "batch_limit");
KV_ABI_ASSERT(offsetof(GuestClock, call_depth) == 20, "call_depth");
KV_ABI_ASSERT(offsetof(GuestClock, render_pass_active) == 24, "render_pass_active");
KV_ABI_ASSERT(offsetof(GuestClock, budget_mode) == 28, "budget_mode");
KV_ABI_ASSERT(offsetof(GuestClock, override_active) == 32, "override_active");
KV_ABI_ASSERT(offsetof(GuestClock, saved_cycles) == 40, "saved_cycles");
KV_ABI_ASSERT(offsetof(GuestClock, conservative) == 48, "conservative");
KV_ABI_ASSERT(offsetof(GuestClock, deadline) == 56, "deadline");
KV_ABI_ASSERT(offsetof(GuestClock, in_events) == 64, "in_events");
KV_ABI_ASSERT(offsetof(GuestClock, probe_counting) == 68, "probe_counting");
KV_ABI_ASSERT(offsetof(GuestClock, events_runs) == 72, "events_runs");
KV_ABI_ASSERT(offsetof(GuestClock, periodic_interval) == 80, "periodic_interval");
KV_ABI_ASSERT(offsetof(GuestClock, periodic_callback) == 88, "periodic_callback");
KV_ABI_ASSERT(offsetof(GuestClock, periodic_due) == 96, "periodic_due");
KV_ABI_ASSERT(offsetof(GuestClock, processed_to) == 104, "processed_to");
KV_ABI_ASSERT(offsetof(GuestClock, hook_due_64k) == 112, "hook_due_64k");
KV_ABI_ASSERT(offsetof(GuestClock, hook_due_1m) == 120, "hook_due_1m");
KV_ABI_ASSERT(offsetof(GuestClock, scale_configured) == 128, "scale_configured");
KV_ABI_ASSERT(offsetof(GuestClock, predicate_count) == 148, "predicate_count");
KV_ABI_ASSERT(offsetof(GuestClock, skip_count) == 152, "skip_count");
KV_ABI_ASSERT(offsetof(GuestClock, idle_suppress) == 176, "idle_suppress");
KV_ABI_ASSERT(offsetof(GuestClock, budget_limit) == 184, "budget_limit");
KV_ABI_ASSERT(offsetof(GuestClock, budget_start) == 192, "budget_start");
KV_ABI_ASSERT(offsetof(GuestClock, timeout_callback) == 200, "timeout_callback");
KV_ABI_ASSERT(offsetof(GuestClock, stop_on_timeout) == 208, "stop_on_timeout");
KV_ABI_ASSERT(offsetof(GuestClock, timed_out) == 209, "timed_out");
KV_ABI_ASSERT(sizeof(GuestClock) == 216, "GuestClock size");

/* ---- Compiled BIOS modules ---------------------------------------------- */

/* Identity and layout of the BIOS image a module was built from. */
typedef struct psx_bios_image {
    u32 kbless_ram_lo;      /* first RAM address of the kernel copy */
    u32 kbless_ram_hi;      /* end of the kernel copy in RAM, exclusive */
    u32 kbless_rom_off;     /* ROM offset of the kernel's source bytes */
    u32 shell_entry_phys;   /* RAM physical address of the shell copy; 0 = none */
    u32 deliver_event_ret;  /* event-delivery return anchor; 0 = none */
    u32 size;               /* ROM size in bytes */
    u32 crc32;
    u32 image_wordsum;      /* wrap-around sum of the little-endian words */
    const char* sha256;     /* 64 lower-case hexadecimal digits */
    const char* image_id;
    u32 built_in;           /* 1 compiled into the program, 0 module library */
} psx_bios_image;

typedef struct KernelEntry {
    u32 entry; /* RAM address of the entry, equal to its dispatch key */
    u32 start; /* first RAM address of the containing compiled function */
    u32 end;   /* end of that function, exclusive */
} KernelEntry;

typedef struct KernelPatchRange {
    u32 start;
    u32 end; /* exclusive */
} KernelPatchRange;

typedef void (*CompiledFn)(CpuContext* ctx);

typedef struct DispatchEntry {
    u64 key; /* physical table key; upper 32 bits zero */
    CompiledFn function;
} DispatchEntry;

typedef struct CompiledModule {
    const psx_bios_image* image;
    void (*dispatch)(CpuContext* ctx, u32 pc);
    void (*call)(CpuContext* ctx, u32 pc, u32 return_pc);
    const KernelEntry* kernel_entries;
    u32 kernel_entry_count;
    const KernelPatchRange* patch_ranges;
    u32 patch_range_count;
} CompiledModule;

/* The modules compiled into the program, in registration order; entries may
 * be null. A generated BIOS unit defines `bios_builtin_modules`. */
typedef struct BuiltinBiosModuleList {
    const CompiledModule* const* modules;
    u32 count;
} BuiltinBiosModuleList;

KV_ABI_ASSERT(offsetof(psx_bios_image, sha256) == 32, "psx_bios_image.sha256");
KV_ABI_ASSERT(offsetof(psx_bios_image, image_id) == 40, "psx_bios_image.image_id");
KV_ABI_ASSERT(offsetof(psx_bios_image, built_in) == 48, "psx_bios_image.built_in");
KV_ABI_ASSERT(sizeof(psx_bios_image) == 56, "psx_bios_image size");
KV_ABI_ASSERT(sizeof(KernelEntry) == 12, "KernelEntry size");
KV_ABI_ASSERT(sizeof(KernelPatchRange) == 8, "KernelPatchRange size");
KV_ABI_ASSERT(sizeof(DispatchEntry) == 16, "DispatchEntry size");
KV_ABI_ASSERT(offsetof(CompiledModule, kernel_entries) == 24, "CompiledModule.kernel_entries");
KV_ABI_ASSERT(offsetof(CompiledModule, kernel_entry_count) == 32, "CompiledModule.kernel_entry_count");
KV_ABI_ASSERT(offsetof(CompiledModule, patch_ranges) == 40, "CompiledModule.patch_ranges");
KV_ABI_ASSERT(offsetof(CompiledModule, patch_range_count) == 48, "CompiledModule.patch_range_count");
KV_ABI_ASSERT(sizeof(CompiledModule) == 56, "CompiledModule size");

/* ---- Precision geometry -------------------------------------------------- */

/* The five PGXP operation hooks in slot order, as compiled overlay modules
 * receive them; each is called after its instruction has been performed. */
typedef struct PgxpHookTable {
    void (*on_load)(CpuContext* ctx, u32 insn, u32 address, u32 value);
    void (*on_store)(CpuContext* ctx, u32 insn, u32 address, u32 value);
    void (*on_alu)(CpuContext* ctx, u32 insn, u32 result, u32 a, u32 b);
    void (*on_muldiv)(CpuContext* ctx, u32 insn, u32 hi, u32 lo, u32 rs, u32 rt);
    void (*on_cop2)(CpuContext* ctx, u32 insn, u32 value, u32 address);
} PgxpHookTable;

KV_ABI_ASSERT(offsetof(PgxpHookTable, on_load) == 0, "PgxpHookTable.on_load");
KV_ABI_ASSERT(offsetof(PgxpHookTable, on_store) == 8, "PgxpHookTable.on_store");
KV_ABI_ASSERT(offsetof(PgxpHookTable, on_alu) == 16, "PgxpHookTable.on_alu");
KV_ABI_ASSERT(offsetof(PgxpHookTable, on_muldiv) == 24, "PgxpHookTable.on_muldiv");
KV_ABI_ASSERT(offsetof(PgxpHookTable, on_cop2) == 32, "PgxpHookTable.on_cop2");
KV_ABI_ASSERT(sizeof(PgxpHookTable) == 40, "PgxpHookTable size");

/* ---- Native overlay modules ---------------------------------------------- */

/* The overlay module contract version a module's `overlay_abi` must return,
 * the code generator's version and hash that name a cache directory, and the
 * cache layout version. */
#define OVERLAY_MODULE_ABI 0x2001Eu
#define OVERLAY_CODEGEN_VERSION 18
#define OVERLAY_CODEGEN_HASH 0x0BEA7895u
#define OVERLAY_CACHE_LAYOUT 2u

/* Everything a loaded overlay (or BIOS) module may reach of the runtime: 52
 * pointer-sized slots in fixed order. Services are functions; the cell slots
 * point at runtime variables the module reads and writes directly. Slot 7 is
 * always null. */
typedef struct OverlayHostTable {
    void (*call_guest)(CpuContext* ctx, u32 pc, u32 return_pc);          /* 0 */
    void (*irq_pump)(CpuContext* ctx);                                    /* 1 */
    void (*irq_pump_at)(CpuContext* ctx, u32 next_pc);                    /* 2 */
    void (*add_cycles)(u32 cycles);                                       /* 3 */
    void (*gte_command)(CpuContext* ctx, u32 command);                    /* 4 */
    void (*syscall)(CpuContext* ctx);                                     /* 5 */
    void (*jump_unknown)(CpuContext* ctx, u32 pc, u32 detail);            /* 6 */
    void* reserved;                                                       /* 7 */
    void (*guest_longjmp_exit)(void);                                     /* 8 */
    int* bail_pending;                                                    /* 9 */
    u64* bail_first;                                                      /* 10 */
    u64* bail_resolved;                                                   /* 11 */
    s32 (*ws_rescale_x_centered)(s32 x);                                  /* 12 */
    s32 (*ws_cull_x_margin)(void);                                        /* 13 */
    void (*ws_vertex_hook)(void* object, double x, double y, u64 tag);    /* 14 */
    u32 (*ws_adjust_clip_x)(u32 value, u32 flag, s32 c);                  /* 15 */
    void (*note_native_escape)(const void* ignored, s32 value, s32 detail); /* 16 */
    u32 (*load32_slow)(CpuContext* ctx, u32 address, u32 rt, u32 mask);   /* 17 */
    u32 (*load16_slow)(CpuContext* ctx, u32 address, u32 rt, u32 mask);   /* 18 */
    u32 (*load8)(CpuContext* ctx, u32 address, u32 rt, u32 mask);         /* 19 */
    u32 (*load32_cop2)(CpuContext* ctx, u32 address);                     /* 20 */
    void (*fetch)(CpuContext* ctx, u32 pc);                               /* 21 */
    u64 (*muldiv_begin)(CpuContext* ctx, u32 cycles);                     /* 22 */
    void (*muldiv_wait)(CpuContext* ctx);                                 /* 23 */
    u32 (*mult_latency)(s32 rs);                                          /* 24 */
    u32 (*multu_latency)(u32 rs);                                         /* 25 */
    void (*gte_wait)(CpuContext* ctx);                                    /* 26 */
    void (*gte_move_wait)(CpuContext* ctx, u32 reg);                      /* 27 */
    s32 (*precise_slice)(CpuContext* ctx, u32 block_pc, u32 insn_count, s32 zero); /* 28 */
    u32 (*gte_read_data)(CpuContext* ctx, u32 reg);                       /* 29 */
    u32 (*gte_read_ctrl)(CpuContext* ctx, u32 reg);                       /* 30 */
    void (*gte_write_data)(CpuContext* ctx, u32 reg, u32 value);          /* 31 */
    void (*gte_write_ctrl)(CpuContext* ctx, u32 reg, u32 value);          /* 32 */
    void (*note_rfe)(void);                                               /* 33 */
    u32 (*ws_scale_x_from_320)(u32 a);                                    /* 34 */
    void (*pgxp_note_sxy_store)(u32 address, u32 reg);                    /* 35 */
    u32 (*ws_scale_by_aspect)(u32 a);                                     /* 36 */
    u32 (*ws_scale_by_view)(u32 a);                                       /* 37 */
    u32 (*ws_unclamp)(u32 a);                                             /* 38 */
    u32 (*ws_branch_override)(u32 value, s32 flag);                       /* 39 */
    s32 (*ws_aspect_cone_decide)(u32 site, s32 a, s32 b, s32 c, s32 d, s32 e); /* 40 */
    u32 (*ws_widen_range)(u32 a);                                         /* 41 */
    int (*game_entry_valid)(u32 address);                                 /* 42 */
    const PgxpHookTable* pgxp_hooks;                                      /* 43 */
    u32 (*ws_extend_signed)(u32 a);                                       /* 44 */
    s32 (*mod_function_entry_hook)(CpuContext* ctx, u32 address);         /* 45 */
    u32* last_store_pc;                                                   /* 46 */
    s32 (*ws_branch_mask)(s32 a, s32 b);                                  /* 47 */
    s32 (*ws_branch_keep_rule)(u32 pc, u32 insn, s32 value, s32 taken);   /* 48 */
    u32 (*ws_scale_ratio)(u32 a, u32 b);                                  /* 49 */
    s32 (*nclip_sign)(s32 value, u32 site);                               /* 50 */
    void (*mod_instruction_hook)(CpuContext* ctx, u32 address, s32 value); /* 51 */
} OverlayHostTable;

KV_ABI_ASSERT(sizeof(OverlayHostTable) == 52 * sizeof(void*), "OverlayHostTable size");
KV_ABI_ASSERT(offsetof(OverlayHostTable, add_cycles) == 3 * 8, "OverlayHostTable.add_cycles");
KV_ABI_ASSERT(offsetof(OverlayHostTable, reserved) == 7 * 8, "OverlayHostTable.reserved");
KV_ABI_ASSERT(offsetof(OverlayHostTable, bail_pending) == 9 * 8, "OverlayHostTable.bail_pending");
KV_ABI_ASSERT(offsetof(OverlayHostTable, note_native_escape) == 16 * 8, "OverlayHostTable.note_native_escape");
KV_ABI_ASSERT(offsetof(OverlayHostTable, load32_slow) == 17 * 8, "OverlayHostTable.load32_slow");
KV_ABI_ASSERT(offsetof(OverlayHostTable, load32_cop2) == 20 * 8, "OverlayHostTable.load32_cop2");
KV_ABI_ASSERT(offsetof(OverlayHostTable, precise_slice) == 28 * 8, "OverlayHostTable.precise_slice");
KV_ABI_ASSERT(offsetof(OverlayHostTable, note_rfe) == 33 * 8, "OverlayHostTable.note_rfe");
KV_ABI_ASSERT(offsetof(OverlayHostTable, game_entry_valid) == 42 * 8, "OverlayHostTable.game_entry_valid");
KV_ABI_ASSERT(offsetof(OverlayHostTable, pgxp_hooks) == 43 * 8, "OverlayHostTable.pgxp_hooks");
KV_ABI_ASSERT(offsetof(OverlayHostTable, last_store_pc) == 46 * 8, "OverlayHostTable.last_store_pc");
KV_ABI_ASSERT(offsetof(OverlayHostTable, nclip_sign) == 50 * 8, "OverlayHostTable.nclip_sign");
KV_ABI_ASSERT(offsetof(OverlayHostTable, mod_instruction_hook) == 51 * 8, "OverlayHostTable.mod_instruction_hook");

/* ---- BIOS module libraries ------------------------------------------------ */

/* The contract version a BIOS module's `psx_bios_module_abi` must return, and
 * the code generator hash its `psx_bios_module_codegen_hash` must return (the
 * one that also names the module caches). */
#define BIOS_MODULE_ABI 0x00020002u
#define BIOS_MODULE_CODEGEN_HASH OVERLAY_CODEGEN_HASH

/* A cell holding null or the BIOS call hook (nonzero: handled, resume at ra). */
typedef int (*BiosDispatchOverrideFn)(CpuContext* ctx, u32 physical_pc);

/* The second table `psx_bios_module_init` receives: the services and cells a
 * BIOS module's dispatcher uses, 24 little-endian 8-byte fields (192 bytes).
 * The table is valid only during the call; the module keeps a copy. */
typedef struct BiosModuleCallbacks {
    u64 struct_size;                                                 /* 0: 192 */
    void (*fatal_overflow)(CpuContext* ctx);                         /* 8 */
    void (*fatal_break)(CpuContext* ctx, u32 code, u32 pc);          /* 16 */
    void (*fatal_misaligned)(CpuContext* ctx, u32 address, u32 pc);  /* 24 */
    void (*exception_return_check)(CpuContext* ctx);                 /* 32 */
    int (*dispatch_miss)(CpuContext* ctx, u32 pc, u32 return_pc);    /* 40 */
    int (*force_interp_at)(u32 physical);                            /* 48 */
    int (*static_code_usable)(u32 physical);                         /* 56 */
    int (*kernel_bless_at)(u32 key);                                 /* 64 */
    int (*in_game_module)(u32 pc);                                   /* 72 */
    int (*game_entered)(void);                                       /* 80 */
    void (*note_dispatch)(CpuContext* ctx, u32 pc);                  /* 88 */
    void (*trace_static_target)(u32 key);                            /* 96 */
    void (*reserved_hook)(void);                                     /* 104 */
    void (*note_segment_miss)(u32 pc, u32 key, u32 ra, u32 sp, u32 frame, u32 kind); /* 112 */
    BiosDispatchOverrideFn* dispatch_override;                       /* 120 */
    int* dispatch_depth;                                             /* 128 */
    u64* static_hits;                                                /* 136 */
    u32* last_static_target;                                         /* 144 */
    u64* bail_flattened;                                             /* 152 */
    u32* ram_mask;                                                   /* 160 */
    u64* frame_counter;                                              /* 168 */
    int* mod_hooks_active;                                           /* 176 */
    int (*mod_guest_address_hook)(CpuContext* ctx, u32 pc);          /* 184 */
} BiosModuleCallbacks;

#define BIOS_MODULE_CALLBACKS_SIZE 192u

KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, struct_size) == 0, "BiosModuleCallbacks.struct_size");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, fatal_overflow) == 8, "BiosModuleCallbacks.fatal_overflow");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, fatal_break) == 16, "BiosModuleCallbacks.fatal_break");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, fatal_misaligned) == 24, "BiosModuleCallbacks.fatal_misaligned");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, exception_return_check) == 32, "BiosModuleCallbacks.exception_return_check");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, dispatch_miss) == 40, "BiosModuleCallbacks.dispatch_miss");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, force_interp_at) == 48, "BiosModuleCallbacks.force_interp_at");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, static_code_usable) == 56, "BiosModuleCallbacks.static_code_usable");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, kernel_bless_at) == 64, "BiosModuleCallbacks.kernel_bless_at");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, in_game_module) == 72, "BiosModuleCallbacks.in_game_module");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, game_entered) == 80, "BiosModuleCallbacks.game_entered");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, note_dispatch) == 88, "BiosModuleCallbacks.note_dispatch");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, trace_static_target) == 96, "BiosModuleCallbacks.trace_static_target");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, reserved_hook) == 104, "BiosModuleCallbacks.reserved_hook");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, note_segment_miss) == 112, "BiosModuleCallbacks.note_segment_miss");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, dispatch_override) == 120, "BiosModuleCallbacks.dispatch_override");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, dispatch_depth) == 128, "BiosModuleCallbacks.dispatch_depth");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, static_hits) == 136, "BiosModuleCallbacks.static_hits");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, last_static_target) == 144, "BiosModuleCallbacks.last_static_target");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, bail_flattened) == 152, "BiosModuleCallbacks.bail_flattened");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, ram_mask) == 160, "BiosModuleCallbacks.ram_mask");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, frame_counter) == 168, "BiosModuleCallbacks.frame_counter");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, mod_hooks_active) == 176, "BiosModuleCallbacks.mod_hooks_active");
KV_ABI_ASSERT(offsetof(BiosModuleCallbacks, mod_guest_address_hook) == 184, "BiosModuleCallbacks.mod_guest_address_hook");
KV_ABI_ASSERT(sizeof(BiosModuleCallbacks) == BIOS_MODULE_CALLBACKS_SIZE, "BiosModuleCallbacks size");

/* ---- The compiled game module --------------------------------------------- */

/* One guest code range a compiled game function was built from. */
typedef struct CodeRange {
    u32 start;  /* guest address, KSEG0 form */
    u32 length; /* bytes, never 0 */
} CodeRange;

/* One enterable address of the compiled game. */
typedef struct GuestEntry {
    u32 guest_addr;  /* KSEG0 form; lookups compare all 32 bits */
    u32 entry_pc;    /* stored into ctx->pc before host_fn: 0 at a function start */
    u32 first_range; /* index into the code ranges */
    u32 range_count;
    CompiledFn host_fn;
} GuestEntry;

/* What the generated module hands over: the title's code window, its loaded
 * image, the tables, and what identifies the code it was compiled from. */
typedef struct GameModuleTables {
    u32 window_first;      /* first compiled word, KSEG0 */
    u32 window_last;       /* last compiled word, KSEG0 */
    u32 image_page_lo;     /* physical 4 KiB pages of the loaded image, */
    u32 image_page_count;  /* as game_module_contains answers them */
    const u16* entry_index; /* one slot per word of the window: 1-based entry number or 0 */
    u32 index_count;
    const GuestEntry* entries; /* ascending guest_addr */
    u32 entry_count;
    const CodeRange* ranges;   /* one per function start, ascending starts */
    u32 range_count;
    u32 function_count;
    u32 load_physical;     /* physical address of the executable's first payload byte */
    u8 window_sha256[32];  /* SHA-256 of the payload bytes of the code window */
} GameModuleTables;

KV_ABI_ASSERT(sizeof(CodeRange) == 8 && offsetof(CodeRange, length) == 4, "CodeRange layout");
KV_ABI_ASSERT(offsetof(GuestEntry, host_fn) == 16, "GuestEntry layout");
KV_ABI_ASSERT(offsetof(GameModuleTables, function_count) == 60, "GameModuleTables.function_count");
KV_ABI_ASSERT(offsetof(GameModuleTables, load_physical) == 64, "GameModuleTables.load_physical");
KV_ABI_ASSERT(offsetof(GameModuleTables, window_sha256) == 68, "GameModuleTables.window_sha256");
KV_ABI_ASSERT(sizeof(GameModuleTables) == 104, "GameModuleTables size");

/* The runtime's one clock and the 16.16 clock ratio (0x10000 = 1.0) that
 * scales instruction charges; compiled units' cycle routines act on them. */
extern GuestClock guest_clock;
extern u32 clock_ratio;

#ifdef __cplusplus
}
#endif

#undef KV_ABI_ASSERT

#endif
