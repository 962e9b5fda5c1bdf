// The capture store's hooks and writers: the load-image table, preserving
// interpreted code before a DMA overwrites it, the preserve writer's retries
// (a file standing where the history folder must go makes every write fail;
// the writer's sleeps are recorded instead of slept), its bounded queue and
// shutdown; then the autocapture trigger with injected frames and clock and
// a scripted compiler backend.
#include "core/hash/hash.h"
#include "core/memory/code_validity.h"
#include "modules/autocompile_backend.h"
#include "modules/overlay/capture_support.h"
#include "modules/overlay/overlay_loader.h"
#include "modules/overlay_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace overlay_capture_store_test {

namespace fs = std::filesystem;
using namespace capture_support;

bool executed_bit(u32 physical) { return (interp_exec_maps.coverage[physical >> 7] >> ((physical >> 2) & 31)) & 1u; }

class CaptureStore : public CaptureTest {};

TEST_F(CaptureStore, LoadImagesAreRecordedOnlyAfterTheGameEntry) {
    ASSERT_TRUE(overlay_capture_set_path(path.string().c_str()));
    overlay_capture_set_enabled(true);
    const u8 a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5};
    game_entry_set_reached(false);
    overlay_capture_note_load(0x80100000u, 4, a);
    EXPECT_FALSE(overlay_capture_armed());
    EXPECT_EQ(overlay_capture_count(), 0u);
    EXPECT_EQ(overlay_capture_write_snapshot("manual", 0, mem_ram_size(), false), 0u) << "not armed";
    EXPECT_FALSE(fs::exists(path));

    game_entry_set_reached(true);
    overlay_capture_note_load(0x80100000u, 4, a);
    EXPECT_TRUE(overlay_capture_armed());
    const u32 crc_a = overlay_capture_loaded_crc(0x100000, 8);
    overlay_capture_note_load(0x80100000u, 4, a);
    EXPECT_EQ(overlay_capture_count(), 1u);
    EXPECT_EQ(overlay_capture_loaded_crc(0x100000, 8), crc_a);
    overlay_capture_note_load(0x80100000u, 4, b);
    EXPECT_EQ(overlay_capture_count(), 1u);
    // The CRC of the images laid into a zeroed buffer: 1 2 3 5 0 0 0 0.
    const u8 expect[8] = {1, 2, 3, 5, 0, 0, 0, 0};
    EXPECT_EQ(overlay_capture_loaded_crc(0x100000, 8), crc32(expect, 8));
    overlay_capture_note_load(0x80100004u, 4, a);
    EXPECT_EQ(overlay_capture_count(), 2u);
}

TEST_F(CaptureStore, PathLimit) {
    EXPECT_TRUE(overlay_capture_set_path(std::string(767, 'p').c_str()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(overlay_capture_set_path(std::string(768, 'p').c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kelvane: overlay capture path is too long (768 bytes)\n");
    EXPECT_EQ(std::string(overlay_capture_path()), std::string(767, 'p'));
    ASSERT_TRUE(overlay_capture_set_dir(nullptr));
    EXPECT_STREQ(overlay_capture_path(), "./overlay_captures.json");
}

TEST_F(CaptureStore, ADmaOverCodeThatNeverRanDoesNothing) {
    open_store();
    mark_entry(0x80120000);  // entered, but no word executed
    overlay_capture_preserve_range(0x80120000, 0x1000);
    overlay_capture_shutdown_flush();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE((interp_exec_maps.miss_entry[0x120000 >> 7] & 1u) != 0) << "nothing cleared";
}

// Code ran at pages 0x11F-0x123; a DMA over 0x120800..0x1221FF preserves
// pages 0x120-0x122 and their executed neighbours 0x11F and 0x123, and clears
// the evidence of the pages it overwrites.
TEST_F(CaptureStore, ADmaOverExecutedCodeQueuesOneSnapshotWithNeighbours) {
    open_store(true);
    for (const u32 p : {0x11F004u, 0x120000u, 0x121000u, 0x122FFCu, 0x123000u, 0x125000u}) mark_executed(p);
    mark_entry(0x80121000);
    overlay_capture_preserve_range(0x80120800, 0x1A00);
    EXPECT_FALSE(executed_bit(0x120000));
    EXPECT_FALSE(executed_bit(0x122FFC));
    EXPECT_EQ(interp_exec_maps.miss_entry[0x121000 >> 7], 0u);
    EXPECT_FALSE((interp_exec_maps.pages[0x121 >> 5] >> (0x121 & 31)) & 1u);
    EXPECT_TRUE(executed_bit(0x11F004)) << "neighbours keep their evidence";
    EXPECT_TRUE(executed_bit(0x123000));
    overlay_capture_shutdown_flush();  // drains the queue
    const std::string text = read_file(path);
    EXPECT_NE(text.find("\"load_addr\": \"0x8011F000\",\n    \"size\": 20484,"), std::string::npos) << text.substr(0, 200);
    EXPECT_EQ(text.find("0x80125000"), std::string::npos);
    EXPECT_NE(text.find("\"dispatch_entry_pcs\": [\"0x80121000\"]"), std::string::npos);
    const std::vector<std::string> lines = addendum();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"reason\":\"preserve-outgoing\""), std::string::npos);
}

TEST_F(CaptureStore, SelectPagesStaysInsideRam) {
    std::vector<u32> executed(OVERLAY_CAPTURE_MAP_WORDS, 0xFFFFFFFFu);
    u32 out[16];
    overlay_capture_select_pages(out, 16, executed.data(), 0x1FF000, 0x400000, true);
    for (u32 i = 0; i < 15; ++i) EXPECT_EQ(out[i], 0u) << i;
    EXPECT_EQ(out[15], 0xC0000000u) << "pages 510 and 511";
    overlay_capture_select_pages(out, 16, executed.data(), 0, 0x1000, true);
    EXPECT_EQ(out[0], 0x3u) << "page 0 and its upper neighbour";
    overlay_capture_select_pages(out, 16, executed.data(), 0x2000, 0x2000, true);
    EXPECT_EQ(out[0], 0u) << "an empty range";
}

// Every write fails (a file stands where the history folder goes). The
// writer's sleeps are recorded; after three it is held in its sleep while
// more snapshots queue up: seven fit beside it, the next falls back to a
// direct write (which fails too). A failed periodic snapshot cannot join the
// full queue at shutdown. Once told to stop, each queued snapshot gets four
// more attempts and shutdown ends.
class PreserveWriter : public CaptureStore {
protected:
    static void record(u32 ms) {
        std::unique_lock<std::mutex> lock(m);
        sleeps.push_back(ms);
        changed.notify_all();
        changed.wait(lock, [] { return sleeps.size() < 3 || released; });
    }
    static std::mutex m;
    static std::condition_variable changed;
    static std::vector<u32> sleeps;
    static bool released;
};
std::mutex PreserveWriter::m;
std::condition_variable PreserveWriter::changed;
std::vector<u32> PreserveWriter::sleeps;
bool PreserveWriter::released = false;

TEST_F(PreserveWriter, RetriesWithDelaysBoundedQueueAndShutdown) {
    sleeps.clear();
    released = false;
    overlay_capture_set_sleep_for_tests(record);
    open_store();
    { std::ofstream(history_dir()) << "a file where the folder goes"; }
    testing::internal::CaptureStderr();
    mark_executed(0x100000);
    overlay_capture_preserve_range(0x80100000, 0x1000);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [] { return sleeps.size() == 3; }));
    }
    EXPECT_EQ(sleeps, (std::vector<u32>{100, 200, 300}));
    EXPECT_EQ(overlay_capture_queue_length(), 1u);
    for (u32 i = 1; i <= 7; ++i) {
        mark_executed(0x100000 + i * 0x2000);
        overlay_capture_preserve_range(0x80100000 + i * 0x2000, 0x1000);
    }
    EXPECT_EQ(overlay_capture_queue_length(), 8u);
    mark_executed(0x120000);
    overlay_capture_preserve_range(0x80120000, 0x1000);
    EXPECT_EQ(overlay_capture_queue_length(), 8u) << "the queue holds eight";
    EXPECT_FALSE(executed_bit(0x120000));

    // A periodic snapshot whose write failed, waiting for its retry.
    ASSERT_TRUE(overlay_capture_start_periodic());
    overlay_capture_periodic_join();
    ASSERT_NE(overlay_capture_periodic_pending(), nullptr);
    EXPECT_EQ(overlay_capture_periodic_pending()->write_result, 0u);

    std::thread shutdown([] { overlay_capture_shutdown_flush(); });
    for (int i = 0; i < 30000 && !overlay_capture_preserve_stopping(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(overlay_capture_preserve_stopping());
    {
        std::lock_guard<std::mutex> lock(m);
        released = true;
    }
    changed.notify_all();
    shutdown.join();
    const std::string err = testing::internal::GetCapturedStderr();
    const auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = 0; (at = err.find(what, at)) != std::string::npos; at += what.size()) ++n;
        return n;
    };
    EXPECT_EQ(count("kelvane: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n"), 1u);
    EXPECT_EQ(count("kelvane: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n"), 1u);
    EXPECT_EQ(count("kelvane: ERROR: outgoing overlay snapshot could not be retained after shutdown retries\n"), 8u);
    // Four more failed attempts per snapshot after stop: 8 x 4 sleeps, then
    // the fifth failure drops it.
    EXPECT_EQ(sleeps.size(), 3u + 32u);
    EXPECT_EQ(overlay_capture_queue_length(), 0u);
    EXPECT_EQ(overlay_capture_periodic_pending(), nullptr);
}

// --- the autocapture trigger -------------------------------------------------------------

struct Script {
    u64 frame = 1000;
    u64 ms = 100000;
    int loading = 0;
    int busy = 0;
    int start_answer = 1;
    u32 starts = 0;
};
Script script;

int start_run() {
    ++script.starts;
    return script.start_answer;
}
int run_busy() { return script.busy; }

const AutocompileBackendOps kBackend{"test", nullptr, start_run, run_busy, nullptr};
const OverlayAutocaptureHooks kHooks{[] { return script.frame; }, [] { return script.ms; },
                                     [] { return script.loading; }, &kBackend};

class Autocapture : public CaptureStore {
protected:
    void SetUp() override {
        CaptureStore::SetUp();
        script = Script{};
        overlay_autocapture_set_hooks_for_tests(&kHooks);
    }
    // Dirty dispatches since the last sample.
    static void pressure(u64 dispatches, u64 instructions = 0) {
        interp_exec_maps.dirty_dispatches += dispatches;
        interp_exec_maps.dirty_instructions += instructions;
    }
    // One frame later by 120 frames (a new sample is due).
    static void next_sample() {
        script.frame += 120;
        script.ms += 10;
    }
    // Runs the service until the periodic writer's result was collected.
    static void collect() {
        for (int i = 0; i < 30000 && overlay_capture_periodic_state() != 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(overlay_capture_periodic_state(), 2);
        overlay_capture_service();
        EXPECT_STREQ(overlay_autocapture_gate_name(), "write-join");
    }
    static u32 multiplier() {
        u32 m = 0;
        overlay_autocapture_skips(&m, nullptr);
        return m;
    }
};

TEST_F(Autocapture, DisabledOrUnarmedOnlySetsTheGate) {
    overlay_capture_service();
    EXPECT_STREQ(overlay_autocapture_gate_name(), "disabled");
    overlay_autocapture_set_enabled(true);
    overlay_capture_service();
    EXPECT_STREQ(overlay_autocapture_gate_name(), "disabled") << "the store is not armed";
    EXPECT_EQ(overlay_autocapture_since_sample(), 0u);
    const char* names[] = {"none", "write-join", "write-retry", "provider-pending", "disabled", "write-busy", "interval",
                           "none"};
    for (u32 code = 0; code < 8; ++code) EXPECT_STREQ(overlay_gate(code), names[code]) << code;
}

TEST_F(Autocapture, LowPressureNeverCaptures) {
    open_store();
    overlay_autocapture_set_enabled(true);
    for (int i = 0; i < 3; ++i) {
        pressure(127, 99999);
        next_sample();
        overlay_capture_service();
        EXPECT_STREQ(overlay_autocapture_gate_name(), "none");
        EXPECT_EQ(overlay_capture_periodic_state(), 0);
    }
    u64 last = 0;
    overlay_autocapture_stats(nullptr, nullptr, &last);
    EXPECT_EQ(last, 127u);
    EXPECT_EQ(overlay_autocapture_insns_pressure(), 99999u);
    script.frame += 1;
    script.ms += 5;
    overlay_capture_service();
    EXPECT_STREQ(overlay_autocapture_gate_name(), "interval");
    EXPECT_EQ(overlay_autocapture_since_sample(), 5u);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(Autocapture, PressureCapturesThenStartsACompileRun) {
    open_store();
    overlay_autocapture_set_enabled(true);
    mark_executed(0x100000);
    pressure(0, 100000);  // the first sample counts from 0
    next_sample();
    overlay_capture_service();
    EXPECT_FALSE(executed_bit(0x100000)) << "the evidence went to the snapshot";
    collect();
    EXPECT_EQ(script.starts, 1u);
    bool enabled = false;
    u32 triggers = 0;
    overlay_autocapture_stats(&enabled, &triggers, nullptr);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(triggers, 1u);
    EXPECT_NE(read_file(path).find("0x80100000"), std::string::npos);
    // Another capture is held back 300 frames or 5 s, whichever comes first.
    pressure(200);
    next_sample();
    overlay_capture_service();
    EXPECT_EQ(overlay_capture_periodic_state(), 0);
    pressure(200);
    script.ms += 5000;
    overlay_capture_service();
    EXPECT_NE(overlay_capture_periodic_state(), 0);
    collect();
}

// The same capture with the same registered regions: no run, and the
// back-off doubles up to 128 and stays; a different capture starts a run and
// resets it.
TEST_F(Autocapture, FutileCapturesBackOff) {
    open_store();
    overlay_autocapture_set_enabled(true);
    const auto capture = [] {
        pressure(128);
        script.frame += 300 * 128 + 1;
        overlay_capture_service();
        ASSERT_NE(overlay_capture_periodic_state(), 0);
        collect();
    };
    capture();  // "[]": a new hash, started
    EXPECT_EQ(script.starts, 1u);
    std::vector<u32> seen;
    for (int i = 0; i < 8; ++i) {
        capture();
        seen.push_back(multiplier());
    }
    EXPECT_EQ(seen, (std::vector<u32>{2, 4, 8, 16, 32, 64, 128, 128}));
    EXPECT_EQ(script.starts, 1u);
    u32 skips = 0;
    overlay_autocapture_skips(nullptr, &skips);
    EXPECT_EQ(skips, 8u);
    mark_executed(0x100000);
    capture();
    EXPECT_EQ(script.starts, 2u);
    EXPECT_EQ(multiplier(), 1u);
}

// A disc load holds captures back but not a compile start that waits.
TEST_F(Autocapture, ADiscLoadBlocksCapturesButNotAPendingStart) {
    open_store();
    overlay_autocapture_set_enabled(true);
    script.start_answer = 0;
    pressure(128);
    next_sample();
    overlay_capture_service();
    collect();
    bool pending = false;
    u32 failures = 0;
    overlay_capture_writer_state(nullptr, nullptr, nullptr, nullptr, &pending, &failures);
    EXPECT_TRUE(pending);
    EXPECT_EQ(failures, 1u);
    script.loading = 1;
    script.start_answer = 1;
    script.frame += 5;
    overlay_capture_service();
    EXPECT_STREQ(overlay_autocapture_gate_name(), "provider-pending");
    EXPECT_EQ(script.starts, 1u) << "not before 6 frames";
    script.frame += 1;
    overlay_capture_service();
    EXPECT_EQ(script.starts, 2u);
    overlay_capture_writer_state(nullptr, nullptr, nullptr, nullptr, &pending, &failures);
    EXPECT_FALSE(pending);
    EXPECT_EQ(failures, 0u);
    pressure(1000);
    next_sample();
    overlay_capture_service();
    EXPECT_STREQ(overlay_autocapture_gate_name(), "none");
    EXPECT_EQ(overlay_capture_periodic_state(), 0) << "no capture during a disc load";
}

TEST_F(Autocapture, AFailedWriteIsRetriedAndTheGateShowsTheWriter) {
    open_store();
    overlay_autocapture_set_enabled(true);
    { std::ofstream(history_dir()) << "a file where the folder goes"; }
    testing::internal::CaptureStderr();
    pressure(128);
    next_sample();
    overlay_capture_service();
    collect();
    bool snapshot = false;
    u32 attempts = 0;
    overlay_capture_writer_state(nullptr, nullptr, &snapshot, &attempts, nullptr, nullptr);
    EXPECT_TRUE(snapshot);
    EXPECT_EQ(attempts, 1u);
    script.frame += 5;
    overlay_capture_service();
    EXPECT_STREQ(overlay_autocapture_gate_name(), "write-retry");
    EXPECT_EQ(overlay_capture_periodic_state(), 0) << "not before 6 frames";
    fs::remove(history_dir());
    script.frame += 1;
    overlay_capture_service();
    collect();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(script.starts, 1u);
    overlay_capture_writer_state(nullptr, nullptr, &snapshot, nullptr, nullptr, nullptr);
    EXPECT_FALSE(snapshot);
}

}  // namespace overlay_capture_store_test
