// The lockstep trace (recording, replay and its refusals) and the function
// verification around a compiled dispatch: the "compiled run" here is the
// test itself, reading and writing through the bus while the trace records,
// and the interpreter replays the guest code at the entry against that trace.
#include "core/interp/lockstep.h"
#include "interp_fixture.h"
#include "shell/frame/frame.h"

#include <string>

using namespace mips;

namespace {

constexpr u32 kEntry = 0x80030000u;
constexpr u32 kData = 0x80012340u;
constexpr u32 kReturn = 0x80031000u;
constexpr u32 T0 = 8, T1 = 9, RA = 31;

// Runs one guest function twice: compiled_run plays the compiled code while bus accesses are
// recorded, then the finish call interprets the code at kEntry against that trace.
class Lockstep : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        lockstep_reset();
        // The frame number decides whether a window applies: 5 lies inside the window 1-10 used by
        // most function tests and outside 6-10. It also appears in the report text.
        frame_counter = 5;
    }
    void TearDown() override {
        // The trace, windows and counters are global, so they are cleared here to keep them out of
        // the tests that follow.
        lockstep_reset();
        frame_counter = 0;
    }
    static std::string func_report() {
        std::string text(1 << 14, '\0');
        // The report call returns the length it wrote; trimming to it removes the zero padding,
        // which would otherwise break the exact string comparison.
        text.resize(lockstep_func_report_json(text.data(), text.size()));
        return text;
    }
    // The guest function at kEntry: lui t1, 0x8001; lw t0, 0x2340(t1);
    // sw t0, 4(t1)... as given; jr ra; nop.
    void function(std::initializer_list<u32> body) {
        put(kEntry, body);
        put(kData, {1});
        cpu.ctx.gpr[RA] = kReturn;
    }
    // What a correct compiled run of the function below does, with the value
    // it leaves in t0 and stores at kData + 4.
    void compiled_run(u32 t0, u32 stored) {
        // t1 is set because registers are compared at the end, and the guest's LUI leaves
        // 0x80010000 there.
        cpu.ctx.gpr[T1] = 0x80010000u;
        // The read has to go through the bus, and before the store, to record the same sequence as
        // the guest code. The next line then replaces t0, so a test can plant a wrong register
        // value without disturbing the trace.
        cpu.ctx.gpr[T0] = mem_read32(kData);
        cpu.ctx.gpr[T0] = t0;
        mem_write32(kData + 4, stored);
        cpu.ctx.pc = kReturn;
    }
    void load_store_function() {
        // LUI gives 0x80010000, and adding 0x2340 reaches kData; the store at 0x2344 hits kData +
        // 4. A correct run therefore copies the 1 at kData and leaves it in t0.
        function({lui(T1, 0x8001), lw(T0, T1, 0x2340), NOP, sw(T0, T1, 0x2344), jr(RA), NOP});
    }
};

TEST_F(Lockstep, OverflowSetsTheFlagAndRefusesReplay) {
    ASSERT_EQ(lockstep_record_begin(), 1);
    EXPECT_EQ(lockstep_record_begin(), 0) << "already recording";
    // The bound is inclusive, so one access more than the capacity is made. The extra one is not
    // stored: the count stays at the capacity, but the recording is marked unusable.
    for (u32 i = 0; i <= LOCKSTEP_TRACE_CAPACITY; ++i) lockstep_read_hook(0x80010000u + 4 * (i & 0xFF), 4, i);
    u32 ops = 0;
    EXPECT_EQ(lockstep_record_end(&ops, nullptr), 0);
    EXPECT_EQ(ops, LOCKSTEP_TRACE_CAPACITY);
    EXPECT_EQ(lockstep_replay_begin(), 0);
}

TEST_F(Lockstep, ReplayAnswersFromTheTraceAndReportsTheFirstMismatch) {
    ASSERT_EQ(lockstep_record_begin(), 1);
    // While recording, the read hook hands back the live value it was given; during replay it
    // answers from the trace instead.
    EXPECT_EQ(lockstep_read_hook(kData, 4, 7), 7u);
    lockstep_write_hook(kData + 4, 2, 9);
    int taint = -1;
    ASSERT_EQ(lockstep_record_end(nullptr, &taint), 1);
    EXPECT_EQ(taint, 0);

    ASSERT_EQ(lockstep_replay_begin(), 1);
    EXPECT_EQ(lockstep_active, 1);
    // The hooks take no pc, so the interpreter's position is published beforehand and ends up in
    // the mismatch.
    lockstep_publish_pc(kEntry + 8);
    EXPECT_EQ(lockstep_read_hook(kData + 8, 4, 0x55), 0u) << "another address reads 0";
    EXPECT_EQ(lockstep_read_hook(kData, 4, 0x55), 7u) << "the trace did not advance";
    u32 replayed, kind, pc, address, expected, actual;
    EXPECT_EQ(lockstep_replay_end(&replayed, &kind, &pc, &address, &expected, &actual), 0);
    // The mismatching read is not counted. The later read of kData matches the first entry, so one
    // operation is replayed and the recorded write is still outstanding.
    EXPECT_EQ(replayed, 1u);
    EXPECT_EQ(kind, LOCKSTEP_MISMATCH_READ_ADDR);
    EXPECT_EQ(pc, kEntry + 8);
    // Expected is the interpreter's side and actual is the recorded, compiled side, even though
    // the trace was made first.
    EXPECT_EQ(expected, kData + 8);
    EXPECT_EQ(actual, kData);
    EXPECT_EQ(lockstep_active, 0);
}

TEST_F(Lockstep, ReplayResultsByCase) {
    struct Case {
        const char* name;
        bool second_write;
        u32 write_value;
        int want;
        u32 want_kind;
    };
    // A replay that ends early fails with kind 0, as no single access was wrong. Callers must
    // therefore test the return value and not just the kind.
    for (const Case c : {Case{"equal", true, 9, 1, 0}, Case{"short", false, 9, 0, 0},
                         Case{"other value", true, 8, 0, LOCKSTEP_MISMATCH_WRITE_VALUE}}) {
        lockstep_reset();
        ASSERT_EQ(lockstep_record_begin(), 1);
        lockstep_read_hook(kData, 4, 7);
        lockstep_write_hook(kData + 4, 4, 9);
        ASSERT_EQ(lockstep_record_end(nullptr, nullptr), 1);
        ASSERT_EQ(lockstep_replay_begin(), 1);
        // The live value 0 differs from the recorded 7 without causing a mismatch: reads are
        // matched by address and take their value from the trace.
        lockstep_read_hook(kData, 4, 0);
        if (c.second_write) lockstep_write_hook(kData + 4, 4, c.write_value);
        // 99 is no expected kind, so the check proves that the end call writes 0 when there is no
        // mismatch.
        u32 kind = 99, expected = 0;
        EXPECT_EQ(lockstep_replay_end(nullptr, &kind, nullptr, nullptr, &expected, nullptr), c.want) << c.name;
        EXPECT_EQ(kind, c.want_kind) << c.name;
        if (c.want_kind == LOCKSTEP_MISMATCH_WRITE_VALUE) EXPECT_EQ(expected, 8u) << "the interpreter's value";
    }
}

// The two taints differ in strength: an interrupt leaves the recording complete but flagged, while
// a cache-isolated write makes the end call return 0 and replay refuse to start.
TEST_F(Lockstep, InterruptsAndCacheIsolatedWritesTaintARecording) {
    ASSERT_EQ(lockstep_record_begin(), 1);
    lockstep_note_interrupt();
    int taint = 0;
    EXPECT_EQ(lockstep_record_end(nullptr, &taint), 1);
    EXPECT_EQ(taint, 1);
    ASSERT_EQ(lockstep_record_begin(), 1);
    lockstep_note_cache_write();
    EXPECT_EQ(lockstep_record_end(nullptr, nullptr), 0);
    EXPECT_EQ(lockstep_replay_begin(), 0);
}

TEST_F(Lockstep, BlockReportFormat) {
    lockstep_set_window(3, 9);
    std::string text(1024, '\0');
    text.resize(lockstep_report_json(text.data(), text.size()));
    EXPECT_EQ(text,
              "{\"found\":0,\"kind\":\"none\",\"frame\":0,\"block\":\"0x00000000\",\"pc\":\"0x00000000\","
              "\"addr\":\"0x00000000\",\"interp_expected\":\"0x00000000\",\"compiled_actual\":\"0x00000000\","
              "\"reg\":-1,\"blocks_checked\":0,\"window\":[3,9],\"div_idx\":-1,\"trace\":[]}");
}

TEST_F(Lockstep, AgreeingRunIsCheckedAndFindsNothing) {
    load_store_function();
    lockstep_func_set_window(1, 10);
    // Arming starts the recording, so it must come before the compiled run; finishing stops it,
    // replays the function and compares the results.
    lockstep_function_arm(&cpu.ctx, kEntry);
    compiled_run(1, 1);
    lockstep_function_finish(&cpu.ctx, kEntry, 1);
    EXPECT_EQ(lockstep_func_counters().segments_checked, 1u);
    EXPECT_EQ(lockstep_func_finding().kind, 0u) << func_report();
    EXPECT_EQ(lockstep_trace_mode, 0);
}

TEST_F(Lockstep, RegisterFindingCarriesBothValuesAndTheTrace) {
    load_store_function();
    lockstep_func_set_window(1, 10);
    lockstep_function_arm(&cpu.ctx, kEntry);
    compiled_run(2, 1);  // t0 wrong, the store right
    lockstep_function_finish(&cpu.ctx, kEntry, 1);
    // The accesses agree, hence div_idx -1; the difference shows up in the final register
    // comparison, so pc is the return address. Steps is 5 for six instructions because the JR runs
    // its delay slot within its own step.
    EXPECT_EQ(func_report(),
              "{\"found\":1,\"kind\":\"gpr\",\"frame\":5,\"entry\":\"0x80030000\",\"pc\":\"0x80031000\","
              "\"addr\":\"0x00000000\",\"interp_expected\":\"0x00000001\",\"compiled_actual\":\"0x00000002\","
              "\"reg\":8,\"segments_checked\":1,\"skipped_irq\":0,\"skipped_overflow\":0,\"skipped_unhandled\":0,"
              "\"skipped_conflict\":0,\"skipped_disabled\":0,\"window\":[1,10],\"trace_ops\":2,\"replay_ops\":2,"
              "\"steps\":5,\"div_idx\":-1,\"trace\":[\"R4:80012340=00000001\",\"W4:80012344=00000001\"]}");
    // The first finding stops all further arming.
    lockstep_function_arm(&cpu.ctx, kEntry);
    EXPECT_EQ(lockstep_trace_mode, 0);
    lockstep_function_finish(&cpu.ctx, kEntry, 1);
    EXPECT_EQ(lockstep_func_counters().segments_checked, 1u);
}

TEST_F(Lockstep, WrongStoreIsAWriteValueFindingAtItsPc) {
    load_store_function();
    lockstep_func_set_window(1, 10);
    lockstep_function_arm(&cpu.ctx, kEntry);
    compiled_run(1, 3);
    lockstep_function_finish(&cpu.ctx, kEntry, 1);
    const LockstepFinding& f = lockstep_func_finding();
    EXPECT_EQ(f.kind, 5u) << func_report();
    // The SW is the fourth instruction, at offset 12. Its div_idx of 1 is the second trace entry,
    // after the load at index 0.
    EXPECT_EQ(f.pc, kEntry + 12);
    EXPECT_EQ(f.addr, kData + 4);
    EXPECT_EQ(f.interp_value, 1u);
    EXPECT_EQ(f.compiled_value, 3u);
    EXPECT_EQ(f.div_idx, 1);
}

TEST_F(Lockstep, ArrivalsThatAreNotVerifiedAreCountedByReason) {
    load_store_function();
    struct Case {
        const char* name;
        u32 first, last, filter;
        bool interrupt, ran, escape;
        LockstepFuncCounters want;
    };
    // The filter row is the exception: filter 1 does not exclude kEntry, so that run is checked
    // and counted. A function that did not run and one left by an escape both count as unhandled.
    const Case cases[] = {
        {"outside the window", 6, 10, 0, false, true, false, {0, 0, 0, 0, 0, 1}},
        {"filter", 1, 10, 1, false, true, false, {1, 0, 0, 0, 0, 0}},
        {"interrupt", 1, 10, 0, true, true, false, {0, 1, 0, 0, 0, 0}},
        {"not run", 1, 10, 0, false, false, false, {0, 0, 0, 1, 0, 0}},
        {"escape", 1, 10, 0, false, true, true, {0, 0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        // Windows, filter and counters would carry over between cases, and the expected counts are
        // absolute.
        lockstep_reset();
        lockstep_func_set_window(c.first, c.last);
        lockstep_func_set_filter(c.filter);
        lockstep_function_arm(&cpu.ctx, kEntry);
        compiled_run(1, 1);
        if (c.interrupt) lockstep_note_interrupt();
        // An escape takes the place of the finish call and must itself end the recording, as the
        // trace mode check below confirms.
        if (c.escape)
            lockstep_note_escape();
        else
            lockstep_function_finish(&cpu.ctx, kEntry, c.ran ? 1 : 0);
        const LockstepFuncCounters got = lockstep_func_counters();
        EXPECT_EQ(got.segments_checked, c.want.segments_checked) << c.name;
        EXPECT_EQ(got.skipped_irq, c.want.skipped_irq) << c.name;
        EXPECT_EQ(got.skipped_unhandled, c.want.skipped_unhandled) << c.name;
        EXPECT_EQ(got.skipped_disabled, c.want.skipped_disabled) << c.name;
        EXPECT_EQ(lockstep_func_finding().kind, 0u) << c.name;
        EXPECT_EQ(lockstep_trace_mode, 0) << c.name;
    }
}

TEST_F(Lockstep, NestedDispatchWhileArmedIsAConflict) {
    load_store_function();
    lockstep_func_set_window(1, 10);
    lockstep_function_arm(&cpu.ctx, kEntry);
    // The inner arm is refused and counted, leaving the outer recording alone. The finish for
    // kReturn must not end it either, since the entry does not match the armed one.
    lockstep_function_arm(&cpu.ctx, kReturn);
    lockstep_function_finish(&cpu.ctx, kReturn, 1);
    EXPECT_EQ(lockstep_func_counters().skipped_conflict, 1u);
    EXPECT_EQ(lockstep_trace_mode, 1) << "the outer run still records";
    // The outer function does its accesses after the nested dispatch, and the trace still replays
    // in full, so the conflict costs the inner function its check but not the outer one.
    compiled_run(1, 1);
    lockstep_function_finish(&cpu.ctx, kEntry, 1);
    EXPECT_EQ(lockstep_func_counters().segments_checked, 1u);
}

}  // namespace
