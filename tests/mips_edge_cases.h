// Results of the MIPS instructions at their edges, one table for both code
// paths: the interpreter's tests and the compiled form's tests run every row,
// so neither path is checked on fewer cases than the other.
#pragma once

#include "kelvane/types.h"

namespace mips_edges {

inline constexpr u32 kOpLwl = 0x22, kOpLwr = 0x26, kOpSwl = 0x2A, kOpSwr = 0x2E;

// The partial-word loads and stores at each byte of a word, on a
// little-endian R3000A: the memory word is 0x11223344 (bytes 44 33 22 11 from
// its lowest address) and the register 0xAABBCCDD. For a load, `expected` is
// the register afterwards; for a store, the memory word.
struct PartialWordCase {
    const char* name;
    u32 op;
    u32 byte;  // the address's offset inside the word
    u32 expected;
};

inline constexpr u32 kPartialMemory = 0x11223344u;
inline constexpr u32 kPartialRegister = 0xAABBCCDDu;

inline constexpr PartialWordCase kPartialWordCases[] = {
    // LWL fills the register from its top byte down with the bytes at and
    // below the address.
    {"LWL at byte 0", kOpLwl, 0, 0x44BBCCDDu},
    {"LWL at byte 1", kOpLwl, 1, 0x3344CCDDu},
    {"LWL at byte 2", kOpLwl, 2, 0x223344DDu},
    {"LWL at byte 3", kOpLwl, 3, 0x11223344u},
    // LWR fills it from its bottom byte up with the bytes at and above.
    {"LWR at byte 0", kOpLwr, 0, 0x11223344u},
    {"LWR at byte 1", kOpLwr, 1, 0xAA112233u},
    {"LWR at byte 2", kOpLwr, 2, 0xAABB1122u},
    {"LWR at byte 3", kOpLwr, 3, 0xAABBCC11u},
    // SWL stores the register's top bytes at and below the address.
    {"SWL at byte 0", kOpSwl, 0, 0x112233AAu},
    {"SWL at byte 1", kOpSwl, 1, 0x1122AABBu},
    {"SWL at byte 2", kOpSwl, 2, 0x11AABBCCu},
    {"SWL at byte 3", kOpSwl, 3, 0xAABBCCDDu},
    // SWR stores its bottom bytes at and above.
    {"SWR at byte 0", kOpSwr, 0, 0xAABBCCDDu},
    {"SWR at byte 1", kOpSwr, 1, 0xBBCCDD44u},
    {"SWR at byte 2", kOpSwr, 2, 0xCCDD3344u},
    {"SWR at byte 3", kOpSwr, 3, 0xDD223344u},
};

// DIV and DIVU: the R3000A's divider never traps. By zero it leaves the
// dividend in HI and gives LO = -1 (DIVU, and DIV of a dividend of 0 or
// more) or LO = 1 (DIV of a negative dividend); 0x80000000 / -1 gives
// LO = 0x80000000 and HI = 0.
struct DivideCase {
    const char* name;
    bool is_signed;
    u32 dividend, divisor;
    u32 hi, lo;
};

inline constexpr DivideCase kDivideCases[] = {
    {"DIV rounds towards zero", true, static_cast<u32>(-7), 2, static_cast<u32>(-1), static_cast<u32>(-3)},
    {"DIV by a negative divisor", true, 7, static_cast<u32>(-2), 1, static_cast<u32>(-3)},
    {"DIVU", false, 7, 2, 1, 3},
    {"DIVU of the largest dividend", false, 0xFFFFFFFFu, 2, 1, 0x7FFFFFFFu},
    {"DIV of 5 by 0", true, 5, 0, 5, 0xFFFFFFFFu},
    {"DIV of -5 by 0", true, static_cast<u32>(-5), 0, static_cast<u32>(-5), 1},
    {"DIV of 0 by 0 counts as positive", true, 0, 0, 0, 0xFFFFFFFFu},
    {"DIV of 0x80000000 by -1", true, 0x80000000u, 0xFFFFFFFFu, 0, 0x80000000u},
    {"DIVU of 7 by 0", false, 7, 0, 7, 0xFFFFFFFFu},
    {"DIVU of 0 by 0", false, 0, 0, 0, 0xFFFFFFFFu},
};

// The game form's own rules, as the results a program sees. The differential
// test program (guest/difftest) stores each in a result slot; it runs
// interpreted and compiled in game form, and both runs must hold every row.
// The rules: a system call returns to the next instruction with the kernel's
// result; BREAK is no operation, so a compiler's divide-by-zero guard runs
// on; JALR jumps where its register pointed before the delay slot; JAL
// writes the link before its delay slot, which sees the new value.
struct GameFormCase {
    const char* name;
    u32 slot;  // DifftestResults::values index
    u32 mask;  // the bits the rule decides
    u32 expected;
};

inline constexpr GameFormCase kGameFormCases[] = {
    // EnterCriticalSection, ExitCriticalSection, EnterCriticalSection: the
    // last finds interrupts on (1) only if the calls ran in order and returned.
    {"SYSCALL returns after the call with its result", 14, 0xF, 1},
    {"a divide guarded by BREAK 7, the guard not taken: 100 / 7", 15, 0xFFFFFFFF, 14},
    {"BREAK 7 runs on: the division by zero leaves LO all ones", 16, 0xFFFFFFFF, 0xFFFFFFFF},
    // The callee at t9 returns x + 100; at t9 + 8 it would return x + 200.
    {"JALR goes where t9 pointed before its delay slot moved it", 17, 0xFFFFFFFF, 5 + 100},
    // x + 1: the two additions of 1000 and 2000 after the call are skipped.
    {"JAL's delay slot moves the new link past two instructions", 18, 0xFFFFFFFF, 5 + 1},
    // CAUSE written with every bit but the two software-interrupt bits, then
    // read back: the value read differs from CAUSE before in none of them
    // (an interrupt between the reads could change only the code and BD).
    {"MTC0 to CAUSE writes only the software-interrupt bits", 22, 0x7FFFFC83, 0},
};

}  // namespace mips_edges
