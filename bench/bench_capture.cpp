// The overlay capture store: what one preserve costs the emulation thread
// (the copy of RAM and the evidence maps, and the queue append) with 2 MiB and
// with 8 MiB of RAM, and how long the periodic writer takes to write a capture
// of all 8 MiB. Files go to a scratch folder under the system's temporary
// folder, removed afterwards.
#include "bench/bench.h"

#include "core/interp/exec_maps.h"
#include "core/interp/game_entry.h"
#include "core/memory/bus.h"
#include "modules/overlay/overlay_capture.h"
#include "modules/overlay_runtime.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 8;

// Code ran at one word of every page.
void mark_every_page() {
    for (u32 page = 0; page < mem_ram_size() / OVERLAY_CAPTURE_PAGE; ++page) {
        const u32 p = page * OVERLAY_CAPTURE_PAGE;
        interp_exec_maps.coverage[p >> 7] |= 1;
        interp_exec_maps.miss_entry[p >> 7] |= 1;
        interp_exec_maps.pages[page >> 5] |= 1u << (page & 31);
    }
}

fs::path open_store() {
    const fs::path dir = fs::temp_directory_path() / ("kelvane_bench_capture_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    overlay_capture_store_reset();
    overlay_capture_set_path((dir / "overlay_captures.json").string().c_str());
    overlay_capture_set_enabled(true);
    game_entry_set_reached(true);
    const u8 byte = 0;
    overlay_capture_note_load(0x80000000u, 1, &byte);
    return dir;
}

void close_store(const fs::path& dir) {
    overlay_capture_shutdown_flush();
    overlay_capture_store_reset();
    game_entry_set_reached(false);
    interp_exec_maps_reset();
    mem_clear_8mb_mode();
    mem_reset();
    fs::remove_all(dir);
}

// The writer has taken the last snapshot; a pause lets it finish writing, so
// the measured copy does not share the machine with it.
void wait_for_empty_queue() {
    while (overlay_capture_queue_length() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void preserve_at(bool eight_mib, const char* best, const char* median) {
    if (eight_mib) mem_set_8mb_mode(1);
    mem_reset();
    interp_exec_maps_reset();
    const fs::path dir = open_store();
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        wait_for_empty_queue();
        mark_every_page();
        const double start = bench::now_seconds();
        overlay_capture_preserve_range(0x80100000u, 0x800);
        times.push_back((bench::now_seconds() - start) * 1e3);
    }
    std::sort(times.begin(), times.end());
    bench::report(best, times.front(), "ms");
    bench::report(median, times[times.size() / 2], "ms");
    close_store(dir);
}

}  // namespace

BENCHMARK_FN("capture/preserve") {
    preserve_at(false, "preserve on the emulation thread, 2 MiB RAM, best", "preserve, 2 MiB RAM, median");
    preserve_at(true, "preserve on the emulation thread, 8 MiB RAM, best", "preserve, 8 MiB RAM, median");
}

BENCHMARK_FN("capture/write8m") {
    mem_set_8mb_mode(1);
    mem_reset();
    interp_exec_maps_reset();
    const fs::path dir = open_store();
    mark_every_page();
    const double start = bench::now_seconds();
    if (overlay_capture_start_periodic()) {
        while (overlay_capture_periodic_state() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double ms = (bench::now_seconds() - start) * 1e3;
        const OverlayCaptureSnapshot* s = overlay_capture_periodic_pending();
        bench::report("full 8 MiB capture written by the periodic writer", ms, "ms");
        bench::report("its file", double(fs::file_size(dir / "overlay_captures.json")) / (1 << 20), "MiB");
        bench::keep(s);
    }
    overlay_capture_periodic_join();
    close_store(dir);
}
