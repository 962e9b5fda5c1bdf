// The mod catalog: a refresh of 200 packages with 3 versions each (goal
// 200 ms or less), and the effective selection over that catalog with 50
// requirements to follow (goal 5 ms or less).
#include "bench/bench.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "mods/package_manager.h"

namespace fs = std::filesystem;

namespace {

constexpr int PACKAGES = 200;
constexpr int REQUIRERS = 50;
const char* const VERSIONS[] = {"1.0.0", "1.1.0", "2.0.0-rc1"};

std::string package_id(int i) {
    char id[16];
    std::snprintf(id, sizeof id, "p%03d", i);
    return id;
}

// Package i has features x and y; the first REQUIRERS packages' x requires
// y of a package in the other half of the catalog, and y of every package
// requires x of its own package.
std::string manifest(int i, const char* version) {
    std::string text = "format_version = 9\nid = \"" + package_id(i) + "\"\nversion = \"" + version +
                       "\"\nname = \"Package\"\n[[target]]\ngame_id = \"*\"\n"
                       "[[feature]]\nid = \"x\"\nname = \"X\"\n[[feature]]\nid = \"y\"\nname = \"Y\"\n"
                       "[[option]]\nfeature = \"x\"\nid = \"level\"\nlabel = \"Level\"\ntype = \"integer\"\n"
                       "min = 0\nmax = 10\ndefault = 1\n"
                       "[[constraint]]\nfeature = \"y\"\nkind = \"requires_feature\"\nrequires_feature = \"x\"\n"
                       "requires_option = \"level\"\nrequires_value = \"2\"\n";
    if (i < REQUIRERS)
        text += "[[requirement]]\nfeature = \"x\"\npackage = \"" + package_id(PACKAGES - 1 - i) +
                "\"\nrequires_feature = \"y\"\nversion = \">=1.0.0\"\n";
    return text;
}

fs::path make_catalog() {
    const fs::path root = fs::temp_directory_path() / ("kelvane_bench_mod_catalog_" + std::to_string(::getpid()));
    std::printf("  scratch packages in %s (removed afterwards)\n", root.c_str());
    fs::remove_all(root);
    for (int i = 0; i < PACKAGES; ++i)
        for (const char* v : VERSIONS) {
            const fs::path dir = root / "installed" / package_id(i) / v;
            fs::create_directories(dir);
            std::ofstream(dir / "manifest.toml") << manifest(i, v);
        }
    return root;
}

}  // namespace

BENCHMARK_FN("mods/catalog") {
    const fs::path root = make_catalog();
    KelvaneV4::ModPackageManager manager(root.string());
    std::string error;
    manager.refresh(&error);  // warm the file-system caches
    constexpr int REFRESHES = 5;
    const double start = bench::now_seconds();
    const std::clock_t cpu_start = std::clock();
    for (int i = 0; i < REFRESHES; ++i) manager.refresh(&error);
    const double refresh_ms = (bench::now_seconds() - start) * 1000.0 / REFRESHES;
    const double refresh_cpu_ms = double(std::clock() - cpu_start) * 1000.0 / CLOCKS_PER_SEC / REFRESHES;
    bench::report("refresh of 200 packages x 3 versions (goal <= 200)", refresh_ms, "ms");
    // On a shared machine the process's own CPU time says more than the wall clock.
    bench::report("refresh, CPU time of this process", refresh_cpu_ms, "ms");
    if (!error.empty() || !manager.warnings.empty()) std::printf("  unexpected: %s\n", error.c_str());

    for (int i = 0; i < REQUIRERS; ++i) manager.set_feature_enabled(package_id(i), "x", true, nullptr);
    std::vector<KelvaneV4::ModRequirementActivation> activations;
    manager.effective_selection(&activations, nullptr, nullptr);
    constexpr int RUNS = 200;
    const double begin = bench::now_seconds();
    for (int i = 0; i < RUNS; ++i) bench::keep(manager.effective_selection(nullptr, nullptr, nullptr));
    const double effective_ms = (bench::now_seconds() - begin) * 1000.0 / RUNS;
    bench::report("effective selection, 50 requirements (goal <= 5)", effective_ms, "ms");
    std::printf("  activations: %zu\n", activations.size());
    fs::remove_all(root);
}
