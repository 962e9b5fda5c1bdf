// The input of the generator (a BIOS ROM image, its layout and the seed file)
// and what discovery makes of it: functions, their blocks and the addresses
// that are enterable without code.
#pragma once

#include "mips.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace recomp {

// Where the BIOS's three kinds of code live. Defaults: the built-in image.
struct BiosLayout {
    u32 kernel_ram_lo = 0x500;
    u32 kernel_ram_hi = 0x4BA0;
    u32 kernel_rom_off = 0x1E4D4;
    u32 shell_phys = 0x30000;
    u32 shell_len = 0x13D44;
    u32 shell_rom_off = 0xA500;
};

enum class CodeKind : u8 { Rom, Shell, Kernel };

// One run-at address in the image's terms.
struct Located {
    CodeKind kind;
    u32 rom_offset; // where the instruction word is stored in the ROM
    u32 key;        // dispatch table key
    u32 selector;   // entry selector
};

struct Function {
    u32 start = 0;
    u32 end = 0;                 // after the last instruction (delay slots included)
    u32 limit = 0;               // next function start or the end of the code area
    std::set<u32> blocks;        // block starts, the function start included
    std::set<u32> code;          // instructions reached as ordinary instructions
    std::set<u32> invalid;       // reached, but left to the interpreter
};

struct Program {
    BiosLayout layout;
    std::vector<u8> rom;
    std::string image_id = "OPENBIOS";
    u32 built_in = 1;
    std::string module_name = "openbios";
    std::set<u32> seeds;
    std::set<u32> nocode;                 // enterable addresses without code
    std::set<u32> longjmp_returns;        // JR of a guest longjmp routine
    std::vector<std::pair<u32, u32>> patch_ranges;
    std::map<u32, Function> functions;    // by start address

    bool locate(u32 address, Located* out) const;
    u32 word_at(u32 address) const;       // the instruction word of a located address
    bool load_rom(const std::string& path, std::string* error);
    // Seed file: "0xADDR" per line, or "nocode 0xADDR", "longjmp 0xADDR",
    // "patch 0xSTART 0xEND"; '#' starts a comment.
    bool parse_seeds(const std::string& text, std::string* error);
};

// Divides the image into functions and blocks from the seeds, the reset and
// exception vectors, the A0h/B0h/C0h trampoline templates found in the image
// and the JAL targets.
void discover(Program& program);

}  // namespace recomp
