/* A small overlay module for the loader tests, built by gcc and by tcc in
 * several variants that each break one rule of the module contract. Its
 * functions count cycles locally, as generated modules do, and leave the
 * counted cycles for overlay_flush_cycles.
 *
 *   func_8001A000  adds 1 to v0 and counts 10 cycles
 *   func_8001A100  with a0 set, calls the guest at a0 through the host
 *                  table (without committing its own cycles first); counts
 *                  7 cycles before and 3 after
 *   func_8001A200  stores a0 at the address in a1 through the memory
 *                  callbacks, then reports an escape when a2 is set
 *   func_8001A300  exported, but no manifest lists it in the tests
 *
 * For shadow runs (variant "shadow" only), three functions that return to ra
 * as generated code does:
 *   func_8001A400  adds 1 to v0
 *   func_8001A500  counts as many cycles as a3 holds
 *   func_8001A600  makes a system call with a0, then does what func_8001A500 does */
#include "kelvane/abi.h"

#ifndef FIXTURE_ABI
#define FIXTURE_ABI 0x2001Eu
#endif

static const OverlayHostTable* host;
static u32 counted;

#ifndef FIXTURE_NO_ABI
u32 overlay_abi(void) { return FIXTURE_ABI; }
#endif
#ifdef FIXTURE_PAIR
u64 overlay_pair_id(void) { return FIXTURE_PAIR; }
#endif
#ifndef FIXTURE_NO_INIT
void overlay_init(const OverlayHostTable* table) { host = table; }
#endif
#ifndef FIXTURE_NO_FLUSH
void overlay_flush_cycles(void) {
    if (counted) {
        u32 n = counted;
        counted = 0;
        host->add_cycles(n);
    }
}
#endif

#ifdef FIXTURE_LOWER
#define FIRST func_8001a000
#else
#define FIRST func_8001A000
#endif

void FIRST(CpuContext* ctx) {
    ctx->gpr[2] += 1;
    counted += 10;
    ctx->pc = 0;
}

void func_8001A100(CpuContext* ctx) {
    counted += 7;
    if (ctx->gpr[4]) {
        u32 target = ctx->gpr[4];
        ctx->gpr[4] = 0;
        host->call_guest(ctx, target, 0);
    }
    counted += 3;
    ctx->pc = 0;
}

void func_8001A200(CpuContext* ctx) {
    ctx->mem.write32(ctx->gpr[5], ctx->gpr[4]);
    if (ctx->gpr[6]) {
        ctx->pc = ctx->gpr[6];
        host->note_native_escape(0, 1, 2);
        return;
    }
    ctx->pc = 0;
}

void func_8001A300(CpuContext* ctx) { ctx->pc = 0; }

#ifdef FIXTURE_SHADOW
void func_8001A400(CpuContext* ctx) {
    ctx->gpr[2] += 1;
    ctx->pc = ctx->gpr[31];
}

void func_8001A500(CpuContext* ctx) {
    counted += ctx->gpr[7];
    ctx->pc = ctx->gpr[31];
}

void func_8001A600(CpuContext* ctx) {
    host->syscall(ctx);
    counted += ctx->gpr[7];
    ctx->pc = ctx->gpr[31];
}
#endif
