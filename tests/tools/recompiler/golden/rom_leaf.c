/* ROM function [0xBFC00000, 0xBFC0000C), key 0x1FC00000 */
void func_BFC00000(CpuContext* ctx) {
    u32* const r = ctx->gpr;
    u32 cyc = 0;
    (void)r;
    int rq = 0; /* a ROM run's fetches were charged at once */
    guest_clock.call_depth += 1;
    current_func = 0x1FC00000u;
    if (KV_ROM_QUIET(15)) {
        KV_ROM_QUIET_START();
        /* BFC00000: 24820001  addiu r2, r4, 0x1 */
        {
            const u32 a = r[4], b = 0x1u;
            r[2] = a + b;
        }
        /* BFC00004: 03E00008  jr r31 */
        {
            /* BFC00008: 00000000  nop */
            cyc += 15;
            KV_CLEAR(2);
            KV_CLEAR(4);
            KV_CLEAR(31);
            KV_QUIET_COMMIT();
            const u32 target = r[31];
            KV_ROM_QUIET_FLUSH();
            KV_QUIET_SAFE_POINT(target);
            ctx->pc = target;
            KV_EXIT();
        }
    }
    /* BFC00000: 24820001  addiu r2, r4, 0x1 */
    KV_FETCH_ROM_RUN(0xBFC00000u, 3);
    KV_TICK();
    KV_CLEAR(2);
    KV_CLEAR(4);
    KV_COMMIT();
    {
        const u32 a = r[4], b = 0x1u, v = a + b;
        r[2] = v;
        KV_HOOK(pgxp_on_alu(ctx, 0x24820001u, v, a, b));
    }
    /* BFC00004: 03E00008  jr r31 */
    KV_FETCH_ROM_RUN_SECOND(0xBFC00004u);
    KV_TICK();
    KV_CLEAR(31);
    KV_COMMIT_NONE();
    {
        /* BFC00008: 00000000  nop */
        KV_FETCH_ROM_RUN_THIRD(0xBFC00008u);
        KV_TICK();
        const u32 target = r[31];
        KV_TRANSFER(target);
        ctx->pc = target;
        KV_EXIT();
    }
}
