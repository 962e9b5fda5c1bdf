// Seeded mutation runs over the readers of outside input: CUE sheets, ISO
// 9660 structures and CHD files. Each run is bounded to about a second; the
// checks are that nothing crashes or reads out of bounds (ASan/UBSan).
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "disc_test_support.h"
#include "media/disc_image.h"
#include "media/iso9660.h"
#include "media/mount.h"

namespace fs = std::filesystem;
using disc_test::ScratchDir;

namespace {

constexpr double kSecondsPerRun = 1.0;

class Deadline {
public:
    Deadline()
        : end_(std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(kSecondsPerRun))) {}
    bool running() const { return std::chrono::steady_clock::now() < end_; }

private:
    std::chrono::steady_clock::time_point end_;
};

void mutate(std::vector<u8>& bytes, std::mt19937& rng, size_t focus_begin, size_t focus_end) {
    if (bytes.empty()) return;
    focus_end = std::min(focus_end, bytes.size());
    if (focus_begin >= focus_end) focus_begin = 0, focus_end = bytes.size();
    const int edits = 1 + static_cast<int>(rng() % 8);
    static const u8 interesting[] = {0x00, 0x01, 0x02, 0x20, 0x21, 0x7F, 0x80, 0xFE, 0xFF};
    for (int i = 0; i < edits; ++i) {
        const size_t at = focus_begin + rng() % (focus_end - focus_begin);
        switch (rng() % 4) {
        case 0: bytes[at] ^= static_cast<u8>(1u << (rng() % 8)); break;
        case 1: bytes[at] = interesting[rng() % sizeof interesting]; break;
        case 2: bytes[at] = static_cast<u8>(rng()); break;
        default:
            if (rng() % 16 == 0) bytes.resize(at + 1);  // truncation, rarely
            else bytes[at] = static_cast<u8>(bytes[at] + 1);
            break;
        }
    }
}

void exercise(DiscImage& image) {
    u8 raw[2352];
    const u32 leadout = disc_image_leadout(image);
    for (u32 lba : {0u, 16u, 17u, 22u, leadout ? leadout - 1 : 0u, leadout, 0xFFFFFFFFu}) {
        disc_image_read_sector(image, lba, raw);
        disc_image_read_raw(image, lba, raw);
        int valid = 0;
        disc_image_read_subq(image, lba, raw, &valid);
    }
    for (const IsoDirEntry& e : disc_image_list_subdir(image, "")) {
        if (e.is_dir) disc_image_list_subdir(image, e.name);
    }
    std::vector<u8> file(4096);
    disc_image_read_file(image, "SYSTEM.CNF", file.data(), file.size());
    disc_image_read_file(image, "DATA/BLOB.DAT", file.data(), file.size());
}

TEST(DiscFuzz, CueSheets) {
    ScratchDir dir;
    dir.write("a.bin", disc_test::raw_sectors(40));
    dir.write("b.bin", std::vector<u8>(30 * 2352, 0));
    const std::string seed =
        "REM a sheet\nFILE \"a.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
        "    POSTGAP 00:00:05\n  TRACK 02 AUDIO\n    PREGAP 00:02:00\n    INDEX 00 00:00:20\n"
        "    INDEX 01 00:00:30\nFILE b.bin BINARY\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n";
    const char* tokens[] = {"FILE ", "TRACK ", "INDEX ", "PREGAP ", "POSTGAP ", "\"", "\n", " 99:99:99",
                            " -1:00:00", " 2147483647:00:00", "MODE2/2336", "AUDIO", "BINARY", "WAVE", ":"};
    std::mt19937 rng(1234);
    int runs = 0;
    for (Deadline d; d.running(); ++runs) {
        std::string text = seed;
        for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
            const size_t at = rng() % (text.size() + 1);
            if (rng() % 2) text.insert(at, tokens[rng() % std::size(tokens)]);
            else if (at < text.size()) text[at] = static_cast<char>(rng());
        }
        const fs::path cue = dir.write("fuzz.cue", text);
        DiscImage image;
        if (disc_image_open(image, cue)) exercise(image);
        disc_image_release(image);
        disc_resolve_mount(cue);
    }
    EXPECT_GT(runs, 0);
}

TEST(DiscFuzz, Iso9660Structures) {
    const std::vector<u8> original = disc_test::read_file(disc_test::fixture("game.iso"));
    ASSERT_GT(original.size(), 30u * 2048);
    ScratchDir dir;
    std::mt19937 rng(5678);
    int runs = 0;
    for (Deadline d; d.running(); ++runs) {
        std::vector<u8> bytes = original;
        // The volume descriptor, the path tables and the directories.
        mutate(bytes, rng, 16 * 2048, 27 * 2048);
        const fs::path iso = dir.write("fuzz.iso", bytes);
        DiscImage image;
        if (disc_image_open(image, iso)) exercise(image);
        disc_image_release(image);
    }
    EXPECT_GT(runs, 0);
}

TEST(DiscFuzz, ChdFiles) {
    const fs::path source = disc_test::fixture("game_default.chd");
    if (source.empty()) GTEST_SKIP() << "chdman fixtures were not built";
    const std::vector<u8> original = disc_test::read_file(source);
    ScratchDir dir;
    std::mt19937 rng(9012);
    int runs = 0, opened = 0;
    for (Deadline d; d.running(); ++runs) {
        std::vector<u8> bytes = original;
        // Header and metadata, the map at the end, or anywhere.
        switch (rng() % 3) {
        case 0: mutate(bytes, rng, 0, 1024); break;
        case 1: mutate(bytes, rng, bytes.size() - std::min<size_t>(bytes.size(), 600), bytes.size()); break;
        default: mutate(bytes, rng, 0, bytes.size()); break;
        }
        const fs::path chd = dir.write("fuzz.chd", bytes);
        DiscImage image;
        if (disc_image_open(image, chd)) {
            ++opened;
            exercise(image);
        }
        disc_image_release(image);
    }
    EXPECT_GT(runs, 0);
    EXPECT_GT(opened, 0);  // the mutations are not all fatal, so the decoders were reached
}

}  // namespace
