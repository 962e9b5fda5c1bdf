// Resident packs: reading back and verifying a 256 MiB pack file beside
// file_sha256 of the same file, and serving a sector from 10,000 files.
#include "bench/bench.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/hash/hash.h"
#include "mods/resident/pack.h"

namespace fs = std::filesystem;

namespace {

// count files of whole sectors, each of its own bytes, laid out on the disc
// with a one-sector gap.
ResidentPack bench_pack(u32 count, u32 sectors_each) {
    ResidentPackBuilder b;
    b.file_count = count;
    std::vector<u8> bytes(static_cast<size_t>(sectors_each) * RESIDENT_SECTOR_BYTES);
    // One generator state runs on across the files instead of restarting, so file contents differ.
    // The top byte is taken below because the low bits of such a generator repeat after short
    // periods.
    u32 x = 0x9E3779B9u;
    for (u32 i = 0; i < count; ++i) {
        for (auto& byte : bytes) {
            x = x * 1664525u + 1013904223u;
            byte = static_cast<u8>(x >> 24);
        }
        const u32 blob = resident_pack_add_blob(&b, bytes.data(), static_cast<u32>(bytes.size()));
        // The stride is one sector more than a file's length. With one sector each, files start at
        // 24, 26, 28 and so on; with 1024 each, at 24, 1049, 2074.
        b.pack.files.push_back(
            ResidentFile{24 + i * (sectors_each + 1), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()), 1,
                         blob});
    }
    resident_pack_finalize(&b.pack);
    // A member of a local is not moved implicitly, so without std::move this would copy the whole
    // pack, 256 MiB of blobs in the larger benchmark.
    return std::move(b.pack);
}

}  // namespace

BENCHMARK_FN("resident/read_verify") {
    const std::string path = (fs::temp_directory_path() / ("bench_resident_" + std::to_string(::getpid()) + ".pack"))
                                 .string();
    const ResidentDigest key{};
    {
        const ResidentPack pack = bench_pack(128, 1024);  // 128 files of 2 MiB
        resident_pack_write_file(pack, key, path);
    }
    // Divided by 1e6 to match the MB/s unit, so 256 MiB of file data counts as about 268.
    const double mib = static_cast<double>(fs::file_size(path)) / 1e6;
    u8 digest[SHA256_DIGEST_SIZE];
    file_sha256(path.c_str(), digest);  // the file in the page cache for both
    double best_read = 1e9, best_sha = 1e9;
    for (int round = 0; round < 5; ++round) {
        double t0 = bench::now_seconds();
        const auto back = resident_pack_read_file(path, key, 128);
        best_read = std::min(best_read, bench::now_seconds() - t0);
        if (!back) std::printf("resident/read_verify: the pack did not read back\n");
        t0 = bench::now_seconds();
        file_sha256(path.c_str(), digest);
        best_sha = std::min(best_sha, bench::now_seconds() - t0);
    }
    fs::remove(path);
    bench::report("read and verify 256 MiB pack", mib / best_read, "MB/s");
    bench::report("file_sha256 of the same file", mib / best_sha, "MB/s");
    // Both times cover the same bytes, so their inverse ratio compares speeds: 0.2 s to read
    // against 0.1 s to hash gives 50 %.
    bench::report("read and verify / file_sha256", 100.0 * best_sha / best_read, "%");
}

BENCHMARK_FN("resident/find") {
    const ResidentPack pack = bench_pack(10000, 1);
    u32 x = 12345;
    std::vector<u32> lbas(4096);
    for (auto& lba : lbas) {
        x = x * 1664525u + 1013904223u;
        // Draws from 24 to 20023. Files sit on the even sectors and gaps on the odd ones, so about
        // half the lookups miss: 24 is the first file, 25 the gap after it.
        lba = 24 + (x >> 8) % (10000 * 2);
    }
    u64 found = 0;
    const double ns = bench::ns_per_call(4'000'000, [&](std::uint64_t i) {
        found += resident_pack_find(&pack, lbas[i & 4095], 2048, nullptr) != nullptr;
    });
    bench::keep(found);
    bench::report("resident_pack_find over 10,000 files", ns, "ns/call");
}
