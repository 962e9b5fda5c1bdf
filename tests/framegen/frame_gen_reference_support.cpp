// The camera estimate and the in-between builder written a second time, for
// the tests to hold the production code to. The estimate here takes its
// rules one at a time, in plain containers: the views by where their keys
// first turn up, each view's sorted vertex lists, pairs, samples, refinement
// and checks, then the verdict over all views, then the fix-ups of the
// placements triangle by triangle. It keeps none of the production's working
// block, radix sort, key tables or early outs, and does not model allocation
// failures (a container that cannot grow throws). The in-between builder
// uses per-call allocations, a binary search for every lookup and edge
// snapping walked edge by edge over every cell of the edge's box. The tests
// expect bit-identical records, states and positions. The camera math (the
// fit, the quaternion's matrix, the blended motion) is the production's own,
// called from here; it is checked against independent figures in
// frame_gen_camera_test.cpp.
#include "tests/framegen/frame_gen_reference.h"

#include "framegen/frame_gen_camera.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <numeric>
#include <utility>
#include <vector>

namespace frame_gen_reference {

namespace {

using Entries = std::vector<FrameGenVertexKey>;

bool has_a_key(const FrameGenProjection& p) { return p.keys[0] != 0 || p.keys[1] != 0 || p.keys[2] != 0; }

FrameGenVertexKey entry_of(const FrameGenProjection& p, int k) {
    return {p.keys[k], p.xyz[3 * k], p.xyz[3 * k + 1], p.xyz[3 * k + 2], p.h[k]};
}

// Same key and position (the scale H does not count).
bool same_point(const FrameGenVertexKey& a, const FrameGenVertexKey& b) {
    return a.key == b.key && a.x == b.x && a.y == b.y && a.z == b.z;
}

bool before(const FrameGenVertexKey& a, const FrameGenVertexKey& b) { return ref_vertex_compare(&a, &b) < 0; }

// Single-precision distance between two entries' positions.
float gap(const FrameGenVertexKey& a, const FrameGenVertexKey& b) {
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// A stable merge sort over blocks of a power-of-two size, each the merge of
// its sorted halves (a block past the end is empty, one reaching past it is
// cut short), the right half's entry first only when it is strictly less.
// With a NaN coordinate the order is not a consistent one and the shape of
// the merges decides the result: these are the merges of the bottom-up sort
// that widens runs 1, 2, 4, ... from the start.
void merge_sort_blocks(Entries& v, Entries& tmp, size_t lo, size_t size) {
    if (size < 2 || lo >= v.size()) return;
    const size_t half = size / 2;
    merge_sort_blocks(v, tmp, lo, half);
    merge_sort_blocks(v, tmp, lo + half, half);
    const size_t mid = std::min(lo + half, v.size()), end = std::min(lo + size, v.size());
    size_t left = lo, right = mid;
    for (size_t out = lo; out < end; ++out) {
        const bool take_right = right < end && (left == mid || before(v[right], v[left]));
        tmp[out] = take_right ? v[right++] : v[left++];
    }
    std::copy(tmp.begin() + lo, tmp.begin() + end, v.begin() + lo);
}

Entries view_entries(const FrameGenProjectionList* list, u32 view_key) {
    Entries all;
    bool nan = false;
    for (u32 i = 0; i < list->count; ++i) {
        const FrameGenProjection& p = list->items[i];
        if (p.view_key != view_key) continue;
        for (int k = 0; k < 3; ++k) {
            if (p.keys[k] == 0) continue;
            all.push_back(entry_of(p, k));
            nan = nan || std::isnan(all.back().x) || std::isnan(all.back().y) || std::isnan(all.back().z);
        }
    }
    if (nan) {
        Entries tmp(all.size());
        size_t size = 1;
        while (size < all.size()) size *= 2;
        merge_sort_blocks(all, tmp, 0, size);
    } else {
        std::stable_sort(all.begin(), all.end(), before);  // a strict weak order: one stable result
    }
    Entries kept;
    for (const FrameGenVertexKey& e : all)
        if (kept.empty() || !same_point(e, kept.back())) kept.push_back(e);
    return kept;
}

// A current entry and its partner in the previous list.
struct Pair {
    u32 entry;                  // index among the current entries
    FrameGenVertexKey partner;  // the previous entry
    double reach_sq;            // squared distance within which it fits a motion
};

struct Rigid {
    double q[4];
    double t[3];
    double m[9];
};

Rigid rigid_from_fit(const double fit[7]) {
    Rigid r;
    std::copy(fit, fit + 4, r.q);
    std::copy(fit + 4, fit + 7, r.t);
    frame_gen_quaternion_matrix(r.q, r.m);
    return r;
}

// What one view's estimate leaves for its placement.
struct ViewEstimate {
    Entries cur;                // the view's current entries, sorted
    std::vector<Pair> pairs;    // in the order of their current entries
    std::vector<float> from;    // the partners' positions, 3 per pair (for the fit)
    std::vector<float> to;      // the current positions, 3 per pair
    std::vector<bool> inlier;   // of the final motion

    // Whether pair i's partner, carried by r, lands near the current position.
    bool fits(const Rigid& r, size_t i) const {
        double err_sq = 0;
        for (int row = 0; row < 3; ++row) {
            double e = 0;
            for (int col = 0; col < 3; ++col) e += r.m[3 * row + col] * from[3 * i + col];
            e += r.t[row];
            e -= to[3 * i + row];
            err_sq += e * e;
        }
        return err_sq < pairs[i].reach_sq;
    }

    size_t count_fitting(const Rigid& r) const {
        size_t n = 0;
        for (size_t i = 0; i < pairs.size(); ++i) n += fits(r, i);
        return n;
    }

    std::vector<u32> fitting(const Rigid& r) const {
        std::vector<u32> out;
        for (size_t i = 0; i < pairs.size(); ++i)
            if (fits(r, i)) out.push_back(u32(i));
        return out;
    }

    // The pair of the current entry at v's key and position: a binary search
    // over the paired entries, which are in ascending order.
    const Pair* pair_at(const FrameGenVertexKey& v) const {
        size_t first = 0, left = pairs.size();
        while (left > 0) {
            const size_t half = left / 2;
            if (before(cur[pairs[first + half].entry], v)) {
                first += half + 1;
                left -= half + 1;
            } else {
                left = half;
            }
        }
        return first < pairs.size() && same_point(cur[pairs[first].entry], v) ? &pairs[first] : nullptr;
    }
};

// Every current entry whose key the previous list holds, paired with the
// nearest previous entry of that key when that one is the only one or at
// most half as far as the next nearest.
void pair_entries(const Entries& prev, float tolerance_px, ViewEstimate* est) {
    for (u32 e = 0; e < est->cur.size(); ++e) {
        const FrameGenVertexKey& c = est->cur[e];
        const auto first = std::partition_point(prev.begin(), prev.end(),
                                                [&](const FrameGenVertexKey& p) { return p.key < c.key; });
        const auto end = std::partition_point(first, prev.end(),
                                              [&](const FrameGenVertexKey& p) { return p.key == c.key; });
        if (first == end) continue;
        std::vector<float> d;
        for (auto it = first; it != end; ++it) d.push_back(gap(c, *it));
        size_t nearest = 0;
        float nearest_d = INFINITY;
        for (size_t j = 0; j < d.size(); ++j)
            if (d[j] < nearest_d) nearest = j, nearest_d = d[j];
        float next_d = INFINITY;  // the nearest of the others (a NaN distance is never nearer)
        for (size_t j = 0; j < d.size(); ++j)
            if (j != nearest) next_d = std::min(next_d, d[j]);
        if (d.size() > 1 && !(nearest_d <= 0.5f * next_d)) continue;
        // A pixel on screen spans |z| / H in view space at depth z.
        const double reach =
            double(tolerance_px) * std::max(std::fabs(double(c.z)), 1.0) / std::max(double(c.h), 1.0);
        est->pairs.push_back({e, *(first + std::ptrdiff_t(nearest)), reach * reach});
    }
    for (const Pair& p : est->pairs) {
        const FrameGenVertexKey& c = est->cur[p.entry];
        est->from.insert(est->from.end(), {p.partner.x, p.partner.y, p.partner.z});
        est->to.insert(est->to.end(), {c.x, c.y, c.z});
    }
}

// The depth that half the entries reach, read off 64 equal bins between the
// nearest and the farthest.
double median_depth(const Entries& v) {
    if (v.empty()) return 0;
    double lo = v[0].z, hi = v[0].z;
    for (const FrameGenVertexKey& e : v) lo = std::min(lo, double(e.z)), hi = std::max(hi, double(e.z));
    if (!(lo < hi)) return lo;
    std::array<u64, 64> bins{};
    for (const FrameGenVertexKey& e : v) {
        const double bin = (double(e.z) - lo) / (hi - lo) * 63.999;
        if (bin >= 0 && bin < 64) ++bins[size_t(bin)];  // not a NaN
    }
    std::array<u64, 64> upto{};
    std::partial_sum(bins.begin(), bins.end(), upto.begin());
    const auto half = std::find_if(upto.begin(), upto.end(), [&](u64 n) { return 2 * n >= v.size(); });
    if (half == upto.end()) return hi;
    return lo + (hi - lo) * (double(half - upto.begin()) + 0.5) / 64;
}

// One view's motion into `view` (which holds its key): null when accepted,
// else why not.
const char* estimate_view(const FrameGenProjectionList* previous, const FrameGenProjectionList& current,
                          const FrameGenSolverParams& params, FrameGenCameraView* view, ViewEstimate* est) {
    const Entries prev = previous ? view_entries(previous, view->key) : Entries{};
    est->cur = view_entries(&current, view->key);
    view->vertices = u32(est->cur.size());
    pair_entries(prev, params.inlier_tolerance, est);
    const u32 n = u32(est->pairs.size());
    view->pairs = n;
    if (n < params.min_pairs) return "few pairs";
    // Under three pairs no sample can find three inliers.
    if (params.trials < 1 || n < 3) return "no consistent camera";

    u32 state = n ^ 0x9e3779b9u;
    const auto draw = [&] {
        state = 1664525u * state + 1013904223u;
        return (state >> 8) % n;
    };
    Rigid motion{};
    size_t most = 0;
    for (s32 trial = 0; trial < params.trials; ++trial) {
        const u32 sample[3] = {draw(), draw(), draw()};
        if (sample[0] == sample[1] || sample[1] == sample[2] || sample[0] == sample[2]) continue;
        double fit[7];
        if (!frame_gen_fit_camera(est->from.data(), est->to.data(), sample, 3, fit)) continue;
        const Rigid candidate = rigid_from_fit(fit);
        const size_t fitting = est->count_fitting(candidate);
        if (fitting > most) motion = candidate, most = fitting;  // a tie keeps the earlier
    }
    if (most < 3) return "no consistent camera";

    for (int round = 0; round < 2; ++round) {
        const std::vector<u32> chosen = est->fitting(motion);
        double fit[7];
        if (chosen.size() >= 3 && frame_gen_fit_camera(est->from.data(), est->to.data(), chosen.data(),
                                                       u32(chosen.size()), fit))
            motion = rigid_from_fit(fit);
    }
    est->inlier.assign(n, false);
    for (const u32 i : est->fitting(motion)) est->inlier[i] = true;
    view->inliers = u32(std::count(est->inlier.begin(), est->inlier.end(), true));
    std::copy(motion.q, motion.q + 4, view->rotation);
    std::copy(motion.t, motion.t + 3, view->translation);

    const bool enough = !(float(n) * params.min_inlier_fraction > float(view->inliers)) &&
                        view->inliers >= params.min_pairs;
    if (!enough) return "few inliers";
    const double turned = 2.0 * std::acos(std::min(std::fabs(motion.q[0]), 1.0));
    if (turned > double(params.max_turn)) return "camera turned too far";
    const double* t = motion.t;
    const double moved = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    const double median = median_depth(est->cur);
    if (median > 0 && moved > median * double(params.max_move)) return "camera moved too far";
    view->ok = 1;
    return nullptr;
}

// The keyed vertices of an accepted view follow its camera; one whose pair
// the motion does not explain but that lies near its partner moves by
// itself from there.
void place_view(const FrameGenProjectionList& current, const ViewEstimate& est, u32 key, int index,
                const FrameGenSolverParams& params, FrameGenVertexState* states) {
    for (u32 i = 0; i < current.count; ++i) {
        const FrameGenProjection& p = current.items[i];
        if (p.view_key != key) continue;
        for (int k = 0; k < 3; ++k) {
            if (p.keys[k] == 0) continue;
            FrameGenVertexState& st = states[3 * size_t(i) + k];
            st.place = FRAME_GEN_PLACE_CAMERA;
            st.view = s8(index);
            const FrameGenVertexKey v = entry_of(p, k);
            const Pair* pair = est.pair_at(v);
            if (!pair) continue;
            st.matched = 1;
            const bool explained = est.inlier[size_t(pair - est.pairs.data())];
            if (!explained && gap(pair->partner, v) < std::fabs(v.z) * params.follow_tolerance + 1.0f) {
                st.place = FRAME_GEN_PLACE_OBJECT;
                st.previous[0] = pair->partner.x, st.previous[1] = pair->partner.y, st.previous[2] = pair->partner.z;
            }
        }
    }
}

// A triangle with a corner that moves by itself: its camera corners that
// found no partner take their motion from their neighbours.
void hand_unmatched_to_neighbours(FrameGenVertexState* st) {
    const bool by_itself = std::any_of(st, st + 3, [](const FrameGenVertexState& s) {
        return s.place == FRAME_GEN_PLACE_OBJECT;
    });
    if (!by_itself) return;
    for (int k = 0; k < 3; ++k)
        if (st[k].place == FRAME_GEN_PLACE_CAMERA && st[k].matched == 0) st[k].place = FRAME_GEN_PLACE_NEIGHBOUR;
}

// A triangle with one or two corners placed: its keyless corners left
// behind move with their neighbours, in the view of the last corner that
// names one.
void carry_keyless_corners(const FrameGenProjection& p, FrameGenVertexState* st) {
    const auto placed = std::count_if(st, st + 3, [](const FrameGenVertexState& s) {
        return s.place != FRAME_GEN_PLACE_UNCHANGED;
    });
    if (placed != 1 && placed != 2) return;
    s8 view = -1;
    for (int k = 2; k >= 0 && view < 0; --k) view = st[k].view;
    for (int k = 0; k < 3; ++k)
        if (p.keys[k] == 0 && st[k].place == FRAME_GEN_PLACE_UNCHANGED) {
            st[k].place = FRAME_GEN_PLACE_NEIGHBOUR;
            st[k].view = view;
        }
}

}  // namespace

int ref_vertex_compare(const FrameGenVertexKey* a, const FrameGenVertexKey* b) {
    if (a->key < b->key) return -1;
    if (a->key > b->key) return 1;
    const std::pair<float, float> coords[] = {{a->x, b->x}, {a->y, b->y}, {a->z, b->z}};
    for (const auto& [p, q] : coords)
        if (!(p == q)) return p < q ? -1 : 1;  // neither less nor equal (a NaN) is greater
    return 0;
}

u32 ref_view_vertices(const FrameGenProjectionList* list, u32 view_key, FrameGenVertexKey* out) {
    const Entries kept = view_entries(list, view_key);
    std::copy(kept.begin(), kept.end(), out);
    return u32(kept.size());
}

s32 ref_estimate_camera(const FrameGenProjectionList* previous, const FrameGenProjectionList* current,
                        const FrameGenSolverParams* params, FrameGenCamera* camera, FrameGenVertexState* states) {
    std::memset(camera, 0, sizeof *camera);
    camera->suppress_minor_views = params->suppress_minor_views;
    camera->prims = current ? current->count : 0;
    if (camera->prims == 0) {
        camera->reason = "no projections";
        return 0;
    }
    const FrameGenProjectionList& cur = *current;
    FrameGenVertexState* const end = states + 3 * size_t(cur.count);
    for (FrameGenVertexState* st = states; st != end; ++st) {
        st->place = FRAME_GEN_PLACE_UNCHANGED;
        st->view = -1;
        st->matched = 0;
    }

    // Every view key of a tracked projection: where it first turns up and
    // how many tracked projections carry it.
    struct Seen {
        u32 first;
        u32 tracked;
    };
    std::map<u32, Seen> seen;
    for (u32 i = 0; i < cur.count; ++i)
        if (has_a_key(cur.items[i])) ++seen.try_emplace(cur.items[i].view_key, Seen{i, 0}).first->second.tracked;
    if (seen.size() > FRAME_GEN_MAX_VIEWS) {
        camera->reason = "too many views";
        return 0;
    }
    if (seen.empty()) {
        camera->reason = "no projections";
        return 0;
    }
    std::vector<std::pair<u32, u32>> by_appearance;  // first index, key
    for (const auto& [key, s] : seen) by_appearance.emplace_back(s.first, key);
    std::sort(by_appearance.begin(), by_appearance.end());
    const u32 views = u32(by_appearance.size());
    camera->views = views;

    // A view's area is that of the first projection with its key, tracked
    // or not.
    std::map<u32, const float*> area_of;
    for (u32 i = 0; i < cur.count; ++i) area_of.try_emplace(cur.items[i].view_key, cur.items[i].area);

    std::vector<ViewEstimate> estimates(views);
    for (u32 v = 0; v < views; ++v) {
        FrameGenCameraView& view = camera->view[v];
        view.key = by_appearance[v].second;
        std::copy(area_of[view.key], area_of[view.key] + 4, view.area);
        view.reason = estimate_view(previous, cur, *params, &view, &estimates[v]);
    }
    for (u32 v = 0; v < views; ++v)
        if (camera->view[v].ok) place_view(cur, estimates[v], camera->view[v].key, int(v), *params, states);

    // A view that fails with at least min_pairs tracked projections fails
    // the frame; the first such view names the reason.
    bool rejected = false;
    for (u32 v = 0; v < views && !rejected; ++v) {
        const FrameGenCameraView& view = camera->view[v];
        rejected = view.reason != nullptr && seen[view.key].tracked >= params->min_pairs;
        if (rejected) camera->reason = view.reason;
    }
    if (rejected) {
        bool some_ok = false;
        for (u32 v = 0; v < views; ++v) some_ok = some_ok || camera->view[v].ok;
        const bool keep_the_good_views = params->keep_partial_views != 0 && some_ok;
        if (!keep_the_good_views) {
            for (FrameGenVertexState* st = states; st != end; ++st) st->place = FRAME_GEN_PLACE_UNCHANGED;
            return 0;
        }
        for (FrameGenVertexState* st = states; st != end; ++st)
            if (st->view >= 0 && !camera->view[st->view].ok) st->place = FRAME_GEN_PLACE_UNCHANGED, st->view = -1;
    }
    camera->verdict_ok = 1;

    for (u32 i = 0; i < cur.count; ++i) hand_unmatched_to_neighbours(states + 3 * size_t(i));
    for (u32 i = 0; i < cur.count; ++i) carry_keyless_corners(cur.items[i], states + 3 * size_t(i));

    u32* const tally[] = {&camera->place_unchanged, &camera->place_camera, &camera->place_object,
                          &camera->place_neighbour};
    for (const FrameGenVertexState* st = states; st != end; ++st) ++*tally[st->place < 4 ? st->place : 0];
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

    // The neighbour vertices of each cell (16-pixel squares) from -64 to 128
    // across and down; the others are not snapped.
    constexpr s32 LO = -64, HI = 128, SIDE = HI - LO + 1;
    const auto inside = [](s32 c) { return c >= LO && c <= HI; };
    std::map<size_t, std::vector<u32>> in_cell;
    for (u32 v = 0; v < nv; ++v) {
        const s32 cx = cell(sx(v)), cy = cell(sy(v));
        if (states[v].place == FRAME_GEN_PLACE_NEIGHBOUR && inside(cx) && inside(cy))
            in_cell[size_t(cy - LO) * SIDE + size_t(cx - LO)].push_back(v);
    }
    std::vector<float> best(nv, 0.75f);

    for (u32 i = 0; i < list->count; ++i) {
        for (u32 k = 0; k < 3; ++k) {
            const u32 a = 3 * i + k, b = 3 * i + (k + 1) % 3;
            if (!follows_motion(states[a].place) || !follows_motion(states[b].place)) continue;
            const double ax = sx(a), ay = sy(a), ex = sx(b) - ax, ey = sy(b) - ay;
            const double len_sq = ex * ex + ey * ey;
            if (!(len_sq >= 1)) continue;
            const s32 cx0 = std::max(cell(std::min(sx(a), sx(b))), LO);
            const s32 cx1 = std::min(cell(std::max(sx(a), sx(b))), HI);
            const s32 cy0 = std::max(cell(std::min(sy(a), sy(b))), LO);
            const s32 cy1 = std::min(cell(std::max(sy(a), sy(b))), HI);
            if (cx0 > cx1 || cy0 > cy1) continue;
            if (s64(cx1 - cx0 + 1) * s64(cy1 - cy0 + 1) > 4096) continue;
            // Every cell of the box of the edge's cells (a vertex in a cell
            // beyond it stays where it is, however near the edge).
            for (s32 cy = cy0; cy <= cy1; ++cy) {
                for (s32 cx = cx0; cx <= cx1; ++cx) {
                    const auto listed = in_cell.find(size_t(cy - LO) * SIDE + size_t(cx - LO));
                    if (listed == in_cell.end()) continue;
                    for (const u32 p : listed->second) {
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
        // Small inset views (a mirror, a map) keep their recorded picture:
        // those under 0.15 of the largest view's size.
        const auto size = [&](u32 view) {
            const float* a = camera->view[view].area;
            return (a[2] - a[0]) * (a[3] - a[1]);
        };
        float largest = 0;
        for (u32 view = 0; view < std::min(camera->views, FRAME_GEN_MAX_VIEWS); ++view)
            largest = std::max(largest, size(view));
        for (u32 v = 0; v < nv; ++v) {
            const s8 view = states[v].view;
            if (valid_view(camera, view) && size(u32(view)) < 0.15f * largest) dx[v] = dy[v] = 0;
        }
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
