// The provenance manifest reader: the format's rules as one table over
// manifest texts, the per-function check, and a seeded mutation run.
#include "modules/overlay/overlay_manifest.h"

#include "fuzz_loop.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace overlay_manifest_test {

// With this header the parser reports kind 1, which ResultFields checks. It ends in a newline so
// that cases can append lines to it directly.
const std::string kHead = "# kelvane overlay provenance hosted-v1\n";
// The smallest body the cases build on: one function line with its entry and CRC, then one range
// line with a start and a length. The numbers are hexadecimal without a prefix, so 40 is 0x40
// bytes.
const std::string kFn = "F 8001a000 1234abcd\nR 8001a000 40\n";

// The text is a std::string, not a C string, so a case can hold a NUL byte. That case passes its
// length of 5 explicitly, because construction from a plain literal would stop at the NUL.
struct ManifestCase {
    const char* name;
    std::string text;
    bool ok;
};

TEST(OverlayManifest, FormatRulesOverTexts) {
    // The limit counts the '#' but not the newline: '#' plus 128 letters is 129 characters and
    // fails, while '#' plus 127 is 128 and passes.
    const std::string c129 = "#" + std::string(128, 'c') + "\n";
    const std::string c128 = "#" + std::string(127, 'c') + "\n";
    const ManifestCase cases[] = {
        {"header and one function", kHead + kFn, true},
        {"only a header", kHead, false},
        {"empty file", "", false},
        {"segment 0 with a KUSEG entry", kHead + "S 0\nF 0001a000 1\nR 8001a000 40\n", true},
        {"segment after a function", kHead + kFn + "S 80000000\n", false},
        {"second segment line", kHead + "S 80000000\nS 80000000\n" + kFn, false},
        {"segment 20000000", kHead + "S 20000000\n" + kFn, false},
        {"entry segment differs from segment line", kHead + "S a0000000\n" + kFn, false},
        {"range before the first function is ignored", kHead + "R 80010000 4\n" + kFn, true},
        {"range of length 0", kHead + kFn + "R 8001a040 0\n", false},
        {"KSEG1 range start in the last function", kHead + "F 8001a000 1\nR a001a000 40\n", false},
        {"same physical entry twice",
         kHead + "F 8001a000 1\nR 8001a000 40\nF 8001a000 2\nR 8001a000 40\n", false},
        {"entry outside its ranges", kHead + "F 8001b000 1\nR 8001a000 40\n", false},
        {"comment of 128 characters", kHead + c128 + kFn, true},
        {"comment of 129 characters", kHead + c129 + kFn, false},
        {"line with byte 0xE9", kHead + "# caf\xE9\n" + kFn, false},
        {"line with a NUL byte", kHead + std::string("#a\0b\n", 5) + kFn, false},
        {"pair of 16 digits", kHead + "P 0123456789abcdef\n" + kFn, true},
        {"pair of 17 digits", kHead + "P 0123456789abcdef0\n" + kFn, false},
        {"second pair line", kHead + "P 1\nP 1\n" + kFn, false},
        {"F followed by x is ignored", kHead + "Fx 8001b000 1\n" + kFn, true},
        {"lower-case f is ignored", kHead + "f 8001b000 1\n" + kFn, true},
        {"CRLF line ends", "# kelvane overlay provenance hosted-v1\r\nF 8001a000 1\r\nR 8001a000 40\r\n", true},
        {"trailing text after the last field", kHead + "F 8001a000 1 x\nR 8001a000 40\n", false},
        {"missing field", kHead + "F 8001a000\nR 8001a000 40\n", false},
        {"nine-digit entry", kHead + "F 08001a000 1\nR 8001a000 40\n", false},
        {"field not starting with a hex digit", kHead + "F 8001a000 g1\nR 8001a000 40\n", false},
        {"no trailing newline", kHead + "F 8001a000 1\nR 8001a000 40", true},
        {"no header at all", kFn, true},
    };
    for (const ManifestCase& c : cases) {
        OverlayManifest m;
        EXPECT_EQ(overlay_manifest_parse(c.text, &m), c.ok) << c.name;
        // A rejected text must leave no entries behind, even when a valid function came before the
        // bad line.
        if (!c.ok) EXPECT_EQ(m.count, 0) << c.name;
    }
}

TEST(OverlayManifest, ResultFields) {
    OverlayManifest m;
    // The entry has segment 0 while its range starts in 0x80000000, so the two can only match by
    // physical address: 0x1A000 lies in 0x1A000 to 0x1A040. Each value is stored as written,
    // segment bits included.
    ASSERT_TRUE(overlay_manifest_parse(kHead + "S 0\nF 0001a000 deadbeef\nR 8001a000 40\nR 8001b000 8\n", &m));
    ASSERT_EQ(m.count, 1);
    EXPECT_EQ(m.segment, 0u);
    EXPECT_EQ(m.kind, 1);
    EXPECT_FALSE(m.has_pair);
    EXPECT_EQ(m.pair_id, 0u);
    EXPECT_EQ(m.entries[0].entry, 0x1A000u);
    EXPECT_EQ(m.entries[0].crc, 0xDEADBEEFu);
    EXPECT_EQ(m.entries[0].range_count, 2);
    EXPECT_EQ(m.entries[0].range_starts[1], 0x8001B000u);
    EXPECT_EQ(m.entries[0].range_lengths[0], 0x40u);

    // An absent header gives kind 0. An unknown version or a repeated header gives -1, yet the
    // parse still succeeds.
    const struct {
        const char* header;
        int kind;
    } kinds[] = {{"", 0}, {"# kelvane overlay provenance orphan-v1\n", 2},
                 {"# kelvane overlay provenance hosted-v2\n", -1},
                 {"# kelvane overlay provenance hosted-v1\n# kelvane overlay provenance hosted-v1\n", -1}};
    for (const auto& k : kinds) {
        // The same m is parsed into again, so values from the previous text must be replaced:
        // segment was 0 above and has to become 0x80000000, as this text has no S line.
        ASSERT_TRUE(overlay_manifest_parse(std::string(k.header) + "P 5\n" + kFn, &m)) << k.header;
        EXPECT_EQ(m.kind, k.kind) << k.header;
        EXPECT_TRUE(m.has_pair);
        EXPECT_EQ(m.pair_id, 5u);
        EXPECT_EQ(m.segment, 0x80000000u);
    }
}

TEST(OverlayManifest, SeventeenthRangeFails) {
    std::string text = kHead + "F 80010000 1\n";
    // The sum is decimal, but the parser reads its digits as hexadecimal. The starts run 80010000,
    // 80010010 and so on to 80010150, at least 0x10 apart, so ranges of length 4 stay aligned and
    // never overlap.
    for (int i = 0; i < 16; ++i) text += "R " + std::to_string(80010000 + i * 10) + " 4\n";
    OverlayManifest m;
    EXPECT_TRUE(overlay_manifest_parse(text, &m));
    EXPECT_EQ(m.entries[0].range_count, 16);
    // The extra range is aligned and clear of the others, so only the count can make the parse
    // fail.
    EXPECT_FALSE(overlay_manifest_parse(text + "R 80010200 4\n", &m));
}

TEST(OverlayManifest, FunctionCheck) {
    OverlayManifestEntry base{};
    base.entry = 0x8001A000;
    base.valid = 1;
    base.range_count = 1;
    base.range_starts[0] = 0x8001A000;
    base.range_lengths[0] = 0x40;
    // The unchanged base has to pass first; otherwise a rejection below would say nothing about
    // the change that was made.
    EXPECT_TRUE(overlay_manifest_entry_ok(base));
    const struct {
        const char* name;
        void (*change)(OverlayManifestEntry&);
    } faults[] = {
        {"not valid", [](OverlayManifestEntry& e) { e.valid = 0; }},
        {"no range", [](OverlayManifestEntry& e) { e.range_count = 0; }},
        {"segment 0x20000000", [](OverlayManifestEntry& e) { e.entry = 0x2001A000; }},
        {"entry above 8 MiB", [](OverlayManifestEntry& e) { e.entry = 0x8081A000; }},
        {"unaligned entry", [](OverlayManifestEntry& e) { e.entry = 0x8001A002; }},
        {"KSEG1 range start", [](OverlayManifestEntry& e) { e.range_starts[0] = 0xA001A000; }},
        {"length 2", [](OverlayManifestEntry& e) { e.range_lengths[0] = 2; }},
        {"range past 8 MiB", [](OverlayManifestEntry& e) { e.range_starts[0] = 0x807FFFF0; e.entry = 0x807FFFF0; e.range_lengths[0] = 0x20; }},
        {"entry in the last word but not inside", [](OverlayManifestEntry& e) { e.entry = 0x8001A040; }},
        {"overlapping ranges", [](OverlayManifestEntry& e) {
             // The first range ends at 0x8001A040 and the second starts at 0x8001A03C, so they
             // share one word.
             e.range_count = 2;
             e.range_starts[1] = 0x8001A03C;
             e.range_lengths[1] = 8;
         }},
    };
    for (const auto& f : faults) {
        // Each fault starts from a fresh copy, so changes don't add up.
        OverlayManifestEntry e = base;
        f.change(e);
        EXPECT_FALSE(overlay_manifest_entry_ok(e)) << f.name;
    }
    OverlayManifestEntry last_word = base;
    // The end of a range is exclusive: 0x8001A000 plus 0x40 makes 0x8001A03C the last accepted
    // entry, and 0x8001A040 fails in the table above.
    last_word.entry = 0x8001A03C;
    EXPECT_TRUE(overlay_manifest_entry_ok(last_word));
}

TEST(OverlayManifestFuzz, MutatedManifestsAreBoundedAndConsistent) {
    const std::string seed = kHead + "S 80000000\nP 1f\nF 8001a000 1234abcd\nR 8001a000 40\nR 8001b000 8\n"
                                     "F 8001b000 0\nR 8001b000 8\n";
    const char alphabet[] = "FRSP 0123456789abcdefABCDEF#\r\n\t\x80\0xz";
    FuzzLoop loop(30000, 56);
    // The edits depend only on this seed, so the same seed repeats the same texts.
    std::mt19937 rng(loop.seed());
    while (loop.next()) {
        std::string text = seed;
        const int edits = 1 + static_cast<int>(rng() % 6);
        // Erasing can empty the text, and the modulo by its size would then divide by zero.
        for (int i = 0; i < edits && !text.empty(); ++i) {
            const size_t at = rng() % text.size();
            // sizeof minus 1 drops only the terminator and keeps the NUL inside the alphabet,
            // where strlen would stop early.
            const char c = alphabet[rng() % (sizeof alphabet - 1)];
            switch (rng() % 3) {
            case 0: text[at] = c; break;
            case 1: text.insert(at, 1, c); break;
            // Removes 1 to 8 characters; erase stops at the end of the text if fewer remain.
            default: text.erase(at, 1 + rng() % 8); break;
            }
        }
        OverlayManifest m;
        // A mutated text may be valid or not, so neither verdict is expected; only the result's
        // consistency is checked.
        if (!overlay_manifest_parse(text, &m)) {
            EXPECT_EQ(m.count, 0);
            continue;
        }
        // An assertion that stops the test, since the last entry is indexed with count - 1 below.
        ASSERT_GT(m.count, 0);
        for (int i = 0; i < m.count; ++i) {
            const OverlayManifestEntry& e = m.entries[i];
            EXPECT_GE(e.range_count, 1);
            EXPECT_LE(e.range_count, OVERLAY_MAX_RANGES);
            // The mask keeps the top three address bits: 0x8001A000 gives 0x80000000, which must
            // equal the manifest's segment.
            EXPECT_EQ(e.entry & 0xE0000000u, m.segment);
        }
        EXPECT_TRUE(overlay_manifest_entry_ok(m.entries[m.count - 1]));
    }
}

}  // namespace overlay_manifest_test
