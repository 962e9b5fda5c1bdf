/* The five precision-geometry hooks that compiled code calls after an
 * instruction, and the SXY store note of SWC2. */
#ifndef KELVANE_CORE_PGXP_PGXP_HOOKS_H
#define KELVANE_CORE_PGXP_PGXP_HOOKS_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero while the shadow is live; every hook returns at once otherwise,
 * so compiled code tests it before the call. */
extern int pgxp_live;

void pgxp_on_load(CpuContext* ctx, u32 insn, u32 address, u32 value);
void pgxp_on_store(CpuContext* ctx, u32 insn, u32 address, u32 value);
void pgxp_on_alu(CpuContext* ctx, u32 insn, u32 result, u32 a, u32 b);
void pgxp_on_muldiv(CpuContext* ctx, u32 insn, u32 hi, u32 lo, u32 rs, u32 rt);
void pgxp_on_cop2(CpuContext* ctx, u32 insn, u32 value, u32 address);
/* The five above as one table, for native modules. */
extern const PgxpHookTable pgxp_hook_table;
/* After an SWC2 of GTE register 12-15 (and its memory write): the register's
 * record goes to the stored word, unless recording is paused. */
void pgxp_note_sxy_store(u32 address, u32 gte_register);

#ifdef __cplusplus
}
#endif

#endif
