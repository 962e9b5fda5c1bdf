// The parity and device-event traces, the memory-card rings and the debug
// commands over watchpoints, write-trace and read-trace ranges, event control
// blocks, the I_MASK trace and the capture freeze frame.
#include "compiled/runtime_cells.h"
#include "config/title_profile.h"
#include "core/clock/clock.h"
#include "core/memory/bus.h"
#include "core/memory/io.h"
#include "diag/rings/card_rings.h"
#include "diag/commands/core_commands.h"
#include "diag/server/dbg_arming.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/parity_trace.h"
#include "diag/shell_diag.h"
#include "shell/frame/frame.h"

#include "tests/diag/dbg_reply_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace device_commands_test {
namespace {

using dbg_reply_check::count;
using dbg_reply_check::has;
using dbg_reply_check::run;

// Guest words the parity trace reads: the process control block pointer at
// 0x108 points at 0x200, which holds the current thread control block.
u32 g_words[0x400];
// The mask aligns the address and folds it into the 4 KiB of g_words, so 0x80000108 and 0x108 both
// read word 0x42. The context is not needed.
u32 read_word(CpuContext*, u32 address) { return g_words[(address & 0xFFCu) / 4]; }

// Traces, rings and watch slots are global to the process and are cleared before and after each
// test. RAM and the traced address ranges are not, so tests that change those put them back
// themselves.
class DeviceCommands : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // The traces stamp their records with the guest clock and the frame.
    static void reset() {
        clock_reset_all();
        frame_counter = 0;
        // Configuring with zeros and a null watch list removes the filter, the trigger and the
        // watched stores a test may have left, before the trace is disarmed and emptied.
        dbg_parity_configure(0, 0, 0, 0, nullptr, 0);
        dbg_parity_arm(0);
        dbg_parity_reset();
        dbg_devtrace_arm(0);
        dbg_devtrace_reset();
        dbg_card_read_summary_reset();
        dbg_card_data_writes_reset();
        dbg_watch_slots_reset();
        dbg_capture_freeze_reset();
        std::memset(g_words, 0, sizeof g_words);
    }
    // Records one transition from a fixed PC, so that tests vary just the kind and the target. The
    // trace reads guest memory through read_word, that is from g_words.
    void transition(u32 kind, u32 target) { dbg_parity_record(kind, 0x80010000u, 0, 0, target, read_word, nullptr); }
};

// Walks the parity trace through its states: recording with no filter, noting watched stores,
// freezing on the trigger target, starting again after a reset, and reading block words once a
// filter is set.
TEST_F(DeviceCommands, ParityTraceFilterTriggerAndWatchedStores) {
    // The chain is 0x108 to 0x200 to 0x300, so the current block is 0x300. The word at 0x388 is
    // that block plus the configured offset 0x88, and it must show up as epc once the filter names
    // the block.
    g_words[0x108 / 4] = 0x200;
    g_words[0x200 / 4] = 0x300;
    g_words[0x388 / 4] = 0xEEEE;
    const u32 watch[] = {0x80000040u};
    dbg_parity_configure(0, 0x80020000u, 0x88, 0, watch, 1);
    dbg_parity_arm(1);
    transition(PARITY_DISPATCH, 0x80010000u);
    std::string dump = run("{\"cmd\":\"parity_dump\"}");
    EXPECT_TRUE(has(dump, "\"cur_tcb\":\"0x00000300\",")) << dump;
    EXPECT_TRUE(has(dump, "\"epc\":\"0x00000000\",\"state\":\"0x00000000\"")) << "filter 0 reads no block words";

    // A halfword store at watched + 2 is a store to the watch; one at + 4 is not.
    dbg_parity_note_write(0x42, 2, 0x80033330u);
    // Had this store counted, its PC 0x80044440 would have replaced 0x80033330 in the next record.
    dbg_parity_note_write(0x44, 4, 0x80044440u);
    transition(PARITY_DISPATCH, 0x80010000u);
    dump = run("{\"cmd\":\"parity_dump\",\"count\":1}");
    EXPECT_TRUE(has(dump, "\"wwpc\":[\"0x80033330\",")) << dump;

    // The target equals the configured trigger 0x80020000, so this record is kept as the third
    // one, marked as a trigger whatever its kind, and the trace freezes behind it.
    transition(PARITY_YIELD, 0x80020000u);
    EXPECT_EQ(run("{\"cmd\":\"parity_ctl\",\"id\":2}"),
              "{\"id\":2,\"ok\":true,\"armed\":1,\"frozen\":1,\"total\":3}\n\n");
    transition(PARITY_DISPATCH, 0x80010000u);
    EXPECT_EQ(dbg_parity_total(), 3u) << "frozen until a reset";
    EXPECT_TRUE(has(run("{\"cmd\":\"parity_dump\",\"count\":1}"), "\"kind\":\"trigger\""));
    // A reset lifts the freeze and empties the trace but leaves it armed, so the next transition
    // is recorded without arming again.
    EXPECT_TRUE(has(run("{\"cmd\":\"parity_ctl\",\"reset\":1}"), "\"armed\":1,\"frozen\":0,\"total\":0}"));
    transition(PARITY_DISPATCH, 0x80010000u);
    EXPECT_EQ(dbg_parity_total(), 1u);

    // With the filter at the current block 0x300 the trace reads that block's words, so epc
    // becomes the value stored at 0x388.
    dbg_parity_configure(0x300, 0, 0x88, 0, watch, 1);
    transition(PARITY_DISPATCH, 0x80010000u);
    EXPECT_TRUE(has(run("{\"cmd\":\"parity_dump\",\"count\":1}"), "\"epc\":\"0x0000EEEE\""));
}

// With transitions set, a run of equal records becomes one entry that carries the last sequence
// number and the length of the run: records 0, 1 and 2 give seq 2 with reps 3. The save differs in
// kind and starts its own entry, so 2 are emitted instead of 4.
TEST_F(DeviceCommands, ParityDumpFoldsEqualDispatches) {
    dbg_parity_arm(1);
    for (int i = 0; i < 3; ++i) transition(PARITY_DISPATCH, 0x80010000u);
    transition(PARITY_SAVE, 0x80010000u);
    const std::string folded = run("{\"cmd\":\"parity_dump\",\"transitions\":1}");
    EXPECT_TRUE(has(folded, "\"seq\":2,\"frame\":0,\"cycle\":0,\"reps\":3,\"kind\":\"dispatch\"")) << folded;
    EXPECT_TRUE(has(folded, "\"reps\":1,\"kind\":\"save\""));
    EXPECT_TRUE(has(folded, "\"emitted\":2}"));
    EXPECT_TRUE(has(run("{\"cmd\":\"parity_dump\"}"), "\"emitted\":4}"));
}

TEST_F(DeviceCommands, DeviceTraceKeepsTheNewestMillionAndFiltersBySource) {
    EXPECT_TRUE(has(run("{\"cmd\":\"devtrace_ctl\",\"arm\":1}"), "\"armed\":1,\"total\":0}"));
    // The loop bound is inclusive, one record more than the ring holds, so record 0 is overwritten
    // and the oldest left is 1.
    for (u32 i = 0; i <= DBG_DEVTRACE_RING; ++i) dbg_devtrace_record(i % 3 == 0 ? 2 : 0, i);
    const std::string oldest = run("{\"cmd\":\"devtrace_dump\",\"count\":1048576}");
    EXPECT_TRUE(has(oldest, "\"events\":[{\"seq\":1,")) << oldest.substr(0, 200);
    // The count is applied before the source filter. The newest six records are 1048571 to
    // 1048576, and of these 1048572 and 1048575 are multiples of three, so two entries remain.
    const std::string cdrom = run("{\"cmd\":\"devtrace_dump\",\"count\":6,\"src\":2}");
    EXPECT_EQ(count(cdrom, "\"src\":\"cdrom\""), 2) << cdrom;
    EXPECT_EQ(count(cdrom, "\"src\":\"vblank\""), 0);
    // Any non-zero arm value is reported as 1, as the 7 here shows, and a reset in the same
    // request does not undo the arming.
    EXPECT_TRUE(has(run("{\"cmd\":\"devtrace_ctl\",\"reset\":1,\"arm\":7}"), "\"armed\":1,\"total\":0}"));
}

TEST_F(DeviceCommands, CardRingsKeepThirtyTwoReadsAndCatchOneStorePerArm) {
    // Setting a destination while the ring is empty must not create an entry.
    dbg_card_read_summary_set_dest(0x80100000u);
    EXPECT_TRUE(has(run("{\"cmd\":\"card_read_summary\"}"), "\"count\":0,\"cap\":32,\"entries\":[]"));
    const u8 data[16] = {0xAB, 1};
    // Thirty-three reads are offered to 32 places. The checks below find sector 31 but not 32, so
    // a full summary refuses new reads and keeps the first ones, unlike a ring that wraps.
    for (u16 i = 0; i < 33; ++i) dbg_card_read_summary_add(0, 0x52, i, 0x11, 0, data);
    // The destination is set after the reads, so it has to reach an entry that is already held.
    dbg_card_read_summary_set_dest(0x80100000u);
    const std::string reads = run("{\"cmd\":\"card_read_summary\"}");
    EXPECT_TRUE(has(reads, "\"count\":32,")) << reads.substr(0, 200);
    EXPECT_FALSE(has(reads, "\"sector\":32,"));
    EXPECT_TRUE(has(reads, "\"sector\":31,\"checksum\":\"0x11\",\"data_idx\":0,"));
    EXPECT_TRUE(has(reads, "\"dest_ram\":\"0x80100000\",\"data_peek\":\"AB010000000000000000000000000000\""));

    // Arms a catch for the byte 0x41; the other three values are carried into the record as
    // mc_state, mc_idx and slot.
    dbg_card_write_arm(0x41, 3, 7, 1);
    // The low byte of the stored word decides: 0x12345640 ends in 0x40 and passes, 0x12345641 ends
    // in 0x41 and is caught. The catch disarms the check, so the third store is let through
    // although it matches.
    EXPECT_EQ(dbg_card_write_check(0x1000, 0x12345640, 4), 0);
    EXPECT_EQ(dbg_card_write_check(0x1004, 0x12345641, 4), 1);
    EXPECT_EQ(dbg_card_write_check(0x1008, 0x41, 1), 0) << "one catch per arm";
    const std::string writes = run("{\"cmd\":\"card_data_writes\"}");
    EXPECT_TRUE(has(writes, "\"total_seq\":1,\"avail\":1,\"count\":1,")) << writes;
    EXPECT_TRUE(has(writes, "\"addr\":\"0x00001004\",\"value\":\"0x12345641\",\"width\":4,\"mc_state\":3,\"mc_idx\":7,\"slot\":1,"));
}

// Both store checks are armed through their own calls; a RAM store that the
// bus would otherwise take on its quick path must still reach each of them.
TEST_F(DeviceCommands, ArmedStoreChecksSeePlainRamStores) {
    mem_reset();
    dbg_card_write_arm(0x41, 3, 7, 1);
    // The store goes through the bus and not straight to the check, so it counts only if the armed
    // check keeps the bus off its quick path.
    mem_write32(0x80100000u, 0x12345641u);
    u64 total = 0;
    dbg_card_data_writes(nullptr, &total, nullptr);
    EXPECT_EQ(total, 1u) << "the card-write check";

    const u32 watch[] = {0x80100040u};
    dbg_parity_configure(0, 0, 0, 0, watch, 1);
    dbg_parity_arm(1);
    // The store note takes its PC from this variable, so it is set just before the store and
    // cleared right after it.
    last_store_pc = 0x80033330u;
    // A halfword at 0x80100042 lies in the upper half of the watched word 0x80100040.
    mem_write16(0x80100042u, 7);
    last_store_pc = 0;
    // A watched store makes no record of its own; its PC becomes visible in the next recorded
    // transition.
    transition(PARITY_DISPATCH, 0x80010000u);
    const std::string dump = run("{\"cmd\":\"parity_dump\",\"count\":1}");
    EXPECT_TRUE(has(dump, "\"wwpc\":[\"0x80033330\",")) << "the parity store note: " << dump;
    // The fixture does not reset the bus, so the test that stored to RAM does it on the way out.
    mem_reset();
}

TEST_F(DeviceCommands, TransactionsPrintAtMost256Bytes) {
    // The handlers below are lambdas without captures, as a plain function pointer needs; they can
    // use the record because it is static. It outlives the test, so it is assigned afresh on the
    // next line.
    static SioCardTxnRecord txn;
    txn = SioCardTxnRecord{};
    // An end reason outside the known names must print as unknown.
    txn.end_reason = 9;
    dbg_run_handler([](int, const char*) { dbg_card_txn_json(txn, 0); }, 0, "");
    EXPECT_TRUE(has(dbg_reply_text(nullptr), "\"end_reason\":\"unknown\",\"terminal_state\":0,\"live\":false,\"tx\":[\n],\"rx\":[\n]}\n"));
    // The record claims 300 bytes, more than the 256 printed per direction, so the output has to
    // stop at 512 values in all.
    txn.bytes = 300;
    dbg_run_handler([](int, const char*) { dbg_card_txn_json(txn, 1); }, 0, "");
    const std::string full = dbg_reply_text(nullptr);
    EXPECT_EQ(count(full, "\n\"0x00\"\n"), 512) << "256 sent and 256 received, one piece each";
    EXPECT_TRUE(has(full, "\"live\":true"));
}

TEST_F(DeviceCommands, WatchpointSlotsAndWriteTraceRanges) {
    // The number is pasted behind 800100 as text, so 10 to 17 become the addresses 0x80010010 to
    // 0x80010017 in slots 0 to 7.
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(has(run("{\"cmd\":\"watch\",\"addr\":\"800100" + std::to_string(10 + i) + "\"}"),
                        "\"slot\":" + std::to_string(i) + ","));
    EXPECT_EQ(run("{\"cmd\":\"watch\",\"id\":1,\"addr\":\"80010000\"}"),
              "{\"id\":1,\"ok\":false,\"error\":\"all watchpoint slots full (max 8)\"}\n");
    // Address 0x80010013 was the fourth one set and sits in slot 3. Removing it leaves the others
    // in place, and the next watch takes the freed slot, so it reports slot 3.
    EXPECT_EQ(run("{\"cmd\":\"unwatch\",\"id\":1,\"addr\":\"80010013\"}"), "{\"id\":1,\"ok\":true}\n");
    EXPECT_TRUE(has(run("{\"cmd\":\"watch\",\"addr\":\"80020000\"}"), "\"slot\":3,\"addr\":\"0x80020000\""));
    EXPECT_TRUE(has(run("{\"cmd\":\"unwatch\",\"addr\":\"80020004\"}"), "\"error\":\"watchpoint not found\""));

    // The title's preset ranges come first; this profile has two.
    static constexpr TitleRange presets[] = {{0x100, 0x104}, {0x200, 0x208}};
    TitleProfile title = title_profile_builtin;
    title.wtrace_presets = presets;
    title.wtrace_preset_count = 2;
    title_profile_set(&title);
    // The preset ranges are copied from the profile in force during this call, so the profile has
    // to be set before it and can be withdrawn after it.
    dbg_rings_allocate();
    title_profile_set(nullptr);
    EXPECT_TRUE(has(run("{\"cmd\":\"wtrace_ranges\"}"), "\"count\":2,\"ranges\":[{\"slot\":0,\"lo\":\"0x00000100\""));
    // The two presets hold slots 0 and 1, so the new range gets slot 2; its bounds are kept as
    // physical addresses.
    EXPECT_TRUE(has(run("{\"cmd\":\"wtrace_arm\",\"lo\":\"80100000\",\"hi\":\"80100010\"}"),
                    "\"slot\":2,\"lo\":\"0x00100000\",\"hi\":\"0x00100010\""));
    while (dbg_wtrace_ranges().count < 64) run("{\"cmd\":\"wtrace_add\",\"lo\":1,\"hi\":2}");
    // The loop above adds one and the same range over and over, so equal ranges take a slot each
    // until the list is full at 64.
    EXPECT_EQ(count(run("{\"cmd\":\"wtrace_ranges\"}"), "\"slot\":"), 64);
    EXPECT_TRUE(has(run("{\"cmd\":\"wtrace_arm\"}"), "\"error\":\"max ranges reached (64)\""));
    run("{\"cmd\":\"wtrace_disarm_all\"}");
    // Unquoted numbers are decimal: the lower bounds become 0x0A, 0x14 and 0x1E, and the upper
    // bound 99 becomes 0x63.
    for (const char* lo : {"10", "20", "30"}) run(std::string("{\"cmd\":\"wtrace_arm\",\"lo\":") + lo + ",\"hi\":99}");
    EXPECT_TRUE(has(run("{\"cmd\":\"wtrace_disarm\",\"slot\":3}"), "\"error\":\"invalid slot\""));
    // Deleting slot 0 moves the later ranges down, so 0x14 is now in slot 0. A slot number is
    // therefore good only until the next removal.
    run("{\"cmd\":\"wtrace_del\",\"slot\":0}");
    EXPECT_TRUE(has(run("{\"cmd\":\"wtrace_ranges\"}"),
                    "\"count\":2,\"ranges\":[{\"slot\":0,\"lo\":\"0x00000014\",\"hi\":\"0x00000063\"},{\"slot\":1,"));
    // The command replaces the list instead of adding to it: two ranges were held before, and with
    // equal bounds the stats that follow count none.
    EXPECT_TRUE(has(run("{\"cmd\":\"wtrace_range\",\"lo\":\"5\",\"hi\":\"5\"}"), "\"lo\":\"0x00000005\",\"hi\":\"0x00000005\""));
    EXPECT_TRUE(has(run("{\"cmd\":\"wtrace_stats\"}"), "\"ranges\":0}"));
    // The quoted value is read as hexadecimal, while the bare 4096 in the next request is decimal
    // and comes back as 0x00001000.
    EXPECT_TRUE(has(run("{\"cmd\":\"wtrace_dump\",\"pc_lo\":\"80010000\"}"), "\"pc_lo\":\"0x80010000\","));
    EXPECT_TRUE(has(run("{\"cmd\":\"wtrace_dump\",\"pc_lo\":4096}"), "\"pc_lo\":\"0x00001000\","));
    // The range list is not part of the fixture's reset, so it is built again here for the tests
    // that follow.
    dbg_rings_allocate();
}

TEST_F(DeviceCommands, ReadTraceRangesCaptureFreezeAndMmioDump) {
    // Allocating puts the list at its two starting ranges, so six more fill the eight slots and
    // the one after that is refused.
    dbg_rings_allocate();
    EXPECT_TRUE(has(run("{\"cmd\":\"rtrace_ranges\"}"), "\"count\":2,"));
    for (int i = 2; i < 8; ++i)
        EXPECT_TRUE(has(run("{\"cmd\":\"rtrace_arm\",\"lo\":16,\"hi\":32}"), "\"slot\":" + std::to_string(i) + ","));
    EXPECT_TRUE(has(run("{\"cmd\":\"rtrace_arm\",\"lo\":16,\"hi\":32}"), "\"error\":\"max ranges reached\""));
    // Clearing drops the recorded reads and not the ranges, which still number 8.
    run("{\"cmd\":\"rtrace_clear\"}");
    EXPECT_TRUE(has(run("{\"cmd\":\"rtrace_stats\"}"), "\"ranges\":8}"));
    dbg_rings_allocate();

    const u64 saved = frame_counter;
    frame_counter = 9;
    // A freeze frame of 0 means none is set, so frame 9 does not count as past it.
    EXPECT_TRUE(has(run("{\"cmd\":\"capture_freeze\"}"), "\"freeze_frame\":0,\"cur_frame\":9,\"frozen\":0}"));
    EXPECT_TRUE(has(run("{\"cmd\":\"capture_freeze\",\"frame\":10}"), "\"freeze_frame\":10,\"cur_frame\":9,\"frozen\":0}"));
    frame_counter = 10;
    // A negative frame leaves the setting alone and just asks for the state: the frame counter has
    // now reached 10, so the capture reads as frozen.
    EXPECT_TRUE(has(run("{\"cmd\":\"capture_freeze\",\"frame\":-1}"), "\"freeze_frame\":10,\"cur_frame\":10,\"frozen\":1}"));
    frame_counter = saved;
    EXPECT_TRUE(has(run("{\"cmd\":\"mmio_dump\",\"count\":1000000}"), "\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}"));
}

TEST_F(DeviceCommands, EventControlBlocksAreReadFromGuestMemory) {
    // Without a CPU context the command must answer with an error. Another test may have attached
    // one already, in which case this check has nothing to say.
    EXPECT_TRUE(has(run("{\"cmd\":\"evcb_snapshot\",\"id\":1}"), "\"error\":\"no cpu ptr\"") || dbg_cpu_context());
    CpuContext ctx{};
    CpuContext* before = dbg_cpu_context();
    dbg_attach_cpu_context(&ctx);
    // The word at 0x120 points to the table and the word at 0x124 gives its size in bytes. The
    // pointer carries segment bits, so the command has to reach 0x5000 through 0x80005000.
    mem_write32(0x120, 0x80005000u);
    // Forty blocks of 28 bytes are filled, more than the 32 the reply lists, so the limit is seen
    // with real data behind it.
    for (u32 i = 0; i < 40; ++i) mem_write32(0x5000 + 28 * i, 0xF0000000u + i);
    const struct {
        u32 size;
        int entries;
    } rows[] = {{20, 0}, {28, 1}, {2000, 32}};
    for (const auto& row : rows) {
        mem_write32(0x124, row.size);
        const std::string snap = run("{\"cmd\":\"evcb_snapshot\"}");
        EXPECT_TRUE(has(snap, "\"entry_count\":" + std::to_string(row.entries) + ",")) << snap.substr(0, 300);
        EXPECT_EQ(count(snap, "\"fhandler\":"), row.entries) << row.size;
        if (row.entries) EXPECT_TRUE(has(snap, "{\"i\":0,\"class\":\"0xF0000000\","));
    }
    // The fixture leaves RAM alone, so the pointer, the size and the blocks are wiped here.
    mem_write32(0x120, 0);
    mem_write32(0x124, 0);
    for (u32 i = 0; i < 40; ++i) mem_write32(0x5000 + 28 * i, 0);
    // The attached context is a local of this test, so the earlier one, or none, must be attached
    // again before it goes out of scope.
    if (before) dbg_attach_cpu_context(before);
    else dbg_attach_cpu_context(nullptr);
}

TEST_F(DeviceCommands, ImaskTraceAndSioWindowMembers) {
    u32 index = 0, total = 0;
    mem_imask_trace(&index, &total);
    // The fixture does not clear the mask trace, so the empty reply can be checked only when no
    // earlier test has written the mask.
    if (total == 0) EXPECT_TRUE(has(run("{\"cmd\":\"imask_trace\"}"), "\"count\":0,\"entries\":[\n]}"));
    // The first write gives the second a known old value, 0x080; the second puts the mask at 0 and
    // becomes the newest entry.
    irq_write_mask(0x80, 0xFFFFFFFFu, 4);
    irq_write_mask(0x00, 0xFFFFFFFFu, 4);
    // A count of 0 is raised to 1, so the reply holds just the newest change.
    const std::string one = run("{\"cmd\":\"imask_trace\",\"count\":0}");
    EXPECT_TRUE(has(one, "\"count\":1,")) << one;
    EXPECT_EQ(count(one, "\"old\":"), 1);
    EXPECT_TRUE(has(one, "\"old\":\"0x080\",\"new\":\"0x000\","));
    EXPECT_EQ(run("{\"cmd\":\"sio_irq_window\",\"id\":3}"), "{\"id\":3,\"ok\":false,\"error\":\"missing byte_seq\"}\n");
    // With no source asked for, the filter reads -1, which stands apart from source number 0.
    EXPECT_TRUE(has(run("{\"cmd\":\"sio_irq_window\",\"byte_seq\":3,\"before\":8}"), "\"byte_seq\":3,\"src_filter\":-1,"));
}

}  // namespace
}  // namespace device_commands_test
