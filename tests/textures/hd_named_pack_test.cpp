// Hash-named texture packs: file names both ways, loading a pack folder full
// of bad input, and config.yaml.
#include "fuzz_loop.h"
#include "hd_fixture.h"

#include "textures/hd_named_state.h"
#include "textures/hd_session.h"
#include "textures/hd_upload_tracker.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>

namespace hd_named_pack_test {

using namespace hd_fixture;
namespace fs = std::filesystem;

// Both are 16 hex digits, the length a hash field must have; the digits differ so that a mix-up of
// texture and palette hash shows.
const std::string kHash = "0123456789ABCDEF";
const std::string kPal = "FEDCBA9876543210";

// A C16 upload name of the given size (no extension).
std::string c16(const std::string& hash, u32 w, u32 h) {
    // The replaced rectangle is the whole source at offset 0, 0: 64 x 64 gives "-64x64-0-0-64x64"
    // after the hash.
    return "texupload-C16-" + hash + "-" + std::to_string(w) + "x" + std::to_string(h) + "-0-0-" + std::to_string(w) +
           "x" + std::to_string(h);
}

HdReplacementKey parsed(const std::string& name) {
    HdReplacementKey key;
    // A refused name is recorded as a failure but does not stop the test; the caller then goes on
    // with a default key.
    EXPECT_TRUE(hd_parse_pack_file_name(name.c_str(), &key)) << name;
    return key;
}

TEST(HdNamedNames, FormatOfParseGivesTheNameInUpperCase) {
    // Between them the names cover both kinds, the three modes with and without ST, and hashes in
    // lower case, which formatting must turn into upper case.
    const char* names[] = {
        "texupload-P4-0123456789abcdef-fedcba9876543210-16x32-4-2-8x16-P0-15",
        "texupload-STP4-0123456789ABCDEF-FEDCBA9876543210-16x32-0-0-64x32-P3-12",
        "texpage-P8-0123456789ABCDEF-fedcba9876543210-128x256-2-0-64x32-P0-255",
        "texpage-STP8-0123456789ABCDEF-FEDCBA9876543210-128x256-0-0-256x256-P10-10",
        "texupload-C16-00000000000000ff-1024x512-1000-500-24x12",
        "texpage-STC16-FFFFFFFFFFFFFFFF-256x256-250-0-6x256",
    };
    for (const char* name : names) {
        // The hash fields are the only 16-character fields.
        std::string upper = name;
        // Walks the fields between dashes. The last field has no dash after it, so find gives npos
        // and min turns that into the end of the string.
        for (size_t start = 0, end; start < upper.size(); start = end + 1) {
            end = std::min(upper.find('-', start), upper.size());
            // Only hash fields are raised: the x in a size such as 16x32 has to stay lower case,
            // because the parser refuses a capital X.
            if (end - start == 16)
                std::transform(upper.begin() + static_cast<std::ptrdiff_t>(start),
                               upper.begin() + static_cast<std::ptrdiff_t>(end),
                               upper.begin() + static_cast<std::ptrdiff_t>(start),
                               [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
        }
        const HdReplacementKey key = parsed(name);
        EXPECT_EQ(hd_replacement_name_string(&key), upper);
        // With an extension the name parses to the same key.
        const HdReplacementKey with_extension = parsed(std::string(name) + ".webp");
        EXPECT_EQ(hd_replacement_name_string(&with_extension), upper);
    }
    // The ST prefix sets a flag of its own and leaves the mode that of plain P4.
    const HdReplacementKey st = parsed(names[1]);
    EXPECT_EQ(st.st, 1);
    EXPECT_EQ(st.mode, 0);
    EXPECT_EQ(st.texture_hash, 0x0123456789ABCDEFull);
    EXPECT_EQ(st.palette_hash, 0xFEDCBA9876543210ull);
    EXPECT_EQ(st.source_width, 16);
    EXPECT_EQ(st.palette_first, 3);
    EXPECT_EQ(st.palette_last, 12);
}

TEST(HdNamedNames, RefusedNames) {
    // A name that parses as it stands, so the cases built on it fail for what they add: an
    // extension, a slash or too much length.
    const std::string p4 = "texupload-P4-" + kHash + "-" + kPal + "-16x16-0-0-16x16-P0-15";
    // Offsets and sizes are chosen to cross a limit narrowly: x 250 with width 8 ends at 258 on a
    // 256-wide page, and x 8 with width 16 ends at 24 in a 16-wide source. The sign case would fit
    // at 1 + 8, so only the plus can refuse it.
    const struct {
        const char* why;
        std::string name;
    } cases[] = {
        {"9 fields", "texpage-P4-" + kHash + "-" + kPal + "-64x256-0-0-16x16-P0"},
        {"ST P4 with 7 fields", "texupload-STP4-" + kHash + "-16x16-0-0-16x16"},
        {"field 2 exactly ST", "texupload-ST-" + kHash + "-16x16-0-0-16x16"},
        {"P4 palette last 16", "texupload-P4-" + kHash + "-" + kPal + "-16x16-0-0-16x16-P0-16"},
        {"first 10 last 9", "texupload-P8-" + kHash + "-" + kPal + "-16x16-0-0-16x16-P10-9"},
        {"texpage P8 at 64x256", "texpage-P8-" + kHash + "-" + kPal + "-64x256-0-0-16x16-P0-255"},
        {"texpage C16 x 250 w 8", "texpage-C16-" + kHash + "-256x256-250-0-8x8"},
        {"15 hex digits", "texupload-C16-0123456789ABCDE-16x16-0-0-16x16"},
        {"upper-case X", "texupload-C16-" + kHash + "-16X16-0-0-16x16"},
        {"zero size", "texupload-C16-" + kHash + "-16x16-0-0-0x16"},
        {"P4 x not a multiple of 4", "texupload-P4-" + kHash + "-" + kPal + "-16x16-2-0-16x16-P0-15"},
        {"outside the source", "texupload-C16-" + kHash + "-16x16-8-0-16x16"},
        {"65536", "texupload-C16-" + kHash + "-16x16-65536-0-16x16"},
        {"sign", "texupload-C16-" + kHash + "-16x16-+1-0-8x16"},
        {"bmp", p4 + ".bmp"},
        {"slash", "a/" + p4},
        {"kind", "texture-C16-" + kHash + "-16x16-0-0-16x16"},
        {"193 characters", p4 + "." + std::string(193 - p4.size() - 5, 'a') + ".png"},
    };
    for (const auto& c : cases) {
        HdReplacementKey key;
        // A marker value that parsing must leave in place, which shows that a refused name does
        // not write a half-filled key.
        key.texture_hash = 77;
        EXPECT_FALSE(hd_parse_pack_file_name(c.name.c_str(), &key)) << c.why;
        EXPECT_EQ(key.texture_hash, 77u) << c.why << ": a refused name leaves the key alone";
    }
    HdReplacementKey key;
    EXPECT_TRUE(hd_parse_pack_file_name((p4 + ".PNG").c_str(), &key));
    // The longest name accepted. The base name has 68 characters, so the filler is 119 letters,
    // and the two dots and "png" bring the total to 192.
    EXPECT_TRUE(hd_parse_pack_file_name((p4 + "." + std::string(192 - p4.size() - 5, 'a') + ".png").c_str(), &key));
}

TEST(HdNamedNames, HashesAreXxh3WithSeedZero) {
    // XXH3-64 of no bytes, as xxHash publishes it.
    EXPECT_EQ(hd_hash_texels(nullptr, 0), 0x2D06800538D394C2ull);
    HdReplacementKey key;
    key.mode = 2;
    key.texture_hash = hd_hash_texels(nullptr, 0);
    key.source_width = key.source_height = key.w = key.h = 1;
    EXPECT_EQ(hd_replacement_name_string(&key), "texupload-C16-2D06800538D394C2-1x1-0-0-1x1");
    // A rectangle hashes its rows one after the other.
    std::vector<u16> vram(kHdVramWords);
    // Scrambles the index so that neighbouring words differ and a hash of the wrong rectangle or
    // row order cannot match by accident.
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = static_cast<u16>(i * 2654435761u >> 7);
    std::vector<u16> rows;
    // Columns 1019 to 1023 touch the right edge of the 1024-word rows, the last position where a
    // width of 5 still fits.
    for (u32 r = 0; r < 3; ++r)
        for (u32 c = 0; c < 5; ++c) rows.push_back(vram[(20 + r) * 1024 + 1019 + c]);
    EXPECT_EQ(hd_hash_vram_rect(vram.data(), vram.size(), 1019, 20, 5, 3), hd_hash_texels(rows.data(), rows.size()));
    // One column further the rectangle would end at 1025. It is refused with 0 and does not wrap
    // into the next row.
    EXPECT_EQ(hd_hash_vram_rect(vram.data(), vram.size(), 1020, 20, 5, 3), 0u);
    // The rectangle itself would fit, but an array one word short of full VRAM is refused before
    // anything is hashed.
    EXPECT_EQ(hd_hash_vram_rect(vram.data(), vram.size() - 1, 0, 0, 5, 3), 0u);
    // One texel more than the 0x80000 words of a 1024 x 512 VRAM; such a count gives 0.
    EXPECT_EQ(hd_hash_texels(vram.data(), 0x80001), 0u);
}

TEST(HdNamedNamesFuzz, MutatedNamesNeverCrashAndRoundTrip) {
    const std::string seeds[] = {
        "texupload-P4-" + kHash + "-" + kPal + "-16x32-4-2-8x16-P0-15.png",
        "texpage-STP8-" + kHash + "-" + kPal + "-128x256-0-0-256x256-P10-10",
        c16(kHash, 64, 64) + ".jpeg",
    };
    const char alphabet[] = "0123456789abcdefxXP-.ST";
    FuzzLoop loop(3000, 53);
    // All edits come from this one generator, so the same loop seed brings back the same names.
    std::mt19937 rng(loop.seed());
    while (loop.next()) {
        std::string name = seeds[rng() % 3];
        for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
            // The position may equal the length, so that an insertion can append; erasing and
            // overwriting skip that position because no character is there.
            const size_t at = rng() % (name.size() + 1);
            switch (rng() % 3) {
            case 0:
                if (at < name.size()) name.erase(at, 1);
                break;
            case 1:
                // The size less one leaves out the terminating zero of the alphabet array.
                name.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
                break;
            default:
                // Any byte value may be written, including zero, which ends the name early when it
                // is passed as a C string.
                if (at < name.size()) name[at] = static_cast<char>(rng() & 0xFF);
            }
        }
        HdReplacementKey key;
        // Most rules of the format can be broken by an edit, and a refusal is a fine outcome. Only
        // accepted names have to pass the checks below.
        if (!hd_parse_pack_file_name(name.c_str(), &key)) continue;
        ASSERT_TRUE(hd_replacement_key_valid(&key)) << name;
        const std::string formatted = hd_replacement_name_string(&key);
        HdReplacementKey again;
        ASSERT_TRUE(hd_parse_pack_file_name(formatted.c_str(), &again)) << formatted;
        // Compares two formatted names and not the input, since formatting drops the extension and
        // changes the case of the hashes.
        ASSERT_EQ(hd_replacement_name_string(&again), formatted);
    }
}

// A pack folder the test fills; loading goes through hd_named_pack_load.
class HdNamedPackLoad : public ::testing::Test {
protected:
    // Runs after a failed assertion as well. The limits belong to the process and not to a pack,
    // so a lowered one would carry over into later tests; zeros bring the normal ones back.
    void TearDown() override {
        hd_named_pack_free(pack_);
        hd_pack_limits_for_tests(0, 0, 0);
        hd_session_close();
    }
    fs::path repl() { return dir_ / "pack" / "replacements"; }
    // The default content is no image. Loading goes by file names and does not decode, so one
    // letter is enough for a replacement.
    void file(const fs::path& path, const std::string& text = "x") {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Loads the folder; the error text ("" on success).
    std::string load(const fs::path& folder) {
        // The old pack is freed and the pointer cleared first, so a load that fails leaves null
        // behind and TearDown does not free the same pack twice.
        hd_named_pack_free(pack_);
        pack_ = nullptr;
        // The buffer starts with text so that an empty result proves the load cleared it; without
        // that, a success could not be told from an untouched buffer.
        char error[256] = "stale";
        hd_named_pack_load(folder.string().c_str(), &pack_, error, sizeof error);
        return error;
    }
    HdPackStats stats() {
        HdPackStats s;
        hd_pack_stats(pack_, &s);
        return s;
    }
    void config(const std::string& text) { file(dir_ / "pack" / "config.yaml", text); }

    // Outlives the pack, which TearDown frees before the members are destroyed.
    ScratchDir dir_;
    HdNamedPack* pack_ = nullptr;
};

// Every file below root with its contents.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string key = fs::relative(e.path(), root).string();
        // The pointer and the length come from two separate reads. Both temporaries last until the
        // end of the full expression, so the bytes are still there while the string copies them.
        // Folders are recorded too, which makes a newly created empty one visible.
        files[key] = e.is_regular_file() ? std::string(reinterpret_cast<const char*>(read_bytes(e.path()).data()),
                                                       read_bytes(e.path()).size())
                                         : "<dir>";
    }
    return files;
}

TEST_F(HdNamedPackLoad, BadInputGivesNotesAndTheCountsAndChangesNothing) {
    const std::string good = c16(kHash, 64, 64);
    // The five notes come from the .bmp file, the two texupload and vram-write names that do not
    // parse, the folder nested too deep and the bad boolean. The .txt and .db files are passed
    // over without a note.
    file(repl() / (good + ".PNG"));
    file(repl() / "readme.txt");
    file(repl() / "notes" / "thumbs.db");
    file(repl() / (c16(kPal, 8, 8) + ".bmp"));
    file(repl() / "texupload-junk.png");
    file(repl() / "vram-write-0-0-16x16.png");
    // The same name in folders a and b makes one ambiguous entry, so with the .PNG file above the
    // pack has two entries from three files.
    file(repl() / "a" / (c16(kPal, 16, 16) + ".png"));
    file(repl() / "b" / (c16(kPal, 16, 16) + ".webp"));
    fs::path deep = repl();
    // Builds l1 to l17, one level more than the 16 the scan goes down, so the valid name at the
    // bottom is not loaded.
    for (int level = 1; level <= 17; ++level) deep /= "l" + std::to_string(level);
    file(deep / (c16("00000000000000AA", 8, 8) + ".png"));
    config("DumpC16Textures: maybe\n");
    // Taken before the first load, so the comparison at the end covers both the direct load and
    // the session.
    const auto before = snapshot(dir_ / "pack");

    ASSERT_EQ(load(dir_ / "pack"), "");
    const HdPackStats s = stats();
    EXPECT_EQ(s.entry_count, 2u);
    EXPECT_EQ(s.ambiguous_count, 1u);
    EXPECT_EQ(s.notes_count, 5u);
    // The scan's notes come in folder order, the others in sorted order.
    const std::string message = s.message;
    const std::string scan_a = "replacement nesting exceeds 16 levels; unsupported replacement image format; ";
    const std::string scan_b = "unsupported replacement image format; replacement nesting exceeds 16 levels; ";
    const std::string rest = "invalid or unsupported replacement filename; invalid or unsupported replacement "
                             "filename; invalid config.yaml boolean: DumpC16Textures";
    // The order in which a folder lists its contents is not specified, so the .bmp file and the
    // nested folder may be met either way round. Both results are accepted.
    EXPECT_TRUE(message == scan_a + rest || message == scan_b + rest) << message;
    EXPECT_EQ(s.root, (dir_ / "pack").string());
    // Sorted order: the "a" twin keeps the name and is the ambiguous one.
    EXPECT_TRUE(pack_->entries[0].ambiguous);
    EXPECT_EQ(pack_->entries[0].path, (repl() / "a" / (c16(kPal, 16, 16) + ".png")).string());
    // An invalid value is noted and the option keeps its default.
    EXPECT_FALSE(pack_->config.dump_c16_textures);

    // Through the session: the report line counts the notes, and only the
    // missing dumps folder is created.
    char error[256] = "stale";
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(hd_session_open((dir_ / "pack").string().c_str(), 1, 0, error, sizeof error)) << error;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "kelvane: texture pack '" + (dir_ / "pack").string() + "': 2 replacements, 1 ambiguous, 5 ignored\n");
    // Closed before the folder is read again, so that whatever closing does to it is included in
    // the comparison.
    hd_session_close();
    auto after = snapshot(dir_ / "pack");
    // erase returns the number of keys removed: 1 proves that the dumps folder was created, and
    // taking it out lets the rest be compared for equality.
    EXPECT_EQ(after.erase("dumps"), 1u);
    EXPECT_EQ(after, before);
}

TEST_F(HdNamedPackLoad, RootsAndFatalErrors) {
    file(dir_ / "plain");
    EXPECT_EQ(load(dir_ / "plain"), "texture pack root is not a directory");
    EXPECT_EQ(pack_, nullptr);
    char error[64] = "stale";
    EXPECT_FALSE(hd_named_pack_load("", &pack_, error, sizeof error));
    EXPECT_STREQ(error, "texture pack root is unset");
    EXPECT_FALSE(hd_named_pack_load("x", nullptr, error, sizeof error));
    EXPECT_STREQ(error, "texture pack root is unset");

    // A folder named replacements in any case is the replacement folder.
    const std::string good = c16(kHash, 64, 64) + ".png";
    file(dir_ / "caps" / "Replacements" / good);
    // The empty last part adds a trailing slash, which must not hide the folder's name. The root
    // then becomes the parent, and dumps sits beside Replacements.
    ASSERT_EQ(load(dir_ / "caps" / "Replacements" / ""), "");
    EXPECT_EQ(stats().entry_count, 1u);
    EXPECT_EQ(pack_->root, (dir_ / "caps").string());
    EXPECT_EQ(pack_->dumps_dir, dir_ / "caps" / "dumps");
    // A missing root is an empty pack.
    ASSERT_EQ(load(dir_ / "missing"), "");
    EXPECT_EQ(stats().entry_count, 0u);

    // The scan's limits, lowered for the test.
    for (int i = 0; i < 3; ++i) file(repl() / (c16("000000000000000" + std::to_string(i), 16, 16) + ".png"));
    // Each limit is the highest count allowed: three files pass at 3 and fail at 2. A zero
    // restores that limit's normal value, so each call below tests one limit alone.
    hd_pack_limits_for_tests(3, 0, 0);
    EXPECT_EQ(load(dir_ / "pack"), "");
    hd_pack_limits_for_tests(2, 0, 0);
    EXPECT_EQ(load(dir_ / "pack"), "texture replacement directory scan limit exceeded");
    hd_pack_limits_for_tests(0, 2, 0);
    // The message quotes the normal limit even while a lower one is in force.
    EXPECT_EQ(load(dir_ / "pack"), "texture replacement file limit (262144) exceeded");
    hd_pack_limits_for_tests(0, 0, 2);
    EXPECT_EQ(load(dir_ / "pack"), "texture replacement entry limit (262144) exceeded");
    // An alias can reach the entry limit too.
    hd_pack_limits_for_tests(0, 0, 3);
    config("Aliases:\n  " + c16("00000000000000A1", 16, 16) + ": " + c16("0000000000000000", 16, 16) + ".png\n");
    EXPECT_EQ(load(dir_ / "pack"), "texture replacement entry limit (262144) exceeded");
    EXPECT_EQ(pack_, nullptr);
}

TEST_F(HdNamedPackLoad, ConfigLines) {
    fs::create_directories(repl() / "sub");
    // Not a replacement name, and passed over without a note, so the note count of each case below
    // comes from its config text alone.
    file(repl() / "sub" / "other.png");
    const std::string scanned = c16(kHash, 64, 64);
    file(repl() / (scanned + ".png"));
    const std::string alias = c16(kPal, 32, 32);
    // A case gives the text, the one note expected and, where an option matters, a check of its
    // value. Among the values, 100000 cache entries are cut to 4096 without a note, while
    // 4294967296, which is 2 to the 32nd, is refused and leaves the default of 64 MiB. A # begins
    // a comment after a space but belongs to the value in off#x. A | takes its value from the next
    // deeper-indented line; when none follows, the next option must still be read.
    const struct {
        std::string text;
        std::string note;  // "" for none
        std::function<bool(const HdPackConfig&)> check;
    } cases[] = {
        {"DumpC16Textures: Yes", "", [](const HdPackConfig& c) { return c.dump_c16_textures; }},
        {"dumpc16textures: yes", "unsupported config.yaml option: dumpc16textures",
         [](const HdPackConfig& c) { return !c.dump_c16_textures; }},
        {"MaxVRAMWriteSplits: 65536", "invalid config.yaml integer: MaxVRAMWriteSplits",
         [](const HdPackConfig& c) { return c.max_vram_write_splits == 0; }},
        {"MaxVRAMWriteSplits: -1", "invalid config.yaml integer: MaxVRAMWriteSplits",
         [](const HdPackConfig& c) { return c.max_vram_write_splits == 0; }},
        {"MaxVRAMWriteSplits: 007", "", [](const HdPackConfig& c) { return c.max_vram_write_splits == 7; }},
        {"MaxHashCacheEntries: 100000", "", [](const HdPackConfig& c) { return c.max_hash_cache_entries == 4096; }},
        {"MaxReplacementCacheVRAMUsage: 0", "", [](const HdPackConfig& c) { return c.max_replacement_cache_bytes == 0; }},
        {"MaxHashCacheVRAMUsageMB: 63", "", [](const HdPackConfig& c) { return c.max_hash_cache_bytes == 63u << 20; }},
        {"MaxHashCacheVRAMUsageMB: 4294967296", "invalid config.yaml cache limit: MaxHashCacheVRAMUsageMB",
         [](const HdPackConfig& c) { return c.max_hash_cache_bytes == 64u << 20; }},
        {"ReducePaletteRange: off # c", "", [](const HdPackConfig& c) { return !c.reduce_palette_range; }},
        {"ReducePaletteRange: 'off'", "", [](const HdPackConfig& c) { return !c.reduce_palette_range; }},
        {"ReducePaletteRange: off#x", "invalid config.yaml boolean: ReducePaletteRange",
         [](const HdPackConfig& c) { return c.reduce_palette_range; }},
        {"  foo: 1", "unsupported nested config.yaml option: foo", nullptr},
        {": 1", "unsupported config.yaml option: ", nullptr},
        {"no colon here", "unsupported config.yaml syntax", nullptr},
        {"# a comment\n\n   \r\nDumpTexturePages: on\r", "", [](const HdPackConfig& c) { return c.dump_texture_pages; }},
        {"DumpTexturePages: " + std::string(4090, ' ') + "on", "oversized config.yaml line",
         [](const HdPackConfig& c) { return !c.dump_texture_pages; }},
        {"Aliases:\n  " + alias + ": sub/other.png", "", nullptr},
        {"Aliases:\n  " + alias + ": ../x.png", "unsupported alias path", nullptr},
        {"Aliases:\n  " + alias + ": /tmp/x.png", "unsupported alias path", nullptr},
        {"Aliases:\n  " + alias + ": sub/other.txt", "unsupported alias path", nullptr},
        {"Aliases:\n  " + alias + ": sub/none.png", "alias target missing", nullptr},
        {"Aliases:\n  not-a-name: sub/other.png", "invalid alias key", nullptr},
        {"Aliases:\n  " + alias + ": |\n      sub/other.png", "", nullptr},
        {"Aliases:\n  " + alias + ": |\nDumpTexturePages: on", "unsupported alias block",
         [](const HdPackConfig& c) { return c.dump_texture_pages; }},
        {"Aliases:\n  " + alias + ": >-", "unsupported alias block", nullptr},
        {"Aliases:\n  " + scanned + ": sub/other.png", "", nullptr},
        {"Aliases:\nDumpTexturePages: on\n  " + alias + ": sub/other.png",
         "unsupported nested config.yaml option: " + alias, nullptr},
    };
    for (const auto& c : cases) {
        // Replaces the previous case's config, so every case is loaded with its own text only.
        config(c.text + "\n");
        ASSERT_EQ(load(dir_ / "pack"), "") << c.text;
        const HdPackStats s = stats();
        EXPECT_EQ(s.message, c.note) << c.text;
        EXPECT_EQ(s.notes_count, c.note.empty() ? 0u : 1u) << c.text;
        // An empty function tests false, so cases that are only about the note skip this.
        if (c.check) EXPECT_TRUE(c.check(pack_->config)) << c.text;
    }
    // The alias entry points at its target; one naming a scanned file is dropped.
    config("Aliases:\n  " + alias + ": sub/other.png\n  " + scanned + ": sub/other.png\n");
    ASSERT_EQ(load(dir_ / "pack"), "");
    ASSERT_EQ(pack_->entries.size(), 2u);
    EXPECT_EQ(pack_->entries[0].path, (repl() / (scanned + ".png")).string());
    EXPECT_EQ(hd_replacement_name_string(&pack_->entries[1].key), alias);
    EXPECT_EQ(pack_->entries[1].path, (repl() / "sub" / "other.png").string());
    EXPECT_EQ(pack_->ambiguous_count, 0u);
}

TEST_F(HdNamedPackLoad, ConfigOfExactlyOneMebibyteIsRead) {
    std::string text = "DumpC16Textures: true\n";
    // The option line has 22 bytes; one comment line fills the file up to 1,048,576, newline
    // included. That line is far longer than the one refused as oversized in ConfigLines, yet it
    // gives no note.
    text += std::string(0x100000 - text.size() - 1, '#') + "\n";
    ASSERT_EQ(text.size(), 0x100000u);
    config(text);
    ASSERT_EQ(load(dir_ / "pack"), "");
    EXPECT_TRUE(pack_->config.dump_c16_textures);
    EXPECT_EQ(stats().notes_count, 0u);
    config(text + "#");
    ASSERT_EQ(load(dir_ / "pack"), "");
    // One byte over and the whole file is ignored: even the valid first line has no effect, and
    // the single note replaces any partial reading.
    EXPECT_FALSE(pack_->config.dump_c16_textures);
    EXPECT_STREQ(stats().message, "config.yaml exceeds 1 MiB");
}

TEST_F(HdNamedPackLoad, FuzzedConfigNeverCrashes) {
    // The alias target exists, so edits that leave an alias intact still reach the code that adds
    // entries.
    file(repl() / "sub" / "other.png");
    // Holds an integer, a quoted value, a block alias and an alias with a trailing comment, so
    // that small edits reach each of these forms.
    const std::string seed = "MaxVRAMWriteSplits: 3\nReducePaletteRange: 'off'\nAliases:\n  " + c16(kPal, 32, 32) +
                             ": |\n      sub/other.png\n  " + c16(kHash, 8, 8) + ": sub/other.png # c\n";
    const char alphabet[] = " \t\r\n:#'\"|>-.x0129Aa/";
    FuzzLoop loop(100, 530);
    std::mt19937 rng(loop.seed());
    while (loop.next()) {
        std::string text = seed;
        for (int edits = 1 + static_cast<int>(rng() % 8); edits > 0; --edits) {
            const size_t at = rng() % (text.size() + 1);
            // Erases one to four characters about half of the time. At the very end there is
            // nothing to erase, so it inserts there.
            if (rng() % 2 && at < text.size())
                text.erase(at, 1 + rng() % 4);
            else
                text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
        }
        config(text);
        // However broken the config is, it may only lead to notes; a load error would fail the
        // test.
        ASSERT_EQ(load(dir_ / "pack"), "");
        // Aliases only ever name files inside the replacement folder.
        for (const HdPackEntry& e : pack_->entries)
            ASSERT_EQ(fs::path(e.path).lexically_normal().string().rfind(repl().string() + "/", 0), 0u) << e.path;
    }
}

}  // namespace hd_named_pack_test
