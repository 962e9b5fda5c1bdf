// The player's BIOS as a module: the one-time build with tcc and with gcc
// (seconds, through bios_module_resolve and the real build script), loading
// the cached module (milliseconds: opening, checking, init and registration
// of a copy not mapped yet), and the demo's guest seconds per host second on
// the module against the built-in BIOS. The image is ours with its last
// (padding) byte changed. A program of its own (bench-bios-module): it runs
// the demo in kelvane-run's machine. It prints its figures as bench does.
#include "bench/bench.h"

#include "core/hash/hash.h"
#include "modules/bios_backend.h"
#include "modules/bios_module.h"
#include "modules/bios_module_load.h"
#include "runner.h"
#include "shell/startup/startup_utils.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

void report(const char* what, double value, const char* unit) {
    std::printf("bios_module: %s = %.3f %s\n", what, value, unit);
    std::fflush(stdout);
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A program folder with the toolchain beside it (its compiler.txt naming gcc
// or not) and the derived image.
fs::path program_dir(const char* name, const char* gcc, fs::path* image, u32* crc) {
    const fs::path dir = fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "overlay_toolchain");
    for (const auto& e : fs::directory_iterator(KELVANE_BENCH_TOOLCHAIN))
        fs::create_symlink(e.path(), dir / "overlay_toolchain" / e.path().filename());
    if (gcc) std::ofstream(dir / "overlay_toolchain" / "compiler.txt") << gcc << "\n";
    std::string rom = read_file(KELVANE_BENCH_BIOS);
    rom[rom.size() - 1] = '\x5A';
    *image = dir / "derived.bin";
    std::ofstream(*image, std::ios::binary) << rom;
    *crc = crc32(rom.data(), rom.size());
    return dir;
}

// Seconds of one build (the module is registered afterwards).
double build_seconds(const fs::path& dir, const fs::path& image) {
    char error[256] = {};
    const double t0 = bench::now_seconds();
    const CompiledModule* m = bios_module_resolve(image.c_str(), dir.c_str(), 1, error, sizeof error);
    const double s = bench::now_seconds() - t0;
    if (!m) std::fprintf(stderr, "bench-bios-module: build failed: %s\n", error);
    return m ? s : -1.0;
}

double demo_speed(const fs::path& bios, u32 crc) {
    RunnerConfig c;
    c.bios = bios;
    if (crc) {
        c.bios_profile_stem = "DERIVED";
        c.bios_profile_crc = crc;
    }
    c.disc = KELVANE_BENCH_DEMO_DISC;
    c.frames = 600;
    const double t0 = bench::now_seconds();
    const RunnerResult r = runner_run(c);
    const double host = bench::now_seconds() - t0;
    if (!r.ok) std::fprintf(stderr, "bench-bios-module: demo run failed: %s\n", r.error.c_str());
    return r.ok ? static_cast<double>(r.cycles) / 33868800.0 / host : -1.0;
}

}  // namespace

int main() {
    fs::path image;
    u32 crc = 0;
    const fs::path tcc_dir = program_dir("bench_bios_tcc", nullptr, &image, &crc);
    bios_module_set_test_profile("DERIVED", crc);
    // tcc: no compiler.txt and a PATH without gcc would pick it; here the
    // probe's choice is forced through a folder whose PATH lookup is empty.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/nonexistent", 1);
    report("one-time build with tcc (goal <= 10 s)", build_seconds(tcc_dir, image), "s");
    ::setenv("PATH", path.c_str(), 1);

    fs::path gcc_image;
    const fs::path gcc_dir = program_dir("bench_bios_gcc", "/usr/bin/gcc", &gcc_image, &crc);
    bios_backend_reset(nullptr);
    report("one-time build with gcc", build_seconds(gcc_dir, gcc_image), "s");

    // Loading the cached module: copies under new names, so each is opened
    // for the first time.
    char cached[1400];
    bios_module_format_cache_path(tcc_dir.c_str(), "DERIVED", crc, cached, sizeof cached);
    double best = 1e9, total = 0;
    constexpr int kRounds = 5;
    for (int i = 0; i < kRounds; ++i) {
        const fs::path copy = tcc_dir / ("copy" + std::to_string(i) + ".so");
        fs::copy_file(cached, copy, fs::copy_options::overwrite_existing);
        bios_backend_reset(nullptr);
        char error[256] = {};
        const double t0 = bench::now_seconds();
        const CompiledModule* m = bios_module_load(copy.c_str(), error, sizeof error);
        const double ms = (bench::now_seconds() - t0) * 1e3;
        if (!m) std::fprintf(stderr, "bench-bios-module: load failed: %s\n", error);
        best = std::min(best, ms);
        total += ms;
    }
    report("load of the cached module, best (goal <= 100 ms)", best, "ms");
    report("load of the cached module, mean", total / kRounds, "ms");

    shell_exe_dir_set_for_tests(tcc_dir);
    const double builtin = demo_speed(KELVANE_BENCH_BIOS, 0);
    const double module = demo_speed(image, crc);
    shell_exe_dir_set_for_tests({});
    report("demo on the built-in BIOS", builtin, "guest s per host s");
    report("demo on the tcc BIOS module", module, "guest s per host s");
    std::error_code ec;
    fs::remove_all(tcc_dir, ec);
    fs::remove_all(gcc_dir, ec);
    return 0;
}
