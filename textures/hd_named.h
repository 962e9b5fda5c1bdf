// Hash-named texture packs (a root with "replacements" and "dumps"), the
// texture dumper, replacement candidates and the named image cache, as the
// HD texture session and the per-draw lookup use them.
#pragma once

#include "kelvane/types.h"

#include <cstddef>
#include <memory>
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

// A candidate image of a draw (Part of the candidate search).
struct HdCandidate {
    u64 entry = 0;
    u32 u_offset = 0, v_offset = 0, width = 0, height = 0;
    u32 u_start = 0, v_start = 0, u_size = 0, v_size = 0;
    u8 st_mark = 0;
};

bool hd_named_pack_load(const char* folder, HdNamedPack** out, char* error, size_t error_size);
void hd_named_pack_free(HdNamedPack* pack);
void hd_pack_stats(const HdNamedPack* pack, HdPackStats* out);

void hd_dump_reset(HdNamedPack* pack);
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
// 1 ready, 0 queued or decoding, -1 cannot be decoded.
int hd_image_request(HdNamedPack* pack, u64 entry);
// 1 with the reference filled, 0 not ready, -1 failed.
int hd_image_acquire(HdNamedPack* pack, u64 entry, HdImageRef* out);
void hd_image_release(HdImageRef* ref);

// A replacement composed of several images and the draw's own texels.
struct Composition {
    const u8* pixels = nullptr;
    u32 width = 0, height = 0;
    u64 identity = 0;
};
struct HdCompositionSignature {
    std::vector<u64> words;
};
// The session's cached composition for this signature and set of images.
std::shared_ptr<Composition> hd_composition_find(const HdCompositionSignature& signature, u64 image_mask);
// Finds or builds the composition of the ready images; empty when it cannot be built.
std::shared_ptr<Composition> hd_composition_build(const HdTextureUse* use, const HdCandidate* candidates,
                                                  const HdImageRef* images, size_t count,
                                                  HdCompositionSignature signature);
HdCompositionSignature hd_composition_signature(const HdTextureUse* use, const HdCandidate* candidates,
                                                size_t count);

// 1 with *count candidates, 0 none, 2 ambiguous, negative when over budget.
int hd_pack_collect_candidates(HdNamedPack* pack, const HdTextureUse* use, int prefer_semi, HdCandidate* out,
                               size_t capacity, size_t* count);
