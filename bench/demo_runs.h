// kelvane-run on the demo disc of this build tree, for the benchmarks that
// compare against it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <vector>

namespace bench_demo {

// Median and spread (largest minus smallest) of a set of figures.
struct Spread {
    double median = 0, spread = 0;
};

inline Spread spread_of(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.spread = v.back() - v.front();
    return s;
}

struct Timed {
    bool ok = false;
    double host_seconds = 0;
    double guest_seconds = 0;
    double peak_resident_mib = 0;
};

// Runs kelvane-run for `frames` frames and reads the guest cycle count from
// its closing line ("kelvane-run: N frames, C guest cycles").
// With `geometry` the run has precise geometry on (PSX_GEOMETRY_CORRECTION).
Timed run_demo(const std::filesystem::path& runner, const std::filesystem::path& disc, unsigned frames,
               bool force_interp, bool geometry = false);

// kelvane-run and the demo disc of this build tree; false (with a message)
// when either is missing. The bench program sits in <build>/bench, kelvane-run
// and the disc in <build>.
bool demo_paths(std::filesystem::path* runner, std::filesystem::path* disc);

// A scratch folder holding a copy of the kelvane program, the built-in BIOS
// image and the demo folder; empty (with a message naming `tag`) when the
// build lacks one of them.
std::filesystem::path lay_out_demo_folder(const std::filesystem::path& build, const char* tag);

}  // namespace bench_demo
