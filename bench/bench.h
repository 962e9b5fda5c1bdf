// Benchmarks print figures; nothing here asserts a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace bench {

using BenchFn = void (*)();

// Registers a benchmark under a name; run by bench/main.cpp in name order.
struct Registrar {
    Registrar(const char* name, BenchFn fn);
};

// Seconds since an arbitrary origin (steady clock).
inline double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Prints one figure: "<benchmark>: <what> = <value> <unit>".
void report(const char* what, double value, const char* unit);

// Nanoseconds per call of fn(i) over n calls, i counting from 0.
template <typename Fn>
inline double ns_per_call(std::uint64_t n, Fn&& fn) {
    const double t0 = now_seconds();
    for (std::uint64_t i = 0; i < n; ++i) fn(i);
    return (now_seconds() - t0) * 1e9 / static_cast<double>(n);
}

// Keeps a value alive so the optimiser cannot drop the work behind it.
template <typename T>
inline void keep(const T& value) {
    asm volatile("" : : "g"(&value) : "memory");
}

}  // namespace bench

#define BENCH_CAT2(a, b) a##b
#define BENCH_CAT(a, b) BENCH_CAT2(a, b)
#define BENCHMARK_FN(name)                                                  \
    static void BENCH_CAT(bench_fn_, __LINE__)();                         \
    static ::bench::Registrar BENCH_CAT(bench_reg_, __LINE__)(name,       \
                                         &BENCH_CAT(bench_fn_, __LINE__)); \
    static void BENCH_CAT(bench_fn_, __LINE__)()
