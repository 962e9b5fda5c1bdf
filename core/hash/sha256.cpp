// SHA-256 of FIPS 180-4.
#include "core/hash/hash.h"
#include "core/hash/sha256_blocks.h"

#include <cstring>

namespace {

// Computes SHA-256 over input that arrives in pieces of any length. A context goes through
// sha256_init, then any number of updates, then sha256_final. Whole blocks go to sha256_blocks and
// only the remainder waits in the context, so fewer than 64 bytes are buffered between calls.
constexpr u32 kInitialHash[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                 0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

void store_be32(u8* p, u32 v) {
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

}  // namespace

void sha256_init(Sha256Context* ctx) {
    std::memcpy(ctx->h, kInitialHash, sizeof ctx->h);
    ctx->total = 0;
    std::memset(ctx->block, 0, sizeof ctx->block);
    ctx->buffered = 0;
}

void sha256_update(Sha256Context* ctx, const void* data, u64 length) {
    const u8* p = static_cast<const u8*>(data);
    ctx->total += length;
    if (ctx->buffered > 0) {
        const u64 take = length < 64 - ctx->buffered ? length : 64 - ctx->buffered;
        std::memcpy(ctx->block + ctx->buffered, p, take);
        ctx->buffered += take;
        p += take;
        length -= take;
        // Still short of a block means the input is used up; past this point the buffer is full.
        if (ctx->buffered < 64) return;
        sha256_blocks(ctx->h, ctx->block, 1);
        ctx->buffered = 0;
    }
    if (length >= 64) {
        // Whole blocks are compressed straight from the caller's memory, without a copy.
        sha256_blocks(ctx->h, p, length / 64);
        p += length & ~u64{63};
        length &= 63;
    }
    if (length > 0) {
        std::memcpy(ctx->block, p, length);
        ctx->buffered = length;
    }
}

void sha256_final(Sha256Context* ctx, u8 out[SHA256_DIGEST_SIZE]) {
    // Padding bypasses sha256_update, so total counts message bytes only.
    const u64 bit_length = ctx->total * 8;
    u64 n = ctx->buffered;
    ctx->block[n++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes buffered, n is 56 and one block suffices;
    // with 56 it is 57 and a second block follows.
    if (n > 56) {
        std::memset(ctx->block + n, 0, 64 - n);
        sha256_blocks(ctx->h, ctx->block, 1);
        n = 0;
    }
    std::memset(ctx->block + n, 0, 56 - n);
    for (int i = 0; i < 8; ++i) ctx->block[56 + i] = u8(bit_length >> (56 - 8 * i));
    sha256_blocks(ctx->h, ctx->block, 1);
    for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, ctx->h[i]);
}

void sha256(const void* data, u64 length, u8 out[SHA256_DIGEST_SIZE]) {
    Sha256Context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data, length);
    sha256_final(&ctx, out);
}

void sha256_to_hex(const u8 digest[SHA256_DIGEST_SIZE], char out[SHA256_HEX_SIZE]) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < SHA256_DIGEST_SIZE; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    out[2 * SHA256_DIGEST_SIZE] = '\0';
}
