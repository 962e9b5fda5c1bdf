// Portable SHA-256 compression, and the choice between it and the hardware
// form.
#include "core/hash/sha256_blocks.h"

namespace {

// Compresses 64-byte blocks into the chaining state and picks the form that does so. The first
// call of sha256_blocks asks for hardware support, and later calls reuse that choice. Each block
// starts from the state the previous one left, so blocks must come in message order.
constexpr u32 rotr(u32 x, int n) { return (x >> n) | (x << (32 - n)); }

// Reading by bytes works at any alignment and on either host byte order.
inline u32 load_be32(const u8* p) {
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
}

}  // namespace

void sha256_blocks_portable(u32 h[8], const u8* data, size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        u32 w[64];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
        for (int i = 16; i < 64; ++i) {
            const u32 s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const u32 s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const u32 s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const u32 ch = (e & f) ^ (~e & g);
            const u32 t1 = hh + s1 + ch + SHA256_K[i] + w[i];
            const u32 s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const u32 maj = (a & b) ^ (a & c) ^ (b & c);
            const u32 t2 = s0 + maj;
            // Shifting from hh down to a reads each variable before it is overwritten; e takes the
            // old d plus t1.
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
}

void sha256_blocks(u32 h[8], const u8* data, size_t blocks) {
    using BlocksFn = void (*)(u32*, const u8*, size_t);
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const BlocksFn compress =
        sha256_hardware_available() ? sha256_blocks_hardware : sha256_blocks_portable;
    compress(h, data, blocks);
}
