// In-between construction: the builder (frame_gen_inbetween_build.h) for the
// machine at hand, and the untracked primitives' pairing.
#include "framegen/frame_gen_inbetween.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <immintrin.h>
#include <memory>
#include <new>
#include <type_traits>

#include "platform/host_cpu.h"

// The builder for the x86-64 baseline, and the same compiled for machines
// with AVX2, chosen once at run time. Both give the same results bit for
// bit: the same operations in the same order, without fused multiply-adds
// (where the wide build checks eight lanes at once, the baseline checks the
// same lanes four at a time).
// (Four-lane vectors of doubles pass between the builder's inline helpers,
// which the baseline's calling convention would pass differently from
// AVX's: no such call is made between the two builds.)
#pragma GCC diagnostic ignored "-Wpsabi"
namespace inbetween_baseline {
#include "framegen/frame_gen_inbetween_build.h"
}  // namespace inbetween_baseline

#pragma GCC push_options
#pragma GCC target("avx2")
#define INBETWEEN_WIDE_VECTORS 1
namespace inbetween_avx2 {
#include "framegen/frame_gen_inbetween_build.h"
}  // namespace inbetween_avx2
#undef INBETWEEN_WIDE_VECTORS
#pragma GCC pop_options

namespace {
bool avx2_allowed = true;
}  // namespace

void frame_gen_inbetween_allow_avx2_for_tests(bool allow) { avx2_allowed = allow; }

void frame_gen_build_inbetween(const FrameGenProjectionList* current, FrameGenCamera* camera,
                               const FrameGenVertexState* states, double alpha, float* screen_x, float* screen_y,
                               FrameGenEdgeGaps* gaps) {
    if (host_has_avx2() && avx2_allowed)
        inbetween_avx2::build(current, camera, states, alpha, screen_x, screen_y, gaps);
    else
        inbetween_baseline::build(current, camera, states, alpha, screen_x, screen_y, gaps);
}

void frame_gen_interpolate_untracked(const FrameGenProjectionList* a, const FrameGenProjectionList* b, double alpha,
                                     float* screen_x, float* screen_y, float tolerance) {
    if (!(alpha > 0 && alpha < 1) || !a || !b) return;
    auto untracked = [](const FrameGenProjection& p) { return (p.keys[0] | p.keys[1] | p.keys[2]) == 0; };
    const float fa = float(alpha);
    u32 cursor = 0;
    for (u32 i = 0; i < a->count; ++i) {
        const FrameGenProjection& pa = a->items[i];
        if (!untracked(pa)) continue;
        const FrameGenProjection* partner = nullptr;
        int looked = 0;
        for (u32 j = cursor; j < b->count && looked < 8; ++j) {
            const FrameGenProjection& pb = b->items[j];
            if (!untracked(pb)) continue;
            ++looked;
            if (pb.primitive_key == pa.primitive_key && pb.view_key == pa.view_key) {
                partner = &pb;
                cursor = j + 1;
                break;
            }
        }
        if (!partner) continue;
        bool near = true, same = true;
        for (int k = 0; k < 3; ++k) {
            const float ex = std::fabs(partner->sx[k] - pa.sx[k]), ey = std::fabs(partner->sy[k] - pa.sy[k]);
            near &= ex <= tolerance && ey <= tolerance;  // a NaN is never near
            same &= ex == 0 && ey == 0;
        }
        if (!near || same) continue;
        for (u32 k = 0; k < 3; ++k) {
            screen_x[3 * i + k] = pa.sx[k] + (partner->sx[k] - pa.sx[k]) * fa;
            screen_y[3 * i + k] = pa.sy[k] + (partner->sy[k] - pa.sy[k]) * fa;
        }
    }
}
