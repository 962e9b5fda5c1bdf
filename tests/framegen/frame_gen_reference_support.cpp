// The camera estimate and the in-between builder as first written: plain
// per-call allocations, a merge sort of the vertex entries, a binary search
// for every lookup and edge snapping walked edge by edge over the cell grid.
// The tests run the production code against these on many scenes and expect
// bit-identical records, states and positions. What this checks is the data
// structures: the views, the sorted vertex lists, the pairing, the placements
// and the in-between's tables. The camera math (the fit, the quaternion's
// matrix, the blended motion) is the production's own, called from here; it
// is checked against independent figures in frame_gen_camera_test.cpp.
#include "tests/framegen/frame_gen_reference.h"

#include "framegen/frame_gen_camera.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace frame_gen_reference {


namespace {

constexpr const char* REASON_NO_PROJECTIONS = "no projections";
constexpr const char* REASON_TOO_MANY_VIEWS = "too many views";
constexpr const char* REASON_OUT_OF_MEMORY = "out of memory";
constexpr const char* REASON_FEW_PAIRS = "few pairs";
constexpr const char* REASON_NO_CONSISTENT_CAMERA = "no consistent camera";
constexpr const char* REASON_FEW_INLIERS = "few inliers";
constexpr const char* REASON_TURNED_TOO_FAR = "camera turned too far";
constexpr const char* REASON_MOVED_TOO_FAR = "camera moved too far";

template <typename T>
std::unique_ptr<T[]> try_alloc(size_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[n ? n : 1]);
}

bool tracked(const FrameGenProjection& p) { return (p.keys[0] | p.keys[1] | p.keys[2]) != 0; }

bool same_vertex(const FrameGenVertexKey& a, const FrameGenVertexKey& b) {
    return a.key == b.key && a.x == b.x && a.y == b.y && a.z == b.z;
}

// Bottom-up merge sort with the vertex order. The order is not a strict weak
// order when a coordinate is NaN; a merge stays within its bounds whatever
// the comparison answers, and equal entries keep their list order.
void sort_vertices(FrameGenVertexKey* v, FrameGenVertexKey* tmp, u32 n) {
    FrameGenVertexKey* src = v;
    FrameGenVertexKey* dst = tmp;
    for (u32 width = 1; width < n; width *= 2) {
        for (u32 lo = 0; lo < n; lo += 2 * width) {
            const u32 mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            u32 i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                const bool right_first = src[j].key != src[i].key ? src[j].key < src[i].key
                                                                  : ref_vertex_compare(&src[j], &src[i]) < 0;
                dst[k++] = right_first ? src[j++] : src[i++];
            }
            while (i < mid) dst[k++] = src[i++];
            while (j < hi) dst[k++] = src[j++];
        }
        std::swap(src, dst);
    }
    if (src != v) std::memcpy(v, src, sizeof(FrameGenVertexKey) * n);
}

// The first entry whose key is not below `key`.
u32 lower_bound_key(const FrameGenVertexKey* v, u32 n, u32 key) {
    u32 lo = 0, hi = n;
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        if (v[mid].key < key) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

float distance(const float a[3], const float b[3]) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// A rigid motion in double precision.
struct Motion {
    double q[4];
    double t[3];
    double m[9];
};

Motion motion_from_fit(const double fit[7]) {
    Motion mo;
    std::memcpy(mo.q, fit, sizeof mo.q);
    std::memcpy(mo.t, fit + 4, sizeof mo.t);
    frame_gen_quaternion_matrix(mo.q, mo.m);
    return mo;
}

// The pairs of one view, as parallel arrays (the fit reads the points).
struct Pairs {
    std::unique_ptr<float[]> prev;  // 3 per pair
    std::unique_ptr<float[]> cur;   // 3 per pair
    std::unique_ptr<double[]> limit_sq;  // squared inlier distance
    std::unique_ptr<u32[]> entry;   // index of the current entry
    std::unique_ptr<u8[]> inlier;
    std::unique_ptr<u32[]> chosen;  // indices of marked inliers
    u32 count = 0;

    bool alloc(u32 n) {
        prev = try_alloc<float>(3 * size_t(n));
        cur = try_alloc<float>(3 * size_t(n));
        limit_sq = try_alloc<double>(n);
        entry = try_alloc<u32>(n);
        inlier = try_alloc<u8>(n);
        chosen = try_alloc<u32>(n);
        return prev && cur && limit_sq && entry && inlier && chosen;
    }

    bool fits(const Motion& mo, u32 i) const {
        const float* p = &prev[3 * size_t(i)];
        const float* c = &cur[3 * size_t(i)];
        const double* m = mo.m;
        const double ex = m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + mo.t[0] - c[0];
        const double ey = m[3] * p[0] + m[4] * p[1] + m[5] * p[2] + mo.t[1] - c[1];
        const double ez = m[6] * p[0] + m[7] * p[1] + m[8] * p[2] + mo.t[2] - c[2];
        return ex * ex + ey * ey + ez * ez < limit_sq[i];
    }

    // The inliers of `mo`, or any number not above `beat` once the pairs
    // left cannot take the count above it.
    u32 count_inliers(const Motion& mo, u32 beat) const {
        u32 n = 0;
        for (u32 i = 0; i < count; ++i) {
            if (n + (count - i) <= beat) return n;
            n += fits(mo, i);
        }
        return n;
    }

    // Marks the inliers of `mo` and lists them in `chosen`; their number.
    u32 mark_inliers(const Motion& mo) {
        u32 n = 0;
        for (u32 i = 0; i < count; ++i) {
            inlier[i] = fits(mo, i);
            if (inlier[i]) chosen[n++] = i;
        }
        return n;
    }
};

// Pairs each current entry with the nearest previous entry of its key when
// that one is unambiguous (the only one, or at most half as far as the next).
void pair_vertices(const FrameGenVertexKey* prev, u32 n_prev, const FrameGenVertexKey* cur, u32 n_cur,
                   float tolerance_px, Pairs* pairs) {
    pairs->count = 0;
    for (u32 i = 0; i < n_cur; ++i) {
        const FrameGenVertexKey& c = cur[i];
        const float cp[3] = {c.x, c.y, c.z};
        u32 candidates = 0, nearest = 0;
        float best = INFINITY, second = INFINITY;
        for (u32 j = lower_bound_key(prev, n_prev, c.key); j < n_prev && prev[j].key == c.key; ++j) {
            const float pp[3] = {prev[j].x, prev[j].y, prev[j].z};
            const float d = distance(cp, pp);
            if (candidates++ == 0) nearest = j;
            if (d < best) {
                second = best;
                best = d;
                nearest = j;
            } else if (d < second) {
                second = d;
            }
        }
        if (candidates == 0 || (candidates > 1 && !(best <= 0.5f * second))) continue;
        const u32 k = pairs->count++;
        float* pp = &pairs->prev[3 * size_t(k)];
        float* cc = &pairs->cur[3 * size_t(k)];
        pp[0] = prev[nearest].x, pp[1] = prev[nearest].y, pp[2] = prev[nearest].z;
        cc[0] = c.x, cc[1] = c.y, cc[2] = c.z;
        // One screen pixel at depth z spans |z| / H view-space units.
        const double limit = double(tolerance_px) * std::max(std::fabs(double(c.z)), 1.0) / std::max(double(c.h), 1.0);
        pairs->limit_sq[k] = limit * limit;
        pairs->entry[k] = i;
    }
}

// The depth below which half the view's vertices lie, from 64 bins.
double median_depth(const FrameGenVertexKey* v, u32 n) {
    if (n == 0) return 0;
    double lo = v[0].z, hi = v[0].z;
    for (u32 i = 1; i < n; ++i) {
        lo = std::min(lo, double(v[i].z));
        hi = std::max(hi, double(v[i].z));
    }
    if (!(lo < hi)) return lo;
    u32 bins[64] = {};
    for (u32 i = 0; i < n; ++i) {
        const double b = (double(v[i].z) - lo) / (hi - lo) * 63.999;
        if (b >= 0 && b < 64) ++bins[int(b)];  // a NaN depth falls in no bin
    }
    u64 sum = 0;
    for (int b = 0; b < 64; ++b) {
        sum += bins[b];
        if (2 * sum >= n) return lo + (hi - lo) * (b + 0.5) / 64;
    }
    return hi;
}

// The state index range of projection i.
FrameGenVertexState* states_of(FrameGenVertexState* states, u32 i) { return states + 3 * size_t(i); }

// Estimates one view's motion (the camera record already holds its key and
// area); on acceptance places the view's vertices. Returns the failure reason
// or null.
const char* estimate_view(const FrameGenProjectionList* previous, const FrameGenProjectionList* current,
                          const FrameGenSolverParams& params, FrameGenCameraView* view, int view_index,
                          FrameGenVertexState* states) {
    const size_t room_prev = 3 * size_t(previous ? previous->count : 0) + 1;
    const size_t room_cur = 3 * size_t(current->count) + 1;
    auto prev = try_alloc<FrameGenVertexKey>(room_prev);
    auto cur = try_alloc<FrameGenVertexKey>(room_cur);
    Pairs pairs;
    if (!prev || !cur || !pairs.alloc(u32(room_cur))) return REASON_OUT_OF_MEMORY;

    const u32 n_prev = previous ? ref_view_vertices(previous, view->key, prev.get()) : 0;
    const u32 n_cur = ref_view_vertices(current, view->key, cur.get());
    if (n_prev == FRAME_GEN_NO_MEMORY || n_cur == FRAME_GEN_NO_MEMORY) return REASON_OUT_OF_MEMORY;
    view->vertices = n_cur;

    pair_vertices(prev.get(), n_prev, cur.get(), n_cur, params.inlier_tolerance, &pairs);
    view->pairs = pairs.count;
    if (pairs.count < params.min_pairs) return REASON_FEW_PAIRS;
    if (params.trials < 1 || pairs.count == 0) return REASON_NO_CONSISTENT_CAMERA;

    // Deterministic sampling, seeded from the pair count.
    u32 s = pairs.count ^ 0x9e3779b9u;
    Motion best{};
    u32 best_inliers = 0;
    for (s32 trial = 0; trial < params.trials; ++trial) {
        u32 idx[3];
        for (u32& k : idx) {
            s = 1664525u * s + 1013904223u;
            k = (s >> 8) % pairs.count;
        }
        if (idx[0] == idx[1] || idx[0] == idx[2] || idx[1] == idx[2]) continue;
        // Only a motion with strictly more inliers wins: once every pair
        // fits, no later trial can.
        if (best_inliers == pairs.count) continue;
        double fit[7];
        if (!frame_gen_fit_camera(pairs.prev.get(), pairs.cur.get(), idx, 3, fit)) continue;
        const Motion mo = motion_from_fit(fit);
        const u32 n = pairs.count_inliers(mo, best_inliers);
        if (n > best_inliers) {
            best_inliers = n;
            best = mo;
        }
    }
    if (best_inliers < 3) return REASON_NO_CONSISTENT_CAMERA;

    for (int round = 0; round < 2; ++round) {
        const u32 n = pairs.mark_inliers(best);
        double fit[7];
        if (n >= 3 && frame_gen_fit_camera(pairs.prev.get(), pairs.cur.get(), pairs.chosen.get(), n, fit))
            best = motion_from_fit(fit);
    }
    view->inliers = pairs.mark_inliers(best);
    std::memcpy(view->rotation, best.q, sizeof view->rotation);
    std::memcpy(view->translation, best.t, sizeof view->translation);

    const double median = median_depth(cur.get(), n_cur);
    if (float(pairs.count) * params.min_inlier_fraction > float(view->inliers)) return REASON_FEW_INLIERS;
    if (view->inliers < params.min_pairs) return REASON_FEW_INLIERS;
    const double angle = 2.0 * std::acos(std::min(std::fabs(best.q[0]), 1.0));
    if (angle > double(params.max_turn)) return REASON_TURNED_TOO_FAR;
    const double moved = std::sqrt(best.t[0] * best.t[0] + best.t[1] * best.t[1] + best.t[2] * best.t[2]);
    if (median > 0 && moved > median * double(params.max_move)) return REASON_MOVED_TOO_FAR;
    view->ok = 1;

    // Placement: every keyed vertex follows the camera, except a paired one
    // that the motion does not explain but that moved only a little.
    for (u32 i = 0; i < current->count; ++i) {
        const FrameGenProjection& p = current->items[i];
        if (p.view_key != view->key) continue;
        FrameGenVertexState* st = states_of(states, i);
        for (int k = 0; k < 3; ++k) {
            if (p.keys[k] == 0) continue;
            st[k].place = FRAME_GEN_PLACE_CAMERA;
            st[k].view = s8(view_index);
            const FrameGenVertexKey v{p.keys[k], p.xyz[3 * k], p.xyz[3 * k + 1], p.xyz[3 * k + 2], p.h[k]};
            u32 lo = 0, hi = pairs.count;
            while (lo < hi) {
                const u32 mid = lo + (hi - lo) / 2;
                if (ref_vertex_compare(&cur[pairs.entry[mid]], &v) < 0) lo = mid + 1;
                else hi = mid;
            }
            if (lo == pairs.count || !same_vertex(cur[pairs.entry[lo]], v)) continue;
            st[k].matched = 1;
            if (pairs.inlier[lo]) continue;
            const float* pp = &pairs.prev[3 * size_t(lo)];
            const float vp[3] = {v.x, v.y, v.z};
            if (distance(pp, vp) < std::fabs(v.z) * params.follow_tolerance + 1.0f) {
                st[k].place = FRAME_GEN_PLACE_OBJECT;
                std::memcpy(st[k].previous, pp, sizeof st[k].previous);
            }
        }
    }
    return nullptr;
}

}  // namespace

int ref_vertex_compare(const FrameGenVertexKey* a, const FrameGenVertexKey* b) {
    if (a->key != b->key) return a->key < b->key ? -1 : 1;
    const float av[3] = {a->x, a->y, a->z}, bv[3] = {b->x, b->y, b->z};
    for (int i = 0; i < 3; ++i) {
        if (av[i] < bv[i]) return -1;
        if (!(av[i] == bv[i])) return 1;
    }
    return 0;
}

u32 ref_view_vertices(const FrameGenProjectionList* list, u32 view_key, FrameGenVertexKey* out) {
    u32 n = 0;
    for (u32 i = 0; i < list->count; ++i) {
        const FrameGenProjection& p = list->items[i];
        if (p.view_key != view_key) continue;
        for (int k = 0; k < 3; ++k)
            if (p.keys[k] != 0) out[n++] = {p.keys[k], p.xyz[3 * k], p.xyz[3 * k + 1], p.xyz[3 * k + 2], p.h[k]};
    }
    if (n > 1) {
        auto tmp = try_alloc<FrameGenVertexKey>(n);
        if (!tmp) return FRAME_GEN_NO_MEMORY;
        sort_vertices(out, tmp.get(), n);
    }
    u32 kept = 0;
    for (u32 i = 0; i < n; ++i)
        if (kept == 0 || !same_vertex(out[i], out[kept - 1])) out[kept++] = out[i];
    return kept;
}

s32 ref_estimate_camera(const FrameGenProjectionList* previous, const FrameGenProjectionList* current,
                              const FrameGenSolverParams* params, FrameGenCamera* camera,
                              FrameGenVertexState* states) {
    std::memset(camera, 0, sizeof *camera);
    camera->suppress_minor_views = params->suppress_minor_views;
    const u32 count = current ? current->count : 0;
    camera->prims = count;
    if (count == 0) {
        camera->reason = REASON_NO_PROJECTIONS;
        return 0;
    }
    for (u32 i = 0; i < 3 * count; ++i) {
        states[i].place = FRAME_GEN_PLACE_UNCHANGED;
        states[i].view = -1;
        states[i].matched = 0;
    }

    // Views in order of first appearance among tracked projections.
    u32 tracked_in_view[FRAME_GEN_MAX_VIEWS] = {};
    u32 views = 0;
    for (u32 i = 0; i < count; ++i) {
        const FrameGenProjection& p = current->items[i];
        if (!tracked(p)) continue;
        u32 v = 0;
        while (v < views && camera->view[v].key != p.view_key) ++v;
        if (v == views) {
            if (views == FRAME_GEN_MAX_VIEWS) {
                camera->reason = REASON_TOO_MANY_VIEWS;
                return 0;
            }
            camera->view[views++].key = p.view_key;
        }
        ++tracked_in_view[v];
    }
    if (views == 0) {
        camera->reason = REASON_NO_PROJECTIONS;
        return 0;
    }
    camera->views = views;

    bool accepted = true;
    for (u32 v = 0; v < views; ++v) {
        FrameGenCameraView* view = &camera->view[v];
        for (u32 i = 0; i < count; ++i)
            if (current->items[i].view_key == view->key) {
                std::memcpy(view->area, current->items[i].area, sizeof view->area);
                break;
            }
        view->reason = estimate_view(previous, current, *params, view, int(v), states);
        if (view->reason && tracked_in_view[v] >= params->min_pairs) {
            accepted = false;
            if (!camera->reason) camera->reason = view->reason;
        }
    }

    if (!accepted) {
        bool any_ok = false;
        for (u32 v = 0; v < views; ++v) any_ok |= camera->view[v].ok != 0;
        if (!params->keep_partial_views || !any_ok) {
            for (u32 i = 0; i < 3 * count; ++i) states[i].place = FRAME_GEN_PLACE_UNCHANGED;
            return 0;
        }
        for (u32 i = 0; i < 3 * count; ++i) {
            const s8 v = states[i].view;
            if (v >= 0 && !camera->view[v].ok) {
                states[i].place = FRAME_GEN_PLACE_UNCHANGED;
                states[i].view = -1;
            }
        }
    }
    camera->verdict_ok = 1;

    for (u32 i = 0; i < count; ++i) {
        FrameGenVertexState* st = states_of(states, i);
        const FrameGenProjection& p = current->items[i];
        // A triangle with a vertex moving by itself: its unmatched camera
        // vertices follow their neighbours instead.
        if (st[0].place == FRAME_GEN_PLACE_OBJECT || st[1].place == FRAME_GEN_PLACE_OBJECT ||
            st[2].place == FRAME_GEN_PLACE_OBJECT)
            for (int k = 0; k < 3; ++k)
                if (st[k].place == FRAME_GEN_PLACE_CAMERA && !st[k].matched) st[k].place = FRAME_GEN_PLACE_NEIGHBOUR;
        // Corners without a key of a partly placed triangle move with it.
        const int placed = (st[0].place != 0) + (st[1].place != 0) + (st[2].place != 0);
        if (placed == 1 || placed == 2) {
            const s8 view = st[2].view >= 0 ? st[2].view : st[1].view >= 0 ? st[1].view : st[0].view;
            for (int k = 0; k < 3; ++k)
                if (st[k].place == FRAME_GEN_PLACE_UNCHANGED && p.keys[k] == 0) {
                    st[k].place = FRAME_GEN_PLACE_NEIGHBOUR;
                    st[k].view = view;
                }
        }
    }
    for (u32 i = 0; i < 3 * count; ++i) {
        switch (states[i].place) {
        case FRAME_GEN_PLACE_CAMERA: ++camera->place_camera; break;
        case FRAME_GEN_PLACE_OBJECT: ++camera->place_object; break;
        case FRAME_GEN_PLACE_NEIGHBOUR: ++camera->place_neighbour; break;
        default: ++camera->place_unchanged; break;
        }
    }
    return 1;
}

// ---- in-between ----


namespace {

template <typename T>
std::unique_ptr<T[]> try_alloc_zeroed(size_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[n ? n : 1]());
}

// A double as an i32, saturating at the range's ends; NaN gives 0. Screen
// positions come from the guest and may be anywhere.
s32 saturate_s32(double v) {
    if (!(v == v)) return 0;
    if (v <= double(INT_MIN)) return INT_MIN;
    if (v >= double(INT_MAX)) return INT_MAX;
    return s32(v);
}

// A screen coordinate in sixteenths of a pixel, to the nearest (ties to even).
s32 sixteenths(float v) { return saturate_s32(std::nearbyint(16.0 * double(v))); }

bool follows_motion(u8 place) { return place == FRAME_GEN_PLACE_CAMERA || place == FRAME_GEN_PLACE_OBJECT; }

u32 table_size(size_t entries) {
    size_t n = 64;
    while (n < entries) n *= 2;
    return u32(n);
}

// Open-addressing table of summed displacements by sixteenth-pixel key.
struct MotionSlot {
    s32 kx, ky;
    float dx, dy;
    s32 count;  // 0: empty
};

struct MotionTable {
    std::unique_ptr<MotionSlot[]> slots;
    u32 mask = 0;

    bool init(size_t entries) {
        const u32 n = table_size(entries);
        slots = try_alloc_zeroed<MotionSlot>(n);
        mask = n - 1;
        return slots != nullptr;
    }

    // The slot of the key, or the empty slot where it would go.
    MotionSlot* find(s32 kx, s32 ky) const {
        u32 i = (u32(kx) * 73856093u ^ u32(ky) * 19349663u) & mask;
        while (slots[i].count != 0 && (slots[i].kx != kx || slots[i].ky != ky)) i = (i + 1) & mask;
        return &slots[i];
    }

    void add(s32 kx, s32 ky, float dx, float dy) {
        MotionSlot* s = find(kx, ky);
        s->kx = kx, s->ky = ky;
        s->dx += dx, s->dy += dy;
        ++s->count;
    }

    // The mean of the key's contributions; false when it has none.
    bool mean(s32 kx, s32 ky, float* dx, float* dy) const {
        const MotionSlot* s = find(kx, ky);
        if (s->count == 0) return false;
        *dx = s->dx / float(s->count);
        *dy = s->dy / float(s->count);
        return true;
    }
};

struct Displacements {
    float* dx;
    float* dy;
};

// Neighbour vertices lying on an edge between two moving vertices take the
// motion of the edge at that point.
void snap_to_edges(const FrameGenProjectionList* list, const FrameGenVertexState* states, Displacements d,
                   u8* resolved) {
    const u32 nv = 3 * list->count;
    const FrameGenProjection* items = list->items;
    auto sx = [&](u32 v) { return items[v / 3].sx[v % 3]; };
    auto sy = [&](u32 v) { return items[v / 3].sy[v % 3]; };
    auto cell = [](float c) { return saturate_s32(std::floor(double(c) / 16.0)); };

    s32 x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
    for (u32 v = 0; v < nv; ++v) {
        const s32 cx = cell(sx(v)), cy = cell(sy(v));
        x0 = std::min(x0, cx), x1 = std::max(x1, cx);
        y0 = std::min(y0, cy), y1 = std::max(y1, cy);
    }
    x0 = std::max(x0, -64), y0 = std::max(y0, -64);
    x1 = std::min(x1, 128), y1 = std::min(y1, 128);
    if (x0 > x1 || y0 > y1) return;
    const u32 gw = u32(x1 - x0 + 1), gh = u32(y1 - y0 + 1);

    // Cell lists as one array ordered by cell (counting sort).
    auto start = try_alloc_zeroed<u32>(size_t(gw) * gh + 1);
    auto listed = try_alloc_zeroed<u32>(nv);
    auto best = try_alloc_zeroed<float>(nv);
    if (!start || !listed || !best) return;
    auto cell_of = [&](u32 v, u32* index) {
        const s32 cx = cell(sx(v)), cy = cell(sy(v));
        if (cx < x0 || cx > x1 || cy < y0 || cy > y1) return false;
        *index = u32(cy - y0) * gw + u32(cx - x0);
        return true;
    };
    u32 c;
    for (u32 v = 0; v < nv; ++v)
        if (states[v].place == FRAME_GEN_PLACE_NEIGHBOUR && cell_of(v, &c)) ++start[c + 1];
    for (u32 i = 0; i < gw * gh; ++i) start[i + 1] += start[i];
    {
        auto fill = try_alloc_zeroed<u32>(size_t(gw) * gh);
        if (!fill) return;
        for (u32 v = 0; v < nv; ++v)
            if (states[v].place == FRAME_GEN_PLACE_NEIGHBOUR && cell_of(v, &c)) listed[start[c] + fill[c]++] = v;
    }
    std::fill(best.get(), best.get() + nv, 0.75f);

    for (u32 i = 0; i < list->count; ++i) {
        for (u32 k = 0; k < 3; ++k) {
            const u32 a = 3 * i + k, b = 3 * i + (k + 1) % 3;
            if (!follows_motion(states[a].place) || !follows_motion(states[b].place)) continue;
            const double ax = sx(a), ay = sy(a), ex = sx(b) - ax, ey = sy(b) - ay;
            const double len_sq = ex * ex + ey * ey;
            if (!(len_sq >= 1)) continue;
            const s32 cx0 = std::max(cell(std::min(sx(a), sx(b))), x0), cx1 = std::min(cell(std::max(sx(a), sx(b))), x1);
            const s32 cy0 = std::max(cell(std::min(sy(a), sy(b))), y0), cy1 = std::min(cell(std::max(sy(a), sy(b))), y1);
            if (cx0 > cx1 || cy0 > cy1) continue;
            if (s64(cx1 - cx0 + 1) * s64(cy1 - cy0 + 1) > 4096) continue;
            for (s32 cy = cy0; cy <= cy1; ++cy) {
                // Only the cells of this row within a pixel of the edge can
                // hold a vertex closer to it than 0.75.
                s32 row_x0 = cx0, row_x1 = cx1;
                const double ylo = 16.0 * cy - 1, yhi = 16.0 * (cy + 1) + 1;
                double lo = 0, hi = 1;
                if (ey != 0) {
                    const double t1 = (ylo - ay) / ey, t2 = (yhi - ay) / ey;
                    lo = std::max(lo, std::min(t1, t2));
                    hi = std::min(hi, std::max(t1, t2));
                } else if (!(ay >= ylo && ay <= yhi)) {
                    continue;
                }
                if (lo > hi) continue;
                const double xa = ax + ex * lo, xb = ax + ex * hi;
                const double xmin = std::min(xa, xb) - 1, xmax = std::max(xa, xb) + 1;
                if (xmin <= xmax) {
                    row_x0 = std::max(row_x0, saturate_s32(std::floor(xmin / 16.0)));
                    row_x1 = std::min(row_x1, saturate_s32(std::floor(xmax / 16.0)));
                }
                for (s32 cx = row_x0; cx <= row_x1; ++cx) {
                    const u32 ci = u32(cy - y0) * gw + u32(cx - x0);
                    for (u32 j = start[ci]; j < start[ci + 1]; ++j) {
                        const u32 p = listed[j];
                        const double px = sx(p) - ax, py = sy(p) - ay;
                        const double s = (px * ex + py * ey) / len_sq;
                        if (!(s > 0 && s < 1)) continue;
                        const double ox = px - s * ex, oy = py - s * ey;
                        const double dist = std::sqrt(ox * ox + oy * oy);
                        if (!(dist < best[p])) continue;
                        best[p] = float(dist);
                        d.dx[p] = float(d.dx[a] + (d.dx[b] - d.dx[a]) * s);
                        d.dy[p] = float(d.dy[a] + (d.dy[b] - d.dy[a]) * s);
                        resolved[p] = 1;
                    }
                }
            }
        }
    }
}

// Neighbour vertices not on a moving edge take the mean motion of the moving
// vertices of the triangles they belong to, pooled by screen position.
// Returns the contributions from triangles whose vertices disagree.
u32 average_triangles(const FrameGenProjectionList* list, const FrameGenVertexState* states, Displacements d,
                      const u8* resolved, u32 neighbours) {
    MotionTable table;
    if (!table.init(2 * size_t(neighbours))) return 0;
    u32 guessed = 0;
    for (u32 i = 0; i < list->count; ++i) {
        const FrameGenProjection& p = list->items[i];
        float mx = 0, my = 0;
        int n = 0;
        for (u32 k = 0; k < 3; ++k) {
            const u32 v = 3 * i + k;
            if (follows_motion(states[v].place) && !std::isnan(d.dx[v])) mx += d.dx[v], my += d.dy[v], ++n;
        }
        if (n == 0) continue;
        mx /= float(n), my /= float(n);
        float deviation = 0;
        for (u32 k = 0; k < 3; ++k) {
            const u32 v = 3 * i + k;
            if (!follows_motion(states[v].place) || std::isnan(d.dx[v])) continue;
            const float ex = d.dx[v] - mx, ey = d.dy[v] - my;
            deviation = std::max(deviation, ex * ex + ey * ey);
        }
        for (u32 k = 0; k < 3; ++k) {
            const u32 v = 3 * i + k;
            if (states[v].place != FRAME_GEN_PLACE_NEIGHBOUR || resolved[v]) continue;
            table.add(sixteenths(p.sx[k]), sixteenths(p.sy[k]), mx, my);
            if (deviation > 1) ++guessed;
        }
    }
    for (u32 v = 0; v < 3 * list->count; ++v) {
        if (states[v].place != FRAME_GEN_PLACE_NEIGHBOUR || resolved[v]) continue;
        const FrameGenProjection& p = list->items[v / 3];
        table.mean(sixteenths(p.sx[v % 3]), sixteenths(p.sy[v % 3]), &d.dx[v], &d.dy[v]);
    }
    return guessed;
}

// Vertices of one view at one sixteenth-pixel position move alike.
void weld(const FrameGenProjectionList* list, const FrameGenVertexState* states, Displacements d) {
    MotionTable table;
    if (!table.init(6 * size_t(list->count))) return;
    auto key_x = [&](u32 v) {
        return s32(u32(sixteenths(list->items[v / 3].sx[v % 3])) ^ (u32(u8(states[v].view)) << 24));
    };
    auto key_y = [&](u32 v) { return sixteenths(list->items[v / 3].sy[v % 3]); };
    const u32 nv = 3 * list->count;
    for (u32 v = 0; v < nv; ++v)
        if (states[v].place != FRAME_GEN_PLACE_UNCHANGED) table.add(key_x(v), key_y(v), d.dx[v], d.dy[v]);
    for (u32 v = 0; v < nv; ++v)
        if (states[v].place != FRAME_GEN_PLACE_UNCHANGED) table.mean(key_x(v), key_y(v), &d.dx[v], &d.dy[v]);
}

bool valid_view(const FrameGenCamera* camera, s8 view) {
    return view >= 0 && u32(view) < camera->views && u32(view) < FRAME_GEN_MAX_VIEWS;
}

}  // namespace

void ref_build_inbetween(const FrameGenProjectionList* current, FrameGenCamera* camera,
                               const FrameGenVertexState* states, double alpha, float* screen_x, float* screen_y,
                               FrameGenEdgeGaps* gaps) {
    if (gaps) std::memset(gaps, 0, sizeof *gaps);
    const u32 count = current ? current->count : 0;
    const u32 nv = 3 * count;
    for (u32 i = 0; i < count; ++i)
        for (u32 k = 0; k < 3; ++k) {
            screen_x[3 * i + k] = current->items[i].sx[k];
            screen_y[3 * i + k] = current->items[i].sy[k];
        }
    if (count == 0 || alpha >= 1 || !camera || !camera->verdict_ok) return;
    if (!(alpha >= 0)) alpha = 0;

    auto dx = try_alloc_zeroed<float>(nv);
    auto dy = try_alloc_zeroed<float>(nv);
    if (!dx || !dy) return;
    const Displacements d{dx.get(), dy.get()};

    struct ViewMotion {
        double m[9];  // R_a * R^T
        double t[3];
    };
    ViewMotion motion[FRAME_GEN_MAX_VIEWS];
    for (u32 v = 0; v < camera->views && v < FRAME_GEN_MAX_VIEWS; ++v) {
        frame_gen_view_blend_matrix(&camera->view[v], alpha, motion[v].m);
        std::memcpy(motion[v].t, camera->view[v].translation, sizeof motion[v].t);
    }

    u32 clamped = 0, neighbours = 0;
    for (u32 v = 0; v < nv; ++v) {
        const FrameGenVertexState& st = states[v];
        neighbours += st.place == FRAME_GEN_PLACE_NEIGHBOUR;
        if (!follows_motion(st.place)) continue;
        const FrameGenProjection& p = current->items[v / 3];
        const u32 k = v % 3;
        const double X = p.xyz[3 * k], Y = p.xyz[3 * k + 1], Z = p.xyz[3 * k + 2], H = p.h[k];
        double x, y, z;
        if (st.place == FRAME_GEN_PLACE_OBJECT) {
            x = st.previous[0] + (X - st.previous[0]) * alpha;
            y = st.previous[1] + (Y - st.previous[1]) * alpha;
            z = st.previous[2] + (Z - st.previous[2]) * alpha;
        } else {
            if (!valid_view(camera, st.view)) continue;
            const ViewMotion& mo = motion[st.view];
            const double px = X - mo.t[0], py = Y - mo.t[1], pz = Z - mo.t[2];
            x = mo.m[0] * px + mo.m[1] * py + mo.m[2] * pz + alpha * mo.t[0];
            y = mo.m[3] * px + mo.m[4] * py + mo.m[5] * pz + alpha * mo.t[1];
            z = mo.m[6] * px + mo.m[7] * py + mo.m[8] * pz + alpha * mo.t[2];
        }
        if (!(Z >= 1)) continue;
        const double limit = std::max(0.25 * Z, 16.0);
        if (z < limit) {
            z = limit;
            ++clamped;
        }
        dx[v] = float(x * H / z - X * H / Z);
        dy[v] = float(y * H / z - Y * H / Z);
    }

    u32 guessed = 0;
    if (neighbours > 0) {
        auto resolved = try_alloc_zeroed<u8>(nv);
        if (resolved) {
            snap_to_edges(current, states, d, resolved.get());
            guessed = average_triangles(current, states, d, resolved.get(), neighbours);
        }
    }
    weld(current, states, d);
    camera->clamped = clamped;
    camera->guessed = guessed;

    if (camera->suppress_minor_views) {
        // Small inset views (a mirror, a map) keep their recorded picture.
        float largest = 0, area[FRAME_GEN_MAX_VIEWS] = {};
        for (u32 v = 0; v < camera->views && v < FRAME_GEN_MAX_VIEWS; ++v) {
            const float* a = camera->view[v].area;
            area[v] = (a[2] - a[0]) * (a[3] - a[1]);
            largest = std::max(largest, area[v]);
        }
        const float threshold = 0.15f * largest;
        for (u32 v = 0; v < nv; ++v)
            if (valid_view(camera, states[v].view) && area[states[v].view] < threshold) dx[v] = dy[v] = 0;
    }

    for (u32 v = 0; v < nv; ++v) {
        screen_x[v] += dx[v];
        screen_y[v] += dy[v];
    }

    if (!gaps) return;
    for (u32 v = 0; v < nv; ++v) {
        const FrameGenVertexState& st = states[v];
        if (st.view < 0 || st.view >= s8(FRAME_GEN_MAX_VIEWS) || st.place == FRAME_GEN_PLACE_UNCHANGED ||
            std::isnan(dx[v]))
            continue;
        const FrameGenProjection& p = current->items[v / 3];
        const float x = p.sx[v % 3], y = p.sy[v % 3];
        const float* a = camera->view[st.view].area;
        FrameGenEdgeGap& g = gaps->view[st.view];
        if (x <= a[0] + 1) g.left = std::max(g.left, x + dx[v] - a[0]);
        if (y <= a[1] + 1) g.top = std::max(g.top, y + dy[v] - a[1]);
        if (x >= a[2] - 1) g.right = std::max(g.right, a[2] - (x + dx[v]));
        if (y >= a[3] - 1) g.bottom = std::max(g.bottom, a[3] - (y + dy[v]));
    }
}

}  // namespace frame_gen_reference
