// Reading mod manifests: a large manifest of features, options and patches,
// and one with a large overlay payload, which the reader reads and hashes.
#include "bench/bench.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "config/toml_read.h"
#include "mods/package_files.h"
#include "mods/package_manager.h"

namespace fs = std::filesystem;

namespace {

// Times the manifest reader on two generated packages: one with thousands of small tables, one
// with a single large payload file. BenchPackage owns a scratch folder named after the process,
// writes the manifest into it and deletes it when the bench function ends, so it must outlive
// every read. best_read_ms does the timed reads for both benches and returns 0 on failure, which a
// caller has to check before dividing by it. The first bench also times the bare TOML parse, to
// separate the parser's share from the reader's own work.
struct BenchPackage {
    fs::path dir = fs::temp_directory_path() / ("kelvane_bench_mods_" + std::to_string(::getpid()));
    BenchPackage() { fs::create_directories(dir); }
    ~BenchPackage() {
        // The error_code overload does not report failure by throwing; an exception leaving a
        // destructor would end the program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path manifest(const std::string& text) const {
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the path is handed out.
        std::ofstream(dir / "manifest.toml", std::ios::binary) << text;
        return dir / "manifest.toml";
    }
};

// The top-level keys have to come first, because in TOML a key after a table header belongs to
// that table.
const char* const HEADER =
    "format_version = 9\nid = \"bench\"\nversion = \"1.0.0\"\nname = \"Bench\"\n[[target]]\ngame_id = \"*\"\n";

// Best of several reads, in milliseconds.
double best_read_ms(const fs::path& manifest, int reads) {
    double best = 1e30;
    for (int i = 0; i < reads; ++i) {
        // A new package for each read, made before the clock starts, so nothing carries over from
        // the last one.
        KelvaneV4::ModPackage package;
        std::string error;
        const double start = bench::now_seconds();
        if (!KelvaneV4::ModPackageManager::read_manifest(manifest, package, &error)) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            return 0;
        }
        // The fastest read is the one least disturbed by other work on the machine.
        best = std::min(best, (bench::now_seconds() - start) * 1e3);
        bench::keep(package);
    }
    return best;
}

}  // namespace

BENCHMARK_FN("mods/manifest") {
    const BenchPackage package;
    std::string text = HEADER;
    for (int i = 0; i < 1000; ++i) {
        const std::string f = "f" + std::to_string(i);
        text += "[[feature]]\nid = \"" + f + "\"\nname = \"Feature " + std::to_string(i) + "\"\n";
    }
    // Every feature gets an option with the same id, o, which the patch of that feature refers to.
    // Its range of 0 to 255 fits the u8 encoding used there.
    for (int i = 0; i < 1000; ++i) {
        text += "[[option]]\nfeature = \"f" + std::to_string(i) + "\"\nid = \"o\"\nlabel = \"O\"\ntype = \"integer\"\n"
                "min = 0\nmax = 255\ndefault = 1\n";
    }
    for (int i = 0; i < 1000; ++i) {
        char address[16];
        // Four bytes per patch, the length of the expected value, so the patches touch but do not
        // overlap: patch 1 is at 0x80010004 and patch 999 at 0x80010F9C.
        std::snprintf(address, sizeof address, "0x%08X", 0x80010000u + 4u * static_cast<unsigned>(i));
        text += "[[patch]]\nfeature = \"f" + std::to_string(i) + "\"\ntarget = \"main_exe\"\naddress = " + address +
                "\nexpected = \"00000000\"\nreplace_from = {option = \"o\", encoding = \"u8\"}\n"
                "when = {o = \"1\"}\n";
    }
    const fs::path manifest = package.manifest(text);
    bench::report("1000 features, options and patches (goal <= 20 ms)", best_read_ms(manifest, 5), "ms");
    // The share of the TOML library: the same file parsed only.
    double parse_ms = 1e30;
    // As many rounds as the full read above, also keeping the best, so the two times can be
    // compared.
    for (int i = 0; i < 5; ++i) {
        const double start = bench::now_seconds();
        const toml::value root = config_toml_parse_file(manifest);
        parse_ms = std::min(parse_ms, (bench::now_seconds() - start) * 1e3);
        bench::keep(root);
    }
    bench::report("the same file through the TOML parser alone", parse_ms, "ms");
}

BENCHMARK_FN("mods/overlay_payload") {
    const BenchPackage package;
    constexpr size_t PAYLOAD = 64u << 20;
    std::vector<u8> bytes(PAYLOAD);
    u32 x = 0x12345678u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    for (u8& b : bytes) b = u8((x = x * 1664525u + 1013904223u) >> 24);
    // This must be written and closed before the manifest is read, since the reader loads and
    // hashes the payload.
    std::ofstream(package.dir / "payload.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // disc_sha256 stands before the next table header and so belongs to the target. The overlay's
    // digest is computed from the bytes just written, so it matches the file.
    const std::string manifest =
        "format_version = 9\nid = \"bench\"\nversion = \"1.0.0\"\nname = \"Bench\"\n[[target]]\ngame_id = \"*\"\n"
        "disc_sha256 = \"" + std::string(64, '0') + "\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n"
        "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\nfile = \"payload.bin\"\nsha256 = \"" +
        KelvaneV4::sha256_hex(bytes) + "\"\n";
    const double ms = best_read_ms(package.manifest(manifest), 3);
    // A failed read gives 0 ms and is reported as 0 instead of dividing by it. Otherwise 67.1 MB
    // in 100 ms would print as about 671 MB/s.
    bench::report("manifest with a 64 MiB overlay payload", ms > 0 ? PAYLOAD / 1e6 / (ms / 1e3) : 0, "MB/s");
}
