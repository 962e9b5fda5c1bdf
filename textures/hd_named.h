// Hash-named texture packs (a root with "replacements" and "dumps"), the
// texture dumper, replacement candidates and the named image cache, as the
// HD texture session and the per-draw lookup use them.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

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

// 1 with *count candidates, 0 none, 2 ambiguous, negative when over budget.
int hd_pack_collect_candidates(HdNamedPack* pack, const HdTextureUse* use, int prefer_semi, HdCandidate* out,
                               size_t capacity, size_t* count);
