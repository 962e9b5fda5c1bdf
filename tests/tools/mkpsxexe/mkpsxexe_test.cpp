// PS-X EXE writer: header fields, padding, the ELF reader, rejection of images
// the kernel could not load, and the tool's command line.
#include "elf_image.h"
#include "psxexe_writer.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace mkpsxexe;

namespace {

// Assembles a little-endian word from four bytes. Each byte is widened to u32 before its shift, so
// a top byte of 0x80 or more does not land in a signed int. There is no bounds check, so callers
// make sure of the vector's size first.
u32 word_at(const std::vector<u8>& bytes, size_t offset) {
    return u32{bytes[offset]} | u32{bytes[offset + 1]} << 8 | u32{bytes[offset + 2]} << 16 |
           u32{bytes[offset + 3]} << 24;
}

// Overwrites the low size bytes of value in place, lowest first: put(elf, 16, 2, 2) stores 02 00.
// The vector does not grow, so the bytes must already exist, and size may be at most 4.
void put(std::vector<u8>& bytes, size_t offset, u32 value, int size = 4) {
    for (int i = 0; i < size; ++i) bytes[offset + i] = static_cast<u8>(value >> (8 * i));
}

// A file that cannot be opened gives an empty vector and no error, so a caller notices it only
// through its own checks on the contents or size.
std::vector<u8> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One PT_LOAD entry. memsz is kept apart from data.size() so that a test can ask for a zero-filled
// tail (memsz larger) or a malformed header.
struct Segment {
    u32 vaddr;
    std::vector<u8> data;
    u32 memsz;
};

// A minimal ELF32 little-endian MIPS executable with the given PT_LOAD segments.
std::vector<u8> make_elf(u32 entry, const std::vector<Segment>& segments) {
    // The ELF32 header takes 52 bytes and each program header 32, so with two segments the data
    // starts at 52 + 64 = 116.
    const u32 phoff = 52, data_start = phoff + 32 * static_cast<u32>(segments.size());
    // All headers are reserved at once, zeroed. Fields not set below stay 0, and elf.size() is
    // from here on the file offset of the next segment's data.
    std::vector<u8> elf(data_start, 0);
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7F escape. The three 1 bytes after the magic mean 32-bit class, little endian and version
    // 1.
    std::memcpy(elf.data(), "\x7F" "ELF\x01\x01\x01", 7);
    put(elf, 16, 2, 2);  // ET_EXEC
    put(elf, 18, 8, 2);  // EM_MIPS
    put(elf, 20, 1);
    put(elf, 24, entry);
    put(elf, 28, phoff);
    put(elf, 40, 52, 2);
    put(elf, 42, 32, 2);
    put(elf, 44, static_cast<u32>(segments.size()), 2);
    for (size_t i = 0; i < segments.size(); ++i) {
        const size_t ph = phoff + 32 * i;
        put(elf, ph, 1);  // PT_LOAD
        // The data offset is taken from the current size, so this must come before the insert that
        // appends the segment's bytes.
        put(elf, ph + 4, static_cast<u32>(elf.size()));
        put(elf, ph + 8, segments[i].vaddr);
        put(elf, ph + 12, segments[i].vaddr);
        put(elf, ph + 16, static_cast<u32>(segments[i].data.size()));
        put(elf, ph + 20, segments[i].memsz);
        elf.insert(elf.end(), segments[i].data.begin(), segments[i].data.end());
    }
    return elf;
}

// The smallest layout that suits a short payload: the entry is the first loaded word. Tests change
// single fields from here, so a refusal comes from what they changed.
ExeLayout base_layout() {
    ExeLayout layout;
    layout.pc0 = 0x80010000;
    layout.t_addr = 0x80010000;
    return layout;
}

}  // namespace

// Gives every address and size field a value of its own, so that two swapped fields would show.
TEST(PsxExeWriter, WritesEveryHeaderFieldAndPadsToWholeSectors) {
    ExeLayout layout = base_layout();
    layout.pc0 = 0x80010004;
    layout.gp0 = 0x80018000;
    layout.d_addr = 0x80010400;
    layout.d_size = 0x10;
    // The payload ends at 0x80010801 and its padding at 0x80011000, so this BSS starts inside the
    // padding. That is allowed, as only the unpadded payload counts as occupied.
    layout.b_addr = 0x80010808;
    layout.b_size = 0x100;
    layout.s_addr = 0x801FFF00;
    layout.s_size = 0x20;
    const std::vector<u8> payload(0x801, 0x5A);  // one byte past a sector
    std::vector<u8> exe;
    std::string error;
    ASSERT_TRUE(build_exe(layout, payload, exe, error)) << error;

    // A 0x800 byte header, then 0x801 payload bytes rounded up to two sectors of 0x800.
    ASSERT_EQ(exe.size(), 0x800u + 0x1000u);
    // memcmp over 16 bytes also covers the eight zeros after the magic, where a string compare
    // would stop at the first.
    EXPECT_EQ(std::memcmp(exe.data(), "PS-X EXE\0\0\0\0\0\0\0\0", 16), 0);
    const std::pair<u32, u32> fields[] = {
        {0x10, 0x80010004}, {0x14, 0x80018000}, {0x18, 0x80010000}, {0x1C, 0x1000},
        {0x20, 0x80010400}, {0x24, 0x10},       {0x28, 0x80010808}, {0x2C, 0x100},
        {0x30, 0x801FFF00}, {0x34, 0x20}};
    for (auto [offset, value] : fields) EXPECT_EQ(word_at(exe, offset), value) << "offset " << offset;
    for (u32 off = 0x38; off < 0x4C; ++off) EXPECT_EQ(exe[off], 0) << "saved registers " << off;
    EXPECT_STREQ(reinterpret_cast<const char*>(exe.data() + 0x4C),
                 "Sony Computer Entertainment Inc. for North America area");
    // The marker has 55 characters and its terminator, 56 bytes in all, so the rest of the header
    // from 0x84 on must be zero.
    for (size_t off = 0x4C + 56; off < 0x800; ++off) ASSERT_EQ(exe[off], 0) << off;
    EXPECT_EQ(exe[0x800], 0x5A);
    // Offset 0x1000 holds payload byte 0x800, the last one, alone in the second sector. Everything
    // after it is padding.
    EXPECT_EQ(exe[0x800 + 0x800], 0x5A);
    for (size_t off = 0x800 + 0x801; off < exe.size(); ++off) ASSERT_EQ(exe[off], 0) << off;
}

// Takes each region name through parse_region and build_exe to the text at 0x4C. With "none" the
// first byte there must already be zero.
TEST(PsxExeWriter, RegionMarkers) {
    const struct {
        const char* name;
        const char* text;
    } cases[] = {{"japan", "Sony Computer Entertainment Inc. for Japan area"},
                 {"america", "Sony Computer Entertainment Inc. for North America area"},
                 {"europe", "Sony Computer Entertainment Inc. for Europe area"},
                 {"none", ""}};
    for (const auto& c : cases) {
        ExeLayout layout = base_layout();
        ASSERT_TRUE(parse_region(c.name, layout.region)) << c.name;
        std::vector<u8> exe;
        std::string error;
        ASSERT_TRUE(build_exe(layout, std::vector<u8>(4), exe, error)) << error;
        EXPECT_STREQ(reinterpret_cast<const char*>(exe.data() + 0x4C), c.text) << c.name;
    }
    Region region;
    EXPECT_FALSE(parse_region("usa", region));
}

// Each row breaks one rule of build_exe. The expected message is compared as well, since a row
// refused for some other reason would otherwise pass unnoticed.
TEST(PsxExeWriter, RejectsImagesTheKernelCannotLoad) {
    struct Case {
        const char* meaning;
        // A b_size of 0 means no BSS, which keeps the BSS checks out of the rows about the payload
        // and the entry. The entry is bounded by the unpadded payload: 16 bytes at 0x80010000 make
        // 0x80010010 too high, though the padding reaches 0x80010800.
        u32 t_addr, pc0, b_addr, b_size;
        size_t payload;
        const char* message;
    } cases[] = {
        {"empty payload", 0x80010000, 0x80010000, 0, 0, 0, "empty payload"},
        {"payload larger than RAM", 0x80000000, 0x80000000, 0, 0, 0x800001, "exceeds the 8 MiB"},
        {"load address in the scratchpad", 0x1F800000, 0x1F800000, 0, 0, 4, "not in main RAM"},
        {"load address in the BIOS ROM", 0xBFC00000, 0xBFC00000, 0, 0, 4, "not in main RAM"},
        {"load address past 8 MiB", 0x80800000, 0x80800000, 0, 0, 4, "not in main RAM"},
        {"load address not word aligned", 0x80010002, 0x80010002, 0, 0, 4, "not word aligned"},
        {"padded payload runs past RAM", 0x807FF000, 0x807FF000, 0, 0, 0x1001, "past the end of main RAM"},
        {"entry before the payload", 0x80010000, 0x8000FFFC, 0, 0, 16, "entry point 0x8000FFFC"},
        {"entry at the payload's end", 0x80010000, 0x80010010, 0, 0, 16, "entry point 0x80010010"},
        {"entry not word aligned", 0x80010000, 0x80010002, 0, 0, 16, "entry point 0x80010002"},
        {"BSS inside the payload", 0x80010000, 0x80010000, 0x8001000C, 8, 16, "inside the payload"},
        {"BSS not word aligned", 0x80010000, 0x80010000, 0x80010012, 8, 16, "not word aligned"},
        {"BSS in another segment", 0x80010000, 0x80010000, 0x00020000, 8, 16, "not in main RAM beside"},
        {"BSS past the end of RAM", 0x80010000, 0x80010000, 0x807FFFF0, 0x20, 16, "not in main RAM beside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meaning);
        ExeLayout layout = base_layout();
        layout.t_addr = c.t_addr;
        layout.pc0 = c.pc0;
        layout.b_addr = c.b_addr;
        layout.b_size = c.b_size;
        std::vector<u8> exe;
        std::string error;
        EXPECT_FALSE(build_exe(layout, std::vector<u8>(c.payload), exe, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// The end of RAM is an exclusive bound: 0x80000000 + 0x800000 = 0x80800000 is accepted, and so is
// a BSS from 0xA07FFFF0 with 0x10 bytes, which ends at 0xA0800000.
TEST(PsxExeWriter, AcceptsImagesReachingTheEndOfRam) {
    std::vector<u8> exe;
    std::string error;
    ExeLayout whole = base_layout();
    whole.t_addr = whole.pc0 = 0x80000000;
    EXPECT_TRUE(build_exe(whole, std::vector<u8>(0x800000), exe, error)) << error;
    ExeLayout last = base_layout();
    last.t_addr = last.pc0 = 0xA07FF800;  // KSEG1, last sector
    last.b_addr = 0xA07FFFF0;             // BSS in the padding of the last sector
    last.b_size = 0x10;
    EXPECT_TRUE(build_exe(last, std::vector<u8>(0x700), exe, error)) << error;
    // The same vector held the 8 MiB image before, so this size also shows that build_exe replaces
    // its output and does not append to it.
    EXPECT_EQ(exe.size(), 0x1000u);
}

// The first segment ends at 0x8001000C and the second starts at 0x80010020, so the image has 0x20
// + 4 = 0x24 bytes with zeros in between. The second segment's 0x40 bytes in memory less 4 in the
// file leave 0x3C of BSS from 0x80010024.
TEST(ElfImage, ReadsSegmentsGapsAndBss) {
    const std::vector<u8> elf = make_elf(
        0x80010008, {{0x80010000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 12},
                     {0x80010020, {0xAA, 0xBB, 0xCC, 0xDD}, 0x40}});
    ElfImage image;
    std::string error;
    ASSERT_TRUE(read_elf_image(elf, image, error)) << error;
    EXPECT_EQ(image.entry, 0x80010008u);
    EXPECT_EQ(image.load_addr, 0x80010000u);
    ASSERT_EQ(image.bytes.size(), 0x24u);
    EXPECT_EQ(image.bytes[11], 12);
    for (size_t i = 12; i < 0x20; ++i) EXPECT_EQ(image.bytes[i], 0) << "gap byte " << i;
    EXPECT_EQ(word_at(image.bytes, 0x20), 0xDDCCBBAAu);
    EXPECT_EQ(image.bss_addr, 0x80010024u);
    EXPECT_EQ(image.bss_size, 0x3Cu);
}

// Most cases change one field of a valid 88 byte file (52 + 32 + 4); the others need segments that
// contradict each other and are built by make_elf.
TEST(ElfImage, RejectsMalformedFiles) {
    const std::vector<u8> good = make_elf(0x80010000, {{0x80010000, {1, 2, 3, 4}, 4}});
    struct Case {
        const char* meaning;
        std::vector<u8> file;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({"too short", std::vector<u8>(good.begin(), good.begin() + 40), "not an ELF"});
    // Works on a copy, so good stays valid for the next case. Offsets from 52 on lie in the only
    // program header: +8 is the address, +16 the file size, +20 the memory size.
    auto edited = [&](size_t offset, u32 value, int size) {
        std::vector<u8> f = good;
        put(f, offset, value, size);
        return f;
    };
    cases.push_back({"64-bit class", edited(4, 2, 1), "32-bit little-endian"});
    cases.push_back({"big endian", edited(5, 2, 1), "32-bit little-endian"});
    cases.push_back({"x86 machine", edited(18, 3, 2), "not a MIPS executable"});
    cases.push_back({"relocatable object", edited(16, 1, 2), "not a MIPS executable"});
    cases.push_back({"program headers past the end", edited(44, 200, 2), "outside the file"});
    cases.push_back({"segment data past the end", edited(52 + 16, 0x1000, 4), "outside the file"});
    cases.push_back({"file size above memory size", edited(52 + 20, 2, 4), "outside the file"});
    // Four bytes from 0xFFFFFFFE would end at 2 after the 32-bit sum wraps.
    cases.push_back({"segment wraps the address space", edited(52 + 8, 0xFFFFFFFE, 4), "address space"});
    // The file bytes only touch at 0x80010004; the overlap comes from the first segment's memory
    // size of 8, so the zero-filled tail has to count too.
    cases.push_back({"overlapping segments",
                     make_elf(0x80010000, {{0x80010000, {1, 2, 3, 4}, 8}, {0x80010004, {5, 6, 7, 8}, 4}}),
                     "overlap"});
    cases.push_back({"only zero-filled memory", make_elf(0x80010000, {{0x80010000, {}, 16}}),
                     "no loadable bytes"});
    // The zero-filled bytes 0x80010004 to 0x80010010 are followed by loaded ones. The EXE header
    // has room for a single BSS range, and it has to lie after the payload.
    cases.push_back({"BSS between loaded bytes",
                     make_elf(0x80010000, {{0x80010000, {1, 2, 3, 4}, 16}, {0x80010010, {5, 6, 7, 8}, 4}}),
                     "one BSS range"});
    // The span from 0x80010000 to 0x80900000 is 0x8F0000 bytes, above the 0x800000 of RAM,
    // although only 8 bytes are loaded.
    cases.push_back({"segments far apart",
                     make_elf(0x80010000, {{0x80010000, {1, 2, 3, 4}, 4}, {0x80900000, {5, 6, 7, 8}, 4}}),
                     "more than main RAM"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meaning);
        ElfImage image;
        std::string error;
        EXPECT_FALSE(read_elf_image(c.file, image, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// The hello sample as the build made it: exactly what the ELF loads, behind a
// header that names the ELF's entry, load address and BSS.
TEST(PsxExeTool, BuiltSampleMatchesItsElf) {
    const std::string dir = KELVANE_BINARY_DIR "/guest/samples/hello/";
    const std::vector<u8> elf = read_file(dir + "hello_exe.elf");
    const std::vector<u8> exe = read_file(dir + "hello_exe.exe");
    ElfImage image;
    std::string error;
    ASSERT_TRUE(read_elf_image(elf, image, error)) << error;
    // A header and at least one sector; this also keeps the word_at calls below inside the vector.
    ASSERT_GE(exe.size(), 0x1000u);
    EXPECT_EQ(word_at(exe, kOffTAddr), 0x80010000u);
    EXPECT_EQ(word_at(exe, kOffPc0), image.entry);
    EXPECT_EQ(word_at(exe, kOffTSize), exe.size() - 0x800);
    EXPECT_EQ(word_at(exe, kOffTSize) % 0x800, 0u);
    EXPECT_EQ(word_at(exe, kOffBAddr), image.bss_addr);
    EXPECT_EQ(word_at(exe, kOffBSize), image.bss_size);
    // Without a BSS in the sample, the two comparisons above could pass on zeros alone.
    EXPECT_NE(image.bss_size, 0u);
    // At least, not equal: the file is padded to a whole sector. The check also bounds the memcmp.
    ASSERT_GE(exe.size(), 0x800 + image.bytes.size());
    EXPECT_EQ(std::memcmp(exe.data() + 0x800, image.bytes.data(), image.bytes.size()), 0);
}

TEST(PsxExeTool, CommandLineRawInputAndRejection) {
    const std::filesystem::path dir = std::filesystem::path(KELVANE_BINARY_DIR) / "tests" / "mkpsxexe_cli";
    // Leftovers of an earlier run would spoil the checks that no output file exists.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string tool = KELVANE_BINARY_DIR "/tools/mkpsxexe/mkpsxexe";
    {
        // The enclosing braces close the stream, so the bytes are on disk before the tool reads
        // them.
        std::ofstream raw(dir / "raw.bin", std::ios::binary);
        raw << "0123456789abcdef";
    }
    std::string last_err;
    // Takes the arguments by value to put the tool's path in front, and keeps standard error in
    // last_err for the checks after each run.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), tool);
        const ProcessResult r = process_run(args);
        last_err = r.err;
        return r.exit_status;
    };
    const std::string raw = (dir / "raw.bin").string(), out = (dir / "out.exe").string();

    // --bss takes two values, address and size. The entry lies 8 bytes into the 16 byte payload,
    // and the BSS starts right behind the padded sector at 0x80020800.
    ASSERT_EQ(run({raw, "-o", out, "--load", "0x80020000", "--entry", "0x80020008", "--gp", "0x80028000", "--bss",
                   "0x80020800", "64", "--stack", "0x801FFF00", "--stack-size", "16", "--region", "japan"}),
              0)
        << last_err;
    const std::vector<u8> exe = read_file(out);
    ASSERT_EQ(exe.size(), 0x1000u);
    const std::pair<u32, u32> fields[] = {{kOffPc0, 0x80020008},   {kOffGp0, 0x80028000},
                                          {kOffTAddr, 0x80020000}, {kOffTSize, 0x800},
                                          {kOffBAddr, 0x80020800}, {kOffBSize, 64},
                                          {kOffSAddr, 0x801FFF00}, {kOffSSize, 16}};
    for (auto [offset, value] : fields) EXPECT_EQ(word_at(exe, offset), value) << "offset " << offset;
    EXPECT_STREQ(reinterpret_cast<const char*>(exe.data() + kOffRegion),
                 "Sony Computer Entertainment Inc. for Japan area");
    EXPECT_EQ(std::memcmp(exe.data() + 0x800, "0123456789abcdef", 16), 0);

    // A raw binary without --load is read as ELF and refused; nothing is written.
    const std::string bad = (dir / "bad.exe").string();
    EXPECT_NE(run({raw, "-o", bad}), 0);
    EXPECT_FALSE(std::filesystem::exists(bad));
    EXPECT_NE(last_err.find("mkpsxexe: " + raw + ": not an ELF file"), std::string::npos) << last_err;
    // The load address is valid here, so only the unknown region can be the cause of the failure.
    EXPECT_NE(run({raw, "-o", bad, "--load", "0x80020000", "--region", "mars"}), 0);
    EXPECT_NE(run({raw, "-o", bad, "--load", "nonsense"}), 0);
    EXPECT_FALSE(std::filesystem::exists(bad));
    std::filesystem::remove_all(dir);
}
