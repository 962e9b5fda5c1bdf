// Text handling of the kernel built for the host: printf formatting, SYSTEM.CNF,
// the number parsers' prefixes, and ISO 9660 lookup on a small image.
#include "bios_host_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

extern "C" {
s32 k_atoi(const char* s);
u32 k_strtoul(const char* s, char** end, int base);
char* k_strstr(const char* s, const char* sub);
char* k_strtok(char* s, const char* delims);
int k_rand(void);
void k_srand(u32 seed);
}

using bios_test::GuestRam;

namespace {

// Output callback for k_format: user carries the std::string that format() passes as &out, and
// each character is pushed to its end.
void append(int c, void* user) { static_cast<std::string*>(user)->push_back(static_cast<char>(c)); }

// Strings for %s live in guest RAM: arguments are 32-bit guest addresses.
std::string format(GuestRam& ram, const char* fmt, std::initializer_list<u32> args) {
    // The copy gives k_format one flat array of 32-bit words. For an empty list data() may be
    // null, so such a format must consume no argument, as "%%" does.
    std::vector<u32> words(args);
    std::string out;
    k_format(append, &out, fmt, words.data());
    (void)ram;
    return out;
}

TEST(Printf, Conversions) {
    GuestRam ram;
    // Offset 0x1000 of guest RAM is what the %s cases name as 0x80001000; change both together.
    std::strcpy(reinterpret_cast<char*>(&ram.bytes[0x1000]), "text");
    struct Case {
        const char* fmt;
        // Case must stay an aggregate: the arrays behind args then live as long as cases. A
        // constructor taking the list could leave args dangling.
        std::initializer_list<u32> args;
        const char* want;
    };
    // Arguments are raw words: u32(-42) prints as -42 under %d, and %hd cuts 0x1FFFF to 0xFFFF,
    // which is -1. A '*' takes its width from the list before the value, so {4, 9} gives "[   9]".
    // The sign counts towards a zero-padded width (-0042), and %#x gives 0 no prefix.
    const Case cases[] = {
        {"plain %% line\n", {}, "plain % line\n"},
        {"%d %i %D", {u32(-42), 7, 0x80000000u}, "-42 7 -2147483648"},
        {"%u %x %X %o", {0xFFFFFFFFu, 0xBEEF, 0xBEEF, 8}, "4294967295 beef BEEF 10"},
        {"[%5d][%-5d][%05d]", {42, 42, u32(-42)}, "[   42][42   ][-0042]"},
        {"[%+d][% d][%+d]", {5, 5, u32(-5)}, "[+5][ 5][-5]"},
        {"%#x %#X %#o %#x", {255, 255, 8, 0}, "0xff 0XFF 010 0"},
        {"[%.3d][%8.3x]", {7, 0xA}, "[007][     00a]"},
        {"[%*d][%-*d]", {4, 9, 3, 9}, "[   9][9  ]"},
        {"%hd %hx", {0x1FFFF, 0x12345}, "-1 2345"},
        {"%c%c", {'o', 'k'}, "ok"},
        {"[%s][%6s][%-6s][%.2s]", {0x80001000, 0x80001000, 0x80001000, 0x80001000},
         "[text][  text][text  ][te]"},
        {"%s", {0}, "<NULL>"},
        {"%p", {0x80010000}, "80010000"},
        {"%lx %Lx", {0x10, 0x20}, "10 20"},
        {"trailing %", {}, "trailing "},
    };
    for (const Case& c : cases) EXPECT_EQ(format(ram, c.fmt, c.args), c.want) << c.fmt;
}

TEST(Printf, CountStoresTheCharactersSoFar) {
    GuestRam ram;
    // %n stores 3 after "abc"; " de" adds three more, so %hn stores 6.
    format(ram, "abc%n de%hn", {0x80002000, 0x80002004});
    EXPECT_EQ(ram.word(0x2000), 3u);
    // %hn writes a halfword, so the upper half of the word is masked off.
    EXPECT_EQ(ram.word(0x2004) & 0xFFFF, 6u);
}

TEST(SystemCnf, KeysValuesAndDefaults) {
    struct Case {
        const char* text;
        const char* boot;
        const char* args;
        u32 tcbs, events, stack;
    };
    // Values are hexadecimal: EVENT = 20 gives 0x20. EVENT = 10 equals the default 16, so the
    // second case is the one that tells a parsed value from a default. Text after the blank in
    // BOOT's value goes to args.
    const Case cases[] = {
        {"BOOT = cdrom:\\SLUS_012.34;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n",
         "cdrom:\\SLUS_012.34;1", "", 4, 0x10, 0x801FFFF0},
        {"BOOT=cdrom:\\EXE\\MAIN.EXE;1 debug level\nTCB=8\nEVENT=20\nSTACK=801FFF00\n",
         "cdrom:\\EXE\\MAIN.EXE;1", "debug level", 8, 0x20, 0x801FFF00},
        {"", "cdrom:PSX.EXE;1", "", 4, 16, 0x801FFF00},
        {"BOOT = cdrom:GAME.EXE;1\n", "cdrom:GAME.EXE;1", "", 4, 16, 0x801FFF00},
        // Unparsable or out-of-range values keep the defaults; keys ignore case.
        {"tcb = zz\nEVENT = 1000\nSTACK =\nboot = cdrom:A.EXE\n", "cdrom:A.EXE", "", 4, 16,
         0x801FFF00},
        {"  BOOT\t=\tcdrom:X.EXE;1  \r\nNOISE\r\n\r\nTCB = 0\r\n", "cdrom:X.EXE;1", "", 4, 16,
         0x801FFF00},
    };
    for (const Case& c : cases) {
        SystemCnf cnf;
        k_parse_system_cnf(c.text, static_cast<u32>(std::strlen(c.text)), &cnf);
        EXPECT_STREQ(cnf.boot, c.boot) << c.text;
        EXPECT_STREQ(cnf.args, c.args) << c.text;
        EXPECT_EQ(cnf.tcbs, c.tcbs) << c.text;
        EXPECT_EQ(cnf.events, c.events) << c.text;
        EXPECT_EQ(cnf.stack, c.stack) << c.text;
    }
}

TEST(SystemCnf, LengthBoundsTheScanAndLongValuesAreCut) {
    const std::string text = "TCB = 8\nEVENT = 20";
    SystemCnf cnf;
    // "TCB = 8\n" is exactly 8 bytes, so EVENT lies past the length and keeps its default 16
    // instead of 0x20.
    k_parse_system_cnf(text.data(), 8, &cnf);  // only the first line
    EXPECT_EQ(cnf.tcbs, 8u);
    EXPECT_EQ(cnf.events, 16u);
    // The value is 306 characters long; boot keeps 127 of them plus the terminator.
    const std::string longname = "BOOT = cdrom:" + std::string(300, 'A');
    k_parse_system_cnf(longname.data(), static_cast<u32>(longname.size()), &cnf);
    EXPECT_EQ(std::strlen(cnf.boot), 127u);
}

TEST(Numbers, PrefixesAndQuirksOfTheKernelParsers) {
    char* end = nullptr;
    EXPECT_EQ(k_strtol("  -123xyz", &end, 10), -123);
    EXPECT_STREQ(end, "xyz");
    EXPECT_EQ(k_strtol("0x1F", nullptr, 10), 0x1F);    // prefix overrides the base
    // 0, b and 1 are all hex digits too: without the prefix rule this would read as 0xB101.
    EXPECT_EQ(k_strtol("0b101", nullptr, 16), 5);
    EXPECT_EQ(k_strtol("o17", nullptr, 10), 15);
    EXPECT_EQ(k_strtol("z", nullptr, 36), 35);
    EXPECT_EQ(k_strtol("12", nullptr, 99), 12);         // bad base means 10
    EXPECT_EQ(k_strtol("", &end, 10), 0);
    // The scan stops at '-' before any digit, hence 0.
    EXPECT_EQ(k_strtoul("-5", nullptr, 10), 0u);        // no sign
    EXPECT_EQ(k_atoi("010"), 8);                        // leading 0: octal
    EXPECT_EQ(k_atoi("-0x10"), -16);
}

TEST(Strings, StandardResultsWhereTheConsoleErred) {
    // The match tried at the first 'a' fails at the third character; the search must restart one
    // character on, not after the mismatch.
    EXPECT_STREQ(k_strstr("aaab", "aab"), "aab");
    EXPECT_EQ(k_memcmp("abcd", "abxd", 4), 'c' - 'x');
    EXPECT_EQ(k_strcmp(nullptr, nullptr), 0);
    EXPECT_EQ(k_strcmp(nullptr, "a"), -1);
    EXPECT_EQ(k_strcmp("a", nullptr), 1);
    // 0x80 counts as -128, so the difference is 97 + 128 = 225; unsigned bytes would give -31.
    EXPECT_GT(k_strcmp("a", "\x80"), 0);  // bytes compare sign-extended
    char text[] = "a,b;;c";
    EXPECT_STREQ(k_strtok(text, ",;"), "a");
    text[2] = 'X';  // the kernel tokenises its own copy
    EXPECT_STREQ(k_strtok(nullptr, ",;"), "b");
    EXPECT_STREQ(k_strtok(nullptr, ",;"), "c");
    EXPECT_EQ(k_strtok(nullptr, ",;"), nullptr);
    EXPECT_EQ(k_memcpy(nullptr, "x", 1), nullptr);
    // The buffer has 7 bytes, so this relies on k_memset refusing a size with the top bit set
    // before it writes.
    EXPECT_EQ(k_memset(text, 0, 0x80000000u), nullptr);
}

TEST(Strings, RandIsTheKernelsGenerator) {
    k_srand(1);
    u32 x = 1;
    for (int i = 0; i < 5; ++i) {
        // One step modulo 2^32, of which bits 16 to 30 are returned: from seed 1, x becomes
        // 0x41C67EA6 and the result is 0x41C6 = 16838.
        x = x * 0x41C64E6Du + 0x3039u;
        EXPECT_EQ(k_rand(), static_cast<int>((x >> 16) & 0x7FFF));
    }
}

// A minimal ISO 9660 image: PVD at 16, root directory at 20 (two sectors),
// subdirectory DATA at 22.
struct Iso {
    std::map<u32, std::vector<u8>> sectors;
    // Creates the sector zero-filled on first use and returns the existing one unchanged
    // afterwards. References stay valid while other sectors are added, since a map does not move
    // its elements.
    std::vector<u8>& sector(u32 lba) {
        auto& s = sectors[lba];
        s.resize(0x800);
        return s;
    }
    static void put32(u8* p, u32 v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
    }
    // Writes one directory record and returns the offset for the next. The length is 0x21 fixed
    // bytes plus the name, rounded up to even: "DATA" gives 0x26. Just the little-endian halves of
    // the LBA and size are filled in. The record must fit within the sector, as nothing here
    // checks it.
    static u32 record(std::vector<u8>& s, u32 off, const std::string& name, u32 lba, u32 size,
                      bool dir) {
        const u32 len = static_cast<u32>((0x21 + name.size() + 1) & ~1u);
        s[off] = static_cast<u8>(len);
        put32(&s[off + 2], lba);
        put32(&s[off + 0x0A], size);
        s[off + 0x19] = dir ? 2 : 0;
        s[off + 0x20] = static_cast<u8>(name.size());
        std::memcpy(&s[off + 0x21], name.data(), name.size());
        return off + len;
    }
    Iso() {
        auto& pvd = sector(16);
        pvd[0] = 1;
        std::memcpy(&pvd[1], "CD001", 5);
        // The one-byte names 0 and 1 stand for the directory itself and its parent. Size 0x1000
        // makes the root span sectors 20 and 21.
        record(pvd, 0x9C, std::string(1, '\0'), 20, 0x1000, true);
        auto& root = sector(20);
        u32 off = record(root, 0, std::string(1, '\0'), 20, 0x1000, true);
        off = record(root, off, std::string(1, '\1'), 20, 0x1000, true);
        off = record(root, off, "DATA", 22, 0x800, true);
        record(root, off, "SYSTEM.CNF;1", 30, 68, false);
        auto& root2 = sector(21);  // the directory's second sector
        record(root2, 0, "ZZZ.BIN;1", 31, 0x1800, false);
        auto& data = sector(22);
        // The files' own sectors (30, 31, 40) are left out, so reading one fails.
        record(data, 0, "MAIN.EXE;1", 40, 0x9000, false);
    }
};

// Sector reader handed to iso_find: a sector absent from the map is a read error, and buf must
// hold 0x800 bytes.
int iso_read(void* user, u32 lba, u8* buf) {
    auto* iso = static_cast<Iso*>(user);
    auto it = iso->sectors.find(lba);
    if (it == iso->sectors.end()) return -1;
    std::memcpy(buf, it->second.data(), 0x800);
    return 0;
}

TEST(IsoLookup, PathsNamesAndErrors) {
    Iso iso;
    std::vector<u8> buf(0x800);
    struct Case {
        const char* path;
        int result;
        u32 lba, size;
        int dir;
    };
    // "\\SYSTEM.CNF;1\\X" must give ENOENT, not a read error: a file is not entered as a
    // directory. "\\SYSTEM.CN" shows that a mere prefix of a name does not match.
    const Case cases[] = {
        {"\\SYSTEM.CNF;1", 0, 30, 68, 0},
        {"system.cnf", 0, 30, 68, 0},  // case and version are optional
        {"/DATA/MAIN.EXE;1", 0, 40, 0x9000, 0},
        {"\\data\\main.exe", 0, 40, 0x9000, 0},
        {"\\ZZZ.BIN;1", 0, 31, 0x1800, 0},  // second directory sector
        {"\\DATA", 0, 22, 0x800, 1},
        {"\\MISSING.EXE;1", CARDFS_ENOENT, 0, 0, 0},
        {"\\SYSTEM.CNF;1\\X", CARDFS_ENOENT, 0, 0, 0},
        {"\\SYSTEM.CN", CARDFS_ENOENT, 0, 0, 0},
    };
    for (const Case& c : cases) {
        u32 lba = 0, size = 0;
        int dir = -1;
        EXPECT_EQ(iso_find(iso_read, &iso, buf.data(), c.path, &lba, &size, &dir), c.result)
            << c.path;
        if (c.result) continue;
        EXPECT_EQ(lba, c.lba) << c.path;
        EXPECT_EQ(size, c.size) << c.path;
        EXPECT_EQ(dir, c.dir) << c.path;
    }
    // Without the volume descriptor the lookup fails on a read, which must be reported as EIO and
    // not as a missing file.
    iso.sectors.erase(16);
    u32 lba, size;
    int dir;
    EXPECT_EQ(iso_find(iso_read, &iso, buf.data(), "\\A", &lba, &size, &dir), CARDFS_EIO);
}

TEST(IsoLookup, DamagedRecordsEndTheScanSafely) {
    Iso iso;
    auto& root = iso.sector(20);
    // Offset 0x44 follows the two 0x22-byte records for self and parent, so this overwrites DATA's
    // length. SYSTEM.CNF lies behind it in the same sector and is therefore no longer found.
    root[0x22 * 2] = 0x10;  // a record shorter than its fixed part
    std::vector<u8> buf(0x800);
    u32 lba, size;
    int dir;
    EXPECT_EQ(iso_find(iso_read, &iso, buf.data(), "\\SYSTEM.CNF", &lba, &size, &dir),
              CARDFS_ENOENT);
}

}  // namespace
