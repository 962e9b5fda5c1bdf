/*
 * Checks how PS-X EXE images are parsed, bounded and loaded, by building small images in memory
 * and comparing the verdict and the exact message text. An ExeSpec goes through make_exe to bytes,
 * then through parse to a PsxExeImage, or through the ExeFile fixture to disk and exe_load_file.
 * The tests of exe_check_bss and exe_check_text_size work on an image that is already parsed,
 * sometimes with its payload cut by hand to reach a state the parser would refuse. Since messages
 * are matched whole, a change of wording in the loader has to be made here too.
 */
#include "core/memory/exe_loader.h"
#include "fixture_missing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Stores v least significant byte first, the order the header fields use. Nothing checks the
// range, so offset + 3 must lie inside b.
void put32(std::vector<u8>& b, u32 offset, u32 v) {
    for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<u8>(v >> (8 * i));
}

// The defaults describe an image that parses without error or warning: 4 KiB at 0x80010000,
// entered at its first word, with no BSS. A case therefore names just the fields it disturbs.
struct ExeSpec {
    u32 pc0 = 0x80010000u;
    u32 t_addr = 0x80010000u;
    u32 t_size = 0x1000;
    u32 b_addr = 0;
    u32 b_size = 0;
    const char* magic = "PS-X EXE";
};

// A PS-X EXE image: header fields, then t_size payload bytes (non-zero).
std::vector<u8> make_exe(const ExeSpec& s, u64 payload_bytes = UINT64_MAX) {
    // UINT64_MAX means "as many bytes as t_size says". Another count makes the buffer disagree
    // with its own header, which the size tests rely on.
    const u64 n = payload_bytes == UINT64_MAX ? s.t_size : payload_bytes;
    std::vector<u8> b(EXE_HEADER_SIZE + n, 0);
    // Copies at most 8 characters and no terminator. A shorter magic such as "CPE" is followed by
    // the buffer's zeros, so the reader finds a NUL after three characters.
    std::memcpy(b.data(), s.magic, std::min<size_t>(8, std::strlen(s.magic)));
    put32(b, 0x10, s.pc0);
    put32(b, 0x18, s.t_addr);
    put32(b, 0x1C, s.t_size);
    put32(b, 0x28, s.b_addr);
    put32(b, 0x2C, s.b_size);
    // Setting bit 0 keeps each byte odd, hence non-zero even where i wraps at 256. The BSS overlap
    // test depends on this.
    for (u64 i = 0; i < n; ++i) b[EXE_HEADER_SIZE + i] = static_cast<u8>(i | 1);
    return b;
}

PsxExeImage parse(const std::vector<u8>& b, std::string& msg) {
    return exe_parse_buffer(b.data(), b.data() + b.size(), msg);
}

// One header fault, the label printed when its check fails, and the full message expected for it.
struct RejectCase {
    const char* name;
    ExeSpec spec;
    std::string message;
};

TEST(ExeLoader, EveryHeaderRejection) {
    const RejectCase cases[] = {
        {"magic", {.magic = "PS-X EXF"}, "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-X EXF'"},
        {"magic_stops_at_nul", {.magic = "CPE"}, "Invalid magic identifier. Expected 'PS-X EXE', got 'CPE'"},
        {"load_address_kuseg_high", {.t_addr = 0x20000000u},
         "Invalid load address 0x20000000. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 "
         "0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF"},
        {"load_address_past_8mib", {.t_addr = 0x80800000u},
         "Invalid load address 0x80800000. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 "
         "0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF"},
        {"zero_size", {.t_size = 0}, "Invalid file size: 0 bytes"},
        {"oversized", {.t_size = 0x800004}, "Suspicious file size: 8388612 bytes (> 8 MiB main-RAM window)"},
        {"overflows_ram", {.pc0 = 0x807FF000u, .t_addr = 0x807FF000u, .t_size = 0x2000},
         "Load region overflows RAM: 0x807FF000-0x80801000 (beyond 0x80800000)"},
        {"load_address_misaligned", {.pc0 = 0x80010004u, .t_addr = 0x80010002u},
         "Misaligned load address 0x80010002. Must be word-aligned (a multiple of 4)"},
        {"entry_misaligned", {.pc0 = 0x80010001u},
         "Misaligned entry point 0x80010001. Must be word-aligned (a multiple of 4)"},
        {"entry_misaligned_by_two", {.pc0 = 0x80010006u},
         "Misaligned entry point 0x80010006. Must be word-aligned (a multiple of 4)"},
        {"entry_not_in_ram", {.pc0 = 0xBFC00000u},
         "Invalid entry point 0xBFC00000. Must be in main RAM (KUSEG, KSEG0 or KSEG1)"},
        {"segments_differ", {.pc0 = 0x00010000u},
         "Entry point 0x00010000 (KUSEG) and load address 0x80010000 (KSEG0) are in different segments; an "
         "image has one link segment"},
    };
    for (const RejectCase& c : cases) {
        std::string msg;
        // Four payload bytes make 2052 in total, just enough to pass the minimum size. For most
        // cases that contradicts t_size, so getting the header's message also shows that the
        // header is judged before the file length is compared with it.
        const PsxExeImage img = parse(make_exe(c.spec, 4), msg);
        EXPECT_FALSE(img.valid) << c.name;
        EXPECT_EQ(msg, c.message) << c.name;
    }
}

TEST(ExeLoader, SizeAndBssRejections) {
    std::string msg;
    // One byte short of the 2048-byte header plus a single 4-byte word.
    std::vector<u8> small(2051, 0);
    EXPECT_FALSE(exe_parse_buffer(small.data(), small.data() + small.size(), msg).valid);
    EXPECT_EQ(msg, "Buffer too small: 2051 bytes (minimum 2052 bytes)");

    // The header promises 2048 + 4096 = 6144 bytes, but 0x800 payload bytes give 2048 + 2048 =
    // 4096.
    EXPECT_FALSE(parse(make_exe({}, 0x800), msg).valid);
    EXPECT_EQ(msg, "File size mismatch: header specifies 6144 bytes total (2048 + 4096), got 4096");

    // This BSS ends at 0x8000F100, well below the code, and is still refused: starting before the
    // load address is enough.
    ExeSpec before{.b_addr = 0x8000F000u, .b_size = 0x100};
    EXPECT_FALSE(parse(make_exe(before), msg).valid);
    EXPECT_EQ(msg, "BSS section [0x8000F000, 0x8000F100) begins before code [0x80010000, 0x80011000)");

    // The first 0x800 bytes of this BSS cover the payload from 0x80010800 to 0x80011000, which
    // make_exe filled with odd values.
    ExeSpec overlap{.b_addr = 0x80010800u, .b_size = 0x1000};
    EXPECT_FALSE(parse(make_exe(overlap), msg).valid);
    EXPECT_EQ(msg, "BSS section [0x80010800, 0x80011800) overlaps non-zero code/data [0x80010000, 0x80011000)");

    // Assembled by hand because parse would already refuse a payload of the wrong length; this way
    // exe_check_bss has to notice the mismatch itself.
    PsxExeImage image;
    image.header = {};
    std::vector<u8> ok = make_exe({});
    std::copy(ok.begin(), ok.begin() + EXE_HEADER_SIZE, image.header.begin());
    image.payload.resize(10);
    EXPECT_FALSE(exe_check_bss(image, msg));
    EXPECT_EQ(msg, "Code data size mismatch: header specifies 4096 bytes, got 10");
}

TEST(ExeLoader, ValidImagesAndTheEntryWarning) {
    // A marker text shows that a clean parse leaves the message alone instead of clearing it.
    std::string msg = "untouched";
    PsxExeImage img = parse(make_exe({}), msg);
    EXPECT_TRUE(img.valid);
    EXPECT_EQ(msg, "untouched");
    EXPECT_EQ(img.payload.size(), 0x1000u);
    EXPECT_EQ(exe_header_fields(img.header).t_addr, 0x80010000u);

    EXPECT_TRUE(parse(make_exe({.t_size = 4}), msg).valid) << "2052 bytes is the least file";

    // An entry point outside the payload is only a warning: the image stays valid and the message
    // is filled in. Callers can't take a non-empty message as failure.
    img = parse(make_exe({.pc0 = 0x80020000u}), msg);
    EXPECT_TRUE(img.valid);
    EXPECT_EQ(msg,
              "Warning: Entry point 0x80020000 is outside loaded range [0x80010000, 0x80011000). This may "
              "indicate overlay-based loading.");

    // BSS inside the payload where the payload is zero to its end.
    std::vector<u8> b = make_exe({.b_addr = 0xA0010800u, .b_size = 0x2000});
    // The KSEG1 address 0xA0010800 names the same RAM as 0x80010800, payload offset 0x800. Zeroing
    // from there to the end makes the overlap harmless, as clearing the BSS would change nothing.
    std::fill(b.begin() + EXE_HEADER_SIZE + 0x800, b.end(), 0);
    // Drops the entry warning left by the parse above, so that a failure below prints its own
    // text.
    msg.clear();
    EXPECT_TRUE(parse(b, msg).valid) << msg;
    // Ranges are half-open, so a BSS starting exactly at the code's end, 0x80011000, does not
    // overlap it.
    EXPECT_TRUE(parse(make_exe({.b_addr = 0x80011000u, .b_size = 0x100}), msg).valid) << "BSS after the code";
}

TEST(ExeLoader, GuardRecord) {
    struct Case {
        u32 length;
        u32 t_size;
        u32 expected;
    };
    // A length of 8 counts in a 12-byte payload but not in one of 8, so it must be less than
    // t_size. 4096 is accepted and 4100 is not, though 0x2000 bytes would hold it. A refused
    // length reads as 0 and leaves the image valid.
    const Case cases[] = {{2, 0x1000, 0}, {4100, 0x2000, 0}, {8, 8, 0}, {8, 12, 8}, {4096, 0x1004, 4096}, {0, 64, 0}};
    for (const Case& c : cases) {
        std::vector<u8> b = make_exe({.t_size = c.t_size});
        // The tag sits in the last 32 bytes of the header, with its length word directly after it
        // at 0x7E8; the payload starts at 0x800.
        std::memcpy(&b[0x7E0], "KLVNGRD1", 8);
        put32(b, 0x7E8, c.length);
        std::string msg;
        const PsxExeImage img = parse(b, msg);
        ASSERT_TRUE(img.valid) << msg;
        EXPECT_EQ(img.guard_length, c.expected) << c.length << " in " << c.t_size;
    }
}

struct TextSizeCase {
    const char* name;
    u32 pc0;
    u32 text_size;
    bool ok;
    std::string message;
    u32 payload_after;
};

TEST(ExeLoader, TextSizeFromTheGameDescription) {
    // The payload is 0x1234 bytes, so its page-rounded reservation is 0x2000, which is accepted
    // without changing the image. A smaller size cuts the payload and must be whole pages. In
    // "excludes_entry" the entry 0x80011100 lies inside the full payload, which ends at
    // 0x80011234, but beyond a cut at 0x80011000.
    const TextSizeCase cases[] = {
        {"page_rounded_reservation", 0x80010000u, 0x2000, true, "", 0x1234},
        {"equal", 0x80010000u, 0x1234, true, "", 0x1234},
        {"not_the_reservation", 0x80010000u, 0x3000, false,
         "game.text_size 0x3000 exceeds PS-X EXE size 0x1234 and is not its canonical page-rounded reservation",
         0x1234},
        {"truncated_to_a_page", 0x80010000u, 0x1000, true, "", 0x1000},
        {"truncated_unaligned_page", 0x80010000u, 0x800, false, "truncated game.text_size 0x800 must be 4 KiB page-aligned",
         0x1234},
        {"zero", 0x80010000u, 0, false, "game.text_size must be nonzero", 0x1234},
        {"unaligned", 0x80010000u, 0x1002, false, "game.text_size 0x1002 is not instruction-aligned", 0x1234},
        {"past_ram", 0x80010000u, 0x7F1000, false, "game.text_size 0x7F1000 extends past PS1 RAM", 0x1234},
        {"excludes_entry", 0x80011100u, 0x1000, false, "game.text_size 0x1000 excludes entry_pc 0x80011100", 0x1234},
    };
    for (const TextSizeCase& c : cases) {
        std::vector<u8> b = make_exe({.pc0 = c.pc0, .t_size = 0x1234});
        std::memcpy(&b[0x7E0], "KLVNGRD1", 8);
        put32(b, 0x7E8, 8);
        std::string msg;
        PsxExeImage img = parse(b, msg);
        ASSERT_TRUE(img.valid) << c.name << ": " << msg;
        ASSERT_EQ(img.guard_length, 8u);
        msg.clear();
        EXPECT_EQ(exe_check_text_size(img, c.text_size, msg), c.ok) << c.name;
        EXPECT_EQ(msg, c.message) << c.name;
        EXPECT_EQ(img.payload.size(), c.payload_after) << c.name;
        // Only a successful cut drops the guard length to 0; a refusal, or a size that keeps the
        // whole payload, leaves the 8 in place.
        EXPECT_EQ(img.guard_length, c.ok && c.text_size < 0x1234 ? 0u : 8u) << c.name;
        // The cut must also rewrite t_size in the header, or header and payload would disagree for
        // later checks.
        if (c.ok && c.text_size < 0x1234) EXPECT_EQ(exe_header_fields(img.header).t_size, c.text_size) << c.name;
    }
    std::string msg;
    PsxExeImage img = parse(make_exe({.t_size = 0x2000}), msg);
    // Leaves 256 bytes under a header that says 8192, so the bound must be refused before any
    // cutting.
    img.payload.resize(0x100);
    EXPECT_FALSE(exe_check_text_size(img, 0x1000, msg));
    EXPECT_EQ(msg, "cannot apply analysis bound: EXE payload is 256 bytes, header is 8192");
}

class ExeFile : public ::testing::Test {
protected:
    // The test's name is part of the path, which keeps the fixture's tests out of each other's
    // directories.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("kelvane_exe_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                 "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string write(const char* name, const std::vector<u8>& bytes) {
        const auto path = dir / name;
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before its path is handed to the loader.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
};

TEST_F(ExeFile, LoadsAndRejectsFiles) {
    std::string msg;
    EXPECT_FALSE(exe_load_file((dir / "missing.exe").string(), msg).valid);
    EXPECT_EQ(msg, "Failed to open file: " + (dir / "missing.exe").string());

    EXPECT_FALSE(exe_load_file(write("small.exe", std::vector<u8>(2051, 0)), msg).valid);
    EXPECT_EQ(msg, "File too small: 2051 bytes (minimum 2052 bytes)");

    const PsxExeImage img = exe_load_file(write("ok.exe", make_exe({.t_size = 4})), msg);
    EXPECT_TRUE(img.valid);
    EXPECT_EQ(img.payload.size(), 4u);

    EXPECT_FALSE(exe_load_file(write("bad.exe", make_exe({.magic = "XXXXXXXX"})), msg).valid);
    EXPECT_EQ(msg, "Invalid magic identifier. Expected 'PS-X EXE', got 'XXXXXXXX'");
}

TEST_F(ExeFile, AnOutsizedFileIsRefusedFromItsHeader) {
    // A sparse file longer than 2048 + 8 MiB: only its header is read, and the
    // message still names the real length.
    const std::string path = write("huge.exe", make_exe({}, 0));
    // The extra 4 GiB catches a length held in 32 bits: 4303357952 would wrap to 8390656, exactly
    // a header plus 8 MiB.
    const u64 length = 2048ull + 0x800000 + 0x100000000ull;
    std::filesystem::resize_file(path, length);
    std::string msg;
    EXPECT_FALSE(exe_load_file(path, msg).valid);
    EXPECT_EQ(msg, "File size mismatch: header specifies 6144 bytes total (2048 + 4096), got " + std::to_string(length));

    // One byte more than a header with a full 8 MiB payload, the nearest length above that limit.
    std::filesystem::resize_file(path, 2048 + 0x800001);
    EXPECT_FALSE(exe_load_file(path, msg).valid);
    EXPECT_EQ(msg, "File size mismatch: header specifies 6144 bytes total (2048 + 4096), got 8390657");
}

}  // namespace

#ifdef KELVANE_HELLO_EXE
namespace {

// A real PS-X EXE built from C by the fixture toolchain.
TEST(ExeLoader, LoadsTheHelloSampleBuiltFromC) {
    std::string msg;
    PsxExeImage img = exe_load_file(KELVANE_HELLO_EXE, msg);
    ASSERT_TRUE(img.valid) << msg;
    EXPECT_TRUE(msg.empty()) << msg;
    const PsxExeHeaderFields f = exe_header_fields(img.header);
    EXPECT_EQ(f.t_addr, 0x80010000u);
    EXPECT_GE(f.pc0, f.t_addr);
    EXPECT_LT(f.pc0, f.t_addr + f.t_size);
    EXPECT_EQ(f.t_size % 4, 0u);
    EXPECT_EQ(img.payload.size(), f.t_size);
    EXPECT_EQ(std::filesystem::file_size(KELVANE_HELLO_EXE), EXE_HEADER_SIZE + f.t_size);
    EXPECT_TRUE(exe_check_bss(img, msg)) << msg;
    // Rounds up to the next 4 KiB page, for example 0x1234 to 0x2000; a size already on a page
    // boundary stays as it is.
    const u32 reservation = (f.t_size + 4095) & ~4095u;
    EXPECT_TRUE(exe_check_text_size(img, reservation, msg)) << msg;
}

}  // namespace
#else
FIXTURE_MISSING(ExeLoaderSample, "the hello sample program (KELVANE_HELLO_EXE)")
#endif
