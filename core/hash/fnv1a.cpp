// FNV-1a over bytes in 32 and 64 bits.
#include "core/hash/hash.h"

// Folds bytes in order through the step functions; empty input returns the seed, so one result can
// seed the next piece.
u32 fnv1a32(const void* data, u64 length, u32 seed) {
    const u8* p = static_cast<const u8*>(data);
    u32 h = seed;
    for (u64 i = 0; i < length; ++i) h = fnv1a32_step(h, p[i]);
    return h;
}

u64 fnv1a64(const void* data, u64 length, u64 seed) {
    const u8* p = static_cast<const u8*>(data);
    u64 h = seed;
    for (u64 i = 0; i < length; ++i) h = fnv1a64_step(h, p[i]);
    return h;
}
