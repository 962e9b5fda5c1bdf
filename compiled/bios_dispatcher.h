/* The BIOS module's dispatcher: takes a guest address, calls the compiled
 * function for it, and keeps going with the next guest address the function
 * leaves in the context until control leaves. C99, included at the end of a
 * generated BIOS unit, which first defines the table and the constants of the
 * image it was built from:
 *   BIOS_DISPATCH_TABLE, BIOS_DISPATCH_COUNT   the sorted DispatchEntry table
 *   BIOS_KERNEL_RAM_LO, BIOS_KERNEL_RAM_HI     the kernel copy in RAM
 *   BIOS_KERNEL_SRC_KEY                        0x1FC00000 + its ROM offset
 *   BIOS_SHELL_PHYS, BIOS_SHELL_LEN            the shell copy in RAM
 *   BIOS_SHELL_SRC_KEY                         0x1FC00000 + its ROM offset
 * A module library's unit includes kelvane/bios_module_prelude.h first: its
 * names reach the services and cells through the module's two tables. */
#ifndef KELVANE_COMPILED_BIOS_DISPATCHER_H
#define KELVANE_COMPILED_BIOS_DISPATCHER_H

#define KV_REG_A0 4
#define KV_REG_T0 8
#define KV_REG_T1 9
#define KV_REG_SP 29
#define KV_REG_RA 31
#define KV_KERNEL_LEN (BIOS_KERNEL_RAM_HI - BIOS_KERNEL_RAM_LO)

#ifndef KV_BIOS_MODULE_LIBRARY
/* The one-cycle charge of the dispatcher's own tick under a clock ratio. */
static void bios_module_add_scaled(void) { clock_add_scaled(1); }
static void bios_module_add_pending(u32 n) { clock_add_batched(n); }

/* Whether the mod hooks or the dispatch override may want this pass: their
 * writers keep a byte each of the rare cell's pass half (whose `mod_boot`
 * byte, read by the function-entry note itself, only costs the test here
 * until the boot entry). */
#define KV_DISPATCH_RARE() (dispatch_rare.half.pass != 0)
/* A flattened bail is noted at the next function entry. */
#define KV_NOTE_FLATTENED() (dispatch_rare.by.flattened = 1)
/* A bail goes into the bail table. */
#define KV_NOTE_BAIL(site_ra, site_sp, wild_pc, guest_sp) dispatch_note_bail(site_ra, site_sp, wild_pc, guest_sp)

/* The per-instruction tick of an instruction the dispatcher emulates. */
static void bios_module_tick(CpuContext* ctx, u32 mask) {
    const u8 i = ctx->load_absorb_index;
    if (ctx->load_absorb[i]) {
        ctx->load_absorb[i]--;
    } else if (clock_ratio != KV_RATIO_ONE) {
        bios_module_add_scaled();
    } else if (guest_clock.conservative | lockstep_active) {
        bios_module_add_pending(1);
    } else if (guest_clock.call_depth > 0 && !guest_clock.in_events) {
        guest_clock.pending += 1;
    } else {
        clock_add_cycles_runtime(1);
    }
    kv_clear_deps(ctx, mask);
    kv_commit(ctx);
}
#else
/* A module reaches the hooks and the override through its table: it asks
 * them on every pass. */
#define KV_DISPATCH_RARE() 1
/* The host's note of a module's dispatch compares the counter itself. */
#define KV_NOTE_FLATTENED() ((void)0)
/* A module's bails are counted through its table only. */
#define KV_NOTE_BAIL(site_ra, site_sp, wild_pc, guest_sp) ((void)0)

/* A module charges the tick through the host at once, as its functions do. */
static void bios_module_tick(CpuContext* ctx, u32 mask) {
    u32 cyc = 0;
    kv_tick(ctx, &cyc);
    kv_sync(&cyc);
    kv_clear_deps(ctx, mask);
    kv_commit(ctx);
}
#endif

/* The A0h, B0h and C0h trampolines: lui/addiu/jr t0 or addiu/jr t0. */
static int bios_module_vector(CpuContext* ctx, u32 pc, u32 phys) {
    static const u32 form1_masks[4] = {0x100, 0x100, 0x101, 0x001};
    static const u32 form2_masks[3] = {0x101, 0x101, 0x001};
    const u32 w0 = ctx->mem.read32(phys);
    const u32 w1 = ctx->mem.read32(phys | 4);
    const u32 w2 = ctx->mem.read32(phys | 8);
    const u32 w3 = ctx->mem.read32(phys | 0xC);
    u32 target, i;
    if ((w0 >> 16) == 0x3C08u && (w1 >> 16) == 0x2508u && w2 == 0x01000008u && w3 == 0) {
        target = (w0 << 16) + (u32)(s32)(s16)(w1 & 0xFFFF);
        for (i = 0; i < 4; ++i) {
            cpu_fetch(ctx, pc | (i * 4));
            bios_module_tick(ctx, form1_masks[i]);
        }
    } else if ((w0 >> 16) == 0x2408u && w1 == 0x01000008u && w2 == 0 && w3 == 0) {
        target = (u32)(s32)(s16)(w0 & 0xFFFF);
        for (i = 0; i < 3; ++i) {
            cpu_fetch(ctx, pc | (i * 4));
            bios_module_tick(ctx, form2_masks[i]);
        }
    } else {
        return 0;
    }
    dbg_bioscall_record(phys, ctx->gpr[KV_REG_T1], target, ctx->gpr[KV_REG_A0], ctx->gpr[KV_REG_A0 + 1],
                        ctx->gpr[KV_REG_A0 + 2], ctx->gpr[KV_REG_A0 + 3], ctx->gpr[KV_REG_RA]);
    ctx->gpr[KV_REG_T0] = target;
    ctx->pc = target;
    return 1;
}

static void bios_module_finish(CpuContext* ctx, int outermost, u32 return_pc) {
    ctx->pc = 0;
    --dispatch_depth;
    if (outermost) {
        cpu_safe_point_at(ctx, return_pc);
        if (ctx->pc == return_pc) ctx->pc = 0;
    }
}

static int bios_module_sp_in_scratchpad(u32 sp) { return (sp & 0xFFFFFC00u) == 0x1F800000u; }

/* The table row of key k, -1 when the table has none: a bisection. */
static s32 bios_module_find(u32 k) {
    s32 lo = 0, hi = (s32)BIOS_DISPATCH_COUNT - 1;
    while (lo <= hi) {
        const s32 m = (lo + hi) / 2;
        const u32 mk = (u32)BIOS_DISPATCH_TABLE[m].key;
        if (mk == k) return m;
        if (mk > k)
            hi = m - 1;
        else
            lo = m + 1;
    }
    return -1;
}

/* The bisection's answers for the keys dispatched last, one slot per key
 * hash: the table never changes, so an answer stands for good. A slot holds
 * its key and the row + 2 (1: no row; 0: the slot is empty). The game's own
 * addresses, which have no row, are most of the dispatches. */
#define KV_FIND_CACHE_SLOTS 1024u
typedef struct BiosFindSlot {
    u32 key;
    s32 row2;
} BiosFindSlot;
static BiosFindSlot bios_module_find_cache[KV_FIND_CACHE_SLOTS];

static s32 bios_module_find_cached(u32 k) {
    BiosFindSlot* slot = &bios_module_find_cache[(k >> 2) & (KV_FIND_CACHE_SLOTS - 1u)];
    if (slot->row2 != 0 && slot->key == k) return slot->row2 - 2;
    {
        const s32 row = bios_module_find(k);
        slot->key = k;
        slot->row2 = row + 2;
        return row;
    }
}

#ifndef KV_BIOS_MODULE_LIBRARY
/* Nonzero when the table has a row for a RAM key outside the kernel copy;
 * without one, a RAM address outside the kernel and the shell copies has no
 * row, and such an address goes straight to the game's quick dispatch, which
 * takes it only when it lies in the game's image. */
static int bios_module_ram_rows;

static int bios_module_game_quick(CpuContext* ctx, u32 pc, u32 phys) {
    return !bios_module_ram_rows && phys <= mem_ram_mask && phys - BIOS_KERNEL_RAM_LO >= KV_KERNEL_LEN &&
           cpu_dispatch_game(ctx, pc);
}
#else
#define bios_module_game_quick(ctx, pc, phys) 0
#endif

/* One pass's table work: key, table row, bless check, call. */
static void bios_module_lookup(CpuContext* ctx, u32 pc, u32 phys, u32 return_pc) {
    u32 k = phys & (phys < 0x800000u ? mem_ram_mask : 0x1FFFFFFFu);
    s32 mid;
    u32 canonical = 0;
    if (k - BIOS_KERNEL_SRC_KEY < KV_KERNEL_LEN)
        k = k - BIOS_KERNEL_SRC_KEY + BIOS_KERNEL_RAM_LO;
    else if (k - BIOS_SHELL_PHYS < BIOS_SHELL_LEN)
        k = k - BIOS_SHELL_PHYS + BIOS_SHELL_SRC_KEY;
    mid = bios_module_find_cached(k);
    if (mid >= 0) {
        int usable = 1;
        if (k - BIOS_KERNEL_RAM_LO < KV_KERNEL_LEN) {
            usable = mem_kernel_blessed(k) != 0;
            canonical = k;
        } else if (k - BIOS_SHELL_SRC_KEY < BIOS_SHELL_LEN) {
            canonical = k - BIOS_SHELL_SRC_KEY + 0x80000000u + BIOS_SHELL_PHYS;
        } else if ((k & 0x1FF80000u) == 0x1FC00000u) {
            canonical = k | 0xA0000000u;
        }
        if (usable) {
            last_func_addr = k;
            dbg_dispatch_tail_note(k);
            if (canonical && (canonical ^ pc) >= 0x20000000u)
                dispatch_note_segment_miss(pc, canonical, ctx->gpr[KV_REG_RA], ctx->gpr[KV_REG_SP],
                                           (u32)frame_counter, 1);
#ifndef KV_BIOS_MODULE_LIBRARY
            /* The run a function's direct calls work for (bios_direct.h). */
            bios_pass.return_pc = return_pc;
            bios_pass.depth = 0;
#endif
            BIOS_DISPATCH_TABLE[mid].function(ctx);
            ++static_hits;
            return;
        }
    }
    if (!cpu_dispatch_miss(ctx, pc, return_pc)) cpu_unknown_dispatch(ctx, pc, k);
}

static void bios_module_run(CpuContext* ctx, u32 pc, u32 return_pc) {
    const int outermost = dispatch_depth == 0;
    const u32 entry_sp = ctx->gpr[KV_REG_SP];
    ++dispatch_depth;
    for (;;) {
        const u32 phys = pc & 0x1FFFFFFFu;
        int handled = 0;
        dispatch_on_enter(ctx, pc);
        ctx->pc = 0;
        if (KV_DISPATCH_RARE()) {
            if (mod_hooks_active && mod_guest_address_hook(ctx, pc)) handled = 1;
            if (!handled && dispatch_override && dispatch_override(ctx, phys)) {
                ctx->pc = ctx->gpr[KV_REG_RA];
                handled = 1;
            }
        }
        if (!handled) {
            /* The game's quick dispatch first: it takes no vector address. */
            const int in_shell = phys - BIOS_SHELL_PHYS < BIOS_SHELL_LEN;
            if (!in_shell && bios_module_game_quick(ctx, pc, phys)) {
                handled = 1;
            } else if (((phys & ~0x10u) == 0xA0u || phys == 0xC0u) && bios_module_vector(ctx, pc, phys)) {
                handled = 1;
            } else {
                const int game = game_module_contains(pc);
                if ((in_shell && dispatch_game_entry_reached()) || (in_shell && game && mem_bios_code_intact(phys)) ||
                    (game && mem_needs_interp(phys)))
                    handled = cpu_dispatch_miss(ctx, pc, return_pc) != 0;
            }
        }
        if (!handled) bios_module_lookup(ctx, pc, phys, return_pc);
        cpu_exception_return_check(ctx);

        if (bail_pending) {
            if (return_pc && ctx->pc == return_pc && ctx->gpr[KV_REG_SP] == entry_sp) {
                bail_pending = 0;
                ++bail_resolved;
                bios_module_finish(ctx, outermost, return_pc);
                return;
            }
            if (!outermost) {
                --dispatch_depth;
                return;
            }
            bail_pending = 0;
            ++bail_flattened;
            KV_NOTE_FLATTENED();
            pc = ctx->pc;
            continue;
        }
        if (ctx->pc == 0) {
            if (return_pc == 0) {
                --dispatch_depth;
                if (outermost) cpu_safe_point(ctx);
                return;
            }
            if (ctx->gpr[KV_REG_RA] == return_pc && ctx->gpr[KV_REG_SP] == entry_sp) {
                bios_module_finish(ctx, outermost, return_pc);
                return;
            }
            ++bail_first;
            KV_NOTE_BAIL(return_pc, entry_sp, ctx->gpr[KV_REG_RA], ctx->gpr[KV_REG_SP]);
            bail_pending = 1;
            ctx->pc = ctx->gpr[KV_REG_RA];
            if (!outermost) {
                --dispatch_depth;
                return;
            }
            bail_pending = 0;
            ++bail_flattened;
            KV_NOTE_FLATTENED();
            pc = ctx->pc;
            continue;
        }
        if (ctx->pc != return_pc) {
            pc = ctx->pc;
            continue;
        }
        {
            const u32 sp = ctx->gpr[KV_REG_SP];
            if (sp == entry_sp || (ctx->gpr[KV_REG_RA] == return_pc &&
                                   bios_module_sp_in_scratchpad(sp) != bios_module_sp_in_scratchpad(entry_sp))) {
                bios_module_finish(ctx, outermost, return_pc);
                return;
            }
        }
        pc = return_pc;
    }
}

static void bios_module_dispatch(CpuContext* ctx, u32 pc) { bios_module_run(ctx, pc, 0); }
static void bios_module_call(CpuContext* ctx, u32 pc, u32 return_pc) { bios_module_run(ctx, pc, return_pc); }

#ifndef KV_BIOS_MODULE_LIBRARY
__attribute__((constructor)) static void bios_module_static_init(void) {
    u32 i;
    cps_code_form = 1;
    for (i = 0; i < BIOS_DISPATCH_COUNT; ++i) {
        const u32 k = (u32)BIOS_DISPATCH_TABLE[i].key;
        if (k < 0x800000u && k - BIOS_KERNEL_RAM_LO >= KV_KERNEL_LEN) bios_module_ram_rows = 1;
    }
}
#endif

#endif
