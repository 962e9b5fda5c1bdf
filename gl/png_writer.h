// The one PNG writer of the runtime: 8-bit RGB or RGBA, no interlace, one
// IDAT chunk holding a zlib stream of stored (uncompressed) deflate blocks.
// Screenshots, captures, diagnostics images and texture dumps all write this
// layout.
#pragma once

#include "kelvane/types.h"

#include <cstdio>

// PNG colour types this writer produces (8 bits per sample).
enum class PngColor : u8 {
    Rgb = 2,   // R, G, B
    Rgba = 6,  // R, G, B, A
};

// Writes a whole PNG file to an open binary stream that the caller opened and
// closes. pixels: height rows of width * 3 (RGB) or width * 4 (RGBA) bytes,
// tightly packed, top row first. Returns 1 when everything reached the stream
// without an error, else 0. Sizes PNG cannot hold (a zero side, a side above
// 2^31 - 1, image data too large for one chunk) return 0 before anything is
// written.
int png_write_image(std::FILE* file, const u8* pixels, u32 width, u32 height, PngColor color);
int png_write_rgb(std::FILE* file, const u8* pixels, u32 width, u32 height);
int png_write_rgba(std::FILE* file, const u8* pixels, u32 width, u32 height);

// Writes one chunk: data length (big-endian), the 4-character type, the data,
// and the CRC-32 over type and data. With length 0 data may be null.
void png_write_chunk(std::FILE* file, const char type[4], const void* data, u32 length);

// The screenshot writer's names for the same calls.
inline int png_write_screenshot(std::FILE* file, const u8* rgb, u32 width, u32 height) {
    return png_write_rgb(file, rgb, width, height);
}
inline void png_write_screenshot_chunk(std::FILE* file, const char type[4], const void* data, u32 length) {
    png_write_chunk(file, type, data, length);
}
