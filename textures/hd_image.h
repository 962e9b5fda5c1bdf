// Replacement images of texture packs: the encoded file's format and header
// are checked against the size limits before anything is decoded, then the
// image is decoded to RGBA8. PNG and JPEG go through stb_image, WebP through
// libwebp.
#pragma once

#include "kelvane/types.h"

#include <cstddef>
#include <string>
#include <vector>

inline constexpr size_t kHdImageMaxEncodedBytes = 0x4000000;  // 64 MiB
inline constexpr u32 kHdImageMaxSide = 8192;
inline constexpr u64 kHdImageMaxPixels = 0x1000000;           // 16 M pixels
inline constexpr size_t kHdImageDefaultBudget = 0x4000000;    // 64 MiB of RGBA

enum HdImageFormat : u32 { HD_IMAGE_PNG = 0, HD_IMAGE_JPEG = 1, HD_IMAGE_WEBP = 2 };

struct HdImageInfo {
    u32 width = 0, height = 0;
    u32 format = 0;
};

// A decoded image: width * height * 4 bytes of RGBA8, rows top to bottom.
struct Image {
    std::vector<u8> pixels;
    u32 width = 0, height = 0;
};

// Recognises the format by its signature and reads the header without
// decoding; false with the reason in *error when the file is refused.
bool hd_image_inspect(const u8* data, size_t size, size_t decoded_budget, HdImageInfo* out, std::string* error);
// The same, but clears *out and *error first and writes *out only on success.
bool hd_image_inspect_checked(const u8* data, size_t size, size_t decoded_budget, HdImageInfo* out,
                              std::string* error);
// Inspects, then decodes into *out (emptied first). False with the reason.
bool hd_image_decode(const u8* data, size_t size, size_t decoded_budget, Image* out, std::string* error);

// stb_image's decode-from-memory with four channels, for callers that decode
// PNG and JPEG with stb_image alone (the upload-hash decode worker). The
// buffer is freed with hd_stb_free. Null when stb_image refuses the data.
u8* hd_stb_load_rgba(const u8* data, size_t size, int* width, int* height);
void hd_stb_free(u8* pixels);
// How many times hd_stb_load_rgba and hd_image_decode have run stb_image's
// decoder in this process (tests check that refused files are not decoded).
u64 hd_stb_decode_calls();
