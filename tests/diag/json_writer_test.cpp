/*
 * Pins the exact text that the JSON escaper and the writer built on it produce. The parameterised
 * cases feed json_escape_append one input and byte cap at a time, while the remaining tests chain
 * JsonWriter calls and compare the finished document. Separators and nesting are left to the
 * writer, so the chains hold no commas or colons of their own.
 */
#include "diag/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// The cap counts bytes of escaped output, not of input.
struct EscapeCase {
    const char* name;
    std::string_view text;
    size_t max_bytes;
    std::string_view expected;
};

class JsonEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, Escapes) {
    const EscapeCase& c = GetParam();
    std::string out = "prefix";
    // The call appends, so "prefix" has to survive, and the returned size covers the added bytes
    // only.
    const size_t n = json_escape_append(out, c.text, c.max_bytes);
    EXPECT_EQ(out, "prefix" + std::string(c.expected));
    EXPECT_EQ(n, c.expected.size());
    EXPECT_LE(n, c.max_bytes);
}

using namespace std::string_view_literals;

// With cap 3, ab"c stops after ab because the quote needs two bytes; cap 4 takes it. A newline
// needs six bytes, so abc plus newline would take 9 and cap 8 cuts it. The embedded NUL needs the
// sv suffix, as a plain literal would end there.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonEscape,
    ::testing::Values(
        EscapeCase{"Plain", "C:/games/disc.cue", JSON_NO_LIMIT, "C:/games/disc.cue"},
        EscapeCase{"QuoteAndBackslash", R"(a"b\c)", JSON_NO_LIMIT, R"(a\"b\\c)"},
        EscapeCase{"ControlsAsUpperHex", "\x01\n\t\x1f", JSON_NO_LIMIT, R"(\u0001\u000A\u0009\u001F)"},
        EscapeCase{"NulInsideText", "a\0b"sv, JSON_NO_LIMIT, R"(a\u0000b)"},
        EscapeCase{"DelAndUtf8PassThrough", "\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xae", JSON_NO_LIMIT,
                   "\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xae"},
        EscapeCase{"InvalidBytesCopied", "\xff\x80", JSON_NO_LIMIT, "\xff\x80"},
        // Capped: a character goes in only when its whole escape fits.
        EscapeCase{"CapCutsBeforeEscape", "ab\"c", 3, "ab"},
        EscapeCase{"CapFitsEscapeExactly", "ab\"c", 4, "ab\\\""},
        EscapeCase{"CapCutsBeforeUnicodeEscape", "abc\n", 8, "abc"},
        EscapeCase{"CapKeepsUtf8Whole", "a\xe2\x82\xac", 3, "a"},
        EscapeCase{"CapZero", "abc", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonWriter, NestedStructureGetsCommasAndColons) {
    // Empty containers get a comma between them but none inside, and a null string pointer becomes
    // the JSON null rather than an empty string.
    JsonWriter w;
    w.begin_object()
        .key("id").value(7)
        .key("ok").value(true)
        .key("list").begin_array().value(1u).value(-2).begin_object().end_object().begin_array().end_array().end_array()
        .key("name").value("a\"b")
        .key("none").value(static_cast<const char*>(nullptr))
        .key("inner").begin_object().key("x").value(0.5).end_object()
        .end_object();
    EXPECT_EQ(w.str(), R"({"id":7,"ok":true,"list":[1,-2,{},[]],"name":"a\"b","none":null,"inner":{"x":0.5}})");
}

TEST(JsonWriter, IntegerExtremesAndDoubles) {
    // The integer limits must print without passing through a double, which could not hold them
    // all exactly. NaN and infinity have no JSON number form and become null.
    JsonWriter w;
    w.begin_array()
        .value(std::numeric_limits<u64>::max())
        .value(std::numeric_limits<s64>::min())
        .value(0.1)
        .value(1e300)
        .value(std::nan(""))
        .value(-std::numeric_limits<double>::infinity())
        .end_array();
    EXPECT_EQ(w.str(), "[18446744073709551615,-9223372036854775808,0.1,1e+300,null,null]");
}

TEST(JsonWriter, RawModesCopyTextUnchanged) {
    // value_unescaped adds the quotes but leaves the backslash alone, raw adds nothing at all, so
    // the caller answers for the text in both.
    JsonWriter w;
    w.begin_object()
        .key("origin").value_unescaped(R"(main\exit)")
        .key("captures").raw(R"([{"a":1}])")
        .key("crc").value_unescaped("0x1234ABCD")
        .key("capped").value("abcdef", 4)
        .end_object();
    EXPECT_EQ(w.str(), R"({"origin":"main\exit","captures":[{"a":1}],"crc":"0x1234ABCD","capped":"abcd"})");
}

TEST(JsonWriter, KeysAreEscapedAndTakeResets) {
    JsonWriter w;
    w.begin_object().key("a\nb").value(1).end_object();
    // Taking the text also empties the writer, which can then start a new document.
    EXPECT_EQ(w.take(), R"({"a\u000Ab":1})");
    EXPECT_TRUE(w.str().empty());
    w.begin_array().value(1).end_array();
    EXPECT_EQ(w.str(), "[1]");  // no comma left over from the first document
}

}  // namespace
