// Disc image figures: raw sector reads per second from a BIN and from a CHD
// of each codec chdman offers for CDs, and the time the probe needs for a
// 650 MB image (TOC fingerprint included). Images are generated into a
// temporary folder and removed afterwards.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench.h"
#include "media/cd_sector.h"
#include "media/disc_image.h"
#include "media/disc_probe.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

constexpr u32 kReadSectors = 2000;            // about 4.7 MB
constexpr u32 kLargeSectors = 650u * 1000 * 1000 / kCdRawSectorBytes;

// A scratch folder for the images, announced when made and when removed.
struct TempDir {
    fs::path path = fs::temp_directory_path() / ("kelvane_bench_disc_" + std::to_string(::getpid()));
    explicit TempDir(const char* what) {
        fs::create_directories(path);
        std::printf("bench: writing %s to %s (removed afterwards)\n", what, path.string().c_str());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
        std::printf("bench: removed %s\n", path.string().c_str());
    }
};

// Mode 2 Form 1 sectors with text-like, partly repetitive user data, and a
// volume descriptor at 16 so the probe takes its full path.
void write_bin(const fs::path& path, u32 sectors) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<u8> user(kCdUserBytes);
    std::vector<u8> raw(kCdRawSectorBytes);
    u32 seed = 12345;
    for (u32 lba = 0; lba < sectors; ++lba) {
        for (size_t i = 0; i < user.size(); ++i) {
            seed = seed * 1103515245u + 12345u;
            user[i] = static_cast<u8>('a' + ((seed >> 16) % (lba % 3 == 0 ? 4 : 26)));
        }
        if (lba == 16) {
            std::fill(user.begin(), user.end(), 0);
            user[0] = 1;
            std::copy_n("CD001", 5, user.begin() + 1);
            user[6] = 1;
        }
        cd_build_mode2_form1(raw.data(), lba, user.data(), 0x08);
        out.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    }
}

// Runs a program found on PATH, its output discarded; true when it exits 0.
bool run(std::vector<std::string> args) {
    args[0] = process_find_on_path(args[0].c_str());
    if (args[0].empty()) return false;
    ProcessOptions options;
    options.discard_stdout = true;
    options.discard_stderr = true;
    return process_run(args, options).exit_status == 0;
}

// Reads every raw sector in order until about half a second has passed.
void report_reads(const char* what, const fs::path& path) {
    DiscImage image;
    if (!disc_image_open(image, path)) {
        std::printf("bench: cannot open %s\n", path.string().c_str());
        return;
    }
    u8 raw[kCdRawSectorBytes];
    u64 reads = 0;
    const double start = bench::now_seconds();
    double elapsed = 0;
    do {
        for (u32 lba = 0; lba < disc_image_leadout(image); ++lba) {
            disc_image_read_raw(image, lba, raw);
            bench::keep(raw);
        }
        reads += disc_image_leadout(image);
        elapsed = bench::now_seconds() - start;
    } while (elapsed < 0.5);
    bench::report(what, static_cast<double>(reads) / elapsed, "sectors/s");
    disc_image_release(image);
}

}  // namespace

BENCHMARK_FN("disc/sector_reads") {
    TempDir dir("a 4.7 MB image and its CHD copies");
    const fs::path bin = dir.path / "bench.bin";
    write_bin(bin, kReadSectors);
    std::ofstream(dir.path / "bench.cue") << "FILE \"bench.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    report_reads("bin", bin);
    for (const char* codec : {"none", "cdzl", "cdlz", "cdfl", "zlib", "lzma", "huff", "flac"}) {
        const fs::path chd = dir.path / (std::string("bench_") + codec + ".chd");
        if (!run({"chdman", "createcd", "-f", "-c", codec, "-i", (dir.path / "bench.cue").string(), "-o",
                  chd.string()})) {
            std::printf("bench: chdman could not make the %s image\n", codec);
            continue;
        }
        report_reads((std::string("chd ") + codec).c_str(), chd);
    }
}

BENCHMARK_FN("disc/probe_650mb") {
    TempDir dir("a 650 MB scratch image");
    const fs::path bin = dir.path / "large.bin";
    double start = bench::now_seconds();
    write_bin(bin, kLargeSectors);
    bench::report("write 650 MB image", bench::now_seconds() - start, "s");
    start = bench::now_seconds();
    DiscProbeResult r = disc_probe(bin, "", 0, 0, 0, nullptr);
    bench::report("probe with TOC fingerprint", bench::now_seconds() - start, "s");
    bench::keep(r);
    start = bench::now_seconds();
    r = disc_probe(bin, "", 0, 0, 1, nullptr);
    bench::report("probe with whole-image CRC-32", bench::now_seconds() - start, "s");
    bench::keep(r);
}
