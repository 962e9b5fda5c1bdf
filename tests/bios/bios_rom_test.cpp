// Layout of the BIOS ROM image (bios/openbios.bin in the build tree): the reset
// code and ROM header, the kernel blob at ROM offset 0x1E4D4 (run at RAM 0x500,
// ending below 0x4BA0) with the call dispatchers and the exception handler the
// runtime and programs rely on, and the shell at ROM offset 0xA500 (run at
// 0x80030000).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using u32 = std::uint32_t;

constexpr u32 kRomSize = 512 * 1024;
constexpr u32 kKernelRom = 0x1E4D4, kKernelRam = 0x500, kKernelEnd = 0x4BA0;
constexpr u32 kShellRom = 0xA500;

const std::vector<std::uint8_t>& rom() {
    static const std::vector<std::uint8_t> image = [] {
        std::ifstream in(KELVANE_BINARY_DIR "/bios/openbios.bin", std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }();
    return image;
}

u32 word(u32 offset) {
    const auto& r = rom();
    return u32{r[offset]} | u32{r[offset + 1]} << 8 | u32{r[offset + 2]} << 16 |
           u32{r[offset + 3]} << 24;
}

u32 kernel_word(u32 ram) { return word(kKernelRom + ram - kKernelRam); }

// Offset of the first occurrence of the word sequence, or -1.
long find_words(const std::vector<u32>& seq) {
    for (u32 off = 0; off + 4 * seq.size() <= kRomSize; off += 4) {
        bool match = true;
        for (size_t i = 0; i < seq.size() && match; ++i) match = word(off + 4 * i) == seq[i];
        if (match) return off;
    }
    return -1;
}

TEST(BiosRom, SizeResetAndHeader) {
    ASSERT_EQ(rom().size(), kRomSize) << "build the project first";
    EXPECT_EQ(word(0), 0x3C081F80u);  // lui t0, 0x1F80: memory control first
    EXPECT_EQ(word(0x100), 0x19951204u);
    EXPECT_EQ(word(0x104), 3u);
    const std::string text(reinterpret_cast<const char*>(&rom()[0x108]));
    EXPECT_NE(text.find("OpenBIOS"), std::string::npos);
}

TEST(BiosRom, ExceptionHandlerPrologueAt0xC80) {
    ASSERT_EQ(rom().size(), kRomSize);
    const u32 want[] = {
        0, 0, 0, 0,
        0x241A0100, 0x8F5A0008, 0, 0x8F5A0000, 0, 0x235A0008,
        0xAF410004, 0xAF420008, 0x40026800, 0xAF43000C, 0x40037000, 0xAF5F007C,
    };
    for (u32 i = 0; i < std::size(want); ++i)
        EXPECT_EQ(kernel_word(0xC80 + 4 * i), want[i]) << "handler +" << std::hex << 4 * i;
    // The GTE fix stores EPC at +0x68; both hook slots (+0x70, +0x80) are free.
    EXPECT_EQ(kernel_word(0xC80 + 0x68), 0xAF430080u);  // sw v1, 0x80(k0)
    for (u32 off = 0x70; off < 0x90; off += 4) EXPECT_EQ(kernel_word(0xC80 + off), 0u) << off;
    EXPECT_EQ(kernel_word(0xC80 + 0x90), 0xAF440010u);  // sw a0, 0x10(k0)
}

TEST(BiosRom, LowRamStubsJumpToTheHandlerAndTheDispatchers) {
    ASSERT_EQ(rom().size(), kRomSize);
    // The table the kernel copies to 0x80 (and 0x0), 0xA0, 0xB0 and 0xC0.
    const long at = find_words({0x3C1A0000, 0x275A0C80, 0x03400008, 0});
    ASSERT_GE(at, 0) << "exception stub: lui k0,0 / addiu k0,k0,0xC80 / jr k0 / nop";
    const u32 dispatch[3] = {0x500, 0x528, 0x550};
    const u32 count[3] = {0xC0, 0x100, 0x80};
    for (u32 v = 0; v < 3; ++v) {
        const u32 base = static_cast<u32>(at) + 16 * (v + 1);
        EXPECT_EQ(word(base), 0x3C080000u) << v;                 // lui t0, 0
        EXPECT_EQ(word(base + 4), 0x25080000u | dispatch[v]) << v;  // addiu t0, t0, lo
        EXPECT_EQ(word(base + 8), 0x01000008u) << v;             // jr t0
        EXPECT_EQ(word(base + 12), 0u) << v;
        // Each dispatcher bounds t1 by its table's size before the lookup.
        EXPECT_EQ(kernel_word(dispatch[v]), 0x2D2A0000u | count[v]) << v;  // sltiu t2, t1, n
        EXPECT_EQ(kernel_word(dispatch[v] + 16), 0x00095080u) << v;       // sll t2, t1, 2
        EXPECT_EQ(kernel_word(dispatch[v] + 32), 0x01000008u) << v;       // jr t0
    }
}

TEST(BiosRom, KernelBlobStaysInsideItsWindow) {
    ASSERT_EQ(rom().size(), kRomSize);
    // Code starts at 0x500; everything the blob holds lies below 0x4BA0, and the
    // ROM after the window up to the ROM code (0x23000) is empty.
    EXPECT_NE(kernel_word(0x500), 0u);
    for (u32 off = kKernelRom + (kKernelEnd - kKernelRam); off < 0x23000; ++off)
        ASSERT_EQ(rom()[off], 0) << std::hex << off;
    // No absolute jump inside the blob leaves it.
    for (u32 ram = kKernelRam; ram < kKernelEnd; ram += 4) {
        const u32 insn = kernel_word(ram);
        if ((insn >> 26) != 2 && (insn >> 26) != 3) continue;
        const u32 target = (insn & 0x03FFFFFF) << 2;
        EXPECT_GE(target, kKernelRam) << std::hex << ram;
        EXPECT_LT(target, kKernelEnd) << std::hex << ram;
    }
}

TEST(BiosRom, ShellEntryReturnsZero) {
    ASSERT_EQ(rom().size(), kRomSize);
    // The shell's entry is its first word; it ends with jr ra / move v0, zero.
    EXPECT_NE(word(kShellRom), 0u);
    bool returns_zero = false;
    for (u32 off = kShellRom; off < kShellRom + 0x200; off += 4)
        if (word(off) == 0x03E00008u &&
            (word(off + 4) == 0x00001021u || word(off + 4) == 0x00001025u))  // addu / or v0, zero
            returns_zero = true;
    EXPECT_TRUE(returns_zero);
    for (u32 off = kShellRom - 0x100; off < kShellRom; ++off) ASSERT_EQ(rom()[off], 0) << off;
}

TEST(BiosRom, GetConfStartsWithLuiAndLoadOfTheStackField) {
    // Programs take GetConf's first two instructions, lui t0, hi / lw t1, lo(t0),
    // and subtract 8 to find the configuration record {TCB, EVENT, stack}; the
    // routine then forms the record's own address (lui t0 / addiu t0).
    ASSERT_EQ(rom().size(), kRomSize);
    int found = 0;
    for (u32 off = 0x23000; off + 16 <= kRomSize; off += 4) {
        const u32 w0 = word(off), w1 = word(off + 4), w2 = word(off + 8), w3 = word(off + 12);
        if ((w0 >> 16) != 0x3C08 || (w1 >> 16) != 0x8D09) continue;
        if ((w2 >> 16) != 0x3C08 || (w3 >> 16) != 0x2508) continue;
        const auto addr = [](u32 hi, u32 lo) {
            return (hi << 16) + static_cast<u32>(static_cast<std::int16_t>(lo & 0xFFFF));
        };
        if (addr(w0 & 0xFFFF, w1) - 8 != addr(w2 & 0xFFFF, w3)) continue;
        EXPECT_GE(addr(w2 & 0xFFFF, w3), 0x80004BA0u);
        EXPECT_LT(addr(w2 & 0xFFFF, w3), 0x8000DF80u);
        ++found;
    }
    EXPECT_EQ(found, 1);
}

TEST(BiosRom, PadDriverBlockHasTheOffsetsProgramsPatch) {
    // ChangeClearPAD (the B(5Bh) entry) stores its flag at +0x62C of itself; the
    // functions programs call sit at +0x7A0, +0x884 and +0x894; the ranges they
    // zero hold no code.
    ASSERT_EQ(rom().size(), kRomSize);
    u32 base = 0;
    for (u32 ram = kKernelRam; ram + 12 <= kKernelEnd && !base; ram += 4) {
        const u32 w0 = kernel_word(ram), w1 = kernel_word(ram + 4), w2 = kernel_word(ram + 8);
        if ((w0 >> 16) != 0x3C08 || w1 != 0x03E00008u || (w2 >> 16) != 0xAD04) continue;
        const u32 store = (w0 << 16) + static_cast<u32>(static_cast<std::int16_t>(w2 & 0xFFFF));
        if (store == ram + 0x62C) base = ram;
    }
    ASSERT_NE(base, 0u) << "ChangeClearPAD: lui t0 / jr ra / sw a0, +0x62C";
    EXPECT_LE(base + 0x198C, kKernelEnd);
    EXPECT_EQ(kernel_word(base + 0x62C), 1u);  // acknowledge VBlank by default
    for (u32 entry : {0x7A0u, 0x884u, 0x894u}) {
        bool returns = false;
        for (u32 off = 0; off < 0x10 && !returns; off += 4)
            returns = kernel_word(base + entry + off) == 0x03E00008u;
        EXPECT_TRUE(returns) << std::hex << entry;
    }
    const std::pair<u32, u32> zeroed[] = {
        {0x3D8, 0x3E8}, {0x4E0, 0x4F0}, {0x594, 0x5C0}, {0x9C8, 0x9DC}, {0x1988, 0x198C}};
    for (auto [from, to] : zeroed)
        for (u32 off = from; off < to; off += 4) EXPECT_EQ(kernel_word(base + off), 0u) << off;
}

}  // namespace

namespace {

// The seed file the build hands to kelvane-game: the hand-kept lines first,
// then the function symbols, and the two longjmp returns, which must be the
// "jr ra" of k_longjmp (in the ROM) and of the exception handler's exit (in
// the kernel blob).
TEST(BiosRom, SeedsMarkTheJrRaOfBothLongjmpReturns) {
    ASSERT_EQ(rom().size(), kRomSize);
    std::ifstream in(KELVANE_BINARY_DIR "/bios/openbios_seeds.txt");
    ASSERT_TRUE(in) << "build the project first";
    std::vector<u32> longjmps;
    int functions = 0;
    bool patches = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("patch 0xC80 0xCB8", 0) == 0) patches = true;
        if (line.rfind("0x", 0) == 0) ++functions;
        if (line.rfind("longjmp ", 0) == 0) longjmps.push_back(static_cast<u32>(std::stoul(line.substr(8), nullptr, 16)));
    }
    EXPECT_TRUE(patches);
    EXPECT_GT(functions, 100);
    ASSERT_EQ(longjmps.size(), 2u);
    for (u32 a : longjmps) {
        const u32 w = a >= 0xBFC00000u ? word(a - 0xBFC00000u) : kernel_word(a);
        EXPECT_EQ(w, 0x03E00008u) << std::hex << a;  // jr ra
    }
}

}  // namespace
