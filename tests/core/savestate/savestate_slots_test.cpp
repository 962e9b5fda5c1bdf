// Save-state slots: file names, the folder migration, the requests and
// their refusals, the executor's save (deferred, failed, kept safe) and load
// (blob first, undone from the backup), and the companions.
#include "snapshot_fixture.h"

#include "ended_process.h"

#include "core/cpu/exception.h"
#include "core/cpu/threads.h"
#include "gl/png_writer.h"
#include "gpu/gpu.h"
#include "platform/fs.h"
#include "shell/savestate/savestate_disc_token.h"
#include "shell/savestate/savestate_pending.h"
#include "shell/savestate/savestate_setup.h"
#include "shell/savestate/savestate_slots.h"
#include "textures/hd_session.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace savestate_slots_test {

using namespace snapshot_stream;
namespace fs = std::filesystem;

// The BIOS identity and entry address the slots are configured with. The entry is printed as eight
// hex digits in each slot file name, so 0x80010000 gives state_80010000_slot03.pst.
constexpr u32 kBios = 0x1234ABCDu;
constexpr u32 kEntry = 0x80010000u;

// Time in milliseconds as the savestate code sees it once scripted_clock is installed. It stands
// still until a test sets it, so a deferral can be aged exactly without sleeping.
double g_now = 0;
double scripted_clock() { return g_now; }
u32 g_escaped = 0;
// Replaces the jump into the resumed program, so a load returns to the test. SetUp clears
// g_escaped, which makes 0 mean that nothing has resumed yet.
void record_escape(CpuContext*, u32 pc) { g_escaped = pc; }

// A file that cannot be opened reads as empty Bytes, so a comparison with expected contents fails
// rather than the read itself.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
// Replaces an existing file's contents. The folder has to exist already, because an ofstream does
// not create it.
void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The scheduler the run uses, as PSX_HLE_SCHEDULER would choose it.
void use_hle_scheduler(bool hle) {
    sched_threads_reset();
    sched_set_hle_default(hle);
}

// Gives each test its own folder, a scripted clock and a recorded escape around the process-wide
// savestate state. Tests call configure(), queue a request, then call execute() to play the part
// of the safe point that carries it out.
class SlotTest : public SnapshotTest {
protected:
    void SetUp() override {
        SnapshotTest::SetUp();
        savestate_reset_for_tests();
        cpu_exception_state_reset();
        use_hle_scheduler(true);
        g_now = 0;
        g_escaped = 0;
        savestate_set_clock_for_tests(scripted_clock);
        savestate_set_escape_for_tests(record_escape);
        // The process id keeps test processes running at the same time apart. Tests within one
        // process share the path, hence the removal before it is created again.
        base = fs::temp_directory_path() / ("kelvane_slots_" + std::to_string(::getpid()));
        fs::remove_all(base);
        fs::create_directories(base);
    }
    // Runs even when an ASSERT ends a test early, so an open HD session or an injected replace
    // failure does not reach the next test. The clock and escape hooks are handed back as null for
    // the same reason.
    void TearDown() override {
        hd_session_close();
        savestate_reset_for_tests();
        savestate_set_clock_for_tests(nullptr);
        savestate_set_escape_for_tests(nullptr);
        fs_replace_fail_for_tests(false);
        fs::remove_all(base);
        SnapshotTest::TearDown();
    }
    // Slot files land in base/openbios, the folder named by the fourth argument, and not in base
    // itself.
    void configure() { savestate_setup_dir_text(base.c_str(), kBios, kEntry, "openbios", 0); }
    std::string slot_path(int slot) {
        char buf[600];
        EXPECT_TRUE(savestate_slot_path(slot, buf, sizeof buf));
        return buf;
    }
    // Runs the safe point's executor and returns what it printed.
    std::string execute(u32 hint) {
        // GoogleTest allows one stdout capture at a time, so a caller must have ended its own
        // before calling this. Stderr is not captured here; tests that care about it capture it
        // around the call.
        testing::internal::CaptureStdout();
        savestate_execute_pending(&cpu.ctx, hint);
        return testing::internal::GetCapturedStdout();
    }

    fs::path base;
};

TEST_F(SlotTest, FileNamesCarryTheEntryTheDiscTokenAndTwoDigitSlots) {
    configure();
    const std::string dir = (base / "openbios").string();
    // Slot 11 is the highest one: 12 is refused below, both by the path function and by the
    // requests.
    EXPECT_EQ(slot_path(11), dir + "/state_80010000_slot11.pst");
    savestate_set_disc_token(2);
    EXPECT_EQ(slot_path(3), dir + "/state_80010000_disc2_slot03.pst");
    // Token 0 means no disc part, which is why the last name in this test has none again.
    savestate_set_disc_token(0);
    char buf[600];
    EXPECT_FALSE(savestate_slot_path(12, buf, sizeof buf));
    testing::internal::CaptureStderr();
    EXPECT_EQ(savestate_queue_save(12), 0);
    EXPECT_EQ(savestate_request_load(12), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "slot 12 is refused without a message";

    // The BIOS folder is dropped along with the base folder here: the name has neither openbios
    // nor a slash in front.
    savestate_setup_dir_text("", kBios, kEntry, "openbios", 0);
    EXPECT_EQ(slot_path(3), "state_80010000_slot03.pst") << "no folder part";
}

TEST_F(SlotTest, MigrationSortsLegacyFilesByTheirBiosOnce) {
    // Differs from kBios, so the migration can tell a file taken on the built-in BIOS from one
    // taken on the configured BIOS.
    constexpr u32 kBuiltin = 0x0B105000u;
    // As long as the smallest file a load accepts, 36 bytes. The magic is at offset 0 and the BIOS
    // identity at offset 8, and that identity is what sends the file to openbios.
    Bytes header(36, 0);
    put32(header.data(), SNAPSHOT_MAGIC);
    put32(header.data() + 4, 9);
    put32(header.data() + 8, kBuiltin);
    write_file(base / "state_80010000_slot00.pst", header);       // taken on the built-in BIOS
    // Five bytes cannot hold the header, so the BIOS is unknown. Such a file is still moved, to
    // scph1001 and not to the built-in BIOS's folder.
    write_file(base / "state_80010000_slot01.pst", Bytes(5, 1));  // header unreadable
    write_file(base / "state_80010000_slot02.pst", header);       // its target exists
    fs::create_directories(base / "openbios");
    write_file(base / "openbios" / "state_80010000_slot02.pst", Bytes(1, 9));
    // Neither moved nor counted: of the four files in base, slots 00 and 01 make "migrated 2",
    // slot 02 makes "skipped 1", and this one appears in neither number.
    write_file(base / "state_80010000_disc2_slot00.pst", header);  // not a legacy name

    testing::internal::CaptureStdout();
    savestate_setup_dir_text(base.c_str(), kBios, kEntry, "openbios", kBuiltin);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kelvane: savestate BIOS isolate \xE2\x80\x94 migrated 2 legacy .pst (skipped 1) under " +
                       base.string()),
              std::string::npos)
        << out;
    EXPECT_TRUE(fs::exists(base / "openbios" / "state_80010000_slot00.pst"));
    EXPECT_TRUE(fs::exists(base / "scph1001" / "state_80010000_slot01.pst"));
    EXPECT_TRUE(fs::exists(base / "state_80010000_slot02.pst")) << "skipped, left where it was";
    // The single byte 9 written above is still there, so the migration did not overwrite a newer
    // file with the legacy one.
    EXPECT_EQ(read_file(base / "openbios" / "state_80010000_slot02.pst"), Bytes(1, 9));
    EXPECT_TRUE(fs::exists(base / "state_80010000_disc2_slot00.pst"));
    const Bytes marker = read_file(base / ".pst_bios_isolated");
    EXPECT_EQ(std::string(marker.begin(), marker.end()), "kelvane-pst-bios-isolated-v1\nmoved=2\nskipped=1\n");

    // An empty folder gets its marker too, and the marker stops a second run.
    const fs::path empty = base / "empty";
    // The test never creates this folder, so setup has to make it before it can write the marker.
    savestate_setup_dir_text(empty.c_str(), kBios, kEntry, "openbios", kBuiltin);
    const Bytes empty_marker = read_file(empty / ".pst_bios_isolated");
    EXPECT_EQ(std::string(empty_marker.begin(), empty_marker.end()), "kelvane-pst-bios-isolated-v1\nmoved=0\nskipped=0\n");
    // Has the same header as slot 00 above, which was moved on a first run. Staying in place here
    // shows that the second setup did not migrate.
    write_file(empty / "state_80010000_slot04.pst", header);
    savestate_setup_dir_text(empty.c_str(), kBios, kEntry, "openbios", kBuiltin);
    EXPECT_TRUE(fs::exists(empty / "state_80010000_slot04.pst"));
}

TEST_F(SlotTest, RequestsAreRefusedUnconfiguredBlockedOrWithoutTheHleScheduler) {
    testing::internal::CaptureStderr();
    // Four refusals follow, and each adds one stderr line in this order: a save before
    // configure(), a save and a blob under the game mode block, and a load without the HLE
    // scheduler.
    EXPECT_EQ(savestate_request_save(0), 0);
    configure();
    savestate_set_game_mode_block(true);
    EXPECT_EQ(savestate_request_save(0), 0);
    // One byte is no snapshot, yet the expected message is the game mode one: the block is checked
    // before the contents are judged.
    EXPECT_EQ(load_blob("x", 1), 0);
    savestate_set_game_mode_block(false);
    use_hle_scheduler(false);
    EXPECT_EQ(savestate_request_load(0), 0);
    use_hle_scheduler(true);
    // Accepted although slot 0 has no file. A request only queues the work; the file is looked for
    // when the executor runs.
    EXPECT_EQ(savestate_request_load(0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "savestate: not configured\n"
              "savestate: Save states are unavailable in this game mode\n"
              "savestate: Save states are unavailable in this game mode\n"
              "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot load states.\n");
    char status[SAVESTATE_STATUS_JSON_MAX];
    savestate_status_json(status, sizeof status);
    // The text is a run of JSON fields without the enclosing braces. The queued load shows as
    // pending 1, while generation is still 0 because nothing has been carried out.
    EXPECT_STREQ(status, "\"generation\":0,\"pending\":1,\"last_ok\":0,\"last_op\":\"load\",\"last_slot\":0,"
                         "\"last_error\":\"\"");
}

TEST_F(SlotTest, ASaveWithoutASafeResumePcFailsAfterTwoSecondsOfDeferral) {
    configure();
    cpu.ctx.pc = 0x80000080u;  // the exception vector
    // Register 31 is the return address, one of the resume candidates printed in the message. With
    // it cleared and the hint 0, the exception vector is the only nonzero candidate, and it is not
    // accepted.
    cpu.ctx.gpr[31] = 0;
    ASSERT_EQ(savestate_request_save(2), 1);
    const std::string fields =
        " no safe resume PC (hint=0x00000000 cpu=0x80000080 compiled=0x00000000 last=0x00000000 sticky=0x00000000 "
        "ra=0x00000000 safe=1 site=0)\n";
    EXPECT_EQ(execute(0), "savestate: deferring slot 2 \xE2\x80\x94" + fields);
    // One millisecond short of the limit, counted from the first try at 0. The retry prints
    // nothing, so a long deferral does not repeat its message at each safe point.
    g_now = 1999;
    EXPECT_EQ(execute(0), "") << "retried quietly";
    EXPECT_TRUE(savestate_any_pending());
    g_now = 2000;
    EXPECT_EQ(execute(0), "savestate: SAVE FAILED slot 2 \xE2\x80\x94" + fields);
    EXPECT_FALSE(savestate_any_pending());
    EXPECT_TRUE(savestate_take_save_failed());
    // Giving up happens before anything is written, so no empty or partial slot file appears.
    EXPECT_FALSE(fs::exists(slot_path(2)));
}

TEST_F(SlotTest, TheGameModeBlockFailsADeferredSave) {
    configure();
    cpu.ctx.pc = 0x80000080u;
    cpu.ctx.gpr[31] = 0;
    ASSERT_EQ(savestate_request_save(1), 1);
    // The first try defers the save and leaves it pending, which is the state the block has to
    // deal with.
    execute(0);
    // Setting the block fails the pending save at once: the flags are checked before the executor
    // runs again, and that later run finds nothing to do.
    savestate_set_game_mode_block(true);
    EXPECT_TRUE(savestate_take_save_failed());
    EXPECT_FALSE(savestate_any_pending());
    EXPECT_EQ(execute(0), "");
}

TEST_F(SlotTest, ASavedSlotLoadsBackAndAFailedSaveKeepsThePreviousFile) {
    configure();
    cpu.ctx.pc = 0x80011230u;
    // Taken before the save, as the reference that the load at the end of the test must reproduce.
    const MachineImage saved = MachineImage::of(cpu.ctx);
    ASSERT_EQ(savestate_request_save(3), 1);
    const std::string path = slot_path(3);
    EXPECT_EQ(execute(0x80011230u), "savestate: SAVED slot 3 @ pc=0x80011230 -> " + path + "\n");
    EXPECT_EQ(savestate_take_last_saved_pc(), 0x80011230u);
    char reason[64] = "?";
    EXPECT_TRUE(savestate_slot_compatible(3, reason, sizeof reason)) << reason;
    const Bytes first = read_file(path);

    paint(6);
    cpu.ctx.pc = 0x80012000u;
    // Makes the last step fail, where the finished temporary file would take the slot file's
    // place. This is the step that protects the old file: until it succeeds, the previous save
    // stays under its name.
    fs_replace_fail_for_tests(true);
    ASSERT_EQ(savestate_request_save(3), 1);
    EXPECT_EQ(execute(0x80012000u), "savestate: SAVE FAILED slot 3 @ pc=0x80012000 -> " + path +
                                        "\nsavestate: slot 3 cause: replacing " + path +
                                        " failed (injected for tests)\n");
    fs_replace_fail_for_tests(false);
    EXPECT_EQ(read_file(path), first) << "the previous slot file is kept byte for byte";
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(base / "openbios")) ++files;
    // A temporary file left behind by the failed save would make this three.
    EXPECT_EQ(files, 2u) << "the .pst and its .thumb, no temporary file";

    ASSERT_EQ(savestate_request_load(3), 1);
    const std::string out = execute(0x80012000u);
    // rfind with position 0 tests for a prefix. The rest of the line is not compared because it
    // holds timings.
    EXPECT_EQ(out.rfind("savestate: LOADED slot 3 -> resuming pc=0x80011230 (boot=", 0), 0u) << out;
    // The resume address comes from the file, not from the hint 0x80012000 given to the executor.
    EXPECT_EQ(g_escaped, 0x80011230u);
    EXPECT_EQ(MachineImage::of(cpu.ctx).diff(saved), "");
    EXPECT_TRUE(savestate_take_load_completed());
}

// The residency companion beside a .pst is always that save's own: a save
// whose record cannot be written, or that has none, leaves no .hdres, so the
// next load is not handed the previous save's record.
TEST_F(SlotTest, ASaveLeavesOnlyItsOwnResidencyRecord) {
    configure();
    const fs::path pack = base / "pack";
    fs::create_directories(pack);
    {
        std::FILE* png = std::fopen((pack / "00001234-0.png").c_str(), "wb");
        ASSERT_NE(png, nullptr);
        const std::vector<u8> rgba(32 * 32 * 4, 0x7F);
        EXPECT_EQ(png_write_rgba(png, rgba.data(), 32, 32), 1);
        std::fclose(png);
    }
    char error[256] = {};
    // Keeps the session's own output out of the test log. The capture ends before the first save,
    // since execute() starts another.
    testing::internal::CaptureStdout();
    const bool opened = hd_session_open(pack.c_str(), 1, 0, error, sizeof error);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened) << error;
    const std::string path = slot_path(3);
    char hdres[600];
    ASSERT_TRUE(savestate_hdres_path(3, hdres, sizeof hdres));
    // Uses one address as both the CPU's pc and the hint, so the save has a usable resume PC and
    // is not deferred.
    auto save = [&](u32 pc) {
        cpu.ctx.pc = pc;
        EXPECT_EQ(savestate_request_save(3), 1);
        return execute(pc);
    };
    auto saved_line = [&](u32 pc) {
        char line[64];
        std::snprintf(line, sizeof line, "savestate: SAVED slot 3 @ pc=0x%08X -> ", pc);
        return line + path + "\n";
    };

    EXPECT_EQ(save(0x80011230u), saved_line(0x80011230u));
    ASSERT_TRUE(fs::exists(hdres)) << "a session with a tracker writes its record";

    // The second argument limits the failure to paths with .hdres, so the snapshot's own
    // replacement goes through and only the companion fails.
    fs_replace_fail_for_tests(true, ".hdres");
    testing::internal::CaptureStderr();
    EXPECT_EQ(save(0x80012000u), saved_line(0x80012000u)) << "the snapshot itself is saved";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("savestate: slot 3 HD texture residency not saved: replacing ") + hdres +
                  " failed (injected for tests)\n");
    fs_replace_fail_for_tests(false);
    // Keeping the old record, as is done for a failed .pst, would be wrong here: the .pst beside
    // it is now the new save, and the two would not belong together.
    EXPECT_FALSE(fs::exists(hdres)) << "the previous save's record went";
    EXPECT_EQ(savestate_take_last_saved_pc(), 0x80012000u);

    // Puts a record back, so that the deletion expected after the session is closed has something
    // to delete.
    EXPECT_EQ(save(0x80011230u), saved_line(0x80011230u));
    ASSERT_TRUE(fs::exists(hdres));
    hd_session_close();
    EXPECT_EQ(save(0x80012000u), saved_line(0x80012000u));
    EXPECT_FALSE(fs::exists(hdres)) << "a save without a record deletes the older one";
}

TEST_F(SlotTest, ConfiguringTheSlotsRemovesOnlyADeadRunsTemporaryFiles) {
    // A folder of its own: each folder is swept once a run.
    const fs::path own_base = base / "swept";
    const fs::path slots = own_base / "openbios";
    fs::create_directories(slots);
    // A temporary name is the target's name, then the writer's process id, a number and .tmp. The
    // sweep goes by the process id to tell whether the writer still runs.
    const std::string dead = slots / ("state_80010000_slot01.pst." + std::to_string(ended_process_id()) + ".7.tmp");
    const std::string live = slots / ("state_80010000_slot01.thumb." + std::to_string(::getpid()) + ".8.tmp");
    const std::string other = slots / "state_80010000_slot01.pst";
    for (const std::string& p : {dead, live, other}) write_file(p, Bytes(64, 1));
    savestate_setup_dir_text(own_base.c_str(), kBios, kEntry, "openbios", 0);
    EXPECT_FALSE(fs::exists(dead)) << "left by a run that died while saving";
    EXPECT_TRUE(fs::exists(live)) << "this process's own";
    EXPECT_TRUE(fs::exists(other));
}

// One way to spoil a good snapshot. The name becomes the test's suffix, and damage changes the
// bytes in place and returns the exact cause the load must report.
struct BadSlotCase {
    const char* name;
    // Damages the slot file of a good snapshot; gives the cause expected.
    std::string (*damage)(Bytes& file);
};

// The RAM section's place in the file.
size_t ram_payload_at(const Bytes& file, size_t* length) {
    // Walks the sections from the end of the file header. Each has its tag at offset 0 and its
    // payload length at offset 8, so the next one starts a section header plus that length further
    // on. The file must be undamaged and hold a RAM section, since the walk ends only there.
    size_t pos = SNAPSHOT_HEADER_SIZE;
    while (le32(&file[pos]) != SNAPSHOT_TAG_RAM) pos += SNAPSHOT_SECTION_HEADER_SIZE + le32(&file[pos + 8]);
    *length = le32(&file[pos + 8]);
    return pos + SNAPSHOT_SECTION_HEADER_SIZE;
}

const BadSlotCase kBadSlots[] = {
    {"FlippedByteInAChecksum",
     [](Bytes& f) {
         size_t length = 0;
         const size_t at = ram_payload_at(f, &length);
         f[at + length - 1] ^= 0x10;  // the zlib stream's Adler-32 ends the section
         return std::string("section 2 (tag 2): decompression failed (data error)");
     }},
    {"CutInsideTheRam",
     [](Bytes& f) {
         // The length is read before the cut. The section header still promises that many bytes
         // while 10 remain, and the message has to give both numbers.
         size_t length = 0;
         const size_t at = ram_payload_at(f, &length);
         f.resize(at + 10);
         return "file cut off: section 2 (tag 2) holds " + std::to_string(length) + " bytes, 10 are left";
     }},
    {"Empty",
     [](Bytes& f) {
         // Zero bytes is below the 36 needed for a header, so the size check answers before any
         // field is read. The upper limit, 67108864, is 64 MiB.
         f.clear();
         return std::string("file size 0 bytes (want 36 to 67108864)");
     }},
    {"ForeignMagic",
     [](Bytes& f) {
         // Overwrites just the first word. The sections behind it stay good, so the magic alone
         // causes the refusal.
         put32(f.data(), 0x12345678u);
         return std::string("header refused: magic=12345678(want 50535842)");
     }},
};

class BadSlotLoad : public SlotTest, public ::testing::WithParamInterface<BadSlotCase> {};

TEST_P(BadSlotLoad, NamesItsCauseInALineAndTheStatusAndLeavesTheMachine) {
    configure();
    Bytes file = take(&cpu.ctx, false, kBios, kEntry);
    const std::string cause = GetParam().damage(file);
    const std::string path = slot_path(0);
    write_file(path, file);
    // Comes after the snapshot was taken, so the running machine is no longer the one in the file.
    // A load that applied some sections before failing would then show up in the comparison with
    // before.
    paint(8);
    const MachineImage before = MachineImage::of(cpu.ctx);
    ASSERT_EQ(savestate_request_load(0), 1);
    testing::internal::CaptureStderr();
    const std::string out = execute(0x80010000u);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("savestate: LOAD FAILED slot 0 " + path + "\nsavestate: slot 0 cause: " + cause + "\n"),
              std::string::npos)
        << out;
    char status[SAVESTATE_STATUS_JSON_MAX];
    savestate_status_json(status, sizeof status);
    // The cause must be the same text as on the console, so the status tells a front end as much
    // as the log does.
    EXPECT_NE(std::string(status).find("\"last_ok\":0,\"last_op\":\"load\",\"last_slot\":0,\"last_error\":\"" +
                                       cause + "\""),
              std::string::npos)
        << status;
    EXPECT_EQ(MachineImage::of(cpu.ctx).diff(before), "") << "the running machine goes on as it was";
    EXPECT_EQ(g_escaped, 0u);
}

// GoogleTest accepts only letters, digits and underscores in these suffixes, so a new case needs a
// name without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Slot, BadSlotLoad, ::testing::ValuesIn(kBadSlots),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SlotTest, AStagedBlobWinsAndAnUndispatchablePcIsUndoneFromTheBackup) {
    configure();
    const Bytes good = take(&cpu.ctx, false, kBios, kEntry);
    Stream zero_pc = Stream::parse(good);
    Bytes block = zero_pc.find(SNAPSHOT_TAG_CPU)->plain();
    // The pc follows 32 four-byte registers in the CPU block, so it sits at byte 128. The rest of
    // the snapshot stays good, and the fault appears only when the loaded pc is judged.
    put32(block.data() + 32 * 4, 0);  // pc
    zero_pc.set_plain(SNAPSHOT_TAG_CPU, block);
    paint(7);
    const MachineImage before = MachineImage::of(cpu.ctx);

    // Slot 5 has no file. Had the executor taken this request before the blob, the failure would
    // name slot 5 and not end in [blob].
    ASSERT_EQ(savestate_request_load(5), 1);
    ASSERT_EQ(load_blob(zero_pc.bytes().data(), zero_pc.bytes().size()), 1);
    std::string out = execute(0x80010000u);
    EXPECT_NE(out.find("savestate: LOAD FAILED slot 0 \xE2\x80\x94 resume pc=0x00000000 (null/undispatchable) [blob]\n"),
              std::string::npos)
        << out;
    // The other bad loads are refused while the file is read; this one gets as far as its resume
    // pc, so the machine has to be restored from the backup taken beforehand.
    EXPECT_EQ(MachineImage::of(cpu.ctx).diff(before), "") << "the backup put the machine back";
    EXPECT_TRUE(savestate_take_load_failed());
    EXPECT_EQ(g_escaped, 0u);

    ASSERT_EQ(load_blob(good.data(), good.size()), 1);
    out = execute(0x80010000u);
    EXPECT_NE(out.find(" ms) [blob]\n"), std::string::npos) << out;
    // The blob was taken at whatever pc the fixture starts with, so the test asks only that a
    // resume happened.
    EXPECT_NE(g_escaped, 0u);
}

TEST_F(SlotTest, ThumbnailsAreOneSizeAndBlackForADisabledDisplay) {
    configure();
    gpu_write_gp1(0x03000001u);  // display off
    ASSERT_TRUE(savestate_write_thumbnail(4));
    // Filled with 1, which is not the expected colour, so a read that succeeds without writing the
    // pixels is noticed.
    std::vector<u32> px(128 * 96, 1);
    // One row too few is refused outright rather than cropped or scaled: the caller must ask for
    // exactly 128 by 96.
    EXPECT_FALSE(savestate_read_thumbnail(4, px.data(), 128, 95));
    ASSERT_TRUE(savestate_read_thumbnail(4, px.data(), 128, 96));
    EXPECT_EQ(px, std::vector<u32>(128 * 96, 0xFF000000u));

    char path[600];
    ASSERT_TRUE(savestate_thumb_path(4, path, sizeof path));
    Bytes wrong = read_file(path);
    // Four bytes short is enough for the file to be refused, so a cut thumbnail is not shown with
    // part of its picture wrong.
    wrong.resize(wrong.size() - 4);
    write_file(path, wrong);
    EXPECT_FALSE(savestate_read_thumbnail(4, px.data(), 128, 96));
}

TEST_F(SlotTest, ASlotFileAboveSixteenMiBIsMissing) {
    configure();
    Bytes big = take(&cpu.ctx, true, kBios, kEntry);
    // 20 MiB lies above the 16 MiB limit of the compatibility check but below the 64 MiB one of
    // the loader. Growing a good snapshot keeps its header valid, so the size is what makes the
    // slot count as missing.
    big.resize(20u << 20);
    write_file(slot_path(6), big);
    char reason[64];
    EXPECT_FALSE(savestate_slot_compatible(6, reason, sizeof reason));
    EXPECT_STREQ(reason, "missing");
}

}  // namespace savestate_slots_test
