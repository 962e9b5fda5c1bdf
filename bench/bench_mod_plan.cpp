// Mod plans: resolving 50 active packages with 2,000 guarded writes between
// them (goal 50 ms or less), and the donor check of the demo disc's data
// track (goal 300 MB/s or more; SHA-256 bound, so the hash rate is printed
// beside it).
#include "bench/bench.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/hash/hash.h"
#include "media/disc_image.h"
#include "mods/donor_media.h"
#include "mods/package_files.h"
#include "mods/plan.h"

namespace {

// Measures two steps of preparing mods. The first bench fills a package manager in memory and
// times how long resolving it into one plan takes. The second, built only when a demo disc is
// configured, reads the disc's data track once to learn its size and digest, then times repeated
// donor checks against those values. Hashing the same bytes from memory comes last, as the
// yardstick for the check.
constexpr int PACKAGES = 50;
constexpr int WRITES_EACH = 40;

// Fills the catalog map directly, so neither manifest parsing nor file access is part of the
// bench.
KelvaneV4::ModPackageManager plan_catalog() {
    using namespace KelvaneV4;
    ModPackageManager manager;
    for (int p = 0; p < PACKAGES; ++p) {
        auto package = std::make_shared<ModPackage>();
        char id[16];
        std::snprintf(id, sizeof id, "p%02d", p);
        package->format_version = 9;
        package->id = id;
        package->version = "1.0.0";
        package->targets.push_back({"*", "", ""});
        ModFeature f;
        f.id = "f";
        // Nothing here switches a feature on by hand, so the patches depend on this default to be
        // active.
        f.default_enabled = true;
        package->features.push_back(f);
        for (int w = 0; w < WRITES_EACH; ++w) {
            ModPatch t;
            t.feature = "f";
            // Each write gets its own 8 bytes, so no two packages overlap: package 1, write 0 has
            // index 40 and lands at 0x80010140, and the last write, index 1999, at 0x80013E78.
            t.address = 0x80010000u + u64(p * WRITES_EACH + w) * 8;
            // The guard covers all eight bytes, but the last four are the same in the replacement,
            // so only the first four would change.
            t.expected = {0, 0, 0, 0, 1, 2, 3, 4};
            t.replace = {9, 9, 9, 9, 1, 2, 3, 4};
            package->patches.push_back(t);
        }
        manager.catalog[id]["1.0.0"] = package;
    }
    return manager;
}

}  // namespace

BENCHMARK_FN("mods/plan_resolve") {
    const KelvaneV4::ModPackageManager manager = plan_catalog();
    // An untimed resolve whose figures show whether the catalog took part as intended: 50 packages
    // with 40 writes make 2,000.
    KelvaneV4::ModPlan plan = manager.resolve("GAME", "", "", false);
    std::printf("  writes: %zu, valid: %d\n", plan.writes.size(), plan.valid ? 1 : 0);
    constexpr int RUNS = 20;
    const double start = bench::now_seconds();
    // Passing the result to keep stops the compiler from dropping the work.
    for (int i = 0; i < RUNS; ++i) bench::keep(manager.resolve("GAME", "", "", false));
    bench::report("50 packages, 2000 writes (goal <= 50)", (bench::now_seconds() - start) * 1000.0 / RUNS, "ms");
}

#ifdef KELVANE_BENCH_DEMO_DISC
BENCHMARK_FN("mods/donor_disc") {
    using namespace KelvaneV4;
    // The declared identity, taken from a first check's content.
    std::vector<u8> content;
    {
        DiscImage probe;
        disc_image_init(probe);
        if (!disc_image_open(probe, KELVANE_BENCH_DEMO_DISC)) {
            std::printf("  no demo disc at %s\n", KELVANE_BENCH_DEMO_DISC);
            return;
        }
        // Track 2's index 0 serves as the sector count of the data track, so sectors 0 up to the
        // one before it are read.
        const u32 sectors = disc_image_track_index0(probe, 2);
        // 2,048 user bytes per sector; the 64-bit product cannot wrap for a 32-bit sector count.
        content.resize(u64(sectors) * 2048);
        for (u32 k = 0; k < sectors; ++k) donor_read_user_sector(probe, k, &content[u64(k) * 2048]);
        disc_image_release(probe);
    }
    // The expected digest comes from the disc's own content, so the bench needs no stored value
    // for a particular disc.
    const std::string digest = sha256_hex(content);
    constexpr int RUNS = 400;
    ModDonorBytes donor;
    std::string error;
    const double start = bench::now_seconds();
    const std::clock_t cpu_start = std::clock();
    // Every round opens the disc by its path again, so the time covers the complete check and not
    // just the hashing.
    for (int i = 0; i < RUNS; ++i)
        if (!verify_donor_media(KELVANE_BENCH_DEMO_DISC, "psx-disc", content.size(), digest, donor, &error))
            std::printf("  failed: %s\n", error.c_str());
    const double seconds = bench::now_seconds() - start;
    const double cpu_seconds = double(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    const double bytes = double(content.size()) * RUNS;
    std::printf("  %zu bytes of user data in %zu sectors, %d checks\n", content.size(), content.size() / 2048, RUNS);
    bench::report("donor check of the demo disc (goal >= 300)", bytes / seconds / 1e6, "MB/s");
    // On a shared machine the process's own CPU time says more than the wall clock.
    bench::report("donor check, by CPU time of this process", bytes / cpu_seconds / 1e6, "MB/s");

    const double hash_start = bench::now_seconds();
    u8 out[SHA256_DIGEST_SIZE];
    // As many rounds over as many bytes as the donor check, but without disc reads, so the gap
    // between the two rates is the cost of reading.
    for (int i = 0; i < RUNS; ++i) sha256(content.data(), content.size(), out);
    bench::report("SHA-256 of the same bytes", double(content.size()) * RUNS / (bench::now_seconds() - hash_start) / 1e6,
                  "MB/s");
}
#endif
