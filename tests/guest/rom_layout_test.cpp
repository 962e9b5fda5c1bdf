// The ROM rule: the default layout (fixture rom_default/), and a linker script of
// its own whose blobs land at their ROM offsets, linked for the RAM addresses
// they run at (fixture rom_layout/).
#include "kelvane/types.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The ROM image is compared at this exact size, 512 KiB or 0x80000 bytes, so both a short and an
// overlong file fail.
constexpr u32 kRomSize = 512 * 1024;
constexpr u32 kShellOffset = 0xA500, kShellAddr = 0x80030000;
constexpr u32 kKernelOffset = 0x1E4D4, kKernelAddr = 0x500, kKernelLimit = 0x4BA0;

// A file that cannot be opened gives an empty vector, so each test asserts the size before it
// indexes into the image.
std::vector<u8> read_rom(const char* name = "guest_rom_layout") {
    std::ifstream in(std::string(KELVANE_BINARY_DIR "/tests/") + name + ".bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the word from bytes, low byte first, so the result does not depend on the host's byte
// order. The bytes 4B 52 4E 4C read as 0x4C4E524B.
u32 word_at(const std::vector<u8>& rom, u32 offset) {
    return u32{rom[offset]} | u32{rom[offset + 1]} << 8 | u32{rom[offset + 2]} << 16 |
           u32{rom[offset + 3]} << 24;
}

}  // namespace

TEST(RomLayout, DefaultLayoutStoresDataAfterTheCode) {
    const std::vector<u8> rom = read_rom("guest_rom_default");
    ASSERT_EQ(rom.size(), kRomSize) << "build the project first";
    EXPECT_EQ(word_at(rom, 0) >> 16, 0x3C1Du) << "lui $sp of _reset at ROM offset 0";
    std::vector<u32> markers;
    for (u32 off = 0; off < 0x10000; off += 4)
        if (word_at(rom, off) == 0x41544144u) markers.push_back(off);  // "DATA"
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_GT(markers[0], 0x40u);
    // The marker is the last word that is not zero: the fixture's results array is BSS and takes
    // no space in the ROM.
    for (u32 off = markers[0] + 4; off < kRomSize; ++off) ASSERT_EQ(rom[off], 0) << off;
}

TEST(RomLayout, ImageIsExactlyTheRomWithResetCodeFirst) {
    const std::vector<u8> rom = read_rom();
    ASSERT_EQ(rom.size(), kRomSize) << "build the project first";
    EXPECT_EQ(word_at(rom, 0) >> 16, 0x3C1Du) << "lui $sp of _reset at ROM offset 0";
    for (u32 off = kRomSize - 0x1000; off < kRomSize; ++off) ASSERT_EQ(rom[off], 0) << off;
}

TEST(RomLayout, ShellBlobSitsAtItsOffsetLinkedFor0x80030000) {
    const std::vector<u8> rom = read_rom();
    ASSERT_EQ(rom.size(), kRomSize);
    EXPECT_EQ(word_at(rom, kShellOffset), 0x4C454853u);  // "SHEL"
    const u32 entry = word_at(rom, kShellOffset + 4);
    // The marker and the entry address fill the first 8 bytes, so code can start at +8 at the
    // earliest.
    ASSERT_GE(entry, kShellAddr + 8);
    ASSERT_LT(entry, kShellAddr + 0x100);
    // Turns the RAM address back into a ROM offset: an entry of 0x80030008 is looked up at 0xA508.
    EXPECT_EQ(word_at(rom, kShellOffset + (entry - kShellAddr)), 0x03E00008u);  // jr $ra
    for (u32 off = kShellOffset - 0x100; off < kShellOffset; ++off) ASSERT_EQ(rom[off], 0) << off;
}

TEST(RomLayout, KernelBlobSitsAtItsOffsetLinkedFor0x500) {
    const std::vector<u8> rom = read_rom();
    ASSERT_EQ(rom.size(), kRomSize);
    EXPECT_EQ(word_at(rom, kKernelOffset), 0x4C4E524Bu);  // "KRNL"
    const u32 entry = word_at(rom, kKernelOffset + 4);
    EXPECT_GE(entry, kKernelAddr + 8);
    EXPECT_LT(entry, kKernelLimit);
    // Calls inside the blob target the blob's RAM addresses.
    int calls = 0;
    for (u32 off = kKernelOffset + 8; off + 4 <= kKernelOffset + 0x200; off += 4) {
        const u32 insn = word_at(rom, off);
        if (insn >> 26 != 3) continue;  // jal
        // The low 26 bits hold a word index, and the top four address bits come from the program
        // counter. They are zero down here, so 0x0C000142 targets 0x508.
        const u32 target = (insn & 0x03FFFFFFu) << 2;
        EXPECT_GE(target, kKernelAddr + 8) << "jal at ROM offset " << off;
        EXPECT_LT(target, kKernelLimit) << "jal at ROM offset " << off;
        ++calls;
    }
    // Without a call found, the range checks above would pass without testing anything; the
    // fixture's noinline scale() provides one.
    EXPECT_GT(calls, 0);
}
