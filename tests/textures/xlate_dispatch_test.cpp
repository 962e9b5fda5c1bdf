// The dispatch hook: which strings qualify, how a translation is written below
// the stack, terminators, the recent-scratch ring, one slot per register, and
// capture.
#include "xlate_fixture.h"

namespace xlate_dispatch_test {

using Bytes = std::vector<u8>;

// The tests put strings into guest RAM, point argument registers at them and look at where the
// registers point after a dispatch. A changed register means a replacement, and the bytes at its
// new address are the text written.
class XlateDispatch : public XlateFixture {
public:
    static constexpr u32 kString = 0x80040000u;
    static constexpr u32 kOther = 0x80041000u;

    // One file of entries, loaded with application on.
    void load_entries(const std::string& toml) {
        write_file("en.toml", toml);
        load();
    }
    // The text goes into a TOML string unescaped, so a newline in the translation has to be passed
    // as backslash and n. Anything in extra lands in the same table.
    static std::string entry(const char* hex, const char* text, const char* extra = "") {
        return std::string("[[entry]]\nsrc_hex = \"") + hex + "\"\nen = \"" + text + "\"\n" + extra;
    }
};

TEST_F(XlateDispatch, OnlyStringsWithEnoughCharactersQualify) {
    // Each test string has an entry of its own, so a string left alone was refused for its length
    // and not for want of a translation.
    load_entries(entry("82A082A2", "OK!") + entry("82A041", "OK!") + entry("414243", "OK!") + entry("4142", "OK!"));
    const struct {
        const char* name;
        Bytes bytes;
        bool replaced;
    } cases[] = {{"two hiragana", {0x82, 0xA0, 0x82, 0xA2, 0x00}, true},
                 {"one double-byte character and a letter", {0x82, 0xA0, 0x41, 0x00}, false},
                 {"three letters", {0x41, 0x42, 0x43, 0x00}, true},
                 {"two letters", {0x41, 0x42, 0x00}, false}};
    for (const auto& c : cases) {
        put(kString, c.bytes);
        ctx_.gpr[4] = kString;
        dispatch();
        EXPECT_EQ(ctx_.gpr[4] != kString, c.replaced) << c.name;
        xlate_static_init();
        load();  // an empty recent ring for the next case
    }
}

TEST_F(XlateDispatch, WritesFullWidthTextBelowTheStack) {
    load_entries(entry("82A082A2", "OK!"));
    put(kString, {0x82, 0xA0, 0x82, 0xA2, 0x00});
    for (const bool le : {false, true}) {
        SCOPED_TRACE(le ? "low byte first" : "high byte first");
        // The variable is set after load() has run, so the hook has to pick it up no earlier than
        // the dispatch.
        if (le) env_.set("PSX_XLATE_LE", std::string("1"));
        ctx_.gpr[4] = kString;
        dispatch();
        EXPECT_EQ(ctx_.gpr[4], kScratch);
        // "OK!" becomes the full-width pairs 826E, 826A and 8149. The other order swaps the bytes
        // inside each pair and leaves the single zero at the end.
        const Bytes expected = le ? Bytes{0x6E, 0x82, 0x6A, 0x82, 0x49, 0x81, 0x00}
                                  : Bytes{0x82, 0x6E, 0x82, 0x6A, 0x81, 0x49, 0x00};
        EXPECT_EQ(get(kScratch, 7), expected);
        xlate_static_init();
        load();
    }
    EXPECT_EQ(get(kString, 5), (Bytes{0x82, 0xA0, 0x82, 0xA2, 0x00})) << "the source stays untouched";
}

TEST_F(XlateDispatch, LowStackLeavesTheRegisterAlone) {
    load_entries(entry("82A082A2", "OK!"));
    put(kString, {0x82, 0xA0, 0x82, 0xA2, 0x00});
    // The slot would start at 0x80000FF8 - 2304 = 0x800006F8. That is still inside RAM, yet too
    // low for the hook to write to.
    ctx_.gpr[29] = 0x80000FF8u;
    ctx_.gpr[4] = kString;
    // The bytes are kept for comparison because an unchanged register alone would not show that
    // nothing was written.
    const Bytes before = get((0x80000FF8u & ~7u) - 2304, 8);
    dispatch();
    EXPECT_EQ(ctx_.gpr[4], kString);
    EXPECT_EQ(get((0x80000FF8u & ~7u) - 2304, 8), before);
    EXPECT_EQ(xlate_stats().hits, 0u);
}

TEST_F(XlateDispatch, FfffTerminatedStringKeepsItsTerminatorAndNewlines) {
    // Mode 1 takes the terminator found; a newline becomes FE FF with it.
    load_entries(entry("82A082A2", "A\\nB"));
    put(kString, {0x82, 0xA0, 0x82, 0xA2, 0xFF, 0xFF});
    ctx_.gpr[5] = kString;
    dispatch();
    // The string is in a1 here and still gets the first slot, so slots follow the order of
    // replacement and not the register number.
    ASSERT_EQ(ctx_.gpr[5], kScratch);
    EXPECT_EQ(get(kScratch, 8), (Bytes{0x82, 0x60, 0xFE, 0xFF, 0x82, 0x61, 0xFF, 0xFF}));
}

TEST_F(XlateDispatch, ControlBytesBlockReplacementUnlessAllowed) {
    load_entries(entry("82A00182A2", "OK!"));
    for (const bool allow : {false, true}) {
        // There is no reload between the passes, so the second dispatch must see the new setting
        // by itself. The register is pointed at the string again each time.
        if (allow) env_.set("PSX_XLATE_ALLOW_NUL", std::string("1"));
        put(kString, {0x82, 0xA0, 0x01, 0x82, 0xA2, 0x00});
        ctx_.gpr[4] = kString;
        dispatch();
        EXPECT_EQ(ctx_.gpr[4] != kString, allow) << (allow ? "allowed" : "blocked");
    }
}

TEST_F(XlateDispatch, RecentRingStopsTheHookTranslatingItsOwnOutput) {
    // The output of the first replacement is itself a known string.
    load_entries(entry("82A082A2", "OK!") + entry("826E826A8149", "NO"));
    put(kString, {0x82, 0xA0, 0x82, 0xA2, 0x00});
    ctx_.gpr[4] = kString;
    dispatch();
    ASSERT_EQ(ctx_.gpr[4], kScratch);
    dispatch();
    EXPECT_EQ(ctx_.gpr[4], kScratch);
    EXPECT_EQ(get(kScratch, 7), (Bytes{0x82, 0x6E, 0x82, 0x6A, 0x81, 0x49, 0x00}));
    EXPECT_EQ(xlate_stats().hits, 1u);
}

TEST_F(XlateDispatch, EachReplacedRegisterGetsItsOwnSlot) {
    // A format in a0 and its argument in a2 (a1 points at nothing known).
    load_entries(entry("82A082A2", "AB") + entry("82A482A6", "CD"));
    put(kString, {0x82, 0xA0, 0x82, 0xA2, 0x00});
    put(kOther, {0x82, 0xA4, 0x82, 0xA6, 0x00});
    ctx_.gpr[4] = kString;
    ctx_.gpr[5] = 0x80042000u;
    ctx_.gpr[6] = kOther;
    dispatch();
    EXPECT_EQ(ctx_.gpr[4], kScratch);
    // The second replacement starts 520 bytes after the first, so both texts stay readable during
    // the same call. The unknown pointer in a1 takes up no slot.
    EXPECT_EQ(ctx_.gpr[6], kScratch + 520);
    EXPECT_EQ(ctx_.gpr[5], 0x80042000u);
    EXPECT_EQ(get(ctx_.gpr[4], 5), (Bytes{0x82, 0x60, 0x82, 0x61, 0x00}));
    EXPECT_EQ(get(ctx_.gpr[6], 5), (Bytes{0x82, 0x62, 0x82, 0x63, 0x00}));
    // A second dispatch sees both slots as the hook's own output.
    dispatch();
    EXPECT_EQ(xlate_stats().hits, 2u);
}

TEST_F(XlateDispatch, CaptureRecordsJapaneseTextAndCountsHits) {
    env_.set("PSX_XLATE_CAPTURE", std::string("1"));
    load_entries(entry("8341834283438344", ""));  // known, without a text
    // Katakana "アイウエ" (known) and "カキクケ" (new), and ASCII text.
    const Bytes known = {0x83, 0x41, 0x83, 0x42, 0x83, 0x43, 0x83, 0x44};
    const Bytes fresh = {0x83, 0x4A, 0x83, 0x4C, 0x83, 0x4E, 0x83, 0x50};
    put(kString, known);
    put(kOther, fresh);
    put(0x80042000u, {'H', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', 0});
    ctx_.gpr[4] = kString;
    ctx_.gpr[5] = kOther;
    ctx_.gpr[6] = 0x80042000u;
    ctx_.gpr[31] = 0x80011110u;
    dispatch(0x80020000u);
    dispatch(0x80020000u);
    XlateCapture c;
    // Captures are found by the hash of the text without its terminator. The repeated dispatch
    // raises the hit count of that one record and adds no second one.
    ASSERT_TRUE(xlate_captured(xlate_source_hash(fresh.data(), fresh.size()), &c));
    EXPECT_EQ(c.hits, 2u);
    EXPECT_EQ(c.len, 8u);
    EXPECT_EQ(c.addr, kOther);
    EXPECT_EQ(c.pc, 0x80020000u);
    EXPECT_EQ(c.ra, 0x80011110u);
    EXPECT_FALSE(c.translated);
    ASSERT_TRUE(xlate_captured(xlate_source_hash(known.data(), known.size()), &c));
    // The flag says that the table knows the string, even when its entry has an empty text.
    EXPECT_TRUE(c.translated);
    EXPECT_EQ(xlate_stats().captured, 2u) << "the ASCII text is not captured";
    EXPECT_EQ(ctx_.gpr[4], kString) << "an entry without text is never applied";
}

TEST_F(XlateDispatch, CaptureStopsAtItsLimit) {
    env_.set("PSX_XLATE_CAPTURE", std::string("1"));
    load();
    // Distinct four-katakana strings: the last two characters count up.
    u32 made = 0;
    // Each varying byte takes 86 values, 0x40 to 0x96 without 0x7F, which gives up to 636056
    // different strings. All three loops test the count, so they stop together one string past the
    // limit.
    for (u32 a = 0x40; a <= 0x96 && made < XLATE_CAPTURE_MAX + 1; ++a)
        for (u32 b = 0x40; b <= 0x96 && made < XLATE_CAPTURE_MAX + 1; ++b)
            for (u32 c = 0x40; c <= 0x96 && made < XLATE_CAPTURE_MAX + 1; ++c) {
                if (a == 0x7F || b == 0x7F || c == 0x7F) continue;
                put(kString, {0x83, 0x41, 0x83, static_cast<u8>(a), 0x83, static_cast<u8>(b), 0x83,
                              static_cast<u8>(c), 0x00});
                ctx_.gpr[4] = kString;
                dispatch();
                ++made;
            }
    // If the loops ran out before passing the limit, the next check would prove nothing about it.
    ASSERT_EQ(made, XLATE_CAPTURE_MAX + 1);
    EXPECT_EQ(xlate_stats().captured, XLATE_CAPTURE_MAX);
}

}  // namespace xlate_dispatch_test
