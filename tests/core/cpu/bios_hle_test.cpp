// The BIOS call hook: the event functions of the kernel-call tier on a table
// the test lays out, the boot skip, the call ring, and a guest program whose
// B0h event calls go through the fast path or through a kernel in guest code
// with the same end state.
#include "hlerom_fixture.h"
#include "fixture_missing.h"

#ifdef KELVANE_HLEROM_IMAGE

#include <vector>

namespace hlerom {
namespace {

constexpr u32 ANCHOR = 0x80000A00u;  // a synthetic DeliverEvent return anchor
constexpr u32 TABLE = 0x80001000u;
constexpr u32 A0 = 4, T1 = 9, V0 = 2, RA = 31;

class BiosHle : public HleRom {
protected:
    // An event table of n blocks; the statuses given fill the first blocks.
    void table(u32 n, std::vector<u32> statuses = {}) {
        mem_write32(0x80000120u, TABLE);
        mem_write32(0x80000124u, n * 28);
        for (u32 i = 0; i < n * 7; ++i) mem_write32(TABLE + 4 * i, 0);
        for (u32 i = 0; i < statuses.size(); ++i) mem_write32(block(i) + 4, statuses[i]);
    }
    static u32 block(u32 i) { return TABLE + 28 * i; }
    static u32 status(u32 i) { return mem_read32(block(i) + 4); }

    // One B0h call through the hook; returns whether it was handled, with
    // the result in v0 and the cycles it charged.
    bool b0(u32 fn, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0) {
        ctx.gpr[T1] = fn;
        ctx.gpr[A0] = a0;
        ctx.gpr[A0 + 1] = a1;
        ctx.gpr[A0 + 2] = a2;
        ctx.gpr[A0 + 3] = a3;
        ctx.gpr[V0] = 0xDEAD;
        const u64 before = clock_now();
        const bool handled = bios_hle_call_hook(&ctx, 0xB0) != 0;
        cycles = clock_now() - before;
        return handled;
    }
    u64 cycles = 0;
};

TEST_F(BiosHle, ConfigurationFollowsTheImageAnchors) {
    // The built-in image's case: no DeliverEvent anchor, a shell anchor.
    power_on(0x30000, 0);
    bios_hle_configure(1, 1);
    EXPECT_EQ(bios_hle_kernel_tier_active(), 0);
    EXPECT_EQ(bios_hle_boot_skip_enabled(), 1);
    EXPECT_EQ(dispatch_override, &bios_hle_call_hook) << "installed for logging";
    EXPECT_STREQ(bios_hle_mode_name(), "LLE (recompiled BIOS)");
    table(4);
    EXPECT_FALSE(b0(0x08, 1, 2, 0x2000, 0)) << "left to the kernel";
    EXPECT_EQ(bios_hle_call_record(0)->route, BIOS_ROUTE_KERNEL);

    power_on(0, ANCHOR);
    bios_hle_configure(1, 1);
    EXPECT_EQ(bios_hle_kernel_tier_active(), 1);
    EXPECT_EQ(bios_hle_boot_skip_enabled(), 0);
    EXPECT_STREQ(bios_hle_mode_name(), "HLE (LLE fallback)");

    bios_hle_configure(0, 1);
    EXPECT_EQ(dispatch_override, nullptr) << "nothing asked that the image allows";
    bios_hle_configure(1, 0);
    ASSERT_EQ(bios_backend_select(&module), 1);
    EXPECT_EQ(bios_hle_kernel_tier_active(), 0) << "a new selection switches both off";
    EXPECT_EQ(dispatch_override, nullptr);
}

TEST_F(BiosHle, EventFunctionsOnTheTable) {
    power_on(0, ANCHOR);
    bios_hle_configure(1, 0);

    table(4, {0x1000, 0x2000});
    ASSERT_TRUE(b0(0x08, 0xF0000001u, 2, 0x2000, 0));
    EXPECT_EQ(ctx.gpr[V0], 0xF1000002u);
    EXPECT_EQ(cycles, 58u) << "40 + 6 x three blocks examined";
    EXPECT_EQ(status(2), 0x1000u);
    EXPECT_EQ(mem_read32(block(2) + 0), 0xF0000001u);
    EXPECT_EQ(mem_read32(block(2) + 8), 2u);
    EXPECT_EQ(mem_read32(block(2) + 12), 0x2000u);

    table(4, {0x1000, 0x1000, 0x1000, 0x1000});
    ASSERT_TRUE(b0(0x08, 1, 2, 0x2000, 0));
    EXPECT_EQ(ctx.gpr[V0], 0xFFFFFFFFu) << "no free block";
    EXPECT_EQ(cycles, 40u + 6 * 4);

    table(5);
    ASSERT_TRUE(b0(0x07, 1, 2));
    EXPECT_EQ(ctx.gpr[V0], 0u);
    EXPECT_EQ(cycles, 36u + 12 * 5) << "no matching block";

    // A ready block: TestEvent takes the readiness once.
    table(3, {0, 0x4000});
    ASSERT_TRUE(b0(0x0B, 0xF1000001u));
    EXPECT_EQ(ctx.gpr[V0], 1u);
    EXPECT_EQ(status(1), 0x2000u);
    EXPECT_EQ(cycles, 40u);
    ASSERT_TRUE(b0(0x0B, 0xF1000001u));
    EXPECT_EQ(ctx.gpr[V0], 0u);

    // Enable and disable change only blocks in use; close frees.
    table(3, {0, 0x1000});
    ASSERT_TRUE(b0(0x0C, 0xF1000000u));
    EXPECT_EQ(status(0), 0u);
    ASSERT_TRUE(b0(0x0C, 0xF1000001u));
    EXPECT_EQ(status(1), 0x2000u);
    ASSERT_TRUE(b0(0x0D, 0xF1000001u));
    EXPECT_EQ(status(1), 0x1000u);
    ASSERT_TRUE(b0(0x09, 0xF1000001u));
    EXPECT_EQ(ctx.gpr[V0], 1u);
    EXPECT_EQ(status(1), 0u);
    EXPECT_EQ(cycles, 36u);
}

TEST_F(BiosHle, HandlesOutsideTheTableAreRefused) {
    power_on(0, ANCHOR);
    bios_hle_configure(1, 0);
    table(2, {0x4000, 0x4000});
    // The word after the table: a handle with index n must not reach it.
    mem_write32(block(2) + 4, 0x4000);
    for (u32 fn : {0x09u, 0x0Bu, 0x0Cu, 0x0Du}) {
        for (u32 handle : {0xF1000002u, 0xF100FFFFu}) {
            ASSERT_TRUE(b0(fn, handle)) << fn;
            EXPECT_EQ(ctx.gpr[V0], 0u) << std::hex << fn << " " << handle;
        }
    }
    EXPECT_EQ(mem_read32(block(2) + 4), 0x4000u);
    // The index is the low 16 bits whatever the upper ones say.
    ASSERT_TRUE(b0(0x0B, 0x00010001u));
    EXPECT_EQ(ctx.gpr[V0], 1u);
}

TEST_F(BiosHle, TablesTheTierCannotTrustAndOtherCallsGoToTheKernel) {
    power_on(0, ANCHOR);
    bios_hle_configure(1, 0);
    struct Case {
        const char* what;
        u32 base, size, fn;
    } cases[] = {
        {"no table", 0, 28 * 4, 0x08},
        {"smaller than a block", TABLE, 27, 0x08},
        {"more than 4096 blocks", TABLE, 28 * 4097, 0x08},
        {"WaitEvent", TABLE, 28 * 4, 0x0A},
        {"below the event functions", TABLE, 28 * 4, 0x06},
        {"above them", TABLE, 28 * 4, 0x0E},
    };
    for (const Case& c : cases) {
        mem_write32(0x80000120u, c.base);
        mem_write32(0x80000124u, c.size);
        EXPECT_FALSE(b0(c.fn, 1, 2)) << c.what;
        EXPECT_EQ(ctx.gpr[V0], 0xDEADu) << c.what;
        EXPECT_EQ(cycles, 0u) << c.what;
    }
    mem_write32(0x80000124u, 28 * 4096);
    EXPECT_TRUE(b0(0x07, 1, 2)) << "4096 blocks are still taken";
    ctx.gpr[T1] = 0x08;
    EXPECT_EQ(bios_hle_call_hook(&ctx, 0xA0), 0);
    EXPECT_EQ(bios_hle_call_hook(&ctx, 0xC0), 0);
    EXPECT_EQ(bios_hle_call_hook(&ctx, 0x1234), 0);
}

TEST_F(BiosHle, CallRingFoldsRepeatsAndForgetsOldRecords) {
    power_on(0, 0);
    bios_hle_configure(1, 0);
    ctx.gpr[T1] = 0x3F;
    ctx.gpr[RA] = 0x80010000u;
    for (int i = 0; i < 9; ++i) bios_hle_call_hook(&ctx, 0xA0);
    ASSERT_EQ(bios_hle_call_total(), 1u);
    const BiosCallRecord* r = bios_hle_call_record(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->repeat, 9u);
    EXPECT_EQ(r->vec, 0xA0u);
    EXPECT_EQ(r->fn, 0x3Fu);
    EXPECT_EQ(r->ra, 0x80010000u);

    // A repeat is found among the newest eight records, not further back.
    for (u32 fn = 0; fn < 8; ++fn) {
        ctx.gpr[T1] = fn;
        bios_hle_call_hook(&ctx, 0xC0);
    }
    ctx.gpr[T1] = 0x3F;
    bios_hle_call_hook(&ctx, 0xA0);
    EXPECT_EQ(bios_hle_call_total(), 10u);

    for (u32 i = 0; i < BIOS_CALL_RING + 10; ++i) {
        ctx.gpr[A0] = i;
        bios_hle_call_hook(&ctx, 0xA0);
    }
    const u64 total = bios_hle_call_total();
    EXPECT_EQ(bios_hle_call_record(total - BIOS_CALL_RING)->seq, total - BIOS_CALL_RING);
    EXPECT_EQ(bios_hle_call_record(total - BIOS_CALL_RING - 1), nullptr);
    EXPECT_EQ(bios_hle_call_record(total), nullptr);
}

// The guest's end state of the event-call routine: results, table, handler calls.
std::vector<u32> event_state() {
    std::vector<u32> s;
    for (u32 a = RESULTS; a < RESULTS + 0x40; a += 4) s.push_back(mem_read32(a));
    for (u32 a = TABLE; a < TABLE + 4 * 28; a += 4) s.push_back(mem_read32(a));
    s.push_back(mem_read32(HANDLER_CALLS));
    return s;
}

TEST_F(BiosHle, GuestEventCallsAlikeThroughTheFastPathAndTheKernel) {
    // B0h jumps to the ROM's kernel, which does the same work in guest code.
    auto lay_out = [this] {
        mem_write32(0xB0, 0x3C08BFC0u);                     // lui t0, 0xBFC0
        mem_write32(0xB4, 0x25080000u | (B0_ENTRY & 0xFFFF));  // addiu t0, t0, lo
        mem_write32(0xB8, 0x01000008u);                     // jr t0
        mem_write32(0xBC, 0);
        table(4);
    };
    power_on(0, 0);
    lay_out();
    run(EVENT_CALLS);
    const std::vector<u32> kernel = event_state();
    const u32 kernel_regs = ctx.gpr[16] ^ ctx.gpr[17] ^ ctx.gpr[18] ^ ctx.gpr[29];
    EXPECT_NE(mem_read32(KERNEL_FN), 0u) << "the kernel ran";

    power_on(0, ANCHOR);
    bios_hle_configure(1, 0);
    lay_out();
    run(EVENT_CALLS);
    EXPECT_EQ(mem_read32(KERNEL_FN), 0u) << "every call was taken by the fast path";
    EXPECT_EQ(event_state(), kernel);
    EXPECT_EQ(ctx.gpr[16] ^ ctx.gpr[17] ^ ctx.gpr[18] ^ ctx.gpr[29], kernel_regs);

    // What the routine saw, spelled out.
    const std::vector<u32> want_results = {
        0xF1000000u, 0xF1000001u, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0xF1000001u, 0xF1000002u, 0xF1000003u, 0xFFFFFFFFu};
    EXPECT_EQ(std::vector<u32>(kernel.begin(), kernel.begin() + 16), want_results);
    EXPECT_EQ(mem_read32(HANDLER_CALLS), 2u) << "two deliveries reached h2's handler";

    // Every B0h call is in the ring as handled; the handler ran under phase 3
    // and came back through the anchor.
    u32 handled = 0;
    for (u64 i = 0; i < bios_hle_call_total(); ++i) {
        const BiosCallRecord* r = bios_hle_call_record(i);
        EXPECT_EQ(r->vec, 0xB0u);
        handled += r->route == BIOS_ROUTE_HANDLED ? r->repeat : 0;
    }
    EXPECT_EQ(handled, 18u);
}

TEST_F(BiosHle, BootSkipReturnsZeroOnceBeforeTheGameEntry) {
    struct Case {
        const char* what;
        u32 anchor;
        int ask;
        bool game_entered;
        u32 first, second;
    } cases[] = {
        {"skipped once", SHELL & 0x1FFFFFFF, 1, false, 0, 7},
        {"not asked", SHELL & 0x1FFFFFFF, 0, false, 7, 7},
        {"no anchor", 0, 1, false, 7, 7},
        {"after the game entry", SHELL & 0x1FFFFFFF, 1, true, 7, 7},
    };
    for (const Case& c : cases) {
        power_on(c.anchor, 0);
        bios_hle_configure(0, c.ask);
        game_entry_set_reached(c.game_entered);
        EXPECT_EQ(bios_hle_boot_skip_active(), c.ask && c.anchor && !c.game_entered) << c.what;
        run(SHELL_CALLS);
        EXPECT_EQ(mem_read32(SHELL_V0), c.first) << c.what;
        EXPECT_EQ(mem_read32(SHELL_V0 + 4), c.second) << c.what;
    }
    // The skip's record.
    power_on(SHELL & 0x1FFFFFFF, 0);
    bios_hle_configure(0, 1);
    run(SHELL_CALLS);
    ASSERT_GE(bios_hle_call_total(), 1u);
    const BiosCallRecord* r = bios_hle_call_record(0);
    EXPECT_EQ(r->vec, SHELL & 0x1FFFFFFF);
    EXPECT_EQ(r->route, BIOS_ROUTE_BOOT_SKIP);
    EXPECT_EQ(r->fn, 0u);
}

}  // namespace
}  // namespace hlerom

#else
FIXTURE_MISSING(BiosHle, "the HLE test ROM (KELVANE_HLEROM_IMAGE)")
#endif
