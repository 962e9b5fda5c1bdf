// Seeds of a BIOS image nobody gave a symbol list for: the addresses inside
// its code windows that its words point at (the kernel's function tables,
// the handlers it installs) or that its code builds with a lui and an addiu
// or ori (a function called through a register), when they look like a
// function's first instruction.
#include "emit.h"

namespace recomp {

namespace {

// A KSEG0 or KSEG1 pointer word in the form the seed list uses: the kernel by
// its RAM address, the shell in KSEG0, the ROM in KSEG1; 0 when it points
// elsewhere.
u32 seed_form(const Program& p, u32 word) {
    const BiosLayout& l = p.layout;
    if ((word & 3) != 0) return 0;
    const u32 phys = word & 0x1FFFFFFFu;
    const u32 segment = word & 0xE0000000u;
    if (segment != 0x80000000u && segment != 0xA0000000u) return 0;
    if (phys >= l.kernel_ram_lo && phys < l.kernel_ram_hi) return phys;
    if (phys - l.shell_phys < l.shell_len) return 0x80000000u | phys;
    if (phys - 0x1FC00000u < 0x80000u) return 0xA0000000u | phys;
    return 0;
}

// The instruction opens a stack frame (addiu sp, sp, -N), or the code above
// cannot fall into it: the word before the delay slot above is an
// unconditional jump that does not return (j, jr).
bool looks_like_start(const Program& p, u32 a) {
    const u32 w = p.word_at(a);
    if (w == 0xFFFFFFFFu || decode(w).op == Op::Invalid) return false;
    if ((w >> 16) == 0x27BDu && (w & 0x8000u)) return true;
    if (a < 8) return false;
    const Op above = decode(p.word_at(a - 8)).op;
    return above == Op::J || above == Op::Jr;
}

u32 word_at_offset(const Program& p, size_t off) {
    return static_cast<u32>(p.rom[off]) | static_cast<u32>(p.rom[off + 1]) << 8 |
           static_cast<u32>(p.rom[off + 2]) << 16 | static_cast<u32>(p.rom[off + 3]) << 24;
}

void add_if_start(const Program& p, u32 word, std::set<u32>* found) {
    const u32 a = seed_form(p, word);
    Located at{};
    if (a && p.locate(a, &at) && looks_like_start(p, a)) found->insert(a);
}

}  // namespace

std::set<u32> scan_code_pointers(const Program& p) {
    std::set<u32> found;
    constexpr size_t kPairReach = 8;  // instructions after a lui that may complete its address
    for (size_t off = 0; off + 4 <= p.rom.size(); off += 4) {
        const u32 w = word_at_offset(p, off);
        add_if_start(p, w, &found);  // a pointer word
        // An address built in code: lui r, hi, then addiu r, r, lo or ori r, r, lo.
        if ((w >> 26) != 0x0Fu) continue;
        const u32 r = (w >> 16) & 31;
        for (size_t k = 1; k <= kPairReach && off + 4 * k + 4 <= p.rom.size(); ++k) {
            const u32 n = word_at_offset(p, off + 4 * k);
            const u32 op = n >> 26, rs = (n >> 21) & 31, rt = (n >> 16) & 31;
            if (rs == r && rt == r && (op == 0x09u || op == 0x0Du)) {
                const u32 lo = op == 0x09u ? static_cast<u32>(static_cast<s32>(static_cast<s16>(n & 0xFFFF)))
                                           : (n & 0xFFFF);
                add_if_start(p, (w << 16) + lo, &found);
                break;
            }
            if (rt == r && op != 0x2Bu) break;  // r written by something else (a store only reads it)
        }
    }
    return found;
}

}  // namespace recomp
