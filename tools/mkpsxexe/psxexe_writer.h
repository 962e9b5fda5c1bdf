// Writes PS-X EXE files: a 2048-byte header followed by the payload that the
// kernel copies to t_addr, padded to whole 2048-byte sectors.
#pragma once

#include "kelvane/types.h"

#include <span>
#include <string>
#include <vector>

namespace mkpsxexe {

inline constexpr u32 kHeaderSize = 0x800;
inline constexpr u32 kSectorSize = 0x800;
inline constexpr u32 kMaxPayload = 0x800000;  // the 8 MiB main-RAM window

// Header byte offsets.
inline constexpr u32 kOffPc0 = 0x10;
inline constexpr u32 kOffGp0 = 0x14;
inline constexpr u32 kOffTAddr = 0x18;
inline constexpr u32 kOffTSize = 0x1C;
inline constexpr u32 kOffDAddr = 0x20;
inline constexpr u32 kOffDSize = 0x24;
inline constexpr u32 kOffBAddr = 0x28;
inline constexpr u32 kOffBSize = 0x2C;
inline constexpr u32 kOffSAddr = 0x30;
inline constexpr u32 kOffSSize = 0x34;
inline constexpr u32 kOffRegion = 0x4C;

enum class Region { None, Japan, America, Europe };

// The marker text written at 0x4C ("" for Region::None).
const char* region_text(Region region);
// Parses "none", "japan", "america" or "europe".
bool parse_region(const std::string& name, Region& out);

struct ExeLayout {
    u32 pc0 = 0;     // entry point
    u32 gp0 = 0;     // initial gp
    u32 t_addr = 0;  // load address of the payload
    u32 d_addr = 0;  // informational data section
    u32 d_size = 0;
    u32 b_addr = 0;  // area the kernel zero-fills before starting the program
    u32 b_size = 0;
    u32 s_addr = 0;  // stack base, 0 keeps the caller's stack
    u32 s_size = 0;
    Region region = Region::America;
};

// Builds the whole file: header, payload, zero padding to a sector boundary.
// Rejects layouts the kernel could not load: addresses outside main RAM, an
// empty or oversized payload, an entry point outside the payload, a BSS range
// that is misaligned or starts inside the payload.
bool build_exe(const ExeLayout& layout, std::span<const u8> payload, std::vector<u8>& out,
               std::string& error);

// True when the address lies in main RAM through KUSEG, KSEG0 or KSEG1.
bool in_main_ram(u32 address);

}  // namespace mkpsxexe
