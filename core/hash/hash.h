// Digests shared across the runtime: CRC-32 (IEEE 802.3, the CRC of zlib and
// PNG), SHA-256 (FIPS 180-4) of buffers and files, and FNV-1a in 32 and 64 bits.
#pragma once

#include "kelvane/types.h"

// ---- CRC-32 ---------------------------------------------------------------

// Reflected CRC-32 register update (polynomial 0xEDB88320) with no initial or
// final inversion. Start from 0xFFFFFFFF and complement the final register to
// get the standard CRC; chaining calls over consecutive pieces equals one call
// over the whole.
u32 crc32_update(u32 crc, const void* data, u64 length);

// The standard CRC-32: crc32_update(0xFFFFFFFF, ...) ^ 0xFFFFFFFF.
u32 crc32(const void* data, u64 length);

// ---- SHA-256 --------------------------------------------------------------

inline constexpr int SHA256_DIGEST_SIZE = 32;

struct Sha256Context {
    u32 h[8];       // chaining state
    u64 total;      // bytes absorbed so far
    u8 block[64];   // partial block
    u64 buffered;   // bytes held in block (0..63)
};

void sha256_init(Sha256Context* ctx);
void sha256_update(Sha256Context* ctx, const void* data, u64 length);
// Pads, writes the 32-byte digest to out. The context must be re-initialised
// before it is used again.
void sha256_final(Sha256Context* ctx, u8 out[SHA256_DIGEST_SIZE]);
// Digest of one buffer.
void sha256(const void* data, u64 length, u8 out[SHA256_DIGEST_SIZE]);

// A digest as 64 lower-case hex digits and a terminator.
inline constexpr int SHA256_HEX_SIZE = 2 * SHA256_DIGEST_SIZE + 1;
void sha256_to_hex(const u8 digest[SHA256_DIGEST_SIZE], char out[SHA256_HEX_SIZE]);

// Results of file_sha256.
inline constexpr int FILE_SHA256_OK = 0;
inline constexpr int FILE_SHA256_OPEN_FAILED = 1;
inline constexpr int FILE_SHA256_READ_FAILED = 2;

// Digest of a whole file, read in 1 MiB chunks. Returns FILE_SHA256_OK with
// the raw 32 bytes in out; on any failure out is left untouched.
int file_sha256(const char* path, u8 out[SHA256_DIGEST_SIZE]);

// ---- FNV-1a ---------------------------------------------------------------

inline constexpr u32 FNV1A32_OFFSET = 0x811C9DC5u;
inline constexpr u32 FNV1A32_PRIME = 0x01000193u;
inline constexpr u64 FNV1A64_OFFSET = 0xCBF29CE484222325ull;
inline constexpr u64 FNV1A64_PRIME = 0x00000100000001B3ull;

// One FNV-1a step: (h XOR v) * prime. Feeding bytes gives the standard hash;
// a few callers fold a whole word in as one value.
constexpr u32 fnv1a32_step(u32 h, u32 v) { return (h ^ v) * FNV1A32_PRIME; }
constexpr u64 fnv1a64_step(u64 h, u64 v) { return (h ^ v) * FNV1A64_PRIME; }

// FNV-1a over bytes, starting from seed (the published offset basis unless a
// caller has its own start value).
u32 fnv1a32(const void* data, u64 length, u32 seed = FNV1A32_OFFSET);
u64 fnv1a64(const void* data, u64 length, u64 seed = FNV1A64_OFFSET);
