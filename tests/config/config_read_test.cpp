// The shared reading rules: hex fields, pad modes, output stems, the project
// root, path resolution, the ALU register test, and the bounded TOML reader.
#include "config/config_read.h"
#include "config/toml_read.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "config_fixture_support.h"

namespace fs = std::filesystem;

namespace {

// One text for the hex reader. A row expects either a value or a message; when error is set, value
// is not looked at.
struct HexCase {
    const char* name;
    const char* text;
    u32 value;              // when error is null
    const char* error;      // expected message, or null
};

class HexFieldTest : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexFieldTest, ParsesOrRefuses) {
    const HexCase& c = GetParam();
    if (c.error == nullptr) {
        EXPECT_EQ(config_parse_hex_field(c.text, "game.load_address"), c.value);
        return;
    }
    try {
        config_parse_hex_field(c.text, "game.load_address");
        // Reached only if the text was accepted; an exception goes to the handler below instead.
        FAIL() << "accepted " << c.text;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
    }
}

// Parsing follows stoul in base 16: leading blanks, a sign and either prefix are taken, and
// reading stops at the first character that is not a digit, so "0x8001_0000" gives 0x8001 and
// "0xg" gives the 0 before the g. A minus sign negates within 32 bits: "-1" becomes 0xFFFFFFFF,
// and "-FFFFFFFF" becomes 1. A value of 33 bits is refused, even where the host's unsigned long
// could hold it.
INSTANTIATE_TEST_SUITE_P(
    Texts, HexFieldTest,
    ::testing::Values(
        HexCase{"Prefixed", "0x80010000", 0x80010000, nullptr},
        HexCase{"Bare", "80010000", 0x80010000, nullptr},
        HexCase{"PlusSign", "+80010000", 0x80010000, nullptr},
        HexCase{"LeadingBlankUpperPrefixMixedCase", " 0X8001000a", 0x8001000A, nullptr},
        HexCase{"StopsAtUnderscore", "0x8001_0000", 0x8001, nullptr},
        HexCase{"FewDigits", "1f", 31, nullptr},
        HexCase{"PaddedDigits", "0x0000001f", 31, nullptr},
        HexCase{"MinusOneWraps", "-1", 0xFFFFFFFF, nullptr},
        HexCase{"MinusLargestFits", "-FFFFFFFF", 1, nullptr},
        HexCase{"PrefixWithoutDigitReadsZero", "0xg", 0, nullptr},
        HexCase{"LargestWord", "FFFFFFFF", 0xFFFFFFFF, nullptr},
        HexCase{"NoDigit", "zz", 0,
                "config field 'game.load_address': expected hex string, got 'zz' (stoul: no conversion)"},
        HexCase{"Empty", "", 0,
                "config field 'game.load_address': expected hex string, got '' (stoul: no conversion)"},
        HexCase{"SignOnly", "-", 0,
                "config field 'game.load_address': expected hex string, got '-' (stoul: no conversion)"},
        HexCase{"ThirtyThreeBits", "0x100000000", 0,
                "config field 'game.load_address': expected hex string, got '0x100000000' (stoul: out of "
                "range)"},
        HexCase{"ManyDigits", "123456789ABCDEF01", 0,
                "config field 'game.load_address': expected hex string, got '123456789ABCDEF01' (stoul: out "
                "of range)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The two parsers differ only on "hybrid": the strict one raises, and the lenient one falls back.
// Other unknown texts give the fallback in both, among them " digital", whose leading blank is not
// trimmed.
TEST(PadMode, StrictAndLenientForms) {
    struct Row {
        const char* text;
        s32 strict;  // 0: raises
        s32 lenient;
    };
    const Row rows[] = {{"Analog", 1, 1}, {"ANALOG", 1, 1}, {"analog", 1, 1}, {"Digital", 2, 2},
                        {"dual", 1, 1},   {"", 1, 1},       {" digital", 1, 1}, {"Hybrid", 0, 1}};
    for (const Row& row : rows) {
        // Here the fallback is analog, the same value that "analog" itself gives, so only the
        // check with a digital fallback after the loop tells the two apart.
        EXPECT_EQ(config_parse_pad_mode_lenient(row.text, PAD_MODE_ANALOG), row.lenient) << row.text;
        if (row.strict != 0) {
            EXPECT_EQ(config_parse_pad_mode(row.text, PAD_MODE_ANALOG), row.strict) << row.text;
            // The row has no error to look for; only "Hybrid" goes on to the part below.
            continue;
        }
        try {
            config_parse_pad_mode(row.text, PAD_MODE_ANALOG);
            ADD_FAILURE() << "accepted " << row.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod "
                         "policy, not a game.toml value. Use \"analog\" or \"digital\" here.");
        }
    }
    // The fallback is the caller's.
    EXPECT_EQ(config_parse_pad_mode("dual", PAD_MODE_DIGITAL), PAD_MODE_DIGITAL);
    EXPECT_STREQ(config_pad_mode_name(2), "digital");
    EXPECT_STREQ(config_pad_mode_name(1), "analog");
    // A number that is not a known mode is named as analog.
    EXPECT_STREQ(config_pad_mode_name(7), "analog");
}

TEST(ImageStem, StripsOnlyBinAndExe) {
    // Case does not matter and just one ending is removed, so "a.bin.exe" keeps its .bin. The dot
    // is part of the ending: "exe" stays whole, while ".exe" leaves nothing.
    const std::pair<const char*, const char*> rows[] = {
        {"GAME.BIN", "GAME"}, {"game.Exe", "game"}, {"game.iso", "game.iso"}, {"exe", "exe"},
        {".exe", ""},         {"SLES_150.01", "SLES_150.01"}, {"a.bin.exe", "a.bin"}, {"", ""}};
    for (const auto& [name, stem] : rows) EXPECT_EQ(config_strip_image_ext(name), stem) << name;
}

TEST(MipsAluReadsReg, SourceRegistersByForm) {
    struct Row {
        const char* name;
        u32 word;
        u32 reg;
        bool reads;
    };
    // Words assembled by hand: opcode << 26 | rs << 21 | rt << 16 | rd << 11 | funct.
    const Row rows[] = {
        {"nop reads nothing", 0x00000000, 1, false},
        {"addiu $2,$3,1 reads rs", 0x24620001, 3, true},
        {"addiu $2,$3,1 does not read rt", 0x24620001, 2, false},
        {"register 0 never", 0x24620001, 0, false},
        {"register 32 never", 0x24620001, 32, false},
        {"xori reads rs", 0x38A40001, 5, true},
        {"lui reads nothing", 0x3C040001, 4, false},
        {"sll reads rt", 0x00041080, 4, true},
        {"sra does not read rs", 0x00A41083, 5, false},
        {"srav reads rs", 0x00A41007, 5, true},
        {"srav reads rt", 0x00A41007, 4, true},
        {"slt reads rt", 0x00A4102A, 4, true},
        {"sltu reads rs", 0x00A4102B, 5, true},
        {"nor reads rs", 0x00A41027, 5, true},
        {"mult never", 0x00A40018, 5, false},
        {"jr never", 0x00A00008, 5, false},
        {"funct 0x28 never", 0x00A41028, 5, false},
        {"lw never", 0x8CA40000, 5, false},
    };
    for (const Row& row : rows) EXPECT_EQ(mips_alu_reads_reg(row.word, row.reg), row.reads) << row.name;
}

class ProjectRootTest : public ::testing::Test {
protected:
    // The tests of this fixture share one path within a process, so SetUp clears it before use.
    // The process id keeps parallel runs apart.
    fs::path base_ = fs::temp_directory_path() / ("kelvane_root_" + std::to_string(getpid()));
    void SetUp() override {
        fs::remove_all(base_);
        fs::create_directories(base_);
    }
    void TearDown() override { fs::remove_all(base_); }
    // Only the existence of the file matters, not its content. The stream is a temporary, so it is
    // closed before the path is returned.
    fs::path touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        return path;
    }
};

// The search starts in the file's own folder, b, and goes up through a to proj.
TEST_F(ProjectRootTest, GitFolderTwoLevelsUp) {
    fs::create_directories(base_ / "proj" / ".git");
    const fs::path file = touch(base_ / "proj" / "a" / "b" / "game.toml");
    EXPECT_EQ(config_find_project_root(file), base_ / "proj");
}

TEST_F(ProjectRootTest, LicenceCountsOnlyBesideTheFile) {
    touch(base_ / "proj" / "licenses" / "kelvane-LICENSE");
    touch(base_ / "proj" / "CMakeLists.txt");
    const fs::path file = touch(base_ / "proj" / "sub" / "game.toml");
    // The licence one level up is not seen; the walk finds CMakeLists.txt there instead.
    EXPECT_EQ(config_find_project_root(file), base_ / "proj");
    // With the marker now beside the file, its own folder is chosen, even though CMakeLists.txt
    // still stands one level up.
    touch(base_ / "proj" / "sub" / "licenses" / "kelvane-LICENSE");
    EXPECT_EQ(config_find_project_root(file), base_ / "proj" / "sub");
}

TEST_F(ProjectRootTest, MarkerBeyondEightFoldersIsNotSeen) {
    touch(base_ / ".gitignore");
    fs::path deep = base_;
    // Builds d0/d1/.../d7 below the base, with the file in d7.
    for (int i = 0; i < 8; ++i) deep /= "d" + std::to_string(i);
    const fs::path file = touch(deep / "game.toml");
    // Eight folders are searched: d7 .. d0; the marker sits in the ninth.
    EXPECT_EQ(config_find_project_root(file), deep);
    const fs::path shallower = touch(deep.parent_path() / "game.toml");
    // One folder less: from d6 up to d0 is seven folders, so the base is the eighth and its
    // .gitignore is still seen.
    EXPECT_EQ(config_find_project_root(shallower), base_);
}

TEST(ResolvePath, RelativeJoinsTheRootAbsoluteStays) {
    const fs::path root = "/games/port";
    EXPECT_EQ(config_resolve_path(root, "cards"), fs::path("/games/port/cards"));
    // The path is joined as written: "." and ".." are kept and nothing is looked up on disk.
    EXPECT_EQ(config_resolve_path(root, "../x/./y"), fs::path("/games/port/../x/./y"));
    EXPECT_EQ(config_resolve_path(root, "/abs/file.bin"), fs::path("/abs/file.bin"));
    // An empty path has to give the root itself. Joining it with the / operator would add a
    // trailing separator, and the two paths would then compare as different.
    EXPECT_EQ(config_resolve_path(root, ""), root);
    // A relative root is made absolute against the current folder.
    EXPECT_EQ(config_resolve_path("rel", "f"), fs::current_path() / "rel" / "f");
}

// Returns the message with a prefix that tells which kind of exception was raised, or "" when the
// file parses. The handler for the library's syntax_error must stand first, because that type is
// also a std::exception and the general handler would take it.
std::string parse_error(const fs::path& path, size_t max_bytes = CONFIG_TOML_MAX_BYTES) {
    try {
        config_toml_parse_file(path, max_bytes);
    } catch (const toml::syntax_error& e) {
        return std::string("syntax: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "";
}

TEST(TomlFile, BoundsAndOpenErrors) {
    ConfigScratch scratch;
    // A folder exists but cannot be read as a file, so it must give an open error and not an empty
    // document.
    EXPECT_EQ(parse_error(scratch.dir()), "other: toml::parse: file open error -> " + scratch.dir().string());
    const fs::path ok = scratch.write("ok.toml", "a = [[1], {b = 2}]\ns = \"[[[[\"\n");
    EXPECT_EQ(parse_error(ok), "");
    EXPECT_EQ(parse_error(ok, 10), "syntax: file is too large");
    // The text is exactly 30 bytes long, 19 in the first line and 11 in the second, so a file as
    // large as the limit is still accepted.
    EXPECT_EQ(parse_error(ok, 30), "");
}

// Text that is not UTF-8 is refused before the library sees it (it reads past
// its buffer on some malformed sequences), with the first bad byte placed;
// well-formed sequences of every length pass.
TEST(TomlFile, TextThatIsNotUtf8IsRefusedWithItsPlace) {
    ConfigScratch scratch;
    // The place counts from 1 and points at the first byte of the bad sequence, even when a later
    // byte makes it bad: F4 90 80 80 is reported at F4, although F4 8F BF BF, the highest code
    // point, passes. In the cut text F4 is the sixth character of the second line, after b, a
    // blank, the equals sign, a blank and the quote. ED A0 80 would encode U+D800, and C0 AF is a
    // slash stretched to two bytes. Comments are checked as well.
    const struct {
        const char* name;
        std::string text;
        std::string error;  // empty: parses
    } rows[] = {
        {"two, three and four bytes", "a = \"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE \xF4\x8F\xBF\xBF\"\n", ""},
        {"a lead byte cut at the end", "a = 1\nb = '\xF4", "syntax: line 2, column 6: invalid UTF-8 (byte 0xF4)"},
        {"a lead byte before a quote", "[video]\nrenderer = '\xF4'\"opengl\"\n",
         "syntax: line 2, column 13: invalid UTF-8 (byte 0xF4)"},
        {"a lone continuation byte", "\x80 = 1\n", "syntax: line 1, column 1: invalid UTF-8 (byte 0x80)"},
        {"an overlong slash", "a = \"\xC0\xAF\"\n", "syntax: line 1, column 6: invalid UTF-8 (byte 0xC0)"},
        {"a surrogate", "a = \"\xED\xA0\x80\"\n", "syntax: line 1, column 6: invalid UTF-8 (byte 0xED)"},
        {"above U+10FFFF", "a = \"\xF4\x90\x80\x80\"\n", "syntax: line 1, column 6: invalid UTF-8 (byte 0xF4)"},
        {"in a comment", "# \xFF\na = 1\n", "syntax: line 1, column 3: invalid UTF-8 (byte 0xFF)"},
    };
    for (const auto& row : rows) {
        // Adds the row's name to a failure, since the comparison below does not print it.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_error(scratch.write("u.toml", row.text)), row.error);
    }
}

TEST(TomlFile, NestingLimit) {
    ConfigScratch scratch;
    // Gives balanced brackets: a depth of 2 makes "a = [[]]".
    const auto nested = [](int depth) {
        return "a = " + std::string(depth, '[') + std::string(depth, ']') + "\n";
    };
    const auto repeated = [](const std::string& text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    // Joins the parts with dots, so three parts make "k.k.k" and n parts hold n - 1 dots.
    const auto dotted = [](int parts) {
        std::string key = "k";
        for (int i = 1; i < parts; ++i) key += ".k";
        return key;
    };
    struct Row {
        const char* name;
        std::string text;
        bool too_deep;
    };
    // The limit is 64 levels, and for keys it applies to the dots: 65 parts have 64 and pass, 66
    // have 65 and do not. Brackets count only outside strings and comments, so the string rows
    // test where a string ends. In the multi-line row an escaped quote is followed by two more,
    // which do not close it, and of the four quotes at the end the first is still content. The row
    // after the comment one also ends its string with four quotes, and the 70 brackets behind it
    // must count. Dots in numbers and times must not add up.
    const Row rows[] = {
        {"64 arrays", nested(64), false},
        {"65 arrays", nested(65), true},
        {"inline tables", "a = " + std::string(65, '{') + "\n", true},
        {"brackets in basic string", "a = \"" + std::string(100, '[') + "\"\n", false},
        {"brackets in literal string", "a = '" + std::string(100, '[') + "'\n", false},
        {"brackets in multi-line string", "a = \"\"\"\n\\\"\"\"" + std::string(100, '[') + "\"\"\"\"\n",
         false},
        {"brackets in comment", "# " + std::string(100, '[') + "\na = 1\n", false},
        {"closing quotes then brackets", "a = [\"\"\"x\"\"\"\", " + std::string(70, '[') + "\n", true},
        {"65-part key", dotted(65) + " = 1\n", false},
        {"66-part key", dotted(66) + " = 1\n", true},
        {"66-part header", "[" + dotted(66) + "]\n", true},
        {"a dot per value", "a = [" + repeated("1.5, ", 100) + "2.5]\nt = 07:32:00.999\n", false},
    };
    for (const Row& row : rows) {
        const fs::path file = scratch.write("n.toml", row.text);
        const std::string error = parse_error(file);
        if (row.too_deep) {
            // The 65 open braces are never closed, so this row also shows that depth is refused
            // before the missing ends are noticed.
            EXPECT_EQ(error, "syntax: nesting is too deep") << row.name;
        } else {
            // Only the depth message is ruled out; whether the text parses in other respects is
            // not checked here.
            EXPECT_EQ(error.find("too deep"), std::string::npos) << row.name << ": " << error;
        }
    }
}

}  // namespace
