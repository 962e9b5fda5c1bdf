// Least form of the replacement side of hash-named packs: the candidate
// search offers nothing, the named image cache holds no images and nothing is
// composed. Loading, the index and dumping are real (hd_named_*.cpp).
#include "textures/hd_named.h"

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
