// Replacement image decoding front: signature, header, limits, then decode.
#include "textures/hd_image.h"

#include <atomic>
#include <cstring>
#include <new>

#include <webp/decode.h>

// stb_image is compiled into this file only, with its functions static, and
// only for the two formats packs use. Its global switches (vertical flip,
// iPhone PNG conversion) are never touched.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
// stb_image's own side limit, 65536, stays above kHdImageMaxSide, so a PNG 10000 wide still gets
// through its header here and is refused by hd_image_inspect with the message about dimensions.
#define STBI_MAX_DIMENSIONS 0x10000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace {

// A plain count that publishes no other data between threads, so relaxed ordering is enough for
// it.
std::atomic<u64> stb_decodes{0};

constexpr u8 kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool fail(std::string* error, const char* message) {
    if (error) *error = message;
    return false;
}

// The cast of size to int holds its value because hd_image_inspect refuses more than 64 MiB before
// it comes here. info is filled even when the sides are zero; the result tells the caller to drop
// it.
bool stb_header(const u8* data, size_t size, HdImageInfo* info) {
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &comp)) return false;
    info->width = static_cast<u32>(w);
    info->height = static_cast<u32>(h);
    return w > 0 && h > 0;
}

// stb_image 2.27 writes past its Huffman tables when a DHT segment declares
// more than 256 codes, and it reads DHT segments already for the header.
// Every DHT segment (also those between the scans of a progressive image) is
// checked first, found by the same marker and length rules stb_image uses.
bool jpeg_tables_sane(const u8* data, size_t size) {
    // The callers have already matched FF D8, so the walk starts behind the SOI marker.
    size_t p = 2;
    while (p + 1 < size) {
        if (data[p] != 0xFF) {
            ++p;  // entropy-coded bytes
            continue;
        }
        const u8 m = data[p + 1];
        if (m == 0xFF) {
            ++p;  // fill byte
            continue;
        }
        // These markers carry no length field: a stuffed zero, TEM, SOI and the restart markers.
        // Reading a length after them would send the walk to a wrong place and could step over a
        // DHT segment.
        if (m == 0x00 || m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) {
            p += 2;
            continue;
        }
        // At the end marker, or with too few bytes left for a length, there is no further DHT
        // segment to measure; a truncated image is left for stb_image to judge.
        if (m == 0xD9 || p + 4 > size) return true;
        // The length counts its own two bytes but not the marker. FF C4 00 1F gives 31, leaving 29
        // for tables: one table of 17 bytes plus 12 codes, and the next marker is expected at p +
        // 33.
        const size_t length = size_t{data[p + 2]} << 8 | data[p + 3];
        if (m == 0xC4) {
            // Without this test length - 2 would wrap round to a huge unsigned value.
            if (length < 2) return false;
            size_t q = p + 4, left = length - 2;
            while (left > 0) {
                if (left < 17 || q + 17 > size) return false;
                size_t codes = 0;
                // Byte q holds the table's class and number; the sixteen code counts follow at q +
                // 1 to q + 16. Their sum can reach 16 * 255 = 4080.
                for (int i = 1; i <= 16; ++i) codes += data[q + i];
                if (codes > 256 || left < 17 + codes) return false;
                q += 17 + codes;
                left -= 17 + codes;
            }
        }
        p += 2 + length;
    }
    return true;
}

}  // namespace

// Neither out nor error has to be given, and *out is left alone on failure. The caller's budget
// counts decoded RGBA bytes and can only tighten the fixed limits.
bool hd_image_inspect(const u8* data, size_t size, size_t decoded_budget, HdImageInfo* out, std::string* error) {
    if (!data || size == 0) return fail(error, "texture image is empty");
    if (size > kHdImageMaxEncodedBytes) return fail(error, "texture image exceeds 64 MiB encoded limit");
    HdImageInfo info;
    if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) {
        info.format = HD_IMAGE_PNG;
        if (!stb_header(data, size, &info)) return fail(error, "malformed PNG texture image header");
    } else if (size < 2) {
        return fail(error, "texture image must be PNG, JPEG, or WebP");
    } else if (data[0] == 0xFF && data[1] == 0xD8) {
        info.format = HD_IMAGE_JPEG;
        // The order matters: stb_header already makes stb_image parse DHT segments, so the table
        // check has to come first.
        if (!jpeg_tables_sane(data, size) || !stb_header(data, size, &info)) return fail(error, "malformed JPEG texture image header");
    } else if (size > 11 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) {
        info.format = HD_IMAGE_WEBP;
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK)
            return fail(error, "malformed WebP texture image header");
        if (features.has_animation) return fail(error, "animated WebP texture images are unsupported");
        info.width = static_cast<u32>(features.width);
        info.height = static_cast<u32>(features.height);
    } else {
        return fail(error, "texture image must be PNG, JPEG, or WebP");
    }
    // The sides are bounded before the product, but the area still needs its own test: 8192 x 2048
    // is exactly 16 M pixels and 64 MiB and passes, 8192 x 2049 does not.
    if (info.width < 1 || info.width > kHdImageMaxSide || info.height < 1 || info.height > kHdImageMaxSide)
        return fail(error, "texture image dimensions exceed 8192 pixels per side");
    const u64 pixels = u64{info.width} * info.height;
    if (pixels > kHdImageMaxPixels || pixels * 4 > decoded_budget)
        return fail(error, "texture image exceeds decoded RGBA budget (maximum 64 MiB)");
    if (out) *out = info;
    return true;
}

bool hd_image_inspect_checked(const u8* data, size_t size, size_t decoded_budget, HdImageInfo* out,
                              std::string* error) {
    if (out) *out = HdImageInfo{};
    if (error) error->clear();
    // Inspecting into a local keeps *out at its defaults when the file is refused.
    HdImageInfo info;
    if (!hd_image_inspect(data, size, decoded_budget, &info, error)) return false;
    if (out) *out = info;
    return true;
}

bool hd_image_decode(const u8* data, size_t size, size_t decoded_budget, Image* out, std::string* error) {
    std::string scratch;
    // From here on error is never null, so the code below can use it without testing.
    if (!error) error = &scratch;
    error->clear();
    if (!out) return fail(error, "texture image allocation failed");
    *out = Image{};
    HdImageInfo info;
    if (!hd_image_inspect(data, size, decoded_budget, &info, error)) return false;
    // The inspection has bounded this to the budget and to 64 MiB, so neither the product nor the
    // int stride further down can overflow.
    const size_t bytes = size_t{info.width} * info.height * 4;
    try {
        std::vector<u8> pixels;
        if (info.format == HD_IMAGE_WEBP) {
            pixels.assign(bytes, 0);
            if (!WebPDecodeRGBAInto(data, size, pixels.data(), bytes, static_cast<int>(info.width * 4)))
                return fail(error, "malformed WebP texture image payload");
        } else {
            int w = 0, h = 0;
            u8* decoded = hd_stb_load_rgba(data, size, &w, &h);
            if (!decoded) return fail(error, "malformed PNG/JPEG texture image payload");
            // The copy below reads bytes computed from the inspected size; a smaller decoded image
            // would be read past its end.
            if (static_cast<u32>(w) != info.width || static_cast<u32>(h) != info.height) {
                hd_stb_free(decoded);
                return fail(error, "texture dimensions changed during decode");
            }
            try {
                pixels.assign(decoded, decoded + bytes);
            } catch (...) {
                // The vector's allocation may throw while stb_image's buffer is still held, so it
                // is released before the outer handler turns bad_alloc into an error.
                hd_stb_free(decoded);
                throw;
            }
            hd_stb_free(decoded);
        }
        // *out is filled only after decoding has succeeded, so the earlier failures leave it
        // empty.
        out->pixels = std::move(pixels);
        out->width = info.width;
        out->height = info.height;
        return true;
    } catch (const std::bad_alloc&) {
        *out = Image{};
        return fail(error, "texture image allocation failed");
    }
}

u8* hd_stb_load_rgba(const u8* data, size_t size, int* width, int* height) {
    *width = *height = 0;
    if (!data || size == 0 || size > kHdImageMaxEncodedBytes) return nullptr;
    // Callers may come here without hd_image_inspect, so the DHT check is repeated in front of the
    // decoder. Refusals up to this point are not counted as decodes.
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8 && !jpeg_tables_sane(data, size)) return nullptr;
    stb_decodes.fetch_add(1, std::memory_order_relaxed);
    int comp = 0;
    stbi_uc* pixels = stbi_load_from_memory(data, static_cast<int>(size), width, height, &comp, 4);
    if (!pixels) *width = *height = 0;
    return pixels;
}

void hd_stb_free(u8* pixels) { stbi_image_free(pixels); }

u64 hd_stb_decode_calls() { return stb_decodes.load(std::memory_order_relaxed); }
