// In-between construction. Camera-placed vertices go through their view's
// partial motion and are projected again; object-placed vertices blend
// between their two positions; neighbour vertices borrow the motion of the
// tracked edge they lie on or of their triangle; vertices at one screen
// position of one view are then welded to one motion.
#include "framegen/frame_gen_inbetween.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace {

template <typename T>
std::unique_ptr<T[]> try_alloc(size_t n) {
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

// saturate_s32(floor(v)) without a call out for the usual magnitudes.
s32 floor_s32(double v) {
    if (v > -2147483648.0 && v < 2147483648.0) {
        const s32 t = s32(v);  // towards zero
        return t - (double(t) > v);
    }
    return saturate_s32(std::floor(v));
}

// v rounded to an integer, ties to even, as nearbyint rounds (in any rounding
// mode: the sum rounds the same way). Below 2^51 in magnitude, adding and
// taking away 1.5 * 2^52 leaves the rounded integer; larger magnitudes,
// infinities and NaN come back as they are (they are integers already, or
// saturate alike).
double round_to_integer(double v) {
    constexpr double SHIFT = 6755399441055744.0;  // 1.5 * 2^52
    if (!(std::fabs(v) < 2251799813685248.0)) return v;
    return (v + SHIFT) - SHIFT;
}

// A screen coordinate in sixteenths of a pixel, to the nearest (ties to even).
s32 sixteenths(float v) { return saturate_s32(round_to_integer(16.0 * double(v))); }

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
        slots = try_alloc<MotionSlot>(n);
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

// The per-vertex working arrays of one call, in one block: displacements,
// the sixteenth-pixel keys of the recorded screen positions and the
// resolved flags.
struct Work {
    std::unique_ptr<unsigned char[]> block;
    float* dx = nullptr;
    float* dy = nullptr;
    s32* kx = nullptr;
    s32* ky = nullptr;
    u8* resolved = nullptr;

    bool alloc(u32 nv) {
        block = try_alloc<unsigned char>(17 * size_t(nv));
        if (!block) return false;
        unsigned char* p = block.get();
        dx = reinterpret_cast<float*>(p);
        dy = dx + nv;
        kx = reinterpret_cast<s32*>(dy + nv);
        ky = kx + nv;
        resolved = reinterpret_cast<u8*>(ky + nv);
        return true;
    }
};

// Edges whose ends lie within this many pixels of the origin take the quick
// rejection below; its rounding errors are far below its margin there.
constexpr double SNAP_SANE = 1048576.0;

// Neighbour vertices lying on an edge between two moving vertices take the
// motion of the edge at that point. Edges are visited in list order and a
// vertex takes an edge only when it lies strictly nearer than every edge
// before, so the visiting order within an edge does not matter.
void snap_to_edges(const FrameGenProjectionList* list, const FrameGenVertexState* states, const Work& w) {
    const u32 nv = 3 * list->count;
    const FrameGenProjection* items = list->items;
    auto sx = [&](u32 v) { return items[v / 3].sx[v % 3]; };
    auto sy = [&](u32 v) { return items[v / 3].sy[v % 3]; };
    auto cell = [](float c) { return floor_s32(double(c) / 16.0); };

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
    auto start = try_alloc<u32>(size_t(gw) * gh + 1);
    if (!start) return;
    // A vertex at a NaN position is never nearer to an edge than 0.75: it
    // is left off the lists.
    auto cell_of = [&](u32 v, u32* index) {
        if (std::isnan(sx(v)) || std::isnan(sy(v))) return false;
        const s32 cx = cell(sx(v)), cy = cell(sy(v));
        if (cx < x0 || cx > x1 || cy < y0 || cy > y1) return false;
        *index = u32(cy - y0) * gw + u32(cx - x0);
        return true;
    };
    u32 c, listed_count = 0;
    for (u32 v = 0; v < nv; ++v)
        if (states[v].place == FRAME_GEN_PLACE_NEIGHBOUR && cell_of(v, &c)) ++start[c + 1], ++listed_count;
    if (listed_count == 0) return;
    for (u32 i = 0; i < gw * gh; ++i) start[i + 1] += start[i];
    auto pos = try_alloc<double>(2 * size_t(listed_count));
    auto vertex = try_alloc<u32>(listed_count);
    auto best = try_alloc<float>(listed_count);
    if (!pos || !vertex || !best) return;
    double* const lx = pos.get();
    double* const ly = lx + listed_count;
    {
        auto fill = try_alloc<u32>(size_t(gw) * gh);
        if (!fill) return;
        for (u32 v = 0; v < nv; ++v)
            if (states[v].place == FRAME_GEN_PLACE_NEIGHBOUR && cell_of(v, &c)) {
                const u32 j = start[c] + fill[c]++;
                vertex[j] = v;
                lx[j] = sx(v), ly[j] = sy(v);
            }
    }
    std::fill(best.get(), best.get() + listed_count, 0.75f);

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
            // Near the screen a vertex farther than 0.77 px from the edge's
            // line (the cross product) cannot come out below 0.75 px.
            const bool sane = std::fabs(ax) < SNAP_SANE && std::fabs(ay) < SNAP_SANE &&
                              std::fabs(double(sx(b))) < SNAP_SANE && std::fabs(double(sy(b))) < SNAP_SANE;
            const double cross_limit = 0.77 * 0.77 * len_sq;
            const double slope = ey != 0 ? ex / ey : 0;
            const double seg_x0 = std::min(ax, double(sx(b))), seg_x1 = std::max(ax, double(sx(b)));
            for (s32 cy = cy0; cy <= cy1; ++cy) {
                // Only the cells of this row within a pixel of the edge can
                // hold a vertex closer to it than 0.75.
                s32 row_x0 = cx0, row_x1 = cx1;
                const double ylo = 16.0 * cy - 1, yhi = 16.0 * (cy + 1) + 1;
                if (sane) {
                    // The edge's x extent within the row's band: the
                    // segment meets every band of its bounding rows.
                    double xmin = seg_x0, xmax = seg_x1;
                    if (ey != 0) {
                        const double xa = ax + (ylo - ay) * slope, xb = ax + (yhi - ay) * slope;
                        xmin = std::max(xmin, std::min(xa, xb)), xmax = std::min(xmax, std::max(xa, xb));
                    } else if (!(ay >= ylo && ay <= yhi)) {
                        continue;
                    }
                    row_x0 = std::max(row_x0, floor_s32((xmin - 1) / 16.0));
                    row_x1 = std::min(row_x1, floor_s32((xmax + 1) / 16.0));
                } else {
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
                }
                if (row_x0 > row_x1) continue;
                const u32 row = u32(cy - y0) * gw;
                u32 j = start[row + u32(row_x0 - x0)];
                const u32 j1 = start[row + u32(row_x1 - x0) + 1];
                for (; j < j1; ++j) {
                    const double px = lx[j] - ax, py = ly[j] - ay;
                    const double cross = px * ey - py * ex;
                    if (sane && !(cross * cross < cross_limit)) continue;
                    const double s = (px * ex + py * ey) / len_sq;
                    if (!(s > 0 && s < 1)) continue;
                    const double ox = px - s * ex, oy = py - s * ey;
                    const double dist = std::sqrt(ox * ox + oy * oy);
                    if (!(dist < best[j])) continue;
                    best[j] = float(dist);
                    const u32 p = vertex[j];
                    w.dx[p] = float(w.dx[a] + (w.dx[b] - w.dx[a]) * s);
                    w.dy[p] = float(w.dy[a] + (w.dy[b] - w.dy[a]) * s);
                    w.resolved[p] = 1;
                }
            }
        }
    }
}

// Neighbour vertices not on a moving edge take the mean motion of the moving
// vertices of the triangles they belong to, pooled by screen position.
// Returns the contributions from triangles whose vertices disagree.
u32 average_triangles(const FrameGenProjectionList* list, const FrameGenVertexState* states, const Work& w,
                      u32 neighbours) {
    MotionTable table;
    if (!table.init(2 * size_t(neighbours))) return 0;
    u32 guessed = 0;
    for (u32 i = 0; i < list->count; ++i) {
        float mx = 0, my = 0;
        int n = 0;
        for (u32 k = 0; k < 3; ++k) {
            const u32 v = 3 * i + k;
            if (follows_motion(states[v].place) && !std::isnan(w.dx[v])) mx += w.dx[v], my += w.dy[v], ++n;
        }
        if (n == 0) continue;
        mx /= float(n), my /= float(n);
        float deviation = 0;
        for (u32 k = 0; k < 3; ++k) {
            const u32 v = 3 * i + k;
            if (!follows_motion(states[v].place) || std::isnan(w.dx[v])) continue;
            const float ex = w.dx[v] - mx, ey = w.dy[v] - my;
            deviation = std::max(deviation, ex * ex + ey * ey);
        }
        for (u32 k = 0; k < 3; ++k) {
            const u32 v = 3 * i + k;
            if (states[v].place != FRAME_GEN_PLACE_NEIGHBOUR || w.resolved[v]) continue;
            table.add(w.kx[v], w.ky[v], mx, my);
            if (deviation > 1) ++guessed;
        }
    }
    for (u32 v = 0; v < 3 * list->count; ++v) {
        if (states[v].place != FRAME_GEN_PLACE_NEIGHBOUR || w.resolved[v]) continue;
        table.mean(w.kx[v], w.ky[v], &w.dx[v], &w.dy[v]);
    }
    return guessed;
}

// Vertices of one view at one sixteenth-pixel position move alike.
void weld(const FrameGenProjectionList* list, const FrameGenVertexState* states, const Work& w) {
    MotionTable table;
    if (!table.init(6 * size_t(list->count))) return;
    auto key_x = [&](u32 v) { return s32(u32(w.kx[v]) ^ (u32(u8(states[v].view)) << 24)); };
    const u32 nv = 3 * list->count;
    for (u32 v = 0; v < nv; ++v)
        if (states[v].place != FRAME_GEN_PLACE_UNCHANGED) table.add(key_x(v), w.ky[v], w.dx[v], w.dy[v]);
    for (u32 v = 0; v < nv; ++v)
        if (states[v].place != FRAME_GEN_PLACE_UNCHANGED) table.mean(key_x(v), w.ky[v], &w.dx[v], &w.dy[v]);
}

bool valid_view(const FrameGenCamera* camera, s8 view) {
    return view >= 0 && u32(view) < camera->views && u32(view) < FRAME_GEN_MAX_VIEWS;
}

}  // namespace

void frame_gen_build_inbetween(const FrameGenProjectionList* current, FrameGenCamera* camera,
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

    Work w;
    if (!w.alloc(nv)) return;
    float* const dx = w.dx;
    float* const dy = w.dy;
    for (u32 v = 0; v < nv; ++v) {
        w.kx[v] = sixteenths(screen_x[v]);
        w.ky[v] = sixteenths(screen_y[v]);
    }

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
        snap_to_edges(current, states, w);
        guessed = average_triangles(current, states, w, neighbours);
    }
    weld(current, states, w);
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
