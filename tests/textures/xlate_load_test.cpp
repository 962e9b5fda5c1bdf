// Translation files and the loader: languages, later files winning, invalid
// tables dropped alone, broken files reported, the summary line.
#include "xlate_fixture.h"

#include <functional>

namespace xlate_load_test {

using Bytes = std::vector<u8>;

// Decoding stops at the first pair that is not hexadecimal and keeps what came before, so "81G0"
// gives one byte.
TEST(XlateHex, DecodesPairsUpToTheFirstBadOne) {
    const struct {
        const char* text;
        Bytes bytes;
    } cases[] = {{"8140824F", {0x81, 0x40, 0x82, 0x4F}},
                 {"81G0", {0x81}},
                 {"ab0", {0xAB}},  // a single trailing digit is ignored
                 {"A", {}},
                 {"", {}}};
    for (const auto& c : cases) EXPECT_EQ(xlate_hex_bytes(c.text), c.bytes) << c.text;
    // Words are built low byte first: 34 12 gives 0x1234. An odd number of bytes gives no words at
    // all, not a shortened list.
    EXPECT_EQ(xlate_hex_words({0x34, 0x12, 0xCD, 0xAB}), (std::vector<u16>{0x1234, 0xABCD}));
    EXPECT_TRUE(xlate_hex_words({0x34, 0x12, 0x56}).empty());
    EXPECT_TRUE(xlate_hex_words({}).empty());
}

TEST(XlateHex, SourceHashIsFnv1a64WithTheTranslationSeed) {
    // Computed by hand: h = (h ^ b) * 0x100000001B3 from 0x14650FB0739D0383.
    u64 h = 0x14650FB0739D0383ull;
    // The byte is mixed in before the multiplication, which is what makes this the 1a form, and
    // the product wraps at 64 bits. The start value is not the usual FNV one, so a stock FNV-1a
    // routine would give other hashes.
    for (u8 b : {0x82, 0xA0, 0x82, 0xA2}) h = (h ^ b) * 0x100000001B3ull;
    const u8 bytes[] = {0x82, 0xA0, 0x82, 0xA2};
    EXPECT_EQ(xlate_source_hash(bytes, 4), h);
}

// replaced() serves as the proof that a loaded table is really in use, beyond what the summary
// line and the counters claim.
class XlateLoad : public XlateFixture {
public:
    static constexpr u32 kString = 0x80040000u;
    // Points a0 at 82 A0 82 A2 00 and dispatches once; the replacement's
    // bytes (empty when a0 was left alone).
    Bytes replaced() {
        put(kString, {0x82, 0xA0, 0x82, 0xA2, 0x00});
        ctx_.gpr[4] = kString;
        dispatch();
        // An unchanged a0 means that no translation was applied, which the tests see as an empty
        // result.
        if (ctx_.gpr[4] == kString) return {};
        const u8* p = ram(ctx_.gpr[4]);
        Bytes out;
        while (*p) out.push_back(*p++);
        return out;
    }
};

// The full-width bytes of "OK!" and of "BB", high byte first.
const Bytes kOk = {0x82, 0x6E, 0x82, 0x6A, 0x81, 0x49};
const Bytes kBB = {0x82, 0x61, 0x82, 0x61};

// Each case writes its files, loads them and runs its own check. In the VRAM case 28 hex digits
// make 14 bytes or 7 words, while 4x2 needs 8, so that patch is dropped. The other patch ends
// exactly at the edges of VRAM, 1020 + 4 = 1024 and 510 + 2 = 512, and is kept, which leaves a
// count of one.
TEST_F(XlateLoad, LanguagesFilesAndInvalidTables) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        const char* env_lang;  // PSX_LANG, null = unset
        const char* configured;
        std::function<void(XlateLoad&, const std::string& log)> check;
    } cases[] = {
        {"a missing language falls back to English",
         {{"en.toml", "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"OK!\"\n"}},
         "fr",
         "en",
         [](XlateLoad& t, const std::string& log) {
             // PSX_LANG wins over the configured "en", so the log names "fr" although the text
             // used is the English one.
             EXPECT_NE(log.find("(lang=fr apply=on)"), std::string::npos) << log;
             EXPECT_EQ(t.replaced(), kOk);
         }},
        {"the later file wins and both entries are counted",
         {{"a.toml", "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"AA\"\n"},
          {"b.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"BB\"\n"}},
         nullptr,
         "en",
         [](XlateLoad& t, const std::string& log) {
             // The log counts entries as they are read, while the table holds one per source. Both
             // files spell the same four bytes, since the case of hex digits does not matter, so
             // the counts are 2 and 1.
             EXPECT_NE(log.find("loaded 2 entries"), std::string::npos) << log;
             EXPECT_EQ(xlate_stats().table_entries, 1u);
             EXPECT_EQ(t.replaced(), kBB);
         }},
        {"a VRAM patch of 4x2 with 7 words is ignored",
         {{"v.toml", "[[vram_patch]]\nx = 0\ny = 0\nw = 4\nh = 2\nsrc_hex = \"" + std::string(28, '1') +
                         "\"\nen_hex = \"" + std::string(32, '2') +
                         "\"\n[[vram_patch]]\nx = 1020\ny = 510\nw = 4\nh = 2\nsrc_hex = \"" + std::string(32, '1') +
                         "\"\nen_hex = \"" + std::string(32, '2') + "\"\n"}},
         nullptr,
         "en",
         [](XlateLoad&, const std::string&) { EXPECT_EQ(xlate_stats().vram_patches, 1u); }},
        {"language jp loads the tables with application off",
         {{"en.toml", "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"OK!\"\n"}},
         nullptr,
         "jp",
         [](XlateLoad& t, const std::string& log) {
             EXPECT_NE(log.find("loaded 1 entries"), std::string::npos) << log;
             EXPECT_NE(log.find("(lang=jp apply=off)"), std::string::npos) << log;
             // The entry is in the table, so the empty result that follows comes from application
             // being off and not from a failed load.
             EXPECT_EQ(xlate_stats().table_entries, 1u);
             EXPECT_TRUE(t.replaced().empty());
         }},
        {"a wrong value type drops only that table",
         {{"t.toml",
           "[[entry]]\nsrc_hex = 5\nen = \"X\"\n"
           "[[entry]]\nsrc_hex = \"8140\"\nen = 3\n"
           "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"OK!\"\nterm = 1\n"
           "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"OK!\"\n"
           "[[glyph_label]]\naddr = \"x\"\nsrc_hex = \"41\"\nen = \"A\"\n"
           "[[glyph_label]]\naddr = 0x80050000\nsrc_hex = \"4142\"\nen = \"A\"\nwidth = 1\n"
           "[[glyph_label]]\naddr = 0x80050000\nsrc_hex = \"4142\"\nen = \"A\"\n"
           "[[msg_sep]]\naddr = -1\n[[msg_sep]]\naddr = 0x80050010\n"}},
         nullptr,
         "en",
         [](XlateLoad& t, const std::string& log) {
             // Of the four entries only the last is kept: the others have a number where src_hex,
             // en or term needs another type. The third has the same source and text as the
             // fourth, so the count is what shows that it was dropped.
             EXPECT_NE(log.find("loaded 1 entries + 1 glyph-labels"), std::string::npos) << log;
             // The negative address is refused and the separator after it still counts.
             EXPECT_EQ(xlate_stats().separators, 1u);
             EXPECT_EQ(t.replaced(), kOk);
         }},
        {"a broken file is reported and the others still apply",
         {{"a.toml", "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"OK!\"\n"}, {"b.toml", "[[entry]\nsrc_hex = \n"}},
         nullptr,
         "en",
         [](XlateLoad& t, const std::string& log) {
             const std::string head = "[xlate] " + (t.base_ / "translations" / "b.toml").string() + ": ";
             EXPECT_NE(log.find(head), std::string::npos) << log;
             // The broken file is left out of the file count as well.
             EXPECT_NE(log.find("from 1 file(s)"), std::string::npos) << log;
             EXPECT_EQ(t.replaced(), kOk);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xlate_static_init();
        // Files left from the case before would be loaded too, so the folder is emptied and made
        // again.
        std::filesystem::remove_all(base_ / "translations");
        std::filesystem::create_directories(base_ / "translations");
        for (const auto& [name, text] : c.files) write_file(name, text);
        // The variable has to be set before the load, and cleared when a case has none, or "fr"
        // from the first case would carry over.
        if (c.env_lang) env_.set("PSX_LANG", std::string(c.env_lang));
        else env_.unset("PSX_LANG");
        ctx_.gpr[4] = 0;
        const std::string log = load(c.configured);
        c.check(*this, log);
    }
}

TEST_F(XlateLoad, SummaryLineIsExact) {
    write_file("a.toml",
               "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"OK!\"\n"
               "[[glyph_label]]\naddr = 0x80050000\nsrc_hex = \"4142\"\nen = \"A\"\n");
    write_file("b.toml",
               "[[entry]]\nsrc_hex = \"8341834283\"\nen = \"Hi\"\nram_addr = 0x80060000\n"
               "[[vram_patch]]\nx = 4\ny = 8\nw = 1\nh = 1\nsrc_hex = \"0100\"\nen_hex = \"0200\"\n"
               "[[msg_sep]]\naddr = 0x80060100\n");
    // A file without the .toml ending must change neither the counts nor the number of files.
    write_file("notes.txt", "not a translation file");
    const std::string dir = (base_ / "translations").string();
    // The counts are sums over both files. The entry with a ram_addr is still one of the two
    // entries.
    EXPECT_EQ(load(), "[xlate] loaded 2 entries + 1 glyph-labels + 1 vram-patches + 1 msg-inplace from 2 file(s) in " +
                          dir + " (lang=en apply=on)\n");
}

TEST_F(XlateLoad, LanguageSelection) {
    write_file("a.toml", "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"OK!\"\nde = \"BB\"\n");
    load("");
    // An empty configured language means English.
    EXPECT_EQ(xlate_stats().language, "en");
    // The counter is compared with this starting value, so the test does not depend on how many
    // loads came before.
    const u64 reloads = xlate_stats().reloads;
    xlate_select_language("en");
    EXPECT_EQ(xlate_stats().reloads, reloads) << "the current language does not reload";
    ::testing::internal::CaptureStderr();
    xlate_select_language("de");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(xlate_stats().reloads, reloads + 1);
    // The same entry now gives its "de" text, so the reload used the new language on the folder
    // from the earlier load.
    EXPECT_EQ(replaced(), kBB);
    env_.set("PSX_LANG", std::string("off"));
    ::testing::internal::CaptureStderr();
    // "de" is already selected, yet this call must load again because PSX_LANG now overrides it.
    // The log line is the proof that it did.
    xlate_select_language("de");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("(lang=off apply=off)"), std::string::npos);
}

TEST_F(XlateLoad, MissingFolderSwitchesApplicationOffAndKeepsCapture) {
    write_file("a.toml", "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"OK!\"\n");
    load();
    // Application has to be on first, or finding it off after the second load would show nothing.
    ASSERT_TRUE(xlate_stats().apply);
    env_.set("PSX_XLATE_CAPTURE", std::string("1"));
    ::testing::internal::CaptureStderr();
    xlate_load((base_ / "nowhere").c_str(), "en");
    // A missing folder is not treated as an error, so nothing is printed, not even a summary line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(xlate_stats().apply);
    EXPECT_TRUE(xlate_stats().capture);
    // Entries from the first load must not survive a load that finds no folder.
    EXPECT_EQ(xlate_stats().table_entries, 0u);
}

}  // namespace xlate_load_test
