// PGXP storage: where guest addresses land, generations and their wrap,
// suspension, rebinding, transactions with their undo log, captures, the
// rings and the counting calls.
#include "pgxp_fixture.h"

#include "core/clock/dma.h"
#include "core/memory/arena.h"
#include "core/memory/bus.h"

#include <cstring>

namespace pgxp_test {
namespace {

using Shadow = PgxpTest;

// There is one record for each 4-byte word, so 0x1230 / 4 gives index 0x48C. Main RAM has room for
// 8 MB, 0x200000 records, before the extension arena begins, and the high arena begins at
// 0x400000.
TEST_F(Shadow, AddressMapSharesMirrorsAndKeepsIoUntracked) {
    const PgxpShadowRecord* ram0 = pgxp_shadow_lookup(0);
    ASSERT_NE(ram0, nullptr);
    struct Case {
        const char* what;
        u32 address;
        s64 index;  // records after RAM word 0; -1 untracked
    } cases[] = {
        {"RAM", 0x00001230, 0x48C},
        {"RAM + 2 MB mirror", 0x00201230, 0x48C},
        {"KSEG0", 0x80001230, 0x48C},
        {"KSEG1", 0xA0001232, 0x48C},
        {"extension arena", 0x80800000, 0x200000},
        {"extension arena end", 0x80FFFFFC, 0x200000 + 0x1FFFFF},
        {"high arena", 0x9F000010, 0x400004},
        {"I/O", 0x1F801000, -1},
        {"BIOS ROM", 0xBFC00000, -1},
    };
    // Indices are pointer differences from RAM word 0. The KSEG1 row ends in 2, so it also shows
    // that the address is rounded down to its word.
    for (const auto& k : cases) {
        const PgxpShadowRecord* r = pgxp_shadow_lookup(k.address);
        if (k.index < 0)
            EXPECT_EQ(r, nullptr) << k.what;
        else
            EXPECT_EQ(r - ram0, k.index) << k.what;
    }
    // The scratchpad has records of its own, from every segment.
    const PgxpShadowRecord* pad = pgxp_shadow_lookup(0x1F800010);
    ASSERT_NE(pad, nullptr);
    // The scratchpad must lie outside the run of 0x440000 records that starts at RAM word 0 and
    // takes in both arenas, or two guest words would share a record.
    EXPECT_TRUE(pad < ram0 || pad >= ram0 + 0x440000);
    EXPECT_EQ(pgxp_shadow_lookup(0x9F800010), pad);
    EXPECT_EQ(pgxp_shadow_lookup(0xBF800012), pad);
    EXPECT_NE(pgxp_shadow_lookup(0x1F800014), pad);
    EXPECT_NE(pgxp_shadow_lookup(0x00000010), pad) << "scratchpad offset 0x10 is not RAM word 0x10";

    // With 8 MB the mirror is a word of its own; the arena keeps its indices.
    mem_set_8mb_mode(1);
    // The size is set first and then applied. 0x201230 / 4 is 0x8048C: the address no longer folds
    // onto the first 2 MB, and nothing moves in the array because the place for 8 MB was there
    // before.
    mem_apply_ram_size();
    EXPECT_EQ(pgxp_shadow_lookup(0x00201230) - ram0, 0x8048C);
    EXPECT_EQ(pgxp_shadow_lookup(0x80800000) - ram0, 0x200000);
}

// A record is current when its generation equals the global one. Advancing that number makes them
// all stale at once without touching the array, which is why the old value 7 can still be read.
TEST_F(Shadow, AnAdvanceMakesEveryRecordStale) {
    word(0x80000100, 7, fx(1.5), 0);
    EXPECT_TRUE(word_at(0x80000100).current);
    pgxp_reset_shadow();
    const View v = word_at(0x80000100);
    EXPECT_FALSE(v.current);
    EXPECT_EQ(v.value, 7u) << "the bytes stay";
}

// One record carries the generation from before the jump and one the highest number. After the
// wrap the count starts again at 1, and a record left from an early generation could look current,
// so the storage has to be cleared at this point.
TEST_F(Shadow, GenerationWrapSkipsZeroAndClearsStorage) {
    word(0x80000100, 7, fx(1.5), 0);
    reg_from_word(5, 7, fx(1.5), 0);
    pgxp_set_generation(0xFFFFFFFFu);
    word(0x80000104, 9, fx(2.5), 0);
    EXPECT_TRUE(word_at(0x80000104).current);
    pgxp_reset_shadow();
    EXPECT_EQ(pgxp_generation(), 1u);
    for (u32 a : {0x80000100u, 0x80000104u}) {
        const View v = word_at(a);
        EXPECT_FALSE(v.current) << std::hex << a;
        EXPECT_EQ(v.value, 0u) << "zeroed";
        EXPECT_EQ(v.x, 0);
    }
    EXPECT_EQ(gpr(5).value, 0u) << "the register shadow too";
}

TEST_F(Shadow, ResetWhileSuspendedAdvancesOnceAtTheMatchingResume) {
    const u32 g = pgxp_generation();
    // Suspensions nest: after two of them the first resume leaves the shadow off.
    EXPECT_FALSE(pgxp_suspend());
    EXPECT_FALSE(pgxp_suspend());
    EXPECT_FALSE(pgxp_shadow_live());
    // Three resets in a suspension are remembered as one, so the last resume moves the generation
    // from g to g + 1 and not to g + 3.
    for (int i = 0; i < 3; ++i) pgxp_reset_shadow();
    EXPECT_EQ(pgxp_generation(), g);
    EXPECT_EQ(pgxp_resume(), 1u);
    EXPECT_EQ(pgxp_generation(), g) << "still suspended";
    EXPECT_EQ(pgxp_resume(), 1u);
    EXPECT_EQ(pgxp_generation(), g + 1);
    EXPECT_TRUE(pgxp_shadow_live());
    // A resume without a suspend returns 0 and must not push the nesting below zero or advance the
    // generation.
    EXPECT_EQ(pgxp_resume(), 0u) << "unbalanced";
    EXPECT_EQ(pgxp_generation(), g + 1);
}

TEST_F(Shadow, EnableAllocatesOnceAndDisableFreesNothing) {
    EXPECT_TRUE(pgxp_shadow_live());
    EXPECT_EQ(pgxp_alloc_shadow(1), 1) << "no change: the array exists";
    const u32 g = pgxp_generation();
    // Disabling is a change, so it advances the generation and returns whether the shadow is live
    // now, which is 0. A call that changes nothing returns 1 for the existing array instead.
    EXPECT_EQ(pgxp_alloc_shadow(0), 0);
    EXPECT_EQ(pgxp_generation(), g + 1);
    EXPECT_FALSE(pgxp_live);
    EXPECT_NE(pgxp_shadow_lookup(0x80000000), nullptr) << "kept";
    EXPECT_EQ(pgxp_alloc_shadow(0), 1) << "no change: the array exists";
    // Enabling inside a suspension is remembered; the shadow goes live at the resume.
    pgxp_suspend();
    EXPECT_EQ(pgxp_alloc_shadow(1), 0) << "enabled, but not live while suspended";
    pgxp_resume();
    EXPECT_TRUE(pgxp_live_flag());
}

// Flag bits 0x01 and 0x02 are x and y, 0x04 is z, 0x08 the perspective, 0x10 and 0x20 the loose
// marks. A changed low half clears 0x1D, leaving 0x22; a changed high half clears 0x2E, leaving
// 0x11. z and the perspective go in both cases.
TEST_F(Shadow, RebindDropsOnlyTheHalvesThatChange) {
    struct Case {
        const char* what;
        u32 to;
        u16 flags;
    } cases[] = {
        {"same value", 0x00200010, 0x3F},
        {"low half differs", 0x00200011, 0x3F & ~0x1D},
        {"high half differs", 0x00210010, 0x3F & ~0x2E},
        {"both differ", 0x00210011, 0x3F & ~0x3F},
    };
    for (const auto& k : cases) {
        // The record is set up anew in each round, because the rebind edits it in place.
        PgxpShadowRecord& r = word(0x80000200, 0x00200010, fx(16.5), fx(32.25), 0x3F, 90);
        pgxp_rebind(&r, k.to);
        EXPECT_EQ(r.flags, k.flags) << k.what;
        EXPECT_EQ(r.value, k.to) << k.what;
        // Losing a valid bit does not erase the number, so x and y must be read together with the
        // flags.
        EXPECT_EQ(r.x, fx(16.5)) << k.what;
        EXPECT_EQ(r.y, fx(32.25)) << k.what;
    }
    PgxpShadowRecord& stale = word(0x80000200, 5, 0, 0);
    // The generation counter skips 0, so a record stamped 0 is stale whatever the current number
    // is.
    stale.generation = 0;
    pgxp_rebind(&stale, 6);
    EXPECT_EQ(stale.value, 5u) << "a stale record is not touched";
}

TEST_F(Shadow, HostAndDmaWritesMakeTheirWordStale) {
    word(0x80000300, 1, 0, 0);
    word(0x1F800010, 2, 0, 0);
    // RAM word 0x10 has the same offset as the scratchpad word. It would go stale if an address
    // were cut down to its offset without regard to the region.
    word(0x80000010, 3, 0, 0);
    pgxp_invalidate_word(0x80000300);
    pgxp_invalidate_word(0x1F800010);
    EXPECT_FALSE(word_at(0x80000300).current);
    EXPECT_FALSE(word_at(0x1F800010).current);
    EXPECT_TRUE(word_at(0x80000010).current) << "RAM word 0x10 is another record";

    // A host store through the bus, to RAM and to the scratchpad.
    word(0x80000300, 1, 0, 0);
    // The first part made these two records stale, so they are set up again; RAM word 0x10 is
    // still current from the start.
    word(0x1F800010, 2, 0, 0);
    mem_host_write32(0x80000300, 5);
    mem_host_write32(0x1F800010, 6);
    EXPECT_FALSE(word_at(0x80000300).current);
    EXPECT_FALSE(word_at(0x1F800010).current);
    EXPECT_TRUE(word_at(0x80000010).current);
}

// A DMA transfer writes RAM behind the CPU's back: the ordering-table clear
// of channel 6 leaves the words it wrote without a current record.
TEST_F(Shadow, DmaWritesMakeTheirWordsStale) {
    dma_reset();
    // The clear runs downwards from 0x1000 in steps of 4, so three words end at 0xFF8, and 0xFF4
    // is the first one beyond the transfer.
    for (u32 a : {0x80001000u, 0x80000FFCu, 0x80000FF8u, 0x80000FF4u}) word(a, 1, 0, 0);
    dma_write32(0x1F8010F0u, 0x08000000u);  // DPCR: channel 6 on
    dma_write32(0x1F8010E0u, 0x1000);       // MADR
    dma_write32(0x1F8010E4u, 3);            // BCR: three words
    dma_write32(0x1F8010E8u, 0x11000002u);  // CHCR: start, backwards
    // The last word written holds the end mark of the ordering table, which proves that the
    // transfer ran before its effect on the records is judged.
    EXPECT_EQ(mem_read32(0x80000FF8u), 0xFFFFFFu);
    for (u32 a : {0x80001000u, 0x80000FFCu, 0x80000FF8u}) EXPECT_FALSE(word_at(a).current) << std::hex << a;
    EXPECT_TRUE(word_at(0x80000FF4u).current) << "a word the transfer did not write";
}

class ShadowTransaction : public PgxpTest {
protected:
    // The failure switch outlives a test, so it is turned off here even when a test stops early at
    // a failed assertion.
    void TearDown() override {
        pgxp_fail_undo_growth(false);
        PgxpTest::TearDown();
    }
};

// Transactions nest, and the outermost rollback does the restoring. The word is written twice so
// that the log has to give back the state before the first write and not the one between them.
TEST_F(ShadowTransaction, RollbackRestoresTheStateBeforeTheFirstWrite) {
    word(0x80000400, 0x00050004, fx(4.5), fx(5.5), 3, 77);
    reg_from_word(6, 0x00050004, fx(4.5), fx(5.5));
    // A full copy, compared byte by byte later, so every field counts, the generation stamp
    // included.
    const PgxpShadowRecord before = *pgxp_shadow_lookup(0x80000400);
    const u32 g = pgxp_generation();
    pgxp_checkpoint();
    pgxp_checkpoint();
    store(SW, 0, 0x80000400, 0);                  // plain 0
    store(SH, 6, 0x80000400, 0x00050004);         // again, the same word
    load(LW, 6, 0x80000404, 0);                   // a register changes too
    // The reset advances the generation inside the transaction. Without putting the old number
    // back, the restored records would carry g and be stale.
    pgxp_reset_shadow();
    pgxp_rollback();
    EXPECT_NE(pgxp_generation(), g) << "an inner rollback restores nothing";
    pgxp_rollback();
    EXPECT_EQ(pgxp_generation(), g);
    EXPECT_EQ(std::memcmp(pgxp_shadow_lookup(0x80000400), &before, sizeof before), 0);
    const View r6 = gpr(6);
    EXPECT_TRUE(r6.current);
    EXPECT_EQ(r6.x, fx(4.5));
    pgxp_rollback();  // unbalanced: ignored
    EXPECT_EQ(pgxp_generation(), g);
}

// The log's first capacity holds 0x10000 records: with growth failing after
// it is full, more writes to logged words still roll back exactly, because a
// word is logged only once.
TEST_F(ShadowTransaction, AWordIsLoggedOncePerTransaction) {
    word(0x80000000, 1, fx(1.0), 0);
    const u32 g = pgxp_generation();
    pgxp_checkpoint();
    // Each store hits a different word, so the log holds 0x10000 entries and is full when growth
    // starts to fail.
    for (u32 i = 0; i < 0x10000; ++i) store(SW, 0, 0x80000000u + 4 * i, i);
    pgxp_fail_undo_growth(true);
    // Word 0 was logged in the loop. A second entry would need the growth that fails, and the
    // rollback would then end at g + 1, as in the next test.
    store(SW, 0, 0x80000000, 5);
    store(SW, 0, 0x80000000, 6);
    pgxp_rollback();
    EXPECT_EQ(pgxp_generation(), g) << "not broken";
    const View v = word_at(0x80000000);
    EXPECT_TRUE(v.current);
    EXPECT_EQ(v.value, 1u);
    EXPECT_EQ(v.x, fx(1.0));
    EXPECT_FALSE(word_at(0x80000004).current);
}

// When a write cannot be logged, the rollback cannot restore, so it advances the generation
// instead. Even the untouched word 0x500 and r7 lose their records: precision is given up rather
// than letting a record describe a value that memory no longer holds.
TEST_F(ShadowTransaction, FailedLogGrowthLeavesNothingCurrentAfterRollback) {
    word(0x80000500, 1, fx(1.0), 0);
    reg_from_word(7, 1, fx(1.0), 0);
    const u32 g = pgxp_generation();
    pgxp_fail_undo_growth(true);
    pgxp_checkpoint();
    store(SW, 7, 0x80000504, 1);
    EXPECT_TRUE(word_at(0x80000504).current) << "the write itself takes place";
    pgxp_rollback();
    EXPECT_EQ(pgxp_generation(), g + 1);
    for (u32 a : {0x80000500u, 0x80000504u}) EXPECT_FALSE(word_at(a).current) << std::hex << a;
    EXPECT_FALSE(gpr(7).current);

    // The next transaction starts unbroken.
    pgxp_fail_undo_growth(false);
    word(0x80000500, 1, fx(1.0), 0);
    pgxp_checkpoint();
    store(SW, 0, 0x80000500, 0);
    pgxp_rollback();
    EXPECT_TRUE(word_at(0x80000500).current);
}

TEST_F(ShadowTransaction, CaptureAndRestoreAWord) {
    word(0x80000600, 0x00100020, fx(32.5), fx(16.5), 0x0F, 40);
    PgxpWordCapture c{};
    // The capture stores the physical address, so KSEG1 0xA0000600 becomes 0x600 and later matches
    // KSEG0 0x80000600.
    ASSERT_TRUE(pgxp_capture_word(0xA0000600, 0x00100020, &c));
    EXPECT_EQ(c.address, 0x600u);
    EXPECT_EQ(c.valid, 1u);
    EXPECT_EQ(c.x, fx(32.5));
    EXPECT_EQ(c.z, 40u);
    EXPECT_FALSE(pgxp_restore_word(0x80000600, 0x00100020, &c)) << "no transaction open";

    pgxp_checkpoint();
    // The word is made stale first, so a current record afterwards must come from the restore.
    pgxp_invalidate_word(0x80000600);
    EXPECT_FALSE(pgxp_restore_word(0x80000600, 0x00100021, &c)) << "another value";
    EXPECT_FALSE(pgxp_restore_word(0x80000700, 0x00100020, &c)) << "another address";
    // The moved form accepts an address other than the captured one, which the plain form has just
    // refused for 0x80000700.
    ASSERT_TRUE(pgxp_restore_word_moved(0x80000700, 0x00100020, &c));
    ASSERT_TRUE(pgxp_restore_word(0x80000600, 0x00100020, &c));
    const View v = word_at(0x80000600);
    EXPECT_TRUE(v.current);
    EXPECT_EQ(v.flags, 0x0F);
    EXPECT_EQ(v.y, fx(16.5));
    EXPECT_TRUE(word_at(0x80000700).current);
    pgxp_rollback();

    // A refused address returns false. A RAM word without a current record is still captured, with
    // valid 0, so callers have to look at both the result and the field.
    PgxpWordCapture bad{};
    EXPECT_FALSE(pgxp_capture_word(0x80000602, 0, &bad)) << "unaligned";
    EXPECT_FALSE(pgxp_capture_word(0x1F801000, 0, &bad)) << "I/O";
    EXPECT_FALSE(pgxp_capture_word(0x9F000000, 0, &bad)) << "high arena";
    EXPECT_FALSE(pgxp_capture_word(0x80800000, 0, &bad)) << "unused extension arena";
    ASSERT_TRUE(pgxp_capture_word(0x80000800, 3, &bad));
    EXPECT_EQ(bad.valid, 0u) << "no current record";
}

TEST_F(Shadow, RingsAndCountingCalls) {
    const PgxpStoreLogEntry* store_base = nullptr;
    u32 capacity = 0;
    EXPECT_EQ(pgxp_store_ring_view(&store_base, &capacity), 0u);
    EXPECT_EQ(capacity, 0x40000u);

    const u32 pc = 0x80012340;
    // The number is wider than 32 bits on purpose: the entry keeps the low word, 9.
    const u64 frame = 0x500000009ull;
    pgxp_set_debug_pointers(&pc, &frame);
    reg_from_word(4, 0x00030002, fx(2.5), fx(3.5));
    store(SW, 4, 0x80000900, 0x00030002);
    ASSERT_EQ(pgxp_store_ring_view(&store_base, &capacity), 1u);
    const PgxpStoreLogEntry& e = store_base[0];
    EXPECT_EQ(e.opcode, 43);
    EXPECT_EQ(e.pc, pc);
    EXPECT_EQ(e.frame, 9u);
    EXPECT_EQ(e.address, 0x80000900u);
    EXPECT_EQ(e.source_reg, 4);
    EXPECT_EQ(e.source_current, 1);
    EXPECT_EQ(e.word_flags, 3);
    EXPECT_EQ(e.x, fx(2.5));
    // The pointers refer to locals of this test, so they must be withdrawn before it returns.
    pgxp_set_debug_pointers(nullptr, nullptr);

    PgxpTriangleRecord t{};
    // The ring numbers its entries itself, so the 99 given here is replaced by 0 and then by 1.
    t.seq = 99;
    t.opcode = 0x24;
    pgxp_log_triangle(&t);
    pgxp_checkpoint();
    pgxp_log_triangle(&t);
    // The rollback does not take back ring entries: the triangle logged inside the transaction
    // still counts.
    pgxp_rollback();
    const PgxpTriangleRecord* tri = nullptr;
    ASSERT_EQ(pgxp_tri_ring_view(&tri, &capacity), 2u);
    EXPECT_EQ(capacity, 65536u);
    EXPECT_EQ(tri[0].seq, 0u);
    EXPECT_EQ(tri[0].tracking, 0);
    EXPECT_EQ(tri[1].seq, 1u);
    EXPECT_EQ(tri[1].tracking, 1) << "written inside a transaction";
    EXPECT_EQ(tri[1].opcode, 0x24);

    // 3 and 4 hits count as precise, 0 and -1 as native, 1 and 2 as mixed, which makes two of
    // each.
    for (int n : {3, 4, 0, -1, 1, 2}) pgxp_count_vertex_hits(n);
    pgxp_count_precise_draw(1);
    pgxp_count_precise_draw(0);
    pgxp_count_precise_draw(0);
    PgxpStats s{};
    pgxp_stats_copy(&s);
    EXPECT_EQ(s.tri_precise, 2u);
    EXPECT_EQ(s.tri_native, 2u);
    EXPECT_EQ(s.tri_mixed, 2u);
    EXPECT_EQ(s.rect_bypass, 1u);
    EXPECT_EQ(s.rect_partial, 2u);
    // A null target has to be accepted.
    pgxp_stats_copy(nullptr);
    EXPECT_STREQ(pgxp_stat_keys[0], "lookups");
    // Keys 0 and 21 carry the same text, so a counter is identified by its position in the table
    // and not by its name.
    EXPECT_STREQ(pgxp_stat_keys[21], "lookups");
    EXPECT_STREQ(pgxp_stat_keys[26], "no_z");
}

}  // namespace
}  // namespace pgxp_test
