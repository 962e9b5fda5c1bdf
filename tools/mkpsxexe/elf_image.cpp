/*
 * Turns the loadable segments of an ELF file into one contiguous memory image plus a single
 * zero-filled range behind it. read_elf_image checks the headers, collects and sorts the segments,
 * measures both ranges, and only then copies bytes, so a failure sets error and leaves out
 * untouched.
 */
#include "elf_image.h"

#include <algorithm>
#include <cstring>

namespace mkpsxexe {

namespace {

constexpr u32 kPtLoad = 1;
constexpr u16 kEtExec = 2;
constexpr u16 kEmMips = 8;
constexpr u32 kEhdrSize = 52;
constexpr u32 kPhdrSize = 32;
// A gap larger than this between two loaded segments is certainly a link mistake
// (for example data placed at an address of its own far from the code).
constexpr u64 kMaxImageSpan = 0x800000;

// Neither reader checks bounds; the caller must have compared the offset with the file size first.
u16 get_u16(std::span<const u8> b, u64 off) { return static_cast<u16>(b[off] | (b[off + 1] << 8)); }
u32 get_u32(std::span<const u8> b, u64 off) {
    return u32{b[off]} | (u32{b[off + 1]} << 8) | (u32{b[off + 2]} << 16) | (u32{b[off + 3]} << 24);
}

struct Segment {
    u32 vaddr, offset, filesz, memsz;
};

}  // namespace

bool read_elf_image(std::span<const u8> file, ElfImage& out, std::string& error) {
    if (file.size() < kEhdrSize || std::memcmp(file.data(), "\x7F" "ELF", 4) != 0) {
        error = "not an ELF file";
        return false;
    }
    if (file[4] != 1 || file[5] != 1) {
        error = "not a 32-bit little-endian ELF file";
        return false;
    }
    if (get_u16(file, 16) != kEtExec || get_u16(file, 18) != kEmMips) {
        error = "not a MIPS executable (ELF type or machine differs)";
        return false;
    }
    const u32 phoff = get_u32(file, 28);
    const u16 phentsize = get_u16(file, 42);
    const u16 phnum = get_u16(file, 44);
    // The sum is made in 64 bits, so a large phoff cannot wrap around and pass the test.
    if (phentsize != kPhdrSize || u64{phoff} + u64{phnum} * kPhdrSize > file.size()) {
        error = "program header table lies outside the file";
        return false;
    }

    std::vector<Segment> segments;
    for (u32 i = 0; i < phnum; ++i) {
        const u64 ph = u64{phoff} + u64{i} * kPhdrSize;
        if (get_u32(file, ph) != kPtLoad) continue;
        Segment s{get_u32(file, ph + 8), get_u32(file, ph + 4), get_u32(file, ph + 16),
                  get_u32(file, ph + 20)};
        if (s.memsz == 0) continue;
        // A segment may end exactly at the top of the 32-bit address space, hence the 64-bit sum.
        if (s.filesz > s.memsz || u64{s.offset} + s.filesz > file.size() ||
            u64{s.vaddr} + s.memsz > 0x100000000ull) {
            error = "loadable segment " + std::to_string(i) + " has sizes outside the file or address space";
            return false;
        }
        segments.push_back(s);
    }
    std::sort(segments.begin(), segments.end(),
              [](const Segment& a, const Segment& b) { return a.vaddr < b.vaddr; });

    u64 low = UINT64_MAX, high = 0;  // file-backed range
    u64 bss_low = UINT64_MAX, bss_high = 0;
    u64 previous_end = 0;
    for (const Segment& s : segments) {
        // Because the segments are sorted, comparing each start with the end before it finds any
        // overlap.
        if (s.vaddr < previous_end) {
            error = "loadable segments overlap";
            return false;
        }
        previous_end = u64{s.vaddr} + s.memsz;
        if (s.filesz != 0) {
            low = std::min<u64>(low, s.vaddr);
            high = std::max<u64>(high, u64{s.vaddr} + s.filesz);
        }
        // A segment at 0x80010000 with filesz 0x100 and memsz 0x180 has bytes up to 0x80010100 and
        // zero-filled memory from there to 0x80010180.
        if (s.memsz > s.filesz) {
            bss_low = std::min<u64>(bss_low, u64{s.vaddr} + s.filesz);
            bss_high = std::max<u64>(bss_high, u64{s.vaddr} + s.memsz);
        }
    }
    if (high == 0) {
        error = "no loadable bytes in the ELF file";
        return false;
    }
    if (high - low > kMaxImageSpan) {
        error = "loadable bytes span " + std::to_string(high - low) +
                " bytes, more than main RAM holds";
        return false;
    }
    // Happens when a segment with a zero-filled tail is followed by one with bytes. Gaps between
    // several zero-filled parts are allowed and become part of the one range.
    if (bss_high != 0 && bss_low < high) {
        error = "zero-filled memory lies between loadable bytes; the image needs one BSS range at its end";
        return false;
    }

    out = ElfImage{};
    out.entry = get_u32(file, 24);
    out.load_addr = static_cast<u32>(low);
    // The zero fill supplies the gaps between segments, which the copy loop does not touch.
    out.bytes.assign(static_cast<size_t>(high - low), 0);
    for (const Segment& s : segments) {
        if (s.filesz == 0) continue;
        std::memcpy(out.bytes.data() + (s.vaddr - low), file.data() + s.offset, s.filesz);
    }
    if (bss_high != 0) {
        out.bss_addr = static_cast<u32>(bss_low);
        out.bss_size = static_cast<u32>(bss_high - bss_low);
    }
    return true;
}

}  // namespace mkpsxexe
