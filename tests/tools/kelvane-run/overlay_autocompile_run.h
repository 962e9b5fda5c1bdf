// The overlays sample run as `kelvane-run --overlay-cache` runs it, in a
// fresh program folder (bios/ and overlay_toolchain/ only, so the cache
// starts empty): the program's own overlay start-up, autocapture, the real
// compile script with the given compiler, publication one library a frame.
// The runner's code runs in process so that the loader's and the compiler's
// counters can be read. While the compile child runs, a frame waits for it
// (bounded), and so does one while the capture writer writes, as the
// program's pacing holds frames to real time; the headless runner would
// otherwise reach its last frame first.
#pragma once

#include "core/memory/bus.h"
#include "core/memory/tty.h"
#include "modules/overlay/overlay_autocompile.h"
#include "modules/overlay/overlay_capture.h"
#include "modules/overlay/overlay_loader.h"
#include "runner.h"
#include "shell/scoped_env.h"
#include "shell/startup/startup_utils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace overlay_autocompile_run {

namespace fs = std::filesystem;

struct SampleRun {
    RunnerResult run;
    std::string out;  // standard output (the start-up's lines, the status line)
    std::string tty;
    u64 native_runs = 0;
    u64 loads = 0;  // libraries the loader mapped
    OverlayAutocompileCounters compiler{};
};

// A fresh program folder below the working folder.
inline fs::path fresh_program_dir(const char* name) {
    const fs::path dir = fs::current_path() / (std::string(name) + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::create_directory_symlink(fs::absolute(KELVANE_BINARY_DIR "/overlay_toolchain"), dir / "overlay_toolchain");
    fs::create_directory_symlink(fs::absolute(KELVANE_BINARY_DIR "/bios"), dir / "bios");
    return dir;
}

// The capture writer is writing, or the compile child runs.
inline bool pipeline_busy() {
    int writer = 0;
    overlay_capture_writer_state(nullptr, &writer, nullptr, nullptr, nullptr, nullptr);
    return writer == 1 || overlay_autocompile_counters().state == 1;
}

// frames: how many frames the sample runs; compile: the compiler may run
// (else PSX_OVERLAY_AUTOCOMPILE_OFF); native_off: PSX_OVERLAY_NATIVE_OFF.
inline SampleRun run_sample(const fs::path& dir, const char* backend, u32 frames, bool compile, bool native_off) {
    ScopedEnv env;
    for (const char* name : {"PSX_OVERLAY_CAPTURES", "PSX_OVERLAY_CAPTURE_ROOT", "PSX_OVERLAY_AUTOCOMPILE_CMD",
                             "PSX_OVERLAY_AUTOCOMPILE_CWD"})
        env.unset(name);
    env.set("PSX_OVERLAY_BACKEND", backend);
    env.set("PSX_OVERLAY_AUTOCOMPILE_OFF", compile ? std::nullopt : std::optional<std::string>("1"));
    env.set("PSX_OVERLAY_NATIVE_OFF", native_off ? std::optional<std::string>("1") : std::nullopt);
    shell_exe_dir_set_for_tests(dir);
    overlay_loader_reset();
    overlay_autocompile_reset_for_tests();
    mem_tty_reset();
    RunnerConfig c;
    c.bios = KELVANE_BINARY_DIR "/bios/openbios.bin";
    c.exe = OVERLAYS_EXE;
    c.disc = OVERLAYS_DISC;
    c.frames = frames;
    c.game_id = OVERLAYS_GAME_ID;
    c.overlay_start = true;
    c.program_path = (dir / "kelvane-run").string();
    c.on_frame = [](u32) {
        for (int i = 0; i < 60000 && pipeline_busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    SampleRun r;
    testing::internal::CaptureStdout();
    r.run = runner_run(c);
    r.out = testing::internal::GetCapturedStdout();
    std::string text(65536, '\0');
    text.resize(mem_tty_history(reinterpret_cast<u8*>(text.data()), text.size(), nullptr));
    r.tty = text;
    r.native_runs = overlay_loader_counters().native_runs;
    r.loads = overlay_loader_counters().loads;
    r.compiler = overlay_autocompile_counters();
    shell_exe_dir_set_for_tests({});
    overlay_autocompile_reset_for_tests();
    overlay_loader_reset();
    return r;
}

// The number after "\"key\":" in the status line, -1 when absent.
inline long status_value(const std::string& out, const char* key) {
    const size_t line = out.find("kelvane-run: autocompile status {");
    if (line == std::string::npos) return -1;
    const size_t at = out.find(std::string("\"") + key + "\":", line);
    if (at == std::string::npos) return -1;
    return std::strtol(out.c_str() + at + std::strlen(key) + 3, nullptr, 10);
}

// The libraries in the cache folder below dir.
inline int cached_libraries(const fs::path& dir) {
    int n = 0;
    std::error_code ec;
    if (!fs::exists(dir / "cache", ec)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "cache", ec))
        n += e.path().extension() == ".so";
    return n;
}

// The whole check: a first run fills the cache while it plays and runs its
// code natively before it ends, with the TTY of a native-off run; a second
// run finds the cache filled and loads and runs the library with no compiler.
inline void check_compiled_while_running(const char* backend) {
    constexpr u32 kFrames = 240;
    const fs::path dir = fresh_program_dir(std::string("overlay_autocompile_").append(backend).c_str());
    const SampleRun first = run_sample(dir, backend, kFrames, true, false);
    ASSERT_TRUE(first.run.ok) << first.run.error;
    EXPECT_NE(first.out.find(std::string("kelvane: overlay autocompile enabled (") + backend + ")"),
              std::string::npos)
        << first.out;
    EXPECT_GE(status_value(first.out, "runs"), 1) << first.out;
    EXPECT_EQ(status_value(first.out, "fails"), 0) << first.out;
    EXPECT_GE(status_value(first.out, "shard_ok"), 1) << first.out;
    EXPECT_GE(cached_libraries(dir), 1);
    EXPECT_GT(first.native_runs, 0u) << "published while running, then run natively";

    const SampleRun interpreted = run_sample(dir, backend, kFrames, false, true);
    ASSERT_TRUE(interpreted.run.ok) << interpreted.run.error;
    EXPECT_EQ(interpreted.native_runs, 0u);
    EXPECT_EQ(first.tty, interpreted.tty);

    // The next start finds the cache filled: no compile, the library loaded
    // and run natively from the start, with the same TTY. (The module built
    // from the program's own first page holds a function that jumps to one
    // further on; its ranges once spanned the code between the two, and
    // calls into that code ran the module's function instead.)
    const SampleRun second = run_sample(dir, backend, kFrames, false, false);
    ASSERT_TRUE(second.run.ok) << second.run.error;
    EXPECT_EQ(second.compiler.runs, 0u);
    EXPECT_GE(second.loads, 1u);
    EXPECT_GT(second.native_runs, 0u);
    EXPECT_EQ(second.tty, interpreted.tty);
    fs::remove_all(dir);
}

}  // namespace overlay_autocompile_run
