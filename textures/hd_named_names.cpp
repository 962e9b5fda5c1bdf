// File names of hash-named pack images (parsing and formatting) and the XXH3
// hashes of VRAM texels they carry.
#include "textures/hd_named_state.h"

#include "textures/hd_upload_tracker.h"

#include <bit>
#include <cstdio>
#include <cstring>
// The streaming state lives on the stack; header and library come together.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

// The hashes run over the halfwords' little-endian bytes straight from memory.
static_assert(std::endian::native == std::endian::little, "texel hashes read VRAM words as little-endian bytes");

namespace {

// Bounds the names the parser accepts and sizes the buffer for formatting. Every valid key fits
// easily, so an empty string from hd_replacement_name_string means the key was invalid.
constexpr size_t kMaxNameLength = 192;
// Equals 1024 * 512, the number of words in the whole VRAM.
constexpr size_t kMaxHashedTexels = 0x80000;

// Indexed by the key's kind and mode. The parser spells out the same words itself, so a change
// here must be repeated there.
const char* const kKindNames[2] = {"texupload", "texpage"};
const char* const kModeNames[3] = {"P4", "P8", "C16"};

// Texels per VRAM word for a mode.
u32 texels_per_word(u8 mode) { return 4u >> mode; }

// Exactly 16 digits are required, which fill the 64 bits without overflow. Either letter case is
// read, while formatting writes upper case.
bool parse_hex64(const std::string& field, u64* out) {
    if (field.size() != 16) return false;
    u64 v = 0;
    for (char c : field) {
        u64 d;
        if (c >= '0' && c <= '9')
            d = static_cast<u64>(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = static_cast<u64>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            d = static_cast<u64>(c - 'a' + 10);
        else
            return false;
        v = v << 4 | d;
    }
    *out = v;
    return true;
}

// The 32-bit limit ensures that the narrowing cast loses nothing.
bool parse_decimal(const std::string& text, u32 max, u32* out) {
    u64 v = 0;
    if (!hd_parse_decimal(text, max, &v)) return false;
    *out = static_cast<u32>(v);
    return true;
}

bool parse_u16(const std::string& text, u16* out) {
    u32 v = 0;
    if (!parse_decimal(text, 0xFFFF, &v)) return false;
    *out = static_cast<u16>(v);
    return true;
}

// "WxH" with a lower-case x, both non-zero.
bool parse_size(const std::string& text, u16* w, u16* h) {
    // Splits at the first x; a second one ends up in the height and fails as a non-digit, so
    // "64x32x1" is refused.
    const size_t x = text.find('x');
    if (x == std::string::npos) return false;
    return parse_u16(text.substr(0, x), w) && parse_u16(text.substr(x + 1), h) && *w != 0 && *h != 0;
}

// Changes ASCII letters only, so the extension test does not depend on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ext starts with the dot.
bool is_image_extension_text(std::string ext) {
    for (char& c : ext) c = ascii_lower(c);
    return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp";
}

}  // namespace

// Accepts digits only, without sign or spaces; leading zeros pass, so "007" gives 7. The limit is
// tested after each digit, which stops long input early: with max 255, "256" goes through 2 and 25
// and fails at 256.
bool hd_parse_decimal(const std::string& text, u64 max, u64* out) {
    if (text.empty()) return false;
    u64 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<u64>(c - '0');
        if (v > max) return false;
    }
    *out = v;
    return true;
}

bool hd_is_image_extension(const std::filesystem::path& path) { return is_image_extension_text(path.extension().string()); }

// The rules shared by parsing and formatting, so a name that one side accepts is valid for the
// other. The source size is in VRAM words, but x and w are in texels.
bool hd_replacement_key_valid(const HdReplacementKey* k) {
    if (!k || k->kind > 1 || k->mode > 2 || k->st > 1) return false;
    if (k->source_width < 1 || k->source_width > 1024 || k->source_height < 1 || k->source_height > 512) return false;
    if (k->w == 0 || k->h == 0) return false;
    const u32 t = texels_per_word(k->mode);
    // The rectangle must start and end on word boundaries: multiples of 4 texels in 4-bit mode and
    // of 2 in 8-bit mode.
    if (k->x % t != 0 || k->w % t != 0) return false;
    // Widened before adding and multiplying so that nothing wraps at 16 bits. A 4-bit source 64
    // words wide allows x + w up to 256.
    if (u32{k->x} + k->w > u32{k->source_width} * t || u32{k->y} + k->h > k->source_height) return false;
    if (k->kind == 1) {
        static constexpr u16 kPageWidth[3] = {64, 128, 256};
        // A page is 256 texels wide in each mode, stored as 64, 128 or 256 words.
        if (k->source_height != 256 || k->source_width != kPageWidth[k->mode] || u32{k->x} + k->w > 256) return false;
    }
    if (k->mode < 2) {
        if (k->palette_first > k->palette_last) return false;
        // Only 4-bit needs this upper limit.
        if (k->mode == 0 && k->palette_last >= 16) return false;
    } else if (k->palette_hash != 0 || k->palette_first != 0 || k->palette_last != 0) {
        return false;
    }
    return true;
}

// Splits the stem at dashes, reads the fields in order and validates the result. The output is
// written only at the very end, so a refused name leaves it untouched.
bool hd_parse_pack_file_name(const char* name, HdReplacementKey* out) {
    if (!name || !out) return false;
    const size_t length = std::strlen(name);
    if (length > kMaxNameLength) return false;
    std::string text(name, length);
    if (text.find_first_of("/\\") != std::string::npos) return false;
    // The stem ends at the first dot while the extension starts at the last one, so text between
    // them is ignored: "stem.b.png" is read as "stem". A name without any dot is accepted too.
    if (const size_t dot = text.find('.'); dot != std::string::npos) {
        if (!is_image_extension_text(text.substr(text.rfind('.')))) return false;
        text.resize(dot);
    }
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t dash = text.find('-', start);
        // For the last field dash is npos, and the huge count that results makes substr take the
        // rest of the text.
        fields.push_back(text.substr(start, dash - start));
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    // A 15-bit name has 7 fields: kind, mode, texture hash, source size, x, y and size. Paletted
    // names add the palette hash and the two ends of the palette range, which makes 10.
    if (fields.size() != 7 && fields.size() != 10) return false;

    HdReplacementKey key;
    if (fields[0] == "texpage")
        key.kind = 1;
    else if (fields[0] == "texupload")
        key.kind = 0;
    else
        return false;
    std::string mode = fields[1];
    // The ST prefix is removed before the mode is matched, so "STP8" sets st and leaves "P8".
    if (mode.size() > 2 && mode.compare(0, 2, "ST") == 0) {
        key.st = 1;
        mode.erase(0, 2);
    }
    if (mode == "P4")
        key.mode = 0;
    else if (mode == "P8")
        key.mode = 1;
    else if (mode == "C16")
        key.mode = 2;
    else
        return false;
    if (!parse_hex64(fields[2], &key.texture_hash)) return false;
    size_t next = 3;
    if (key.mode == 2) {
        // The field count must also suit the mode, as the indexing below relies on it: paletted
        // names are read up to fields[9].
        if (fields.size() != 7) return false;
    } else {
        if (fields.size() != 10 || !parse_hex64(fields[3], &key.palette_hash)) return false;
        next = 4;
    }
    if (!parse_size(fields[next], &key.source_width, &key.source_height) || !parse_u16(fields[next + 1], &key.x) ||
        !parse_u16(fields[next + 2], &key.y) || !parse_size(fields[next + 3], &key.w, &key.h))
        return false;
    if (key.mode < 2) {
        // The range is written like "P0-15", which the dash split has turned into "P0" and "15",
        // so only the first part carries the letter.
        const std::string& first = fields[next + 4];
        u32 lo = 0, hi = 0;
        if (first.empty() || first[0] != 'P' || !parse_decimal(first.substr(1), 255, &lo) ||
            !parse_decimal(fields[next + 5], 255, &hi))
            return false;
        key.palette_first = static_cast<u8>(lo);
        key.palette_last = static_cast<u8>(hi);
    }
    if (!hd_replacement_key_valid(&key)) return false;
    *out = key;
    return true;
}

// Writes the stem without an extension, in the form the parser reads back to the same key. On
// failure a usable buffer holds an empty string.
bool hd_format_replacement_name(const HdReplacementKey* k, char* buffer, size_t size) {
    if (!buffer || size == 0) return false;
    buffer[0] = '\0';
    if (!hd_replacement_key_valid(k)) return false;
    const char* st = k->st ? "ST" : "";
    int n;
    if (k->mode == 2) {
        n = std::snprintf(buffer, size, "%s-%s%s-%016llX-%ux%u-%u-%u-%ux%u", kKindNames[k->kind], st,
                          kModeNames[k->mode], static_cast<unsigned long long>(k->texture_hash), k->source_width,
                          k->source_height, k->x, k->y, k->w, k->h);
    } else {
        n = std::snprintf(buffer, size, "%s-%s%s-%016llX-%016llX-%ux%u-%u-%u-%ux%u-P%u-%u", kKindNames[k->kind], st,
                          kModeNames[k->mode], static_cast<unsigned long long>(k->texture_hash),
                          static_cast<unsigned long long>(k->palette_hash), k->source_width, k->source_height, k->x,
                          k->y, k->w, k->h, k->palette_first, k->palette_last);
    }
    // snprintf returns the length it needed, so a value of size or more means the name was cut. A
    // cut name could stand for another key and is discarded.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

std::string hd_replacement_name_string(const HdReplacementKey* key) {
    char buffer[kMaxNameLength];
    return hd_format_replacement_name(key, buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

// Returns 0 for refused arguments. A count of zero is not refused and gives the hash of empty
// input instead.
u64 hd_hash_texels(const u16* texels, size_t count) {
    if (count > kMaxHashedTexels || (!texels && count != 0)) return 0;
    return XXH3_64bits(texels, count * 2);
}

// Feeds the rows one after another, which gives the same hash as one contiguous block, so the
// stride has no influence: a rectangle inside VRAM and a packed copy of it agree. The caller must
// ensure that all rows lie within the buffer.
u64 hd_hash_rows(const u16* first, size_t stride, u32 w, u32 h) {
    XXH3_state_t state;
    // A state on the stack has to be initialised before its first reset, which otherwise reads
    // indeterminate fields.
    XXH3_INITSTATE(&state);
    XXH3_64bits_reset(&state);
    for (u32 row = 0; row < h; ++row) XXH3_64bits_update(&state, first + row * stride, size_t{w} * 2);
    return XXH3_64bits_digest(&state);
}

// The checked form for rectangles given in VRAM words. It returns 0 for an empty one or one that
// crosses an edge, as there is no wrapping.
u64 hd_hash_vram_rect(const u16* vram, size_t vram_words, u16 x, u16 y, u16 w, u16 h) {
    if (!vram || vram_words < kHdVramWords || w == 0 || h == 0 || u32{x} + w > 1024 || u32{y} + h > 512) return 0;
    return hd_hash_rows(vram + size_t{y} * 1024 + x, 1024, w, h);
}

// Cuts the text to fit and always terminates it. A null buffer is ignored, which lets
// hd_dump_reset_history finalize without wanting a message.
void hd_copy_error(char* buffer, size_t size, const std::string& text) {
    if (!buffer || size == 0) return;
    std::snprintf(buffer, size, "%s", text.c_str());
}
