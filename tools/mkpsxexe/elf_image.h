// Reads the loadable image of a 32-bit little-endian MIPS ELF executable: the
// bytes its program headers place in memory, its entry point and the
// zero-filled (BSS) range that follows the file-backed bytes.
#pragma once

#include "kelvane/types.h"

#include <span>
#include <string>
#include <vector>

namespace mkpsxexe {

struct ElfImage {
    u32 entry = 0;
    u32 load_addr = 0;     // lowest address with file-backed bytes
    std::vector<u8> bytes; // memory image from load_addr; gaps between segments are zero
    u32 bss_addr = 0;      // zero-filled range after the file-backed bytes (0 size = none)
    u32 bss_size = 0;
};

// Validates every header, offset and size against the file before use.
bool read_elf_image(std::span<const u8> file, ElfImage& out, std::string& error);

}  // namespace mkpsxexe
