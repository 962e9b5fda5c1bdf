// The SHA-256 compression function over whole 64-byte blocks. Internal to
// core/hash: the portable form and, where the CPU has the SHA extensions,
// the hardware form chosen once at start-up.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

// Compresses `blocks` consecutive 64-byte blocks into the chaining state h.
void sha256_blocks(u32 h[8], const u8* data, size_t blocks);

// The portable form, always available.
void sha256_blocks_portable(u32 h[8], const u8* data, size_t blocks);

// The hardware form; call only when sha256_hardware_available().
bool sha256_hardware_available();
void sha256_blocks_hardware(u32 h[8], const u8* data, size_t blocks);
