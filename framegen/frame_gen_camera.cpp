// Camera estimation: per view, vertices of the current list are paired with
// the previous list's vertices of the same key, random three-pair samples are
// fitted (Horn's absolute orientation) and the motion with the most inliers is
// refined, checked and used to place every vertex.
#include "framegen/frame_gen_camera.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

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
void merge_sort_vertices(FrameGenVertexKey* v, FrameGenVertexKey* tmp, u32 n) {
    FrameGenVertexKey* src = v;
    FrameGenVertexKey* dst = tmp;
    for (u32 width = 1; width < n; width *= 2) {
        for (u32 lo = 0; lo < n; lo += 2 * width) {
            const u32 mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            u32 i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                const bool right_first = src[j].key != src[i].key ? src[j].key < src[i].key
                                                                  : frame_gen_vertex_compare(&src[j], &src[i]) < 0;
                dst[k++] = right_first ? src[j++] : src[i++];
            }
            while (i < mid) dst[k++] = src[i++];
            while (j < hi) dst[k++] = src[j++];
        }
        std::swap(src, dst);
    }
    if (src != v) std::memcpy(v, src, sizeof(FrameGenVertexKey) * n);
}

// The same order, stable, when no coordinate is NaN (the order is then a
// strict weak one and a stable sort has one result): keys by a radix sort
// of their bytes, lowest first, skipping bytes that all keys share; then
// each run of one key by insertion.
void radix_sort_vertices(FrameGenVertexKey* v, FrameGenVertexKey* tmp, u32 n) {
    u32 counts[4][256] = {};
    for (u32 i = 0; i < n; ++i)
        for (int d = 0; d < 4; ++d) ++counts[d][(v[i].key >> (8 * d)) & 0xFF];
    FrameGenVertexKey* src = v;
    FrameGenVertexKey* dst = tmp;
    for (int d = 0; d < 4; ++d) {
        u32* c = counts[d];
        if (c[(src[0].key >> (8 * d)) & 0xFF] == n) continue;  // one value of this byte
        u32 sum = 0;
        for (int b = 0; b < 256; ++b) {
            const u32 k = c[b];
            c[b] = sum;
            sum += k;
        }
        for (u32 i = 0; i < n; ++i) dst[c[(src[i].key >> (8 * d)) & 0xFF]++] = src[i];
        std::swap(src, dst);
    }
    if (src != v) std::memcpy(v, src, sizeof(FrameGenVertexKey) * n);
    for (u32 lo = 0; lo < n;) {
        u32 hi = lo + 1;
        while (hi < n && v[hi].key == v[lo].key) ++hi;
        for (u32 i = lo + 1; i < hi; ++i) {
            const FrameGenVertexKey e = v[i];
            u32 j = i;
            for (; j > lo && frame_gen_vertex_compare(&e, &v[j - 1]) < 0; --j) v[j] = v[j - 1];
            v[j] = e;
        }
        lo = hi;
    }
}

// frame_gen_view_vertices with the sort's working space given (as many
// entries as `out` receives); `has_nan` tells whether a kept coordinate is
// NaN.
u32 view_vertices(const FrameGenProjectionList* list, u32 view_key, FrameGenVertexKey* out, FrameGenVertexKey* tmp,
                  bool* has_nan) {
    u32 n = 0;
    bool nan = false;
    for (u32 i = 0; i < list->count; ++i) {
        const FrameGenProjection& p = list->items[i];
        if (p.view_key != view_key) continue;
        for (int k = 0; k < 3; ++k)
            if (p.keys[k] != 0) {
                const float x = p.xyz[3 * k], y = p.xyz[3 * k + 1], z = p.xyz[3 * k + 2];
                nan |= std::isnan(x) || std::isnan(y) || std::isnan(z);
                out[n++] = {p.keys[k], x, y, z, p.h[k]};
            }
    }
    if (n > 1) {
        if (nan) merge_sort_vertices(out, tmp, n);
        else radix_sort_vertices(out, tmp, n);
    }
    u32 kept = 0;
    for (u32 i = 0; i < n; ++i)
        if (kept == 0 || !same_vertex(out[i], out[kept - 1])) out[kept++] = out[i];
    *has_nan = nan;
    return kept;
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
    float* prev = nullptr;  // 3 per pair
    float* cur = nullptr;   // 3 per pair
    double* limit_sq = nullptr;  // squared inlier distance
    u32* entry = nullptr;   // index of the current entry
    u8* inlier = nullptr;
    u32* chosen = nullptr;  // indices of marked inliers
    u32 count = 0;

    bool fits(const Motion& mo, u32 i) const {
        const float* p = prev + 3 * size_t(i);
        const float* c = cur + 3 * size_t(i);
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
    u32 first = 0;  // the first previous entry whose key is not below the current one's
    for (u32 i = 0; i < n_cur; ++i) {
        const FrameGenVertexKey& c = cur[i];
        const float cp[3] = {c.x, c.y, c.z};
        u32 candidates = 0, nearest = 0;
        float best = INFINITY, second = INFINITY;
        while (first < n_prev && prev[first].key < c.key) ++first;
        for (u32 j = first; j < n_prev && prev[j].key == c.key; ++j) {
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
        float* pp = pairs->prev + 3 * size_t(k);
        float* cc = pairs->cur + 3 * size_t(k);
        pp[0] = prev[nearest].x, pp[1] = prev[nearest].y, pp[2] = prev[nearest].z;
        cc[0] = c.x, cc[1] = c.y, cc[2] = c.z;
        // One screen pixel at depth z spans |z| / H view-space units.
        const double limit = double(tolerance_px) * std::max(std::fabs(double(c.z)), 1.0) / std::max(double(c.h), 1.0);
        pairs->limit_sq[k] = limit * limit;
        pairs->entry[k] = i;
    }
}

constexpr u32 NO_PAIR = ~0u;

// The pair of the current entry equal to `v`, by binary search over the
// pairs (in entry order); NO_PAIR when that entry has none.
u32 pair_by_search(const Pairs& pairs, const FrameGenVertexKey* cur, const FrameGenVertexKey& v) {
    u32 lo = 0, hi = pairs.count;
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        if (frame_gen_vertex_compare(&cur[pairs.entry[mid]], &v) < 0) lo = mid + 1;
        else hi = mid;
    }
    return lo < pairs.count && same_vertex(cur[pairs.entry[lo]], v) ? lo : NO_PAIR;
}

// The working memory of one view's estimate, allocated as one block and
// freed on return: both vertex lists, the pairs, the sort's scratch entries
// (over the pairs, which are made after the sorts), each current entry's
// pair and a table from a key to its first current entry.
struct ViewWork {
    std::unique_ptr<unsigned char[]> block;
    FrameGenVertexKey* prev = nullptr;
    FrameGenVertexKey* cur = nullptr;
    FrameGenVertexKey* scratch = nullptr;
    Pairs pairs;
    u32* pair_of_entry = nullptr;
    u32* first_entry = nullptr;  // by key hash; NO_PAIR when empty
    u32 mask = 0;
    int shift = 0;  // the hash's top bits index the table

    bool alloc(size_t room_prev, size_t room_cur) {
        size_t slots = 64;
        shift = 32 - 6;
        while (slots < 2 * room_cur) slots *= 2, --shift;
        const auto up8 = [](size_t n) { return (n + 7) & ~size_t(7); };
        const size_t pair_bytes = room_cur * (8 + 24 + 4 + 4 + 1);
        const size_t shared = up8(std::max(pair_bytes, sizeof(FrameGenVertexKey) * std::max(room_prev, room_cur)));
        const size_t lists = up8(sizeof(FrameGenVertexKey) * (room_prev + room_cur));
        block.reset(new (std::nothrow) unsigned char[lists + shared + 4 * room_cur + 4 * slots]);
        if (!block) return false;
        unsigned char* p = block.get();
        prev = reinterpret_cast<FrameGenVertexKey*>(p);
        cur = prev + room_prev;
        p += lists;
        scratch = reinterpret_cast<FrameGenVertexKey*>(p);
        pairs.limit_sq = reinterpret_cast<double*>(p);
        pairs.prev = reinterpret_cast<float*>(pairs.limit_sq + room_cur);
        pairs.cur = pairs.prev + 3 * room_cur;
        pairs.entry = reinterpret_cast<u32*>(pairs.cur + 3 * room_cur);
        pairs.chosen = pairs.entry + room_cur;
        pairs.inlier = reinterpret_cast<u8*>(pairs.chosen + room_cur);
        p += shared;
        pair_of_entry = reinterpret_cast<u32*>(p);
        first_entry = pair_of_entry + room_cur;
        mask = u32(slots - 1);
        return true;
    }

    u32 slot(u32 key) const { return (key * 0x9E3779B1u) >> shift; }

    // After the pairing, with no NaN among the current entries (which are
    // then strictly ascending): each entry's pair and the first entry of
    // each key.
    void index_entries(u32 n_cur) {
        std::fill(pair_of_entry, pair_of_entry + n_cur, NO_PAIR);
        for (u32 k = 0; k < pairs.count; ++k) pair_of_entry[pairs.entry[k]] = k;
        std::fill(first_entry, first_entry + mask + 1, NO_PAIR);
        for (u32 e = 0; e < n_cur; ++e) {
            if (e > 0 && cur[e - 1].key == cur[e].key) continue;
            u32 i = slot(cur[e].key);
            while (first_entry[i] != NO_PAIR) i = (i + 1) & mask;
            first_entry[i] = e;
        }
    }

    // The pair of the current entry equal to `v` (one of the listed
    // vertices); NO_PAIR when that entry has none. The same answer as
    // pair_by_search when the entries are strictly ascending.
    u32 pair_of(const FrameGenVertexKey& v, u32 n_cur) const {
        u32 i = slot(v.key);
        while (first_entry[i] != NO_PAIR && cur[first_entry[i]].key != v.key) i = (i + 1) & mask;
        if (first_entry[i] == NO_PAIR) return NO_PAIR;
        for (u32 e = first_entry[i]; e < n_cur && cur[e].key == v.key; ++e)
            if (same_vertex(cur[e], v)) return pair_of_entry[e];
        return NO_PAIR;
    }
};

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
    ViewWork work;
    if (!work.alloc(3 * size_t(previous ? previous->count : 0) + 1, 3 * size_t(current->count) + 1))
        return REASON_OUT_OF_MEMORY;
    FrameGenVertexKey* const prev = work.prev;
    FrameGenVertexKey* const cur = work.cur;
    Pairs& pairs = work.pairs;

    bool prev_nan = false, cur_nan = false;
    const u32 n_prev = previous ? view_vertices(previous, view->key, prev, work.scratch, &prev_nan) : 0;
    const u32 n_cur = view_vertices(current, view->key, cur, work.scratch, &cur_nan);
    view->vertices = n_cur;

    pair_vertices(prev, n_prev, cur, n_cur, params.inlier_tolerance, &pairs);
    if (!cur_nan) work.index_entries(n_cur);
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
        if (!frame_gen_fit_camera(pairs.prev, pairs.cur, idx, 3, fit)) continue;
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
        if (n >= 3 && frame_gen_fit_camera(pairs.prev, pairs.cur, pairs.chosen, n, fit))
            best = motion_from_fit(fit);
    }
    view->inliers = pairs.mark_inliers(best);
    std::memcpy(view->rotation, best.q, sizeof view->rotation);
    std::memcpy(view->translation, best.t, sizeof view->translation);

    const double median = median_depth(cur, n_cur);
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
            const u32 lo = cur_nan ? pair_by_search(pairs, cur, v) : work.pair_of(v, n_cur);
            if (lo == NO_PAIR) continue;
            st[k].matched = 1;
            if (pairs.inlier[lo]) continue;
            const float* pp = pairs.prev + 3 * size_t(lo);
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

void frame_gen_solver_defaults(FrameGenSolverParams* params) {
    params->trials = 64;
    params->inlier_tolerance = 1.0f;
    params->min_inlier_fraction = 0.5f;
    params->min_pairs = 24;
    params->max_turn = 0.35f;
    params->max_move = 0.5f;
    params->follow_tolerance = 0.25f;
    params->keep_partial_views = 0;
    params->suppress_minor_views = 0;
}

int frame_gen_vertex_compare(const FrameGenVertexKey* a, const FrameGenVertexKey* b) {
    if (a->key != b->key) return a->key < b->key ? -1 : 1;
    const float av[3] = {a->x, a->y, a->z}, bv[3] = {b->x, b->y, b->z};
    for (int i = 0; i < 3; ++i) {
        if (av[i] < bv[i]) return -1;
        if (!(av[i] == bv[i])) return 1;
    }
    return 0;
}

u32 frame_gen_view_vertices(const FrameGenProjectionList* list, u32 view_key, FrameGenVertexKey* out) {
    u32 n = 0;
    for (u32 i = 0; i < list->count; ++i)
        if (list->items[i].view_key == view_key)
            n += (list->items[i].keys[0] != 0) + (list->items[i].keys[1] != 0) + (list->items[i].keys[2] != 0);
    std::unique_ptr<FrameGenVertexKey[]> tmp;
    if (n > 1) {
        tmp = try_alloc<FrameGenVertexKey>(n);
        if (!tmp) return FRAME_GEN_NO_MEMORY;
    }
    bool has_nan;
    return view_vertices(list, view_key, out, tmp.get(), &has_nan);
}

void frame_gen_quaternion_matrix(const double q[4], double m[9]) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    m[0] = 1 - 2 * (y * y + z * z), m[1] = 2 * (x * y - w * z), m[2] = 2 * (x * z + w * y);
    m[3] = 2 * (x * y + w * z), m[4] = 1 - 2 * (x * x + z * z), m[5] = 2 * (y * z - w * x);
    m[6] = 2 * (x * z - w * y), m[7] = 2 * (y * z + w * x), m[8] = 1 - 2 * (x * x + y * y);
}

s32 frame_gen_fit_camera(const float* source, const float* target, const u32* indices, u32 count, double out[7]) {
    if (count == 0) return 0;
    double cs[3] = {}, ct[3] = {};
    for (u32 i = 0; i < count; ++i)
        for (int a = 0; a < 3; ++a) {
            cs[a] += source[3 * size_t(indices[i]) + a];
            ct[a] += target[3 * size_t(indices[i]) + a];
        }
    for (int a = 0; a < 3; ++a) cs[a] /= count, ct[a] /= count;

    // S[a][b]: sum of centred source coordinate a times target coordinate b.
    double S[3][3] = {};
    for (u32 i = 0; i < count; ++i) {
        const float* sp = &source[3 * size_t(indices[i])];
        const float* tp = &target[3 * size_t(indices[i])];
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) S[a][b] += (sp[a] - cs[a]) * (tp[b] - ct[b]);
    }
    const double xx = S[0][0], xy = S[0][1], xz = S[0][2];
    const double yx = S[1][0], yy = S[1][1], yz = S[1][2];
    const double zx = S[2][0], zy = S[2][1], zz = S[2][2];
    double A[4][4] = {
        {xx + yy + zz, yz - zy, zx - xz, xy - yx},
        {yz - zy, xx - yy - zz, xy + yx, zx + xz},
        {zx - xz, xy + yx, -xx + yy - zz, yz + zy},
        {xy - yx, zx + xz, yz + zy, -xx - yy + zz},
    };
    double V[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};

    // Cyclic Jacobi: the columns of V become the eigenvectors.
    static constexpr int PAIRS[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (int sweep = 0; sweep < 50; ++sweep) {
        double off = 0;
        for (const auto& pq : PAIRS) off += A[pq[0]][pq[1]] * A[pq[0]][pq[1]];
        if (off < 1e-30) break;
        for (const auto& pq : PAIRS) {
            const int p = pq[0], q = pq[1];
            const double apq = A[p][q];
            if (std::fabs(apq) < 1e-300) continue;
            const double theta = (A[q][q] - A[p][p]) / (2 * apq);
            const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
            const double c = 1 / std::sqrt(t * t + 1), s = t * c;
            for (int k = 0; k < 4; ++k) {  // A <- A * J
                const double akp = A[k][p], akq = A[k][q];
                A[k][p] = c * akp - s * akq;
                A[k][q] = s * akp + c * akq;
            }
            for (int k = 0; k < 4; ++k) {  // A <- J^T * A
                const double apk = A[p][k], aqk = A[q][k];
                A[p][k] = c * apk - s * aqk;
                A[q][k] = s * apk + c * aqk;
            }
            for (int k = 0; k < 4; ++k) {
                const double vkp = V[k][p], vkq = V[k][q];
                V[k][p] = c * vkp - s * vkq;
                V[k][q] = s * vkp + c * vkq;
            }
        }
    }
    int best = 0;
    for (int i = 1; i < 4; ++i)
        if (A[i][i] > A[best][best]) best = i;
    double q[4] = {V[0][best], V[1][best], V[2][best], V[3][best]};
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!(len > 0)) return 0;
    const double sign = q[0] < 0 ? -1.0 : 1.0;
    for (double& c : q) c = c / len * sign;

    double m[9];
    frame_gen_quaternion_matrix(q, m);
    std::memcpy(out, q, sizeof q);
    for (int a = 0; a < 3; ++a) out[4 + a] = ct[a] - (m[3 * a] * cs[0] + m[3 * a + 1] * cs[1] + m[3 * a + 2] * cs[2]);
    return 1;
}

s32 frame_gen_estimate_camera(const FrameGenProjectionList* previous, const FrameGenProjectionList* current,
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

    // Views in order of first appearance among tracked projections. The
    // record takes their keys only once they are known to be few enough: a
    // record of no views names none.
    u32 keys[FRAME_GEN_MAX_VIEWS] = {};
    u32 tracked_in_view[FRAME_GEN_MAX_VIEWS] = {};
    u32 views = 0;
    for (u32 i = 0; i < count; ++i) {
        const FrameGenProjection& p = current->items[i];
        if (!tracked(p)) continue;
        u32 v = 0;
        while (v < views && keys[v] != p.view_key) ++v;
        if (v == views) {
            if (views == FRAME_GEN_MAX_VIEWS) {
                camera->reason = REASON_TOO_MANY_VIEWS;
                return 0;
            }
            keys[views++] = p.view_key;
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
        view->key = keys[v];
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

void frame_gen_view_blend_matrix(const FrameGenCameraView* view, double alpha, double matrix[9]) {
    const double* q = view->rotation;
    const double c = std::min(std::fabs(q[0]), 1.0);
    const double angle = std::acos(c);
    const double s = std::sqrt(std::max(1 - c * c, 0.0));
    double qa[4] = {1, 0, 0, 0};
    if (s > 1e-9) {
        // The shorter arc: the axis takes the sign of w.
        const double f = (q[0] < 0 ? -1.0 : 1.0) * std::sin(alpha * angle) / s;
        qa[0] = std::cos(alpha * angle);
        qa[1] = q[1] * f, qa[2] = q[2] * f, qa[3] = q[3] * f;
    }
    double ra[9], r[9];
    frame_gen_quaternion_matrix(qa, ra);
    frame_gen_quaternion_matrix(q, r);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)  // (R_a * R^T)[i][j] = sum_k R_a[i][k] * R[j][k]
            matrix[3 * i + j] = ra[3 * i] * r[3 * j] + ra[3 * i + 1] * r[3 * j + 1] + ra[3 * i + 2] * r[3 * j + 2];
}

s32 frame_gen_camera_matrix(const FrameGenCamera* camera, int view, double alpha, float matrix[9],
                            float translation[3]) {
    if (!camera || view < 0 || u32(view) >= camera->views || u32(view) >= FRAME_GEN_MAX_VIEWS) return 0;
    const FrameGenCameraView& v = camera->view[view];
    double m[9];
    frame_gen_view_blend_matrix(&v, alpha, m);
    const double* t = v.translation;
    for (int i = 0; i < 3; ++i) {
        matrix[3 * i] = float(m[3 * i]), matrix[3 * i + 1] = float(m[3 * i + 1]), matrix[3 * i + 2] = float(m[3 * i + 2]);
        translation[i] = float(alpha * t[i] - (m[3 * i] * t[0] + m[3 * i + 1] * t[1] + m[3 * i + 2] * t[2]));
    }
    return 1;
}
