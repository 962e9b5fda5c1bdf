// Built-in store guards of this title: word stores that the guest kernel or
// shell of the SCPH-1001 BIOS, or the game, makes to the lowest RAM words.
#pragma once

#include "kelvane/types.h"

// True when a word store of value to RAM offset r (mirror mask applied) is to
// be dropped. Applies only once the game's entry point has been reached.
bool mem_store_guarded(u32 r, u32 value);

// The CRC-32 of the SCPH-1001 BIOS image.
constexpr u32 BIOS_SCPH1001_CRC32 = 0x37157331u;
