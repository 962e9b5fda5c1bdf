// Throughput of the shared digests.
#include "bench/bench.h"

#include "core/hash/hash.h"
#include "core/hash/sha256_blocks.h"

#include <vector>

namespace {

// Each benchmark builds the same 16 MiB buffer and passes a digest lambda to the shared timing
// loop, which reports a rate over whole passes.
constexpr size_t BUFFER_BYTES = 16u << 20;

std::vector<u8> bench_buffer() {
    std::vector<u8> v(BUFFER_BYTES);
    u32 x = 0x12345678u;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of this generator cycle quickly: its lowest
        // byte repeats every 256 steps.
        b = u8(x >> 24);
    }
    return v;
}

// Runs fn over the buffer until about half a second has passed; MB/s.
template <typename Fn>
double throughput(const std::vector<u8>& buf, Fn fn) {
    fn(buf.data(), buf.size());  // warm the caches and the tables
    const double start = bench::now_seconds();
    double elapsed = 0;
    size_t bytes = 0;
    // The clock is read only after a full pass, so a slow digest overruns the half second;
    // dividing by the real elapsed time keeps the rate right.
    do {
        fn(buf.data(), buf.size());
        bytes += buf.size();
        elapsed = bench::now_seconds() - start;
    } while (elapsed < 0.5);
    // Decimal megabytes: one 16 MiB pass counts as 16.777216 MB.
    return double(bytes) / elapsed / 1e6;
}

}  // namespace

BENCHMARK_FN("hash/crc32") {
    const auto buf = bench_buffer();
    bench::report("crc32 16 MiB", throughput(buf, [](const u8* p, size_t n) { bench::keep(crc32(p, n)); }), "MB/s");
}

BENCHMARK_FN("hash/sha256") {
    const auto buf = bench_buffer();
    bench::report("sha256 16 MiB", throughput(buf, [](const u8* p, size_t n) {
                      u8 out[SHA256_DIGEST_SIZE];
                      sha256(p, n, out);
                      bench::keep(out);
                  }), "MB/s");
    bench::report("sha256 portable compression", throughput(buf, [](const u8* p, size_t n) {
                      u32 h[8] = {};
                      // Compression alone, with no padding and a zero starting state, so h is not
                      // a SHA-256 digest; 16 MiB / 64 gives 262144 whole blocks.
                      sha256_blocks_portable(h, p, n / 64);
                      bench::keep(h);
                  }), "MB/s");
}

BENCHMARK_FN("hash/fnv1a") {
    const auto buf = bench_buffer();
    bench::report("fnv1a64 16 MiB", throughput(buf, [](const u8* p, size_t n) { bench::keep(fnv1a64(p, n)); }), "MB/s");
}
