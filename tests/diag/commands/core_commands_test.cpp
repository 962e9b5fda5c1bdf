// Debug commands over the machine core's records: the thread-context ring,
// the dirty-RAM logs, the function trace and its targets, the unknown-dispatch
// summary, the guest TTY, the freeze check, the cycle watch, the PC probe,
// the segment misses, the function filter and quit. Records are fed through
// the core's own recording entry points; replies are read as text.
#include "config/title_profile.h"
#include "core/cpu/threads.h"
#include "core/interp/dirty_log.h"
#include "core/interp/dispatch_diag.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/game_entry.h"
#include "core/interp/segment_miss.h"
#include "core/memory/tty.h"
#include "diag/crash/crash.h"
#include "diag/server/dbg_arming.h"
#include "diag/rings/dbg_recorders.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/unknown_dispatch.h"

#include "tests/diag/dbg_reply_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace core_commands_test {
namespace {

using dbg_reply_check::count;
using dbg_reply_check::has;
using dbg_reply_check::run;

// Guest memory for the thread-context saves: 64 KiB at address 0.
u8 g_ram[65536];
// The mask aligns the address and folds it into the 64 KiB: 0x80011002 becomes 0x1000, and the
// highest result, 0xFFFC, still leaves room for four bytes.
u32 ram_read32(u32 a) {
    u32 v;
    std::memcpy(&v, g_ram + (a & 0xFFFCu), 4);
    return v;
}
void ram_write32(u32 a, u32 v) { std::memcpy(g_ram + (a & 0xFFFCu), &v, 4); }

// The recorders under test are global to the process, so the fixture clears them on both sides of
// a test; the context is a fresh zeroed member for each test.
class CoreCommands : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Records, armed watches, the filter and a pending quit all outlive a test body, so anything
    // new that a test arms or records needs its own line here or a clean-up in the test.
    static void reset() {
        sched_threads_reset();
        dirty_logs_reset();
        game_entry_reset();
        dbg_unknown_dispatch_reset();
        mem_tty_reset();
        dispatch_segment_miss_clear();
        // The cycle watch and the PC probe are cleared through their own commands; the replies are
        // of no interest here.
        dbg_dispatch_line("{\"cmd\":\"cyc_watch_clear\"}");
        dbg_dispatch_line("{\"cmd\":\"pc_probe_clear\"}");
        dbg_fn_filter() = DbgFnFilter{0, 0, 0xFFFFFFFFu};
        // The quit test leaves an exit request standing, which later tests would otherwise still
        // see.
        dbg_server_cancel_quit();
    }
    CpuContext ctx{};
    // Saving a thread context writes through these callbacks, so a test must call this before
    // save_context_to_tcb; the zeroed context has none.
    void bind() {
        ctx.mem.read32 = ram_read32;
        ctx.mem.write32 = ram_write32;
    }
};

// The ring keeps 256 saves. After 300 of them the records 0 to 43 are gone, so the oldest one
// listed is 300 - 256 = 44 and the newest is 299.
TEST_F(CoreCommands, ThreadContextRingListsTheNewestOldestFirst) {
    EXPECT_EQ(run("{\"cmd\":\"thread_ctx_ring\",\"id\":3}"),
              "{\"id\":3,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n\n");
    bind();
    // The resume address encodes the save number: save 299 gives 0x80010000 + 4 * 299 =
    // 0x800104AC, the value looked for below.
    for (u32 i = 0; i < 300; ++i) save_context_to_tcb(&ctx, 0x1000, 0x80010000u + 4 * i);
    const std::string all = run("{\"cmd\":\"thread_ctx_ring\",\"count\":500}");
    EXPECT_TRUE(has(all, "\"total\":300,\"available\":256,"));
    EXPECT_EQ(count(all, "\"seq\":"), 256);
    EXPECT_LT(all.find("\"seq\":44,"), all.find("\"seq\":299,"));
    EXPECT_FALSE(has(all, "\"seq\":43,"));
    EXPECT_TRUE(has(all, "\"op\":\"save\",\"tcb\":\"0x00001000\",\"resume_pc\":\"0x800104AC\""));
    // A count of zero or less lists nothing; it does not fall back to the default count.
    for (const char* n : {"0", "-3"}) EXPECT_EQ(count(run(std::string("{\"cmd\":\"thread_ctx_ring\",\"count\":") + n + "}"), "\"seq\":"), 0) << n;
}

TEST_F(CoreCommands, DirtyLogsFilterAndTheDumpFileHasItsDefaultNameAndForm) {
    EXPECT_TRUE(has(run("{\"cmd\":\"dirty_block_log\"}"), "\"total\":0,\"available\":0,"));
    EXPECT_TRUE(has(run("{\"cmd\":\"dirty_flow_log\"}"), "\"emitted\":0}"));
    // A file left by an earlier run could pass for the output of this dump, so it is removed
    // first.
    std::remove("dirty_insn_log.json");
    EXPECT_TRUE(has(run("{\"cmd\":\"dirty_insn_dump_file\",\"id\":2}"),
                    "{\"id\":2,\"ok\":true,\"file\":\"dirty_insn_log.json\",\"entries\":0}\n"));
    {
        // The empty log must still produce a valid JSON array. The stream is scoped so that the
        // file is closed before it is written again and removed.
        std::ifstream in("dirty_insn_log.json");
        std::stringstream s;
        s << in.rdbuf();
        EXPECT_EQ(s.str(), "[]\n");
    }
    DirtyInsnRecord r{};
    r.pc = 0x80020000u;
    // Equal values before and after make this a record in which nothing changed. With changed_only
    // it still counts in total and available, but it is not emitted; without the filter it is
    // listed.
    r.before_s0 = r.after_s0 = 7;
    dirty_insn_log_note(r);
    const std::string changed = run("{\"cmd\":\"dirty_insn_log\",\"changed_only\":1}");
    EXPECT_TRUE(has(changed, "\"total\":1,\"available\":1,")) << changed;
    EXPECT_TRUE(has(changed, "\"entries\":[],\"emitted\":0}"));
    EXPECT_TRUE(has(run("{\"cmd\":\"dirty_insn_log\"}"), "\"pc\":\"0x80020000\""));
    EXPECT_TRUE(has(run("{\"cmd\":\"dirty_insn_dump_file\"}"), "\"entries\":1}"));
    std::remove("dirty_insn_log.json");
    EXPECT_EQ(run("{\"cmd\":\"dirty_block_dump_file\",\"id\":1,\"path\":\"/tmp/x.json\"}"),
              "{\"id\":1,\"ok\":false,\"error\":\"open failed\"}\n\n");
    // No PC matches here, so the skipped count reads 0 although 999 was asked for: it tells how
    // many entries were passed over, not the request.
    const std::string stats = run("{\"cmd\":\"dirty_ram_stats\",\"lo\":\"80010000\",\"hi\":\"80010000\",\"skip\":999}");
    EXPECT_TRUE(has(stats, "\"per_pc_matching\":0,\"per_pc_skipped\":0,\"per_pc_emitted\":0")) << stats;
    EXPECT_TRUE(has(run("{\"cmd\":\"sreg_trace_stats\"}"), "\"capacity\":262144"));
}

// Covers the target list first (duplicates, its limit, clearing) and then the dump, whose order
// and bounds depend on whether a sequence range is given.
TEST_F(CoreCommands, FunctionTraceTargetsAndSequenceRanges) {
    EXPECT_EQ(run("{\"cmd\":\"fntrace_arm\",\"id\":4}"), "{\"id\":4,\"ok\":false,\"error\":\"missing target\"}\n");
    // A quoted target is read as hexadecimal with or without the 0x prefix, so this request and
    // the next name the same address and the list stays at one.
    EXPECT_TRUE(has(run("{\"cmd\":\"fntrace_arm\",\"target\":\"80010000\"}"), "\"target\":\"0x80010000\",\"armed\":1}"));
    EXPECT_TRUE(has(run("{\"cmd\":\"fntrace_arm\",\"target\":\"0x80010000\"}"), "\"armed\":1}")) << "duplicate";
    // One target is armed already, so these 32 requests ask for a 33rd in all; the list stops at
    // 32.
    for (u32 i = 1; i < 33; ++i)
        run("{\"cmd\":\"fntrace_arm\",\"target\":\"" + std::to_string(0x80010000u + 4 * i) + "\"}");
    EXPECT_TRUE(has(run("{\"cmd\":\"fntrace_armed\"}"), "\"count\":32,"));
    // Target 0 is no address to trace: it empties the whole list, and the reply then carries no
    // target or armed members.
    EXPECT_EQ(run("{\"cmd\":\"fntrace_arm\",\"id\":1,\"target\":0}"), "{\"id\":1,\"ok\":true}\n");
    EXPECT_TRUE(has(run("{\"cmd\":\"fntrace_armed\"}"), "\"count\":0,\"targets\":[]"));

    // The list was just emptied, so the function must be armed again before its entries are
    // traced.
    run("{\"cmd\":\"fntrace_arm\",\"target\":\"80010000\"}");
    for (u32 i = 0; i < 20; ++i) {
        // The return address numbers the calls: the last one, i = 19, leaves 0x80020013, which the
        // full dump must show.
        ctx.gpr[31] = 0x80020000u + i;
        dispatch_on_enter(&ctx, 0x80010000u);
    }
    const std::string newest = run("{\"cmd\":\"fntrace_dump\",\"count\":3}");
    EXPECT_TRUE(has(newest, "\"total\":20,\"available\":20,\"seq_lo\":0,\"seq_hi\":0,")) << newest;
    EXPECT_EQ(count(newest, "\"seq\":"), 3);
    EXPECT_LT(newest.find("\"seq\":19,"), newest.find("\"seq\":18,")) << "newest first without a range";
    // A lower bound above the upper one is pulled down to it, giving 5 to 5. Record 5 exists and
    // is still not listed, so the upper bound is exclusive.
    const std::string inverted = run("{\"cmd\":\"fntrace_dump\",\"seq_lo\":10,\"seq_hi\":5}");
    EXPECT_TRUE(has(inverted, "\"seq_lo\":5,\"seq_hi\":5,")) << inverted;
    EXPECT_TRUE(has(inverted, "\"entries\":[],\"emitted\":0}\n"));
    // Giving the bounds at all selects the range form, even when both are 0. An upper bound of 0
    // does not cut the range short: all 20 records come out, oldest first.
    const std::string all = run("{\"cmd\":\"fntrace_dump\",\"seq_lo\":0,\"seq_hi\":0,\"count\":100}");
    EXPECT_TRUE(has(all, "\"emitted\":20}"));
    EXPECT_LT(all.find("\"seq\":0,"), all.find("\"seq\":19,")) << "oldest first with a range";
    EXPECT_TRUE(has(all, "\"ra\":\"0x80020013\""));
    run("{\"cmd\":\"fntrace_clear\"}");
    EXPECT_TRUE(has(run("{\"cmd\":\"fntrace_dump\"}"), "\"total\":0,"));
}

// The summary counts what the ring holds at the time of the request, so the counts drop when
// records are overwritten and do not grow when the same question is asked again.
TEST_F(CoreCommands, UnknownDispatchSummaryIsRebuiltFromTheRing) {
    for (int i = 0; i < 5; ++i) dbg_unknown_dispatch_record(0x80030000u, 0x30000u, 0, 0, 0);
    for (int i = 0; i < 2; ++i) dbg_unknown_dispatch_record(0x80040000u, 0x40000u, 0, 0, 0);
    const std::string first = run("{\"cmd\":\"unknown_dispatch_log\"}");
    EXPECT_TRUE(has(first, "\"summary\":[{\"phys\":\"0x00030000\",\"count\":5},{\"phys\":\"0x00040000\",\"count\":2}]"))
        << first;
    // Asking again with no new record must give the same text; a summary that added to its earlier
    // counts would show 10 and 4 here.
    EXPECT_EQ(run("{\"cmd\":\"unknown_dispatch_log\"}"), first);
    // 65536 newer records push every 0x30000 record out of the ring.
    for (u32 i = 0; i < UNKNOWN_DISPATCH_RING_SIZE; ++i) dbg_unknown_dispatch_record(0x80040000u, 0x40000u, 0, 0, 0);
    // This reply is dropped on purpose: the next one is checked, so counts carried over from call
    // to call would show. The two older 0x40000 records have left the ring as well, hence 65536
    // and not 65538.
    run("{\"cmd\":\"unknown_dispatch_log\"}");
    const std::string held = run("{\"cmd\":\"unknown_dispatch_log\"}");
    EXPECT_TRUE(has(held, "\"unique\":1,\"summary\":[{\"phys\":\"0x00040000\",\"count\":65536}]")) << held;
    // In all 5 + 2 + 65536 = 65543 records were made, numbered from 0, so the last two are 65541
    // and 65542.
    const std::string tail = run("{\"cmd\":\"unknown_dispatch_log\",\"tail\":2}");
    EXPECT_TRUE(has(tail, "\"tail\":2,\"entries\":[{\"seq\":65541,")) << tail;
}

// Without a tail the whole text comes back, here three bytes; a tail of 0 is a real request for
// none and still reports the total; a tail of 1 gives the last byte, 'c' as 63.
TEST_F(CoreCommands, GuestTtyTailAsHex) {
    for (char c : std::string("abc")) mem_tty_putc(c);
    EXPECT_EQ(run("{\"cmd\":\"guest_tty_dump\",\"id\":1,\"tail\":0}"),
              "{\"id\":1,\"ok\":true,\"total\":3,\"tail\":0,\"hex\":\"\"}\n\n");
    EXPECT_TRUE(has(run("{\"cmd\":\"guest_tty_dump\"}"), "\"tail\":3,\"hex\":\"616263\"}"));
    EXPECT_TRUE(has(run("{\"cmd\":\"guest_tty_dump\",\"tail\":1}"), "\"hex\":\"63\"}"));
}

TEST_F(CoreCommands, FreezeCheckWindowIsClampedAndItsFixedMembersStay) {
    // The member text is pasted into the request after the command name, so it brings its own
    // leading comma; an empty one tests the default window of 256. Requests of 0 and 100000 are
    // pulled to the limits 1 and 65536.
    const struct {
        const char* member;
        const char* window;
    } rows[] = {{"", "\"window\":256,"}, {",\"window\":0", "\"window\":1,"}, {",\"window\":100000", "\"window\":65536,"}};
    for (const auto& row : rows) {
        const std::string reply = run(std::string("{\"cmd\":\"freeze_check\"") + row.member + "}");
        EXPECT_TRUE(has(reply, row.window)) << reply;
        // These members must be present even with nothing recorded, as a reader of the reply may
        // look for them without testing first.
        EXPECT_TRUE(has(reply, "\"fn_entry_total\":0,") && has(reply, "\"paused\":0,") && has(reply, "\"hist\":[]}"));
    }
}

// A watch counts entries to its anchor address until max_hits is reached and then disarms itself,
// keeping its hits for the dump.
TEST_F(CoreCommands, CycleWatchCountsItsAnchorThenDisarms) {
    EXPECT_EQ(run("{\"cmd\":\"cyc_watch\",\"id\":1}"), "{\"id\":1,\"ok\":false,\"error\":\"cyc_watch requires pc\"}\n");
    // An end of 0 means no region is watched, so region reads 0. The next request gives a real
    // end, whose physical form drops the segment bits: 0xA0001000 becomes 0x00001000.
    EXPECT_TRUE(has(run("{\"cmd\":\"cyc_watch\",\"pc\":\"80010000\",\"end\":0}"), "\"end_phys\":\"0x00000000\",\"region\":0,"));
    EXPECT_TRUE(has(run("{\"cmd\":\"cyc_watch\",\"pc\":\"80010000\",\"end\":\"A0001000\"}"),
                    "\"end\":\"0xA0001000\",\"end_phys\":\"0x00001000\",\"region\":1,\"max_hits\":16}"));
    // Arming again replaces the earlier watch, and n sets its hit limit to 3 in place of the
    // default 16 seen above.
    EXPECT_TRUE(has(run("{\"cmd\":\"cyc_watch\",\"pc\":\"80010000\",\"n\":3}"),
                    "\"anchor\":\"0x80010000\",\"anchor_phys\":\"0x00010000\","));
    // Five passes enter the anchor and then another function. The second entry must not count, and
    // passes four and five come after the limit of 3, so the dump shows three hits, disarmed.
    for (int i = 0; i < 5; ++i) {
        ctx.gpr[29] = 0x801FF000u;
        dispatch_on_enter(&ctx, 0x80010000u);
        dispatch_on_enter(&ctx, 0x80010100u);
        if (i == 0) EXPECT_TRUE(has(run("{\"cmd\":\"cyc_watch_dump\"}"), "\"armed\":1,\"max_hits\":3,\"hits\":1,"));
    }
    const std::string dump = run("{\"cmd\":\"cyc_watch_dump\"}");
    EXPECT_TRUE(has(dump, "\"armed\":0,\"max_hits\":3,\"hits\":3,")) << dump;
    EXPECT_EQ(count(dump, "\"hit_index\":"), 3);
    // Clearing drops the hits but leaves the last limit, so max_hits still reads 3.
    run("{\"cmd\":\"cyc_watch_clear\"}");
    EXPECT_TRUE(has(run("{\"cmd\":\"cyc_watch_dump\"}"), "\"armed\":0,\"max_hits\":3,\"hits\":0,\"entries\":[\n]}"));
}

TEST_F(CoreCommands, PcProbeHoldsSixteenDistinctAddresses) {
    // Twenty addresses are offered and sixteen are kept, without an error.
    std::string list;
    for (int i = 0; i < 20; ++i) list += (i ? "," : "") + std::to_string(0x80010000 + 4 * i);
    EXPECT_TRUE(has(run("{\"cmd\":\"pc_probe_arm\",\"pcs\":\"" + list + "\"}"), "\"armed\":1,\"n_pcs\":16,\"sample_max\":32,"));
    // Addresses are compared in physical form, so 0x80010000 and 0x10000 are one and the same and
    // the list holds a single entry. A sample limit of 0 is raised to 1.
    EXPECT_TRUE(has(run("{\"cmd\":\"pc_probe_arm\",\"n\":0,\"pcs\":\"0x80010000 0x10000 0x80010000\"}"),
                    "\"n_pcs\":1,\"sample_max\":1,\"qv_intro\":0}"));
    // The title's preset lists: 2 to 5 their own, any other non-zero value the default.
    static constexpr u32 list2[] = {0x40000u, 0x40004u};  // physical, as the probe holds them
    static constexpr u32 fallback[] = {0x50000u};
    TitleProfile title = title_profile_builtin;
    // Preset n is taken from index n - 1, so qv_intro 2 uses list2 at index 1, while 9 has no list
    // of its own and uses index 0.
    title.pc_probe_lists[0] = fallback;
    title.pc_probe_counts[0] = 1;
    title.pc_probe_lists[1] = list2;
    title.pc_probe_counts[1] = 2;
    title_profile_set(&title);
    // The explicit address 0x80040000 is 0x40000 in physical form, already the first entry of
    // list2, so the two sources together give 2 addresses and not 3.
    const std::string two = run("{\"cmd\":\"pc_probe_arm\",\"qv_intro\":2,\"pcs\":\"0x80040000\"}");
    const std::string other = run("{\"cmd\":\"pc_probe_arm\",\"qv_intro\":9}");
    // The profile is a local object, so it is withdrawn before the test ends; the replies were
    // copied into strings beforehand.
    title_profile_set(nullptr);
    EXPECT_TRUE(has(two, "\"n_pcs\":2,\"sample_max\":32,\"qv_intro\":2}")) << two;
    EXPECT_TRUE(has(other, "\"n_pcs\":1,\"sample_max\":32,\"qv_intro\":9}")) << other;
    EXPECT_EQ(run("{\"cmd\":\"pc_probe_arm\",\"id\":2}"),
              "{\"id\":2,\"ok\":false,\"error\":\"pc_probe_arm needs pcs=... and/or qv_intro=1..5\"}\n");
    // The refused request still took the earlier probe down: the dump shows it disarmed and
    // without addresses.
    const std::string dump = run("{\"cmd\":\"pc_probe_dump\"}");
    EXPECT_TRUE(has(dump, "\"armed\":0,\"n_pcs\":0,")) << dump;
    EXPECT_TRUE(has(dump, "\"samples_n\":0,"));
}

// Gathers the smaller dispatch commands: segment misses, the address check, the function filter
// and the replies of the frame and quad dumps.
TEST_F(CoreCommands, SegmentMissesTailAndTheDispatchChecks) {
    for (u32 i = 0; i < 3; ++i) dispatch_note_segment_miss(0x80050000u + 4 * i, 0x50000u + 4 * i, 0, 0, i, 0);
    // A tail of 10 is cut to the three records there are, and the reply reports the cut value.
    const std::string tail = run("{\"cmd\":\"segment_misses\",\"tail\":10}");
    EXPECT_TRUE(has(tail, "\"total\":3,\"unique\":3,\"tail\":3,")) << tail;
    EXPECT_EQ(count(tail, "\"seq\":"), 3);
    EXPECT_TRUE(has(run("{\"cmd\":\"segment_misses\"}"), "\"summary\":[{\"pc\":\"0x80050000\""));
    EXPECT_EQ(run("{\"cmd\":\"dispatch_check\",\"id\":1,\"addr\":0}"),
              "{\"id\":1,\"ok\":true,\"addr\":\"0x00000000\",\"found\":true,\"total\":0}\n\n");
    EXPECT_TRUE(has(run("{\"cmd\":\"dispatch_check\",\"addr\":\"0x80010000\"}"), "\"found\":false"));
    run("{\"cmd\":\"fn_filter\",\"lo\":\"80010000\",\"hi\":\"80020000\"}");
    // Only the upper bound is given, so the lower one from the request before must stay in force.
    EXPECT_TRUE(has(run("{\"cmd\":\"fn_filter\",\"hi\":\"80030000\"}"),
                    "\"lo\":\"0x80010000\",\"hi\":\"0x80030000\",\"active\":1}"));
    EXPECT_TRUE(has(run("{\"cmd\":\"fn_stats\"}"), "\"filter_lo\":\"0x80010000\",\"filter_hi\":\"0x80030000\",\"active\":1,"));
    // The frame member is required, while a frame without records is no error: it answers with an
    // empty list whatever count was asked for.
    const std::string frames = run("{\"cmd\":\"gpu_frame_dump\",\"frame\":1,\"count\":70000}");
    EXPECT_TRUE(has(frames, "\"count\":0,\"max_words\":12,\"entries\":[]}")) << frames;
    EXPECT_TRUE(has(run("{\"cmd\":\"gpu_frame_dump\",\"id\":1}"), "\"error\":\"missing frame\""));
    run("{\"cmd\":\"capture_quads\"}");
    // Reading the captured quads must not use them up, so two reads in a row agree.
    EXPECT_EQ(run("{\"cmd\":\"get_quads\"}"), run("{\"cmd\":\"get_quads\"}"));
}

// The command sets a request that the caller polls, so the reply can go out first and the test
// process lives on.
TEST_F(CoreCommands, QuitAnswersFirstAndOnlyRequestsTheExit) {
    EXPECT_EQ(run("{\"cmd\":\"quit\",\"id\":9}"), "{\"id\":9,\"ok\":true}\n");
    EXPECT_EQ(dbg_server_quit_requested(), 1);
    EXPECT_STREQ(crash_exit_origin(), "tcp_quit") << "the run report's exit origin";
    // The fixture's reset cancels the request but does not touch the exit origin, so the test puts
    // that back itself.
    crash_set_exit_origin("unknown");
}

}  // namespace
}  // namespace core_commands_test
