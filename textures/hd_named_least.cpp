// Least form of hash-named texture packs: a pack loads empty (no entries, no
// dumps), so it offers no candidates, holds no images, composes nothing and
// records nothing for dumping. The hash-named pack work replaces this file.
#include "textures/hd_named.h"

#include "textures/hd_upload_tracker.h"

#include <filesystem>
#include <new>
#include <string>

struct HdNamedPack {
    std::string root;
};

bool hd_named_pack_load(const char* folder, HdNamedPack** out, char* error, size_t error_size) {
    hd_write_error_text(error, error_size, "");
    if (out) *out = nullptr;
    if (!out || !folder || !*folder) {
        hd_write_error_text(error, error_size, "texture pack root is unset");
        return false;
    }
    HdNamedPack* pack = new (std::nothrow) HdNamedPack();
    if (!pack) {
        hd_write_error_text(error, error_size, "out of memory");
        return false;
    }
    std::error_code ec;
    pack->root = std::filesystem::absolute(folder, ec).lexically_normal().string();
    *out = pack;
    return true;
}

void hd_named_pack_free(HdNamedPack* pack) { delete pack; }

void hd_pack_stats(const HdNamedPack* pack, HdPackStats* out) {
    if (!out) return;
    *out = HdPackStats{};
    if (pack) out->root = pack->root.c_str();
}

void hd_dump_reset(HdNamedPack*) {}
int hd_dump_finalize(HdNamedPack* pack, char* message, size_t size) {
    if (pack) return 1;
    hd_write_error_text(message, size, "no texture pack");
    return -1;
}
bool hd_dump_migrate(HdNamedPack*, HdNamedPack*) { return true; }
void hd_dump_invalidate_rect(HdNamedPack*, u32, u32, u32, u32) {}
int hd_dump_capture_upload(HdNamedPack*, u32, u32, u32, u32, const u16*, size_t) { return 0; }
int hd_dump_copy_begin(HdNamedPack*, u32, u32, u32, u32, u32, u32, const u16*, size_t) { return 0; }
int hd_dump_copy_end(HdNamedPack*, const u16*, size_t) { return 0; }
int hd_dump_note_use(HdNamedPack*, const HdTextureUse*, int, char*, size_t) { return 0; }

int hd_image_request(HdNamedPack*, u64) { return -1; }
int hd_image_acquire(HdNamedPack*, u64, HdImageRef* out) {
    if (out) *out = HdImageRef{};
    return -1;
}
void hd_image_release(HdImageRef* ref) {
    if (ref) *ref = HdImageRef{};
}

HdCompositionSignature hd_composition_signature(const HdTextureUse*, const HdCandidate*, size_t) { return {}; }
std::shared_ptr<Composition> hd_composition_find(const HdCompositionSignature&, u64) { return nullptr; }
std::shared_ptr<Composition> hd_composition_build(const HdTextureUse*, const HdCandidate*, const HdImageRef*, size_t,
                                                  HdCompositionSignature) {
    return nullptr;
}

int hd_pack_collect_candidates(HdNamedPack*, const HdTextureUse*, int, HdCandidate*, size_t, size_t* count) {
    if (count) *count = 0;
    return 0;
}
