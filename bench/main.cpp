// Runs every registered benchmark (or those whose name contains an argument)
// and prints one line per figure.
#include "bench/bench.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench {
namespace {

struct Entry {
    const char* name;
    BenchFn fn;
};

// The list is a function-local static, built at the first call, so a Registrar constructed during
// static initialisation finds it ready whatever order the source files' globals are set up in.
std::vector<Entry>& registry() {
    static std::vector<Entry> entries;
    return entries;
}

// Set by main before each benchmark runs; report() puts it in front of the figure, so a benchmark
// passes only the figure's own label.
const char* g_current = "";

}  // namespace

Registrar::Registrar(const char* name, BenchFn fn) { registry().push_back({name, fn}); }

// Flushed per line, so a figure already taken still shows up in a pipe or log if a later benchmark
// crashes.
void report(const char* what, double value, const char* unit) {
    std::printf("%s: %s = %.3f %s\n", g_current, what, value, unit);
    std::fflush(stdout);
}

}  // namespace bench

int main(int argc, char** argv) {
    auto& entries = bench::registry();
    // Registration order across source files is not fixed; sorting by name gives the same order in
    // each run.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return std::strcmp(a.name, b.name) < 0; });
    // Arguments are all checked before the first benchmark starts, so a mistyped name ends with
    // status 2 at once.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: bench [NAME...]\n"
                        "Runs every benchmark, or those whose name contains one of the NAMEs, and prints\n"
                        "one line per figure. Benchmarks that need scratch files say where they write them\n"
                        "and remove them afterwards.\nBenchmarks:\n");
            for (const auto& e : entries) std::printf("  %s\n", e.name);
            return 0;
        }
        const bool known = std::any_of(entries.begin(), entries.end(),
                                       [&](const auto& e) { return std::strstr(e.name, argv[i]) != nullptr; });
        if (!known) {
            std::fprintf(stderr, "bench: no benchmark name contains \"%s\" (bench --help lists them)\n", argv[i]);
            return 2;
        }
    }
    for (const auto& e : entries) {
        bool wanted = argc < 2;
        // Stops at the first match: a benchmark matched by two arguments still runs once.
        for (int i = 1; i < argc && !wanted; ++i)
            wanted = std::strstr(e.name, argv[i]) != nullptr;
        if (!wanted) continue;
        bench::g_current = e.name;
        e.fn();
    }
    return 0;
}
