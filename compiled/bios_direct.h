/* Direct calls between the compiled ROM functions of a BIOS unit. C99,
 * included by a generated BIOS unit (not a module library's) after
 * unit_routines.h.
 *
 * A guest `jal` from a function in uncached ROM to another function there
 * leaves with the callee's address; the dispatcher then makes one pass to
 * enter the callee and one to come back to the caller's block at the return
 * address. Neither pass charges a cycle. Where the generator finds such a
 * call (callee and return block both KSEG1 ROM code with a table row of their
 * own: no bless check, no vector, not the game's), the caller may make both
 * passes itself: it calls the callee directly and, when the callee leaves at
 * the return address, goes on at its block there. It keeps what each pass
 * does that anything reads: the table hit count, the exception-return check
 * at the end of a pass, the function-entry note (its dispatch ring), the last
 * table key, the dispatch-tail note. A pass the dispatcher would make
 * differently is left to it:
 *   - a rare cell byte is set (the mod hooks, the dispatch override, a plan
 *     waiting for the boot entry, the entry note's traces and watches, a
 *     flattened bail), the service recorder runs, or a bail is pending;
 *   - the callee's address or the return address is the run's return
 *     address, where the dispatcher may end the run;
 *   - the callee leaves anywhere else (another pc, pc 0, a bail), or the
 *     state above changed while it ran: the caller returns at once and the
 *     dispatcher ends the callee's pass as if the callee had returned to it;
 *   - the direct calls nest deeper than KV_DIRECT_DEPTH on the host stack:
 *     the caller leaves as before, and each caller above it then returns to
 *     the dispatcher (the pc it finds is none of their return addresses).
 * A longjmp out of the callee (an exception's return, a thread switch) skips
 * the caller's frame as it skips the dispatcher's. */
#ifndef KELVANE_COMPILED_BIOS_DIRECT_H
#define KELVANE_COMPILED_BIOS_DIRECT_H

/* What a function's entry knows of the dispatcher run it works for: the
 * run's return address and how many direct calls above it are on the host
 * stack. The dispatcher writes it before each function it calls, a direct
 * caller before the callee; a function with direct calls reads it once at
 * its entry (nested runs in between write it too). */
typedef struct BiosPass {
    u32 return_pc;
    u32 depth;
} BiosPass;
static BiosPass bios_pass;

#define KV_DIRECT_DEPTH 16u
#define KV_DIRECT_PROLOGUE() const BiosPass kv_pass = bios_pass

/* Nothing the dispatcher's pass tests besides the table would act. */
static inline KV_ALWAYS_INLINE int kv_direct_plain(void) {
    return (dispatch_rare.half.enter | dispatch_rare.half.pass | (u32)service_trace_on | (u32)bail_pending) == 0;
}

static inline KV_ALWAYS_INLINE int kv_direct_ready(BiosPass pass, u32 target, u32 next) {
    return kv_direct_plain() && pass.depth < KV_DIRECT_DEPTH && target != pass.return_pc && next != pass.return_pc;
}

/* The end of the caller's pass with the callee's address, and the callee's
 * pass up to its call. */
static inline KV_ALWAYS_INLINE void kv_direct_enter(CpuContext* ctx, BiosPass pass, u32 target, u32 key) {
    ++static_hits;
    ctx->pc = target;
    cpu_exception_return_check(ctx);
    dispatch_on_enter(ctx, target);
    ctx->pc = 0;
    last_func_addr = key;
    dbg_dispatch_tail_note(key);
    bios_pass.return_pc = pass.return_pc;
    bios_pass.depth = pass.depth + 1;
}

/* After the callee: 1 with the end of its pass and the pass into the return
 * block up to its call made when the callee left at the return address and
 * the dispatcher would go on there; 0 (nothing done) otherwise. */
static inline KV_ALWAYS_INLINE int kv_direct_back(CpuContext* ctx, u32 next, u32 key) {
    if (ctx->pc != next || !kv_direct_plain()) return 0;
    ++static_hits;
    cpu_exception_return_check(ctx);
    dispatch_on_enter(ctx, next);
    ctx->pc = 0;
    last_func_addr = key;
    dbg_dispatch_tail_note(key);
    return 1;
}

/* The return block's entry, as the caller's prologue makes it. */
#define KV_DIRECT_RESUME(key) \
    do { \
        guest_clock.call_depth += 1; \
        current_func = (key); \
    } while (0)

#endif
