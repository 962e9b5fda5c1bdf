// C99 emission of a discovered program in the BIOS form of compiled code:
// the compiled functions, entry stubs and no-code stubs, the sorted dispatch
// table, the kernel tables, the image record and the module record.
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

}  // namespace recomp
