// Installing a package archive: about 64 MiB of ZIP with 1,000 deflated
// entries (goal: 100 MB/s or more of extracted data), and the installer's
// peak memory, which should be the archive plus one entry.
//
// The archive is written here with zlib, entry by entry, so the bench's own
// memory stays small before the install starts.
#include "bench/bench.h"

#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/hash/hash.h"
#include "mods/package_manager.h"

namespace fs = std::filesystem;

namespace {

// Times the installation of a ZIP archive that the bench first builds in a scratch folder.
// write_archive compresses and writes one entry at a time while the central directory grows in
// memory, and it returns the file size and the extracted size that the later figures are based on.
// The timed loop then installs the same archive into an emptied mods folder and keeps the best
// wall and CPU times. Memory growth is taken around the first install, because a process's peak
// never goes down again.
constexpr int ENTRIES = 1000;
// Bytes drawn from 16 values compress to about half: 1,000 entries of
// 112 KiB make an archive of about 64 MiB.
constexpr size_t ENTRY_SIZE = 112 * 1024;

// ZIP fields are little-endian, so the low byte goes first; bits above the lower 16 are dropped.
void put16(std::vector<u8>& out, u32 v) {
    out.push_back(static_cast<u8>(v));
    out.push_back(static_cast<u8>(v >> 8));
}
void put32(std::vector<u8>& out, u32 v) {
    // Low half first keeps the whole value little-endian: 0x04034B50 goes out as 50 4B 03 04.
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// A local header or central record of a deflated entry.
void header(std::vector<u8>& out, bool central, const std::string& name, u32 crc, u32 packed, u32 size, u32 offset) {
    // Both record kinds share the fields from the needed version to the extra length. The central
    // one adds a field before them and a group after them, so the order of these calls is the file
    // layout.
    put32(out, central ? 0x02014B50 : 0x04034B50);
    if (central) put16(out, 20);                    // made by
    // Flags of 0 promise that the CRC and sizes stand in this header and not behind the data, so
    // an entry must be compressed before its header can be written.
    put16(out, 20), put16(out, 0), put16(out, 8);  // needed, flags, method
    put32(out, 0);                                 // time and date
    put32(out, crc), put32(out, packed), put32(out, size);
    put16(out, static_cast<u32>(name.size())), put16(out, 0);  // name, extra
    if (central) {
        put16(out, 0), put16(out, 0), put16(out, 0), put32(out, 0);  // comment, disk, attributes
        // Where the entry's local header starts, counted from the beginning of the archive.
        put32(out, offset);
    }
    // The name follows the fixed fields, and a reader finds its end by the length stored above.
    out.insert(out.end(), name.begin(), name.end());
}

struct Archive {
    u64 bytes = 0;
    u64 extracted = 0;
};

Archive write_archive(const fs::path& path) {
    Archive a;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<u8> central;
    std::vector<u8> content(ENTRY_SIZE);
    // One buffer serves all entries. The content shrinks to about half, so a single deflate call
    // has ample room to finish.
    std::vector<u8> packed(compressBound(ENTRY_SIZE));
    std::vector<u8> head;
    u32 state = 0x12345678;
    const std::string manifest =
        "format_version = 9\nid = \"bench.install\"\nversion = \"1.0.0\"\nname = \"Bench\"\n"
        "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n";
    // One pass more than ENTRIES: the last one adds the manifest, which makes 1,001 entries.
    for (int i = 0; i <= ENTRIES; ++i) {
        const bool is_manifest = i == ENTRIES;
        // A hundred files to a folder: entry 250 becomes data/2/e250.bin.
        const std::string name = is_manifest ? "manifest.toml" : "data/" + std::to_string(i / 100) + "/e" +
                                                                     std::to_string(i) + ".bin";
        size_t size = ENTRY_SIZE;
        if (is_manifest) {
            size = manifest.size();
            // Only the front of the buffer is overwritten; the bytes behind it are left from the
            // last data entry, so size must limit both the compression and the CRC.
            std::copy(manifest.begin(), manifest.end(), content.begin());
        } else {
            for (u8& b : content) {
                // The xorshift state runs on from entry to entry, so their contents differ. It
                // must not start at zero, which this step maps to itself.
                state ^= state << 13, state ^= state >> 17, state ^= state << 5;
                // The top four bits give 0 to 15, hence the letters a to p.
                b = static_cast<u8>('a' + (state >> 28));
            }
        }
        z_stream s{};
        // Negative window bits select raw deflate without the zlib header and checksum, which is
        // the form ZIP stores. Level 1 keeps the preparation short.
        deflateInit2(&s, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        s.next_in = content.data();
        s.avail_in = static_cast<uInt>(size);
        s.next_out = packed.data();
        s.avail_out = static_cast<uInt>(packed.size());
        deflate(&s, Z_FINISH);
        const u32 packed_size = static_cast<u32>(s.total_out);
        deflateEnd(&s);
        // ZIP takes the CRC over the uncompressed bytes.
        const u32 crc = crc32(content.data(), size);
        head.clear();
        header(head, false, name, crc, packed_size, static_cast<u32>(size), 0);
        // a.bytes is still the offset of this entry's local header here, 0 for the first one, so
        // this must run before the sum below moves it on.
        header(central, true, name, crc, packed_size, static_cast<u32>(size), static_cast<u32>(a.bytes));
        std::fwrite(head.data(), 1, head.size(), f);
        std::fwrite(packed.data(), 1, packed_size, f);
        a.bytes += head.size() + packed_size;
        a.extracted += size;
    }
    std::vector<u8> end;
    put32(end, 0x06054B50), put32(end, 0);
    // The count appears twice, for this disk and for the whole archive, and has to fit in 16 bits.
    put16(end, ENTRIES + 1), put16(end, ENTRIES + 1);
    // a.bytes does not include the central directory yet, so it is the offset at which the
    // directory begins.
    put32(end, static_cast<u32>(central.size())), put32(end, static_cast<u32>(a.bytes)), put16(end, 0);
    std::fwrite(central.data(), 1, central.size(), f);
    std::fwrite(end.data(), 1, end.size(), f);
    a.bytes += central.size() + end.size();
    std::fclose(f);
    return a;
}

double peak_resident_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB. It is a high-water mark, so only the difference of two
    // readings says something about the work between them.
    return usage.ru_maxrss / 1024.0;
}

}  // namespace

BENCHMARK_FN("mods/install_archive") {
    const fs::path dir = fs::temp_directory_path() / ("kelvane_bench_mod_install_" + std::to_string(::getpid()));
    std::printf("  scratch archive and mods folder in %s (removed afterwards)\n", dir.c_str());
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path archive = dir / "bench.zip";
    const Archive a = write_archive(archive);
    std::printf("  archive %.1f MiB, %d entries, %.1f MiB extracted\n", a.bytes / 1048576.0, ENTRIES + 1,
                a.extracted / 1048576.0);

    constexpr int RUNS = 3;
    double best = 1e9, best_cpu = 1e9, growth = 0;
    for (int run = 0; run < RUNS; ++run) {
        // Each run installs into a missing folder, so no run finds the package of the one before.
        fs::remove_all(dir / "mods");
        KelvaneV4::ModPackageManager manager((dir / "mods").string());
        std::string error;
        const double peak_before = peak_resident_mib();
        const double start = bench::now_seconds();
        const std::clock_t cpu_start = std::clock();
        if (!manager.install_archive(archive, nullptr, nullptr, &error)) {
            std::printf("  unexpected: %s\n", error.c_str());
            // If the first run fails, the best times keep their start value of 1e9 seconds and the
            // rates print as almost zero.
            break;
        }
        best = std::min(best, bench::now_seconds() - start);
        best_cpu = std::min(best_cpu, double(std::clock() - cpu_start) / CLOCKS_PER_SEC);
        // Later runs can reuse memory below the peak already reached and would show little or no
        // growth.
        if (run == 0) growth = peak_resident_mib() - peak_before;
    }
    // Rates use decimal megabytes, unlike the MiB sizes above: 1,000 entries of 114,688 bytes in
    // one second give about 115 MB/s.
    bench::report("install, extracted data (goal >= 100)", a.extracted / best / 1e6, "MB/s");
    // On a shared machine the process's own CPU time says more than the wall clock.
    bench::report("install, by CPU time of this process", a.extracted / best_cpu / 1e6, "MB/s");
    bench::report("peak memory growth of the first install", growth, "MiB");
    std::printf("  (archive %.1f MiB + one entry %.2f MiB)\n", a.bytes / 1048576.0, ENTRY_SIZE / 1048576.0);
    fs::remove_all(dir);
}
