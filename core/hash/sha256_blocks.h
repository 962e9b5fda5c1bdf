// The SHA-256 compression function over whole 64-byte blocks. Internal to
// core/hash: the portable form and, where the CPU has the SHA extensions,
// the hardware form chosen once at start-up.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

// The round constants of FIPS 180-4 (first 32 bits of the fractional parts of
// the cube roots of the first 64 primes); 16-byte aligned for the SIMD form.
alignas(16) inline constexpr u32 SHA256_K[64] = {
    0x428A2F98u, 0x71374491u, 0xB5C0FBCFu, 0xE9B5DBA5u, 0x3956C25Bu, 0x59F111F1u, 0x923F82A4u,
    0xAB1C5ED5u, 0xD807AA98u, 0x12835B01u, 0x243185BEu, 0x550C7DC3u, 0x72BE5D74u, 0x80DEB1FEu,
    0x9BDC06A7u, 0xC19BF174u, 0xE49B69C1u, 0xEFBE4786u, 0x0FC19DC6u, 0x240CA1CCu, 0x2DE92C6Fu,
    0x4A7484AAu, 0x5CB0A9DCu, 0x76F988DAu, 0x983E5152u, 0xA831C66Du, 0xB00327C8u, 0xBF597FC7u,
    0xC6E00BF3u, 0xD5A79147u, 0x06CA6351u, 0x14292967u, 0x27B70A85u, 0x2E1B2138u, 0x4D2C6DFCu,
    0x53380D13u, 0x650A7354u, 0x766A0ABBu, 0x81C2C92Eu, 0x92722C85u, 0xA2BFE8A1u, 0xA81A664Bu,
    0xC24B8B70u, 0xC76C51A3u, 0xD192E819u, 0xD6990624u, 0xF40E3585u, 0x106AA070u, 0x19A4C116u,
    0x1E376C08u, 0x2748774Cu, 0x34B0BCB5u, 0x391C0CB3u, 0x4ED8AA4Au, 0x5B9CCA4Fu, 0x682E6FF3u,
    0x748F82EEu, 0x78A5636Fu, 0x84C87814u, 0x8CC70208u, 0x90BEFFFAu, 0xA4506CEBu, 0xBEF9A3F7u,
    0xC67178F2u};

// Compresses `blocks` consecutive 64-byte blocks into the chaining state h.
void sha256_blocks(u32 h[8], const u8* data, size_t blocks);

// The portable form, always available.
void sha256_blocks_portable(u32 h[8], const u8* data, size_t blocks);

// The hardware form; call only when sha256_hardware_available().
bool sha256_hardware_available();
void sha256_blocks_hardware(u32 h[8], const u8* data, size_t blocks);
