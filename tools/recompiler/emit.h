// C99 emission of a discovered program. BIOS form: the compiled functions,
// entry stubs and no-code stubs, the sorted dispatch table, the kernel tables,
// the image record and the module record. Game form: see emit_game_unit.
#pragma once

#include "program.h"

#include <string>

namespace recomp {

struct ImageIdentity {
    u32 crc32 = 0;
    u32 word_sum = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
};

ImageIdentity identify_image(const std::vector<u8>& rom);

struct EmitOptions {
    // Define `bios_builtin_modules` with this module as its one entry.
    bool builtin_list = false;
};

std::string emit_unit(const Program& program, const EmitOptions& options);

// One function's C text (golden tests pin it).
std::string emit_function(const Program& program, const Function& f);

// What a game-form host function is: a function of its own (no body starts)
// or the shared body of a region, entered for these starts.
struct GameShape {
    std::vector<u32> body_starts;
};
std::string emit_game_function(const Program& program, const Function& f, const GameShape& shape);

// The whole game unit: functions, shared bodies, start stubs, the entry,
// range and index tables and the static constructor that registers them.
// False (with a message) when the tables cannot describe the program.
bool emit_game_unit(const Program& program, std::string* out, std::string* error);

// The addresses in the BIOS image's code windows that a word of the image
// points at, or that its code builds with lui and addiu/ori, and that look
// like a function's start (seeds of an image with no symbol list), in the
// seed list's address forms.
std::set<u32> scan_code_pointers(const Program& program);

// An overlay module (see load_overlay): the C99 unit over the module prelude
// with the module's exports, and its provenance manifest text.
bool emit_overlay_module(const Program& program, std::string* unit, std::string* ranges, std::string* error);

}  // namespace recomp
