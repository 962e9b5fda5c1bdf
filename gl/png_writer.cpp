// PNG writer with stored deflate blocks.
//
// The file is streamed: the IDAT length is known up front, and its CRC and the
// zlib stream's Adler-32 are carried along while the rows are written, so no
// copy of the image is built.
#include "gl/png_writer.h"

#include "core/hash/hash.h"

#include <cstring>

namespace {

constexpr u8 PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr u32 PNG_MAX_CHUNK = 0x7FFFFFFFu;  // chunk lengths and sides are below 2^31
constexpr u32 STORED_BLOCK_MAX = 65535;
constexpr u32 ADLER_MOD = 65521;
constexpr u32 ADLER_NMAX = 5552;  // bytes before the sums must be reduced

void put_be32(u8* p, u32 v) {
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

struct Adler32 {
    u32 a = 1;
    u32 b = 0;

    void update(const u8* p, u64 n) {
        while (n > 0) {
            const u32 run = n < ADLER_NMAX ? u32(n) : ADLER_NMAX;
            for (u32 i = 0; i < run; ++i) {
                a += p[i];
                b += a;
            }
            a %= ADLER_MOD;
            b %= ADLER_MOD;
            p += run;
            n -= run;
        }
    }
    u32 value() const { return (b << 16) | a; }
};

// The IDAT chunk's data as it is written: raw stream bytes go to the file and
// into the chunk CRC.
struct IdatStream {
    std::FILE* file;
    u32 crc;

    void put(const void* data, u64 n) {
        if (n == 0) return;
        std::fwrite(data, 1, n, file);
        crc = crc32_update(crc, data, n);
    }
};

// Walks the raw image data (filter byte 0, then the row's pixels, row after
// row) in spans, without materialising it.
struct RawCursor {
    const u8* pixels;
    u64 row_bytes;  // pixel bytes of one row
    u32 row = 0;
    u64 col = 0;    // 0: the filter byte is next; k: pixel byte k-1 is next

    // Emits exactly n raw bytes to out, keeping the Adler-32 current.
    void emit(u64 n, IdatStream& out, Adler32& adler) {
        static constexpr u8 FILTER_NONE = 0;
        while (n > 0) {
            if (col == 0) {
                out.put(&FILTER_NONE, 1);
                adler.update(&FILTER_NONE, 1);
                col = 1;
                --n;
                continue;
            }
            const u64 left_in_row = row_bytes - (col - 1);
            const u64 take = n < left_in_row ? n : left_in_row;
            const u8* src = pixels + u64(row) * row_bytes + (col - 1);
            out.put(src, take);
            adler.update(src, take);
            n -= take;
            col += take;
            if (col - 1 == row_bytes) {
                ++row;
                col = 0;
            }
        }
    }
};

}  // namespace

void png_write_chunk(std::FILE* file, const char type[4], const void* data, u32 length) {
    u8 head[8];
    put_be32(head, length);
    for (int i = 0; i < 4; ++i) head[4 + i] = u8(type[i]);
    u32 crc = crc32_update(0xFFFFFFFFu, head + 4, 4);
    std::fwrite(head, 1, sizeof head, file);
    if (length > 0) {
        std::fwrite(data, 1, length, file);
        crc = crc32_update(crc, data, length);
    }
    u8 tail[4];
    put_be32(tail, crc ^ 0xFFFFFFFFu);
    std::fwrite(tail, 1, sizeof tail, file);
}

int png_write_image(std::FILE* file, const u8* pixels, u32 width, u32 height, PngColor color) {
    if (color != PngColor::Rgb && color != PngColor::Rgba) return 0;
    const u64 bytes_per_pixel = color == PngColor::Rgba ? 4 : 3;
    if (!file || !pixels || width == 0 || height == 0 || width > PNG_MAX_CHUNK || height > PNG_MAX_CHUNK)
        return 0;
    const u64 row_bytes = u64(width) * bytes_per_pixel;
    const u64 raw_size = (row_bytes + 1) * height;  // below 2^33 * 2^31: no overflow
    const u64 blocks = (raw_size + STORED_BLOCK_MAX - 1) / STORED_BLOCK_MAX;
    const u64 stream_size = 2 + raw_size + 5 * blocks + 4;  // the one IDAT chunk
    if (stream_size > PNG_MAX_CHUNK) return 0;

    std::fwrite(PNG_SIGNATURE, 1, sizeof PNG_SIGNATURE, file);

    u8 ihdr[13];
    put_be32(ihdr, width);
    put_be32(ihdr + 4, height);
    ihdr[8] = 8;           // bit depth
    ihdr[9] = u8(color);   // colour type
    ihdr[10] = 0;          // compression: deflate
    ihdr[11] = 0;          // filter method 0
    ihdr[12] = 0;          // no interlace
    png_write_chunk(file, "IHDR", ihdr, sizeof ihdr);

    // IDAT: header now, data streamed, CRC at the end.
    u8 head[8];
    put_be32(head, u32(stream_size));
    std::memcpy(head + 4, "IDAT", 4);
    std::fwrite(head, 1, sizeof head, file);
    IdatStream out{file, crc32_update(0xFFFFFFFFu, head + 4, 4)};

    static constexpr u8 ZLIB_HEADER[2] = {0x78, 0x01};  // deflate, 32K window, no dictionary
    out.put(ZLIB_HEADER, 2);

    Adler32 adler;
    RawCursor cursor{pixels, row_bytes};
    for (u64 done = 0; done < raw_size;) {
        const u32 len = u32(raw_size - done < STORED_BLOCK_MAX ? raw_size - done : STORED_BLOCK_MAX);
        const bool final_block = done + len == raw_size;
        const u32 nlen = ~len & 0xFFFF;
        const u8 block_head[5] = {u8(final_block ? 1 : 0), u8(len), u8(len >> 8), u8(nlen), u8(nlen >> 8)};
        out.put(block_head, sizeof block_head);
        cursor.emit(len, out, adler);
        done += len;
    }
    u8 trailer[4];
    put_be32(trailer, adler.value());
    out.put(trailer, sizeof trailer);

    u8 crc_bytes[4];
    put_be32(crc_bytes, out.crc ^ 0xFFFFFFFFu);
    std::fwrite(crc_bytes, 1, sizeof crc_bytes, file);

    png_write_chunk(file, "IEND", nullptr, 0);
    // Buffered bytes are pushed out so a full disk shows up in the result.
    if (std::fflush(file) != 0) return 0;
    return std::ferror(file) ? 0 : 1;
}

int png_write_rgb(std::FILE* file, const u8* pixels, u32 width, u32 height) {
    return png_write_image(file, pixels, width, height, PngColor::Rgb);
}

int png_write_rgba(std::FILE* file, const u8* pixels, u32 width, u32 height) {
    return png_write_image(file, pixels, width, height, PngColor::Rgba);
}
