// The input of the generator (a BIOS ROM image and its layout, or a PS-X EXE,
// and the seed file) and what discovery makes of it: functions, their blocks,
// the addresses that are enterable without code, and for a game the regions
// that several functions share.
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

enum class CodeKind : u8 { Rom, Shell, Kernel, Game };

// Which compiled form the generator writes.
enum class Form : u8 { Bios, Game };

// Where a PS-X EXE's payload runs (KSEG0 addresses).
struct GameLayout {
    u32 load = 0;  // first payload byte
    u32 size = 0;  // payload bytes
    u32 pc0 = 0;   // entry point
};

// Game functions whose code branches into each other compile as one region:
// the head's own host function and, for the other starts, one shared body.
struct Region {
    u32 head = 0;
    u32 end = 0;               // after the last instruction of the last member
    std::vector<u32> starts;   // member function starts, ascending (head first)
};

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
    std::map<u32, std::set<u32>> jump_tables;  // game form: JR pc -> its table's cases
};

struct Program {
    Form form = Form::Bios;
    bool overlay_module = false;          // game form, emitted as an overlay module
    bool bios_library = false;            // BIOS form, emitted as a loadable BIOS module
    BiosLayout layout;
    GameLayout game;
    std::vector<u8> rom;                  // the ROM image, or the EXE's payload
    std::string image_id = "OPENBIOS";
    u32 built_in = 1;
    std::string module_name = "openbios";
    std::set<u32> seeds;
    std::set<u32> nocode;                 // enterable addresses without code
    std::set<u32> longjmp_returns;        // JR of a guest longjmp routine
    std::vector<std::pair<u32, u32>> patch_ranges;
    std::map<u32, Function> functions;    // by start address
    std::map<u32, Region> regions;        // game form: by head, every function in one
    std::map<u32, u32> region_of;         // game form: function start -> region head

    bool locate(u32 address, Located* out) const;
    u32 word_at(u32 address) const;       // the instruction word of a located address
    bool load_rom(const std::string& path, std::string* error);
    // A PS-X EXE: the payload becomes the image and the game form is chosen.
    bool load_exe(const std::string& path, std::string* error);
    // An overlay's code image, run at `load` (KSEG0): the game form, emitted
    // as an overlay module.
    bool load_overlay(const std::string& path, u32 load, std::string* error);
    // Seed file: "0xADDR" per line, or "nocode 0xADDR", "longjmp 0xADDR",
    // "patch 0xSTART 0xEND"; '#' starts a comment.
    bool parse_seeds(const std::string& text, std::string* error);
};

// Divides the image into functions and blocks from the seeds, the reset and
// exception vectors, the A0h/B0h/C0h trampoline templates found in the image
// (a game: its entry point) and the JAL targets; for a game, then groups the
// functions into regions.
void discover(Program& program);

// The merged function of a region: every member's blocks and code, with the
// head's start and the region's end.
Function region_function(const Program& program, const Region& region);

}  // namespace recomp
