// Projection lists and the hash of frame generation's keys, shared by the
// recorder, the camera estimator and the in-between builder.
#pragma once

#include "framegen/frame_gen_types.h"
#include "kelvane/types.h"

// The count becomes 0; the storage is kept.
void frame_gen_list_reset(FrameGenProjectionList* list);
// Frees the storage; pointer, count and capacity become 0.
void frame_gen_list_free(FrameGenProjectionList* list);
// 1, or 0 when the list could not grow (the list is left as it was).
int frame_gen_projection_append(FrameGenProjectionList* list, const FrameGenProjection* p);

// FNV-1a over n words, each fed as its four bytes from the lowest.
// FRAME_GEN_HASH_BASIS is the standard offset basis.
inline constexpr u32 FRAME_GEN_HASH_BASIS = 0x811C9DC5u;
u32 frame_gen_hash_words(u32 seed, const u32* words, int n);

// Grows an array of `elem` bytes an entry to hold at least `need` entries:
// `first` entries at the first allocation, then doubling. False when the
// reallocation fails; the old storage then stays in use.
bool frame_gen_grow(void** items, u64* capacity, u64 need, u64 first, u64 elem);

// Test seam: reallocations by frame_gen_grow above `bytes` fail (0: none).
void frame_gen_set_alloc_limit_for_tests(u64 bytes);
