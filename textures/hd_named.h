// Hash-named texture packs (a root with "replacements" and "dumps"), the
// texture dumper, replacement candidates and the named image cache, as the
// HD texture session and the per-draw lookup use them.
#pragma once

#include "kelvane/types.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct HdNamedPack;
struct HdTextureUse;

struct HdPackStats {
    const char* root = "";
    const char* message = "";
    u64 entry_count = 0, ambiguous_count = 0, notes_count = 0, dumps_queued = 0, dirty_live_sources = 0,
        pending_palette_records = 0, source_bytes = 0, decoded_images = 0, decode_evictions = 0,
        decoded_bytes = 0;
};

// What a replacement file replaces: a rectangle of an uploaded (texupload)
// or whole-page (texpage) source, its texel mode and palette.
struct HdReplacementKey {
    u64 texture_hash = 0;
    u64 palette_hash = 0;  // 0 for C16
    u16 source_width = 0, source_height = 0;  // VRAM words and rows
    u16 x = 0, y = 0, w = 0, h = 0;            // texels and rows inside the source
    u8 kind = 0;  // 0 texupload, 1 texpage
    u8 mode = 0;  // 0 P4, 1 P8, 2 C16
    u8 st = 0;    // semi-transparency mark ("ST")
    u8 palette_first = 0, palette_last = 0;
};

// A replacement file that could stand for texels a draw samples: the entry,
// where its image lies in the texture page, and the part of the draw's
// texel box it covers (page texel coordinates).
struct HdCandidate {
    HdReplacementKey key;
    u64 entry = 0;              // 1-based index into the pack's entry list
    const char* path = nullptr;  // lives as long as the pack
    s32 u_offset = 0, v_offset = 0;
    u16 width = 0, height = 0;
    s32 u_start = 0, v_start = 0;
    u16 u_size = 0, v_size = 0;
};

// The pack's settings from its config.yaml, in file order.
struct HdPackConfig {
    u16 max_vram_write_splits = 0;
    u16 max_vram_write_coalesce_width = 0;
    u16 max_vram_write_coalesce_height = 0;
    u16 dump_texture_width_threshold = 16;
    u16 dump_texture_height_threshold = 16;
    u16 dump_vram_write_width_threshold = 128;
    u16 dump_vram_write_height_threshold = 128;
    bool dump_texture_pages = false;
    bool dump_full_texture_pages = false;
    bool dump_texture_force_alpha_channel = false;
    bool dump_vram_write_force_alpha_channel = true;
    bool dump_c16_textures = false;
    bool reduce_palette_range = true;
    bool convert_copies_to_writes = false;
    bool replacement_scale_linear_filter = false;
    u64 max_hash_cache_entries = 256;
    u64 max_hash_cache_bytes = 0x4000000;
    u64 max_replacement_cache_bytes = 0x4000000;
};

bool hd_named_pack_load(const char* folder, HdNamedPack** out, char* error, size_t error_size);
// Finalises dumping, then destroys the pack; null accepted.
void hd_named_pack_free(HdNamedPack* pack);
// Stops the worker (queued dumps are still written) and frees the pack.
void hd_named_pack_destroy(HdNamedPack* pack);
void hd_pack_stats(const HdNamedPack* pack, HdPackStats* out);
void hd_pack_note(HdNamedPack* pack, const std::string& note);
void hd_pack_config_get(const HdNamedPack* pack, HdPackConfig* out);
bool hd_pack_linear_filter(const HdNamedPack* pack);
u64 hd_pack_generation(const HdNamedPack* pack);

// File names of pack images (without extension), both ways. Parsing accepts
// either case of hex digits; formatting writes upper case.
bool hd_parse_pack_file_name(const char* name, HdReplacementKey* out);
bool hd_format_replacement_name(const HdReplacementKey* key, char* buffer, size_t size);
std::string hd_replacement_name_string(const HdReplacementKey* key);
bool hd_replacement_key_valid(const HdReplacementKey* key);
bool hd_is_image_extension(const std::filesystem::path& path);
// XXH3-64 (seed 0) of texels as little-endian bytes, and of a VRAM rectangle's
// rows; 0 for refused arguments.
u64 hd_hash_texels(const u16* texels, size_t count);
u64 hd_hash_vram_rect(const u16* vram, size_t vram_words, u16 x, u16 y, u16 w, u16 h);
void hd_copy_error(char* buffer, size_t size, const std::string& text);

// The texture dumper: VRAM uploads captured as sources, draws recorded as
// palette records, dump images queued for the pack's worker.
void hd_dump_reset(HdNamedPack* pack);
void hd_dump_reset_history(HdNamedPack* pack);
int hd_dump_checkpoint(HdNamedPack* pack, char* message, size_t size);
int hd_dump_finalize(HdNamedPack* pack, char* message, size_t size);
bool hd_dump_migrate(HdNamedPack* new_pack, HdNamedPack* old_pack);
void hd_dump_invalidate_rect(HdNamedPack* pack, u32 x, u32 y, u32 w, u32 h);
int hd_dump_capture_upload(HdNamedPack* pack, u32 x, u32 y, u32 w, u32 h, const u16* vram, size_t vram_words);
int hd_dump_copy_begin(HdNamedPack* pack, u32 sx, u32 sy, u32 dx, u32 dy, u32 w, u32 h, const u16* vram,
                       size_t vram_words);
int hd_dump_copy_end(HdNamedPack* pack, const u16* vram, size_t vram_words);
int hd_dump_note_use(HdNamedPack* pack, const HdTextureUse* use, int semi_transparent, char* message, size_t size);

// A held named-pack image: the pixels stay valid until hd_image_release.
struct HdImageHolder;
struct HdImageRef {
    const u8* pixels = nullptr;
    u32 width = 0, height = 0, row_bytes = 0;
    HdImageHolder* holder = nullptr;
};
// 1 ready, 0 queued or decoding (or not queueable now), -1 cannot be decoded.
// The first request queues the decode on the pack worker; callers poll.
int hd_image_request(HdNamedPack* pack, u64 entry);
// 1 with the reference filled, 0 not ready, -1 failed; *out is cleared first.
int hd_image_acquire(HdNamedPack* pack, u64 entry, HdImageRef* out);
void hd_image_release(HdImageRef* ref);
// Sets the decoded-image budget (bytes) and evicts down to it.
void hd_image_cache_set_budget(HdNamedPack* pack, u64 budget);

// A replacement composed of the draw's own texels with candidate images
// drawn over the parts they cover; cached in the session.
struct Composition {
    std::vector<u64> signature;
    std::vector<u8> pixels;  // width x height RGBA8, rows top to bottom
    u32 width = 0, height = 0;
    u64 identity = 0;  // bit 63 set: never an entry number
    u64 stamp = 0;     // the session's LRU clock at the last use
    u64 image_mask = 0;  // bit k: candidate k had an image at the build
};
// The signature of a draw and its candidates; copies the draw's CLUT
// entries (16 or 256, none for 15 bits) into clut for the builder.
void hd_composition_signature(std::vector<u64>* out, const HdTextureUse* use, const HdCandidate* candidates,
                              size_t count, u16 clut[256]);
// The cached composition with this signature built from exactly these images.
std::shared_ptr<Composition> hd_composition_find(const std::vector<u64>& signature, u64 image_mask);
// Finds or builds the composition of the ready images (null pixels: not
// ready); empty when it cannot be built (outside VRAM, too large).
std::shared_ptr<Composition> hd_composition_build(const HdTextureUse* use, const HdCandidate* candidates,
                                                  const HdImageRef* images, size_t count,
                                                  std::vector<u64> signature, const u16 clut[256]);

// The replacement candidates of a draw, ordered (texpage first, larger
// first). 1 with *count candidates, 0 none, 2 an ambiguous entry among them,
// -1 over budget, 65 or more, too little room, or refused arguments.
int hd_pack_collect_candidates(HdNamedPack* pack, const HdTextureUse* use, int prefer_semi, HdCandidate* out,
                               size_t capacity, size_t* count);
// The single candidate covering the whole texel box: 1, 0 none, 2 several,
// or the collection's own result.
int hd_pack_find_candidate(HdNamedPack* pack, const HdTextureUse* use, HdCandidate* out);
int hd_pack_find_candidate_st(HdNamedPack* pack, const HdTextureUse* use, int prefer_semi, HdCandidate* out);
bool hd_candidate_less(const HdCandidate& a, const HdCandidate& b);

// A 5-bit colour channel widened to 8 bits, rounded to nearest (c * 255 / 31).
constexpr u8 hd_expand5(u32 c) { return static_cast<u8>(((c * 255 + 15) * 0x4211) >> 19); }
