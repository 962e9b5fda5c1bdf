/* kernel function [0x00000540, 0x00000560), key 0x00000540 */
void func_00000540(CpuContext* ctx) {
    u32* const r = ctx->gpr;
    u32 cyc = 0;
    (void)r;
    guest_clock.call_depth += 1;
    current_func = 0x00000540u;
    /* A nonzero pc on entry selects a block to continue at. It is cleared first, so that the value
       is not taken for a selector again. 0xBFC1E524 is the ROM address that stands for 0x550; any
       other value starts at the top. */
    if (ctx->pc) {
        const u32 sel = ctx->pc;
        ctx->pc = 0;
        switch (sel) {
        case 0xBFC1E524u: goto L_00000550;
        case 0xBFC1E52Cu: goto L_00000558;
        default: break;
        }
    }
L_00000540:;
    /* 00000540: 8C880000  lw r8, 0x0(r4) */
    KV_FETCH_RAM(0x00000540u);
    {
        const u32 addr = r[4] + 0x0u;
        /* A misaligned address leaves before r8 or r4 is written, so the exception sees the
           registers as they were before the load. */
        if (addr & 3) {
            KV_SYNC();
            cpu_address_error(ctx, addr, 0x00000540u);
            KV_EXIT();
        }
        {
            const u32 v = kv_load32(ctx, addr, 8, 0x10u, KV_PENDING_UNKNOWN, &cyc);
            r[8] = v;
            KV_HOOK(pgxp_on_load(ctx, 0x8C880000u, addr, v));
        }
    }
    /* 00000544: 24840004  addiu r4, r4, 0x4 */
    KV_STEP_AFTER_LOAD(8u, 0x10u);
    {
        /* The operands are copied first because r4 is both source and result, and the hook needs
           its old value. */
        const u32 a = r[4], b = 0x4u, v = a + b;
        r[4] = v;
        KV_HOOK(pgxp_on_alu(ctx, 0x24840004u, v, a, b));
    }
    /* 00000548: 1500FFFD  bne r8, r0, 0x00000540 */
    KV_TICK();
    KV_CLEAR(8);
    KV_COMMIT_NONE();
    {
        /* The condition is read before the delay slot, which on MIPS runs before the jump but must
           not change the decision. */
        const u32 ba = r[8], bb = r[0];
        /* 0000054C: 00000000  nop */
        KV_TICK();
        KV_SYNC();
        cpu_flush_cycles();
        if (ba != bb) {
            KV_SAFE_POINT(0x00000540u);
            goto L_00000540;
        }
        KV_SAFE_POINT(0x00000550u);
        goto L_00000550;
    }
L_00000550:;
    /* The quick form charges its words in one sum. When the test fails, control drops to the exact
       form of the same instructions below. */
    if (KV_QUIET() && KV_CACHED(0x00000550u)) {
        /* 00000550: 0C000180  jal 0x00000600 */
        {
            /* The link is 0x550 + 8, past the delay slot. */
            r[31] = 0x00000558u;
            /* 00000554: 00000000  nop */
            r[31] = 0x00000558u;
            cyc += 2;
            KV_CLEAR(31);
            KV_QUIET_COMMIT();
            KV_QUIET_TRANSFER(0x00000600u);
            /* The call is no nested C call: the target goes into pc and the function is left.
               Selector 0xBFC1E52C leads back in at the return address 0x558. */
            ctx->pc = 0x00000600u;
            KV_EXIT();
        }
    }
    /* 00000550: 0C000180  jal 0x00000600 */
    KV_FETCH_RAM(0x00000550u);
    KV_TICK();
    KV_CLEAR(31);
    KV_COMMIT();
    {
        r[31] = 0x00000558u;
        /* 00000554: 00000000  nop */
        KV_TICK();
        KV_COMMIT_NONE();
        r[31] = 0x00000558u;
        KV_TRANSFER(0x00000600u);
        ctx->pc = 0x00000600u;
        KV_EXIT();
    }
L_00000558:;
    if (KV_QUIET() && KV_CACHED(0x00000558u)) {
        /* 00000558: 24020001  addiu r2, r0, 0x1 */
        {
            const u32 a = r[0], b = 0x1u;
            r[2] = a + b;
        }
        /* 0000055C: 00000000  nop */
        cyc += 2;
        KV_CLEAR(2);
        KV_QUIET_COMMIT();
    } else {
        /* 00000558: 24020001  addiu r2, r0, 0x1 */
        KV_FETCH_RAM(0x00000558u);
        KV_TICK();
        KV_CLEAR(2);
        KV_COMMIT();
        {
            const u32 a = r[0], b = 0x1u, v = a + b;
            r[2] = v;
            KV_HOOK(pgxp_on_alu(ctx, 0x24020001u, v, a, b));
        }
        /* 0000055C: 00000000  nop */
        KV_TICK();
        KV_COMMIT_NONE();
    }
    KV_SYNC();
    cpu_flush_cycles();
    KV_SAFE_POINT(0x00000560u);
    /* 0x560 lies past this function's end, so running on means handing that address over in pc. */
    ctx->pc = 0x00000560u;
    KV_EXIT();
}
