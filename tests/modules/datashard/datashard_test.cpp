// Data shards: captures fed by the memory bus's own accessors (a table of
// access sequences and what each records or poisons), replays with their
// checks and cycle steps, ".dss" files across runs, the mends (the entry stack
// pointer in the match, COP2 and context switches poison, damaged files are
// skipped), and a routine of the overlays sample captured and replayed
// through the dispatch.
#include "compiled/runtime_cells.h"
#include "config/title_profile.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/cpu/safe_point.h"
#include "core/clock/timing_calls.h"
#include "core/gte/gte.h"
#include "core/interp/dispatch_miss.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "core/test_machine.h"
#include "modules/datashard/datashard.h"
#include "modules/overlay/overlay_loader.h"
#include "modules/overlay_runtime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace datashard_test {

namespace fs = std::filesystem;

// Stands for a routine's entry address. Shards are looked up by it, and in upper-case hex it
// starts the name of a shard file: 80030000_.
constexpr u32 kKey = 0x80030000u;
// The stack pointer at entry is part of the match, and a replay ends with pc at the return
// address.
constexpr u32 kSp = 0x801FFF00u, kRa = 0x80010100u;

class Datashard : public ::testing::Test {
protected:
    // Recording is switched on after both resets. The two registers get fixed values so that a
    // later enter in the same test can match the shard of an earlier one.
    void SetUp() override {
        reset_machine();
        datashard_reset();
        datashard_set_enabled(1);
        cpu.ctx.gpr[29] = kSp;
        cpu.ctx.gpr[31] = kRa;
    }
    // Undoes global state that a test may leave behind when it stops early. The error_code
    // overload keeps a failed delete from throwing.
    void TearDown() override {
        datashard_reset();
        dma_transfer_depth = 0;
        cpu_safe_point_set_test_hook(nullptr);
        title_profile_set(nullptr);
        std::error_code ec;
        if (!folder_root.empty()) fs::remove_all(folder_root, ec);
    }
    // A capture of kKey around body; the stats after it.
    const DatashardStats& capture(const std::function<void()>& body) {
        // 0 means that no shard was replayed and the caller has to run the routine itself, which
        // body stands in for. 1 would mean that a replay has done the work.
        EXPECT_EQ(datashard_enter(&cpu.ctx, kKey), 0);
        body();
        datashard_exit(&cpu.ctx);
        return datashard_stats();
    }
    // The process id in the name keeps test processes that run side by side apart. The returned
    // path is the folder in which the shard files appear.
    std::string use_folder() {
        folder_root = (fs::current_path() / ("datashard_scratch_" + std::to_string(::getpid()))).string();
        datashard_init_dir(folder_root.c_str(), "GAME");
        return folder_root + "/GAME/datashards";
    }
    TestCpu cpu;
    std::string folder_root;
};

// In a poisoned row the ranges and bytes stay empty and are not compared, since no shard results.
struct Case {
    const char* name;
    std::function<void()> body;
    // Offsets in the shard's own space: RAM starts at 0 and the scratchpad at 0x800000.
    std::vector<DatashardRange> reads;
    // Contents of the read ranges one after the other, as they were at the first read.
    std::vector<u8> read_bytes;
    std::vector<DatashardRange> writes;
    u32 poison_mmio, poison_dma;
};

TEST_F(Datashard, WhatACaptureRecords) {
    const Case cases[] = {
        {"read, write, read again: the first value",
         [] {
             // The recorded value has to be the 0x11 found at entry. The 0x22 is the routine's own
             // product and can't be a condition for replaying it.
             mem_read8(0x80001000);
             mem_write8(0x80001000, 0x22);
             mem_read8(0x80001000);
         },
         {{0x1000, 1}}, {0x11}, {{0x1000, 1}}, 0, 0},
        {"written before read: no dependency",
         [] {
             // The half-word read back was produced inside the capture, so it doesn't depend on
             // memory at entry and yields no read range.
             mem_write16(0x80001000, 0x3344);
             mem_read16(0x80001000);
         },
         {}, {}, {{0x1000, 2}}, 0, 0},
        {"I/O read poisons", [] { mem_read32(0x1F801070); }, {}, {}, {}, 1, 0},
        {"BIOS ROM read is ignored", [] { mem_read32(0xBFC00000); }, {}, {}, {}, 0, 0},
        {"write during DMA poisons",
         [] {
             // Raising the depth by hand makes the bus take the next store for one made during a
             // DMA transfer.
             dma_transfer_depth = 1;
             mem_write32(0x80001000, 1);
             dma_transfer_depth = 0;
         },
         {}, {}, {}, 0, 1},
        {"the 2 MiB mirror is one offset",
         [] {
             // With 2 MiB of RAM, offset 0x201000 folds to 0x1000. The second read at 0x1001
             // adjoins it, so both come out as one range of length 2.
             mem_read8(0x80201000);
             mem_read8(0x80001001);
         },
         {{0x1000, 2}}, {0x11, 0x12}, {}, 0, 0},
        {"a KSEG1 word and a scratchpad half",
         [] {
             // The uncached address 0xA0001000 is RAM offset 0x1000, and scratchpad address
             // 0x1F800010 becomes 0x800000 + 0x10.
             mem_read32(0xA0001000);
             mem_write16(0x1F800010, 7);
         },
         {{0x1000, 4}}, {0x11, 0x12, 0x13, 0x14}, {{0x800010, 2}}, 0, 0},
    };
    for (const Case& c : cases) {
        // Starting each row from a reset keeps the expected totals at 0 or 1. The seed bytes 0x11
        // to 0x14 are stored before the capture opens, so they are not among its writes.
        datashard_reset();
        datashard_set_enabled(1);
        for (u32 i = 0; i < 4; ++i) mem_write8(0x80001000 + i, 0x11 + i);
        // Copied, because capture returns a reference to the module's own counters.
        const DatashardStats s = capture(c.body);
        EXPECT_EQ(s.poison_mmio, c.poison_mmio) << c.name;
        EXPECT_EQ(s.poison_dma, c.poison_dma) << c.name;
        DatashardView v;
        const bool poisoned = c.poison_mmio || c.poison_dma;
        ASSERT_EQ(datashard_newest(kKey, &v), !poisoned) << c.name;
        EXPECT_EQ(s.captures_ok, poisoned ? 0u : 1u) << c.name;
        if (poisoned) continue;
        // The sizes must agree before the loop indexes the expected list, hence ASSERT and not
        // EXPECT.
        ASSERT_EQ(v.reads.size(), c.reads.size()) << c.name;
        for (size_t i = 0; i < v.reads.size(); ++i) {
            EXPECT_EQ(v.reads[i].offset, c.reads[i].offset) << c.name;
            EXPECT_EQ(v.reads[i].length, c.reads[i].length) << c.name;
        }
        EXPECT_EQ(v.read_bytes, c.read_bytes) << c.name;
        ASSERT_EQ(v.writes.size(), c.writes.size()) << c.name;
        for (size_t i = 0; i < v.writes.size(); ++i) {
            EXPECT_EQ(v.writes[i].offset, c.writes[i].offset) << c.name;
            EXPECT_EQ(v.writes[i].length, c.writes[i].length) << c.name;
        }
    }
}

TEST_F(Datashard, LastRamByteAndFirstScratchpadByteAreTwoRanges) {
    // In 2 MiB mode 0x807FFFFF would fold to 0x1FFFFF. With 8 MiB it is the last RAM byte,
    // directly below the scratchpad's offset.
    mem_set_8mb_mode(1);
    mem_apply_ram_size();
    capture([] {
        mem_read8(0x807FFFFF);
        mem_read8(0x1F800000);
    });
    DatashardView v;
    ASSERT_TRUE(datashard_newest(kKey, &v));
    ASSERT_EQ(v.reads.size(), 2u);
    // 0x7FFFFF + 1 is 0x800000, so joining neighbours by offset alone would give one range across
    // two separate memories. The file check refuses such a range too.
    EXPECT_EQ(v.reads[0].offset, 0x7FFFFFu);
    EXPECT_EQ(v.reads[1].offset, 0x800000u);
    mem_clear_8mb_mode();
    mem_apply_ram_size();
}

TEST_F(Datashard, RecursionIsStaleAnotherKeyIsNested) {
    capture([&] {
        // The inner routine is part of the outer one's work, so entering it starts no replay and
        // leaves the open capture alone.
        EXPECT_EQ(datashard_enter(&cpu.ctx, kKey + 0x100), 0);
        EXPECT_EQ(datashard_stats().captures_poisoned, 0u) << "another key on the same context";
        // The key being recorded is entered again before its exit, which ends the capture as
        // stale. The exit that capture() still makes must then store nothing.
        EXPECT_EQ(datashard_enter(&cpu.ctx, kKey), 0);
    });
    EXPECT_EQ(datashard_stats().poison_stale, 1u);
    EXPECT_EQ(datashard_stats().last_poison_key, kKey);
    EXPECT_EQ(datashard_stats().captures_ok, 0u);
}

// The clock at each safe point of a replay.
std::vector<u64> g_points;
// Runs at each safe point and notes the clock, so the differences between entries are the steps in
// which a replay credits its cycles.
void note_point(CpuContext*, u32) { g_points.push_back(clock_now()); }

TEST_F(Datashard, ReplayCreditsItsCyclesInSteps) {
    mem_write32(0x80001000, 5);
    capture([&] {
        // Reads 5 and produces 6, which gives the shard one read range, one write range and a
        // changed v0.
        cpu.ctx.gpr[2] = mem_read32(0x80001000) + 1;
        mem_write32(0x80001004, cpu.ctx.gpr[2]);
        // The routine's running time is put straight on the clock; it is what the replay has to
        // credit.
        guest_clock.cycles += 5000;
    });
    // Both results and pc are cleared, so the values checked below can come from nothing but the
    // replay.
    mem_write32(0x80001004, 0);
    cpu.ctx.gpr[2] = 0;
    cpu.ctx.pc = 0;
    g_points.clear();
    cpu_safe_point_set_test_hook(note_point);
    const u64 start = clock_now();
    ASSERT_EQ(datashard_enter(&cpu.ctx, kKey), 1);
    EXPECT_EQ(cpu.ctx.pc, kRa);
    EXPECT_EQ(cpu.ctx.gpr[2], 6u);
    EXPECT_EQ(mem_read32(0x80001004), 6u);
    ASSERT_EQ(g_points.size(), 3u);
    // 5000 cycles are credited as 2048 + 2048 + 904, with a safe point after each step. One single
    // step would let events due in between run late.
    EXPECT_EQ(g_points[0] - start, 2048u);
    EXPECT_EQ(g_points[1] - g_points[0], 2048u);
    EXPECT_EQ(g_points[2] - g_points[1], 904u);
    EXPECT_EQ(datashard_stats().cyc_credited, 5000u);
    EXPECT_EQ(datashard_stats().bytes_replayed, 4u);
}

// The shard holds 5 for the word and memory now holds 6. The enter must refuse the replay, count
// the failure and begin recording this new case.
TEST_F(Datashard, MismatchCountsAVerifyFailureAndArmsAFreshCapture) {
    mem_write32(0x80001000, 5);
    capture([] { mem_read32(0x80001000); });
    mem_write32(0x80001000, 6);
    EXPECT_EQ(datashard_enter(&cpu.ctx, kKey), 0);
    EXPECT_EQ(datashard_stats().verify_fail, 1u);
    // One from the first capture and one from the enter that failed to match.
    EXPECT_EQ(datashard_stats().captures_armed, 2u);
    EXPECT_EQ(datashard_recording, 1);
}

TEST_F(Datashard, ShardsOfOneKeyByArgumentAndStackPointer) {
    // Two calls that differ in a0 leave two shards under one key, with v0 of 10 and 20.
    for (u32 a0 : {1u, 2u}) {
        cpu.ctx.gpr[4] = a0;
        capture([&] { cpu.ctx.gpr[2] = a0 * 10; });
    }
    EXPECT_EQ(datashard_stats().shards, 2u);
    // Replayed in reverse order, so a0 = 1 has to find its shard although the last one stored and
    // replayed belongs to a0 = 2.
    for (u32 a0 : {2u, 1u}) {
        cpu.ctx.gpr[4] = a0;
        cpu.ctx.gpr[2] = 0;
        ASSERT_EQ(datashard_enter(&cpu.ctx, kKey), 1) << a0;
        EXPECT_EQ(cpu.ctx.gpr[2], a0 * 10);
    }
    // The same call one frame deeper: its stack writes would land on the
    // caller's frame, so it is captured afresh.
    cpu.ctx.gpr[29] = kSp - 0x40;
    EXPECT_EQ(datashard_enter(&cpu.ctx, kKey), 0);
    EXPECT_EQ(datashard_recording, 1);
}

TEST_F(Datashard, Cop2AccessAndContextSwitchesPoison) {
    capture([&] { gte_read_data(&cpu.ctx, 0); });
    EXPECT_EQ(datashard_stats().poison_mmio, 1u) << "GTE registers are not recorded";
    // Compiled code moves most GTE registers itself after its wait: the
    // waits poison, and a capture keeps compiled code off their inline form.
    for (const u32 key : {kKey + 12, kKey + 16}) {
        // Keys without a shard, so each enter opens a new capture.
        ASSERT_EQ(datashard_enter(&cpu.ctx, key), 0);
        // The veto bit is held exactly while the capture is open: it is tested here and must be
        // clear again after the exit.
        EXPECT_NE(clock_direct_veto & CLOCK_DIRECT_VETO_CHARGE, 0u);
        if (key == kKey + 12)
            cpu_gte_wait(&cpu.ctx);
        else
            cpu_gte_move_wait(&cpu.ctx, 2);
        datashard_exit(&cpu.ctx);
        EXPECT_EQ(clock_direct_veto & CLOCK_DIRECT_VETO_CHARGE, 0u);
    }
    // One from the register read above and one from each of the two waits.
    EXPECT_EQ(datashard_stats().poison_mmio, 3u);

    ASSERT_EQ(datashard_enter(&cpu.ctx, kKey + 4), 0);
    overlay_before_guest_entry();  // the guest left the routine non-locally
    // The abandoned capture has to be closed here, since the routine's own exit will not come.
    EXPECT_EQ(datashard_recording, 0);
    EXPECT_EQ(datashard_stats().poison_stale, 1u);
    ASSERT_EQ(datashard_enter(&cpu.ctx, kKey + 8), 0) << "captures go on";
    EXPECT_EQ(datashard_recording, 1);
    // Poisons the open capture from outside; the exit after it must cope with a capture that has
    // already failed.
    datashard_poison_thread();
    datashard_exit(&cpu.ctx);
    EXPECT_EQ(datashard_stats().poison_thread, 1u);
}

TEST_F(Datashard, FilesOfAnEarlierRunAreReadOncePerKey) {
    const std::string folder = use_folder();
    mem_write32(0x80001000, 5);
    capture([&] {
        mem_read32(0x80001000);
        cpu.ctx.gpr[2] = 9;
    });
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    char name[32];
    std::snprintf(name, sizeof name, "%08X_", kKey);
    EXPECT_EQ(files[0].filename().string().rfind(name, 0), 0u);
    // A PDS1 file of the key beside it is skipped.
    std::vector<u8> old((std::istreambuf_iterator<char>(std::ifstream(files[0], std::ios::binary).rdbuf())),
                        std::istreambuf_iterator<char>());
    // The magic's fourth byte is its version digit. With '1' there the word reads 0x31534450,
    // which the table of file checks refuses as well.
    old[3] = '1';
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // folder is read.
    std::ofstream(folder + "/" + name + "00000001.dss", std::ios::binary)
        .write(reinterpret_cast<const char*>(old.data()), static_cast<std::streamsize>(old.size()));

    datashard_reset();  // a later run
    datashard_init_dir(folder_root.c_str(), "GAME");
    datashard_set_enabled(1);
    // Cleared so that the 9 expected below has to come from the file.
    cpu.ctx.gpr[2] = 0;
    ASSERT_EQ(datashard_enter(&cpu.ctx, kKey), 1) << "loaded from its file";
    EXPECT_EQ(cpu.ctx.gpr[2], 9u);
    EXPECT_EQ(datashard_stats().shards, 1u) << "the PDS1 file was skipped";
    // The copy is a valid file of the same key, put there after the key's files were read.
    fs::copy_file(files[0], folder + "/" + name + "00000002.dss");
    EXPECT_EQ(datashard_enter(&cpu.ctx, kKey), 1);
    EXPECT_EQ(datashard_stats().shards, 1u) << "the folder is not listed again";
}

TEST_F(Datashard, StatisticsLine) {
    capture([] { mem_read32(0x1F801070); });
    char line[1024];
    // The text is a run of members without enclosing braces, to be placed inside a larger object.
    const int n = datashard_stats_json(line, sizeof line);
    const std::string expected =
        "\"enabled\":1,\"enters\":1,\"replays\":0,\"captures_armed\":1,\"captures_ok\":0,\"captures_poisoned\":1,"
        "\"verify_fail\":0,\"shards\":0,\"bytes_replayed\":0,\"cyc_credited\":0,\"recording\":0,\"last_key\":"
        "\"0x80030000\",\"last_poison_key\":\"0x80030000\",\"poison_mmio\":1,\"poison_dma\":0,\"poison_thread\":0,"
        "\"poison_budget\":0,\"poison_stale\":0";
    EXPECT_EQ(std::string(line), expected);
    EXPECT_EQ(n, static_cast<int>(expected.size()));
    // Too small on purpose: the return value is the length needed, as with snprintf, not the
    // length written.
    char small[8];
    EXPECT_EQ(datashard_stats_json(small, sizeof small), n) << "the full length, whatever the room";
}

// A sound file: two read ranges and one write range.
std::vector<u8> sound_file() {
    // After the header come the read ranges (offset and length, 8 bytes each), the read bytes, the
    // write ranges and the write bytes. Here that is 16 + 5 + 8 + 2 = 31 bytes.
    std::vector<u8> f(DATASHARD_HEADER, 0);
    auto put = [&](size_t at, u32 v) { std::memcpy(f.data() + at, &v, 4); };
    put(0, DATASHARD_MAGIC);
    put(4, kKey);
    put(8, 100);
    // Range counts, reads then writes, followed by the byte totals: 3 + 2 = 5 read and 2 written.
    put(16, 2);
    put(20, 1);
    put(24, 5);
    put(28, 2);
    auto add = [&](u32 v) {
        // Grows the vector first and takes data() afterwards, because resize may move the storage.
        f.resize(f.size() + 4);
        std::memcpy(f.data() + f.size() - 4, &v, 4);
    };
    add(0x100), add(3), add(0x800000), add(2);
    for (u8 b : {1, 2, 3, 4, 5}) f.push_back(b);
    // Ends exactly at 0x800000, the highest end a RAM range may have; the second read range starts
    // there.
    add(0x7FFFFE), add(2);
    f.push_back(6), f.push_back(7);
    return f;
}

TEST(DatashardFile, ChecksTable) {
    // Overwrites one 32-bit word of a sound file, so a row breaks the rule it is named after and
    // the rest stays intact.
    auto with = [](size_t at, u32 v) {
        std::vector<u8> f = sound_file();
        std::memcpy(f.data() + at, &v, 4);
        return f;
    };
    std::vector<u8> longer = sound_file();
    longer.push_back(0);
    std::vector<u8> shorter = sound_file();
    shorter.pop_back();
    // The count 0x20000000 times 8 bytes is 2^32, which would wrap to 0 in 32-bit arithmetic. The
    // range rows use the lengths of the sound file: 0x7FFFFF + 3 crosses 0x800000, and 0x8003FF +
    // 2 ends at 0x800401. The write range's offset lies 16 + 5 bytes after the header, behind the
    // read bytes.
    const struct {
        const char* name;
        std::vector<u8> file;
        bool ok;
    } cases[] = {
        {"sound", sound_file(), true},
        {"PDS1", with(0, 0x31534450u), false},
        {"another key", with(4, kKey + 4), false},
        {"a byte more", longer, false},
        {"a byte short", shorter, false},
        {"read count too large", with(16, 0x20000000u), false},
        {"byte total not the ranges' sum", with(24, 4), false},
        {"range crosses into the scratchpad", with(DATASHARD_HEADER, 0x7FFFFF), false},
        {"range past the offset space", with(DATASHARD_HEADER + 8, 0x8003FF), false},
        {"empty range", with(DATASHARD_HEADER + 4, 0), false},
        {"write range crosses", with(DATASHARD_HEADER + 16 + 5, 0x7FFFFF), false},
    };
    for (const auto& c : cases) EXPECT_EQ(datashard_file_ok(c.file.data(), c.file.size(), kKey), c.ok) << c.name;
}

// Seeded mutations of a sound file: every file the reader accepts keeps its
// ranges inside the offset space and its sizes consistent; the rest are skipped.
TEST(DatashardFile, SeededMutationsNeverLeaveTheOffsetSpace) {
    const std::vector<u8> base = sound_file();
    // A fixed seed, so a failing round number can be reproduced.
    std::mt19937 rng(57);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<u8> f = base;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 3) {
                case 0:
                    // An earlier edit may have cut the file to nothing, and a remainder by zero is
                    // undefined.
                    if (!f.empty()) f[rng() % f.size()] = static_cast<u8>(rng());
                    break;
                // Gives 0 to size + 7 bytes; growth appends zeros.
                case 1: f.resize(rng() % (f.size() + 8)); break;
                default: f.push_back(static_cast<u8>(rng())); break;
            }
        }
        if (!datashard_file_ok(f.data(), f.size(), kKey)) continue;
        ++accepted;
        u32 r, w, rb, wb;
        std::memcpy(&r, f.data() + 16, 4);
        std::memcpy(&w, f.data() + 20, 4);
        std::memcpy(&rb, f.data() + 24, 4);
        std::memcpy(&wb, f.data() + 28, 4);
        // The 8ull factors carry the sum in 64 bits, so huge counts can't wrap to a matching size.
        ASSERT_EQ(f.size(), DATASHARD_HEADER + 8ull * r + rb + 8ull * w + wb) << "round " << round;
        const u8* p = f.data() + DATASHARD_HEADER;
        for (u32 i = 0; i < r + w; ++i) {
            // The read bytes lie between the two range tables and have to be stepped over once,
            // before the first write range.
            if (i == r) p += rb;
            u32 off, len;
            std::memcpy(&off, p, 4);
            std::memcpy(&len, p + 4, 4);
            p += 8;
            ASSERT_LE(u64{off} + len, DATASHARD_SPACE) << "round " << round;
            // The 32-bit sum can't wrap here, because the assertion before it has bounded off +
            // len.
            ASSERT_FALSE(off < DATASHARD_SCRATCH_OFFSET && off + len > DATASHARD_SCRATCH_OFFSET) << "round " << round;
        }
    }
    EXPECT_GT(accepted, 0) << "some mutations keep the file sound (the bytes' values)";
}

// The overlays sample's compute routine, listed in the title profile: the
// first call is captured, the second is replayed with the first's results.
TEST(DatashardSample, ComputeCapturedThenReplayed) {
    reset_machine();
    mem_configure_code_layout(0x80010000u, 0x1000, 0);
    overlay_loader_reset();
    datashard_reset();
    std::ifstream f(OVERLAYS_IMAGE_A, std::ios::binary);
    const std::vector<u8> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Makes sure that the exports word read at offset 8 lies inside the image.
    ASSERT_GT(image.size(), 0x40u);
    std::memcpy(mem_ram_base() + 0x100000, image.data(), image.size());
    u32 entry;
    std::memcpy(&entry, image.data() + 8, 4);  // the exports table's compute
    static u32 routines[1];
    routines[0] = entry;
    // A copy, so the built-in profile stays unchanged.
    TitleProfile profile = title_profile_builtin;
    profile.datashard_routines = routines;
    profile.datashard_routine_count = 1;
    title_profile_set(&profile);
    datashard_set_enabled(1);
    TestCpu cpu;
    u32 v0[2];
    u64 cycles[2];
    for (int run = 0; run < 2; ++run) {
        std::memset(cpu.ctx.gpr, 0, sizeof cpu.ctx.gpr);  // a0 to a3 are part of the match
        cpu.ctx.gpr[4] = 40;
        cpu.ctx.gpr[29] = kSp;
        // The routine returns to address 0, which is what ends the dispatch loop below.
        cpu.ctx.gpr[31] = 0;
        cpu.ctx.pc = entry;
        const u64 start = clock_now();
        while (cpu.ctx.pc != 0)
            if (!cpu_dispatch_miss(&cpu.ctx, cpu.ctx.pc, 0)) break;
        v0[run] = cpu.ctx.gpr[2];
        cycles[run] = clock_now() - start;
    }
    const DatashardStats& s = datashard_stats();
    EXPECT_EQ(s.captures_ok, 1u);
    EXPECT_EQ(s.replays, 1u);
    // Without this, two runs that both did nothing would pass the comparison that follows.
    EXPECT_NE(v0[0], 0u);
    EXPECT_EQ(v0[1], v0[0]);
    // The replay must cost the guest as much time as the real run did.
    EXPECT_EQ(cycles[1], cycles[0]);
    // The profile is a local variable, so it must be unset before it goes out of scope.
    title_profile_set(nullptr);
    datashard_reset();
    overlay_loader_reset();
}

}  // namespace datashard_test
