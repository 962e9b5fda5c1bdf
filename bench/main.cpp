// Runs every registered benchmark (or those whose name contains an argument)
// and prints one line per figure.
#include "bench/bench.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace bench {
namespace {

struct Entry {
    const char* name;
    BenchFn fn;
};

std::vector<Entry>& registry() {
    static std::vector<Entry> entries;
    return entries;
}

const char* g_current = "";

}  // namespace

Registrar::Registrar(const char* name, BenchFn fn) { registry().push_back({name, fn}); }

void report(const char* what, double value, const char* unit) {
    std::printf("%s: %s = %.3f %s\n", g_current, what, value, unit);
    std::fflush(stdout);
}

}  // namespace bench

int main(int argc, char** argv) {
    auto& entries = bench::registry();
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return std::strcmp(a.name, b.name) < 0; });
    for (const auto& e : entries) {
        bool wanted = argc < 2;
        for (int i = 1; i < argc && !wanted; ++i)
            wanted = std::strstr(e.name, argv[i]) != nullptr;
        if (!wanted) continue;
        bench::g_current = e.name;
        e.fn();
    }
    return 0;
}
