// Seeded mutation runs over the readers of outside input: CUE sheets, ISO
// 9660 structures and CHD files, a fixed number of rounds each (fuzz_loop.h);
// the checks are that nothing crashes or reads out of bounds (ASan/UBSan).
#include <gtest/gtest.h>

#include <random>

#include "disc_test_support.h"
#include "fuzz_loop.h"
#include "media/disc_image.h"
#include "media/iso9660.h"
#include "media/mount.h"

namespace fs = std::filesystem;
using disc_test::ScratchDir;

namespace {

// Rounds of each loop in the suite; scripts/fuzz.sh runs them for longer.
constexpr uint64_t CUE_ROUNDS = 150, ISO_ROUNDS = 100, CHD_ROUNDS = 100, CUT_ROUNDS = 60;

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

// Size mutations: cut anywhere, cut at a sector boundary, or extended by up
// to two sectors of random bytes.
void mutate_size(std::vector<u8>& bytes, std::mt19937& rng, size_t sector) {
    switch (rng() % 3) {
    case 0: bytes.resize(rng() % (bytes.size() + 1)); break;
    case 1: bytes.resize(rng() % (bytes.size() / sector + 1) * sector); break;
    default:
        for (size_t extra = 1 + rng() % (2 * sector); extra > 0; --extra) bytes.push_back(static_cast<u8>(rng()));
        break;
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
                            " -1:00:00", " 2147483647:00:00", "MODE2/2336", "AUDIO", "BINARY", "WAVE", ":",
                            "\xEF\xBB\xBF"};
    FuzzLoop loop(CUE_ROUNDS, 1234);
    std::mt19937 rng(loop.seed());
    while (loop.next()) {
        // A quarter of the sheets start with UTF-8's byte-order mark.
        std::string text = rng() % 4 ? seed : "\xEF\xBB\xBF" + seed;
        for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
            const size_t at = rng() % (text.size() + 1);
            if (rng() % 8 == 0) text.resize(at);  // a sheet cut short
            else if (rng() % 2) text.insert(at, tokens[rng() % std::size(tokens)]);
            else if (at < text.size()) text[at] = static_cast<char>(rng());
        }
        const fs::path cue = dir.write("fuzz.cue", text);
        DiscImage image;
        if (disc_image_open(image, cue)) exercise(image);
        disc_image_release(image);
        disc_resolve_mount(cue);
    }
}

TEST(DiscFuzz, Iso9660Structures) {
    const std::vector<u8> original = disc_test::read_file(disc_test::fixture("game.iso"));
    ASSERT_GT(original.size(), 30u * 2048);
    ScratchDir dir;
    FuzzLoop loop(ISO_ROUNDS, 5678);
    std::mt19937 rng(loop.seed());
    while (loop.next()) {
        std::vector<u8> bytes = original;
        // The volume descriptor, the path tables and the directories.
        mutate(bytes, rng, 16 * 2048, 27 * 2048);
        if (rng() % 4 == 0) mutate_size(bytes, rng, 2048);
        const fs::path iso = dir.write("fuzz.iso", bytes);
        DiscImage image;
        if (disc_image_open(image, iso)) exercise(image);
        disc_image_release(image);
    }
}

TEST(DiscFuzz, ChdFiles) {
    const fs::path source = disc_test::fixture("game_default.chd");
    ASSERT_FALSE(source.empty()) << "the CHD fixtures were not built (they need chdman, from mame-tools, "
                                     "which scripts/install-deps.sh installs)";
    const std::vector<u8> original = disc_test::read_file(source);
    ScratchDir dir;
    FuzzLoop loop(CHD_ROUNDS, 9012);
    std::mt19937 rng(loop.seed());
    int opened = 0;
    while (loop.next()) {
        std::vector<u8> bytes = original;
        // Header and metadata, the map at the end, or anywhere.
        switch (rng() % 3) {
        case 0: mutate(bytes, rng, 0, 1024); break;
        case 1: mutate(bytes, rng, bytes.size() - std::min<size_t>(bytes.size(), 600), bytes.size()); break;
        default: mutate(bytes, rng, 0, bytes.size()); break;
        }
        if (rng() % 4 == 0) mutate_size(bytes, rng, 2448);
        const fs::path chd = dir.write("fuzz.chd", bytes);
        DiscImage image;
        if (disc_image_open(image, chd)) {
            ++opened;
            exercise(image);
        }
        disc_image_release(image);
    }
    EXPECT_GT(opened, 0);  // the mutations are not all fatal, so the decoders were reached
}

// User data of a sector, empty when it cannot be read.
std::vector<u8> user_data(DiscImage& image, u32 lba) {
    std::vector<u8> data(2048);
    if (!disc_image_read_sector(image, lba, data.data())) data.clear();
    return data;
}

// The sectors of track `number` in the image's table: from its start to the
// next track's index 0 (or the lead-out).
u32 track_length(const DiscImage& image, u32 number) {
    const u32 start = disc_image_track_start(image, number);
    const u32 end = number < disc_image_track_count(image) ? disc_image_track_index0(image, number + 1)
                                                           : disc_image_leadout(image);
    return end > start ? end - start : 0;
}

// Whole images with one file cut (anywhere or at a sector boundary) or
// extended: the open either refuses with a reason or mounts, and then every
// sector it reads is the one the whole image has at the same place in the same
// track: a cut never yields zeros or bytes of another sector as data. The
// files are never written.
TEST(DiscFuzz, CutAndExtendedImagesReadOnlyTheirOwnSectors) {
    struct Source {
        const char* open;                 // the file opened
        std::vector<const char*> files;   // every file it needs
        size_t sector;
    };
    std::vector<Source> sources = {
        {"game.cue", {"game.cue", "game.bin"}, 2352},
        {"game.iso", {"game.iso"}, 2048},
        {"split.cue", {"split.cue", "split_01.bin", "split_02.bin", "split_03.bin", "split_04.bin"}, 2352},
    };
    if (!disc_test::fixture("game_default.chd").empty()) sources.push_back({"game_default.chd", {"game_default.chd"}, 2448});
    FuzzLoop loop(CUT_ROUNDS, 2024);
    std::mt19937 rng(loop.seed());
    while (loop.next()) {
        const Source& src = sources[rng() % sources.size()];
        ScratchDir dir;
        for (const char* f : src.files) dir.write(f, disc_test::read_file(disc_test::fixture(f)));
        const char* victim = src.files[src.files.size() == 1 ? 0 : 1 + rng() % (src.files.size() - 1)];
        std::vector<u8> bytes = disc_test::read_file(dir / victim);
        mutate_size(bytes, rng, src.sector);
        dir.write(victim, bytes);
        SCOPED_TRACE(std::string(victim) + " of " + std::to_string(bytes.size()) + " bytes");

        DiscImage whole, cut;
        ASSERT_TRUE(disc_image_open(whole, disc_test::fixture(src.open)));
        std::string reason;
        if (!disc_image_open(cut, dir / src.open, &reason)) {
            EXPECT_FALSE(reason.empty());
        } else {
            EXPECT_LE(cut.warnings.size(), cut.files.size());
            ASSERT_EQ(disc_image_track_count(cut), disc_image_track_count(whole));
            if (src.files.size() <= 2) {
                // One data file: the sheet (or the CHD) alone places the
                // tracks, so every sector keeps its LBA.
                for (u32 t = 1; t <= disc_image_track_count(whole); ++t) {
                    ASSERT_EQ(disc_image_track_start(cut, t), disc_image_track_start(whole, t)) << t;
                    ASSERT_EQ(disc_image_track_index0(cut, t), disc_image_track_index0(whole, t)) << t;
                }
                const u32 end = std::min(disc_image_leadout(cut), disc_image_leadout(whole));
                for (u32 lba = 0; lba < end; lba += 1 + rng() % 7) {
                    const std::vector<u8> got = user_data(cut, lba);
                    if (!got.empty()) ASSERT_EQ(got, user_data(whole, lba)) << "LBA " << lba;
                }
            } else {
                // Several files: each track's place follows the sizes of the
                // files before it, its sectors stay in order.
                for (u32 t = 1; t <= disc_image_track_count(whole); ++t) {
                    const u32 length = std::min(track_length(whole, t), track_length(cut, t));
                    for (u32 off = 0; off < length; off += 1 + rng() % 23) {
                        const std::vector<u8> got = user_data(cut, disc_image_track_start(cut, t) + off);
                        if (got.empty()) continue;
                        ASSERT_EQ(got, user_data(whole, disc_image_track_start(whole, t) + off))
                            << "track " << t << " sector " << off;
                    }
                }
            }
            exercise(cut);
        }
        disc_image_release(cut);
        disc_image_release(whole);
        ASSERT_EQ(disc_test::read_file(dir / victim), bytes);
    }
}

}  // namespace
