// The in-between builder's work: camera-placed vertices go through their
// view's partial motion and are projected again; object-placed vertices blend
// between their two positions; neighbour vertices borrow the motion of the
// tracked edge they lie on or of their triangle; vertices at one screen
// position of one view are then welded to one motion.
//
// frame_gen_inbetween.cpp includes this twice, each time within a namespace
// of its own: once for the x86-64 baseline and once for machines with AVX2
// (where the compiler's wider encodings take fewer instructions), the second
// time with INBETWEEN_WIDE_VECTORS defined. It has no include guard and
// includes nothing: what it uses is included before it.

namespace {

// Four lanes of doubles and of floats (two registers each on the baseline).
typedef double f64x4 __attribute__((vector_size(32)));
typedef s64 s64x4 __attribute__((vector_size(32)));
typedef float f32x4 __attribute__((vector_size(16)));
typedef s32 s32x4 __attribute__((vector_size(16)));

[[gnu::always_inline]] inline f64x4 widen(const f32x4& v) {
#ifdef INBETWEEN_WIDE_VECTORS
    return f64x4(_mm256_cvtps_pd(__m128(v)));
#else
    return __builtin_convertvector(v, f64x4);
#endif
}

// Bit n: lane n of the mask is set.
[[gnu::always_inline]] inline u32 lane_bits(const s64x4& m) {
#ifdef INBETWEEN_WIDE_VECTORS
    return u32(_mm256_movemask_pd(__m256d(m)));
#else
    return u32(_mm_movemask_pd(__m128d(__builtin_shufflevector(m, m, 0, 1)))) |
           u32(_mm_movemask_pd(__m128d(__builtin_shufflevector(m, m, 2, 3)))) << 2;
#endif
}

template <typename T>
std::unique_ptr<T[]> try_alloc(size_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[n ? n : 1]());
}

// The same without clearing: for arrays the caller fills whole.
template <typename T>
std::unique_ptr<T[]> try_alloc_uncleared(size_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[n ? n : 1]);
}

// A double as an i32, saturating at the range's ends; NaN gives 0. Screen
// positions come from the guest and may be anywhere.
[[gnu::always_inline]] inline s32 saturate_s32(double v) {
    if (!(v == v)) return 0;
    if (v <= double(INT_MIN)) return INT_MIN;
    if (v >= double(INT_MAX)) return INT_MAX;
    return s32(v);
}

// saturate_s32(floor(v)) without a call out for the usual magnitudes.
[[gnu::always_inline]] inline s32 floor_s32(double v) {
    if (v > -2147483648.0 && v < 2147483648.0) {
        const s32 t = s32(v);  // towards zero
        return t - (double(t) > v);
    }
    return saturate_s32(std::floor(v));
}

// floor_s32 for |v| below 2^31, as positions near the screen give.
[[gnu::always_inline]] inline s32 floor_near(double v) {
    const s32 t = s32(v);  // towards zero
    return t - (double(t) > v);
}

// v rounded to an integer, ties to even, as nearbyint rounds (in any rounding
// mode: the sum rounds the same way). Below 2^51 in magnitude, adding and
// taking away 1.5 * 2^52 leaves the rounded integer; larger magnitudes,
// infinities and NaN come back as they are (they are integers already, or
// saturate alike).
[[gnu::always_inline]] inline double round_to_integer(double v) {
    constexpr double SHIFT = 6755399441055744.0;  // 1.5 * 2^52
    if (!(std::fabs(v) < 2251799813685248.0)) return v;
    return (v + SHIFT) - SHIFT;
}

// A screen coordinate in sixteenths of a pixel, to the nearest (ties to even).
[[gnu::always_inline]] inline s32 sixteenths(float v) { return saturate_s32(round_to_integer(16.0 * double(v))); }

[[gnu::always_inline]] inline bool follows_motion(u8 place) { return place == FRAME_GEN_PLACE_CAMERA || place == FRAME_GEN_PLACE_OBJECT; }

u32 table_size(size_t entries) {
    size_t n = 64;
    while (n < entries) n *= 2;
    return u32(n);
}

// Open-addressing table of summed displacements by sixteenth-pixel key. The
// slots hold only the number of their key's entry (0: empty); the keys (kx
// and ky as one word), sums and counts are entries in the order the keys
// first came, so that clearing and probing touch a small array (of 16-bit
// slots where the entries are that few). Once every contribution is in,
// finish() turns each entry's sums into its means.
template <typename Slot>
struct MotionTableOf {
    std::unique_ptr<Slot[]> slots;
    std::unique_ptr<u64[]> key;
    std::unique_ptr<float[]> sum;  // dx, dy per entry; the means after finish()
    std::unique_ptr<s32[]> count;
    u32 mask = 0, entries = 0;

    static u64 pack(s32 kx, s32 ky) { return u64(u32(kx)) | u64(u32(ky)) << 32; }

    // Room for `keys` distinct keys in a table of at least `size_for`.
    bool init(size_t size_for, size_t keys) {
        const u32 n = table_size(size_for);
        slots = try_alloc<Slot>(n);
        key = try_alloc_uncleared<u64>(keys);
        sum = try_alloc_uncleared<float>(2 * keys + 2);  // room for a pair past the last entry
        count = try_alloc_uncleared<s32>(keys + 1);
        mask = n - 1;
        return slots && key && sum && count;
    }

    // The slot of the key: its entry's number, or 0 where the key would go.
    Slot* find(s32 kx, s32 ky) const {
        const u64 k = pack(kx, ky);
        u32 i = hash(kx, ky) & mask;
        for (;;) {
            const u32 e = slots[i];
            if (e == 0 || key[e - 1] == k) return &slots[i];
            i = (i + 1) & mask;
        }
    }

    // The slot a key's probe starts at.
    static u32 hash(s32 kx, s32 ky) { return u32(kx) * 73856093u ^ u32(ky) * 19349663u; }

    // Adds a contribution; returns the key's entry.
    u32 add(s32 kx, s32 ky, float dx, float dy) { return add_at(hash(kx, ky) & mask, pack(kx, ky), dx, dy); }

    // The same for the packed key k, its probe starting at slot i. (A new
    // entry's sums are 0 + the contribution, as adding to cleared sums
    // gives them.)
    [[gnu::always_inline]] u32 add_at(u32 i, u64 k, float dx, float dy) {
        Slot* const slot = slots.get();
        const u64* const keys = key.get();
        float* const sums = sum.get();
        for (;; i = (i + 1) & mask) {
            const u32 e = slot[i];
            if (e == 0) break;
            if (keys[e - 1] == k) {
                sums[2 * e - 2] += dx, sums[2 * e - 1] += dy;
                ++count[e - 1];
                return e - 1;
            }
        }
        const u32 e = entries++;
        key[e] = k;
        sums[2 * e] = 0.0f + dx, sums[2 * e + 1] = 0.0f + dy;
        count[e] = 1;
        slot[i] = Slot(e + 1);
        return e;
    }

    // Each entry's sums divided by its count (the same quotients one at a
    // time would give), two entries at a time.
    void finish() {
        if (entries & 1) sum[2 * entries] = 0, sum[2 * entries + 1] = 0, count[entries] = 1;
        for (u32 e = 0; e < entries; e += 2) {
            const __m128 c = _mm_cvtepi32_ps(_mm_shuffle_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&count[e])),
                                                               _MM_SHUFFLE(1, 1, 0, 0)));
            _mm_storeu_ps(&sum[2 * e], _mm_div_ps(_mm_loadu_ps(&sum[2 * e]), c));
        }
    }

    void entry_mean(u32 e, float* dx, float* dy) const {
        *dx = sum[2 * e];
        *dy = sum[2 * e + 1];
    }

    // The mean of the key's contributions; false when it has none.
    bool mean(s32 kx, s32 ky, float* dx, float* dy) const {
        const u32 e = *find(kx, ky);
        if (e == 0) return false;
        entry_mean(e - 1, dx, dy);
        return true;
    }
};

using MotionTable = MotionTableOf<u32>;

// The per-vertex working arrays of one call, in one block: displacements,
// their sixteenth-pixel keys and 16-pixel grid cells, the resolved flags and
// the recorded screen positions.
struct Work {
    std::unique_ptr<unsigned char[]> block;
    float* dx = nullptr;
    float* dy = nullptr;
    const float* sx = nullptr;
    const float* sy = nullptr;
    s32* kx = nullptr;
    s32* ky = nullptr;
    s32* cx = nullptr;
    s32* cy = nullptr;
    u32* entry = nullptr;  // a vertex's table entry
    u8* resolved = nullptr;
    u8* place = nullptr;  // the states' place and view, side by side
    s8* view = nullptr;
    u32* with_neighbours = nullptr;  // the projections with a neighbour vertex, in list order
    u32 with_neighbours_count = 0;

    // (The displacements, places, views and projections with neighbours
    // are left for the caller to fill; the places and views have room for
    // four bytes past the last.)
    bool alloc(u32 nv) {
        block = try_alloc_uncleared<unsigned char>(31 * size_t(nv) + 4 * size_t(nv / 3) + 8);
        if (!block) return false;
        dx = reinterpret_cast<float*>(block.get());
        dy = dx + nv;
        kx = reinterpret_cast<s32*>(dy + nv);
        ky = kx + nv;
        cx = ky + nv;
        cy = cx + nv;
        entry = reinterpret_cast<u32*>(cy + nv);
        with_neighbours = entry + nv;
        resolved = reinterpret_cast<u8*>(with_neighbours + nv / 3);
        place = resolved + nv;
        view = reinterpret_cast<s8*>(place + nv + 4);
        std::memset(resolved, 0, nv);
        return true;
    }
};

// The correctly rounded square root, as std::sqrt gives it, without the call
// out that setting errno needs. (Both lanes: taking the low one alone would
// zero the other with a move some instruction-set simulators lack.)
inline double square_root(double v) { return _mm_cvtsd_f64(_mm_sqrt_pd(_mm_set1_pd(v))); }

// The same four lanes at a time.
[[gnu::always_inline]] inline f64x4 square_roots(const f64x4& v) {
#ifdef INBETWEEN_WIDE_VECTORS
    return f64x4(_mm256_sqrt_pd(__m256d(v)));
#else
    typedef double f64x2 __attribute__((vector_size(16)));
    const f64x2 lo = f64x2(_mm_sqrt_pd(__m128d(__builtin_shufflevector(v, v, 0, 1))));
    const f64x2 hi = f64x2(_mm_sqrt_pd(__m128d(__builtin_shufflevector(v, v, 2, 3))));
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3);
#endif
}

// A coordinate's 16-pixel grid cell.
[[gnu::always_inline]] inline s32 grid_cell(float c) { return floor_s32(double(c) / 16.0); }

// The 16-pixel grid cells and sixteenth-pixel keys of n coordinates, four at
// a time: the same values as grid_cell and sixteenths, which take the groups
// with a coordinate out of the plain conversions' range, NaN, or one so near
// zero that a sixteenth of it would lose bits as a float. Elsewhere x / 16
// and x * 16 are exact in single precision, as in double.
void cells_and_keys(const float* c, u32 n, s32* cell, s32* key) {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 key_limit = _mm_set1_ps(2147483648.0f), tiny = _mm_set1_ps(0x1p-100f);
    u32 v = 0;
#ifdef INBETWEEN_WIDE_VECTORS
    // Eight at a time, the same steps as four at a time below.
    {
        const __m256 magnitude8 = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
        const __m256 key_limit8 = _mm256_set1_ps(2147483648.0f), tiny8 = _mm256_set1_ps(0x1p-100f);
        for (; v + 8 <= n; v += 8) {
            const __m256 x = _mm256_loadu_ps(c + v);
            const __m256 q = _mm256_mul_ps(x, _mm256_set1_ps(1.0f / 16.0f));
            const __m256 k = _mm256_mul_ps(x, _mm256_set1_ps(16.0f));
            const __m256 in_range = _mm256_and_ps(
                _mm256_cmp_ps(_mm256_and_ps(k, magnitude8), key_limit8, _CMP_LT_OQ),
                _mm256_or_ps(_mm256_cmp_ps(_mm256_and_ps(x, magnitude8), tiny8, _CMP_GE_OQ),
                             _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_EQ_OQ)));
            if (_mm256_movemask_ps(in_range) != 255) {
                for (u32 j = v; j < v + 8; ++j) cell[j] = grid_cell(c[j]), key[j] = sixteenths(c[j]);
                continue;
            }
            const __m256i t = _mm256_cvttps_epi32(q);
            const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(t), q, _CMP_GT_OQ));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(cell + v), _mm256_add_epi32(t, up));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(key + v), _mm256_cvtps_epi32(k));
        }
    }
#endif
    for (; v + 4 <= n; v += 4) {
        const __m128 x = _mm_loadu_ps(c + v);
        const __m128 q = _mm_mul_ps(x, _mm_set1_ps(1.0f / 16.0f));
        const __m128 k = _mm_mul_ps(x, _mm_set1_ps(16.0f));
        // A key within range puts the cell within range too.
        const __m128 in_range =
            _mm_and_ps(_mm_cmplt_ps(_mm_and_ps(k, magnitude), key_limit),
                       _mm_or_ps(_mm_cmpge_ps(_mm_and_ps(x, magnitude), tiny), _mm_cmpeq_ps(x, _mm_setzero_ps())));
        if (_mm_movemask_ps(in_range) != 15) {
            for (u32 j = v; j < v + 4; ++j) cell[j] = grid_cell(c[j]), key[j] = sixteenths(c[j]);
            continue;
        }
        // Towards zero, then one down where that went up.
        const __m128i t = _mm_cvttps_epi32(q);
        const __m128i up = _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(t), q));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cell + v), _mm_add_epi32(t, up));
        // To the nearest in the current rounding mode, as the sum in
        // round_to_integer rounds.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(key + v), _mm_cvtps_epi32(k));
    }
    for (; v < n; ++v) cell[v] = grid_cell(c[v]), key[v] = sixteenths(c[v]);
}

// Edges whose ends lie within this many pixels of the origin take the quick
// rejection below; its rounding errors are far below its margin there.
constexpr double SNAP_SANE = 1048576.0;

// One vertex against the edge a -> b (ax, ay, ex, ey, len_sq): the exact
// test, after the quick rejection near the screen. The vertex takes the edge
// when it lies strictly nearer than its best distance so far.
struct EdgeTest {
    const Work& w;
    float* best;

    [[gnu::always_inline]] void operator()(double x, double y, u32 p, u32 a, u32 b, double ax, double ay, double ex,
                                           double ey, double len_sq, bool sane, double cross_limit) const {
        const double px = x - ax, py = y - ay;
        const double cross = px * ey - py * ex;
        if (sane && !(cross * cross < cross_limit)) return;
        const double s = (px * ex + py * ey) / len_sq;
        if (!(s > 0 && s < 1)) return;
        const double ox = px - s * ex, oy = py - s * ey;
        take_if_nearer(p, a, b, s, square_root(ox * ox + oy * oy));
    }

    // The vertex takes the edge at s, dist from it, when that is strictly
    // nearer than its best distance so far.
    [[gnu::always_inline]] void take_if_nearer(u32 p, u32 a, u32 b, double s, double dist) const {
        if (!(dist < best[p])) return;
        best[p] = float(dist);
        w.dx[p] = float(w.dx[a] + (w.dx[b] - w.dx[a]) * s);
        w.dy[p] = float(w.dy[a] + (w.dy[b] - w.dy[a]) * s);
        w.resolved[p] = 1;
    }

    // The same without a branch, where `ours` is false for a vertex that may
    // not take the edge; returns the vertex's best distance after.
    [[gnu::always_inline]] float take_if_nearer_unbranched(u32 p, u32 a, u32 b, double s, double dist,
                                                            bool ours) const {
        const float old = best[p];
        const u32 take = u32(ours & (dist < old));
        const u32 keep = take - 1;  // (all ones to keep the old values)
        auto pick = [keep](float now, float then) {
            u32 n, t;
            std::memcpy(&n, &now, 4), std::memcpy(&t, &then, 4);
            const u32 v = (n & ~keep) | (t & keep);
            float f;
            std::memcpy(&f, &v, 4);
            return f;
        };
        const float nearer = pick(float(dist), old);
        best[p] = nearer;
        w.dx[p] = pick(float(w.dx[a] + (w.dx[b] - w.dx[a]) * s), w.dx[p]);
        w.dy[p] = pick(float(w.dy[a] + (w.dy[b] - w.dy[a]) * s), w.dy[p]);
        w.resolved[p] |= u8(take);
        return nearer;
    }
};

// The edge snapping for short edges (as a model's meshes of shared vertices
// give), vertex by vertex. The edges that take part, in list order, are
// those with both ends moving, a length of at least a pixel and at most 4096
// cells of the grid; each cell lists the edges whose cells cover it, in list
// order, and each listed vertex meets the edges of its cell in that order, as
// the edge by edge walk would have it meet them. Returns false, having
// changed nothing, when the edges cover too many cells for the listed
// vertices: the edge by edge walk is then the cheaper. (Out of line, so
// that the edge by edge walk beside its call keeps its values in registers.)
[[gnu::noinline]] bool snap_by_vertices(const FrameGenProjectionList* list, const Work& w, const u8* ends,
                                        const u32* listed, u32 listed_count, s32 x0, s32 y0, s32 x1, s32 y1,
                                        float* best) {
    const EdgeTest test{w, best};
    const u32 nv = 3 * list->count;
    const u32 gw = u32(x1 - x0 + 1), gh = u32(y1 - y0 + 1);
    auto sx = [&](u32 v) { return w.sx[v]; };
    auto sy = [&](u32 v) { return w.sy[v]; };
    // Listing an edge in a cell costs about 10 edge-by-edge steps, and
    // each listed vertex of the cell meets it for about 12 more; the
    // edge by edge walk costs about 200 an edge. Past that many cells
    // this walk gives up.
    const u32 cells = gw * gh;
    const double per_cell = 10.0 + 12.0 * double(listed_count) / double(cells);
    const double budget = 200.0 * double(nv) / per_cell;
    // An edge: its ends, and its cells' box within the grid.
    struct Edge {
        u32 a, b;
        s32 cx0, cx1, cy0, cy1;
    };
    // An edge in a cell's list: its bounding box widened by a pixel
    // (all the plane for an edge with an end far from the screen), as
    // x0, -x1, y0, -y1 so that a vertex (x, y) lies in it when each is at
    // most the same of (x, -x, y, -y); and apart from it the edge's number
    // with FAR_EDGE set for such an edge. Near the screen the box's float
    // bounds are within 1/8 px of the widened ones: a vertex outside lies
    // more than 0.85 px off every point of the edge, and cannot take it.
    struct Entry {
        float x0, minus_x1, y0, minus_y1;
    };
    constexpr u32 FAR_EDGE = 1u << 31;
    auto edges = try_alloc_uncleared<Edge>(nv);
    auto big = try_alloc_uncleared<u32>(nv);  // the edges over more than 2 x 2 cells
    auto cell_start = try_alloc_uncleared<u32>(size_t(cells) + 1);
    // The small edges' counts by the cell of their box's top left corner,
    // one array for each corner of the box (kept apart so that counting
    // one edge waits on no other count of it): for each cell, whether the
    // box takes it, the cell to its right, the one below, and the one
    // below and right.
    const size_t stride = size_t(cells) + gw + 1;
    auto corners = try_alloc<u32>(4 * stride);
    if (!edges || !big || !cell_start || !corners || nv >= FAR_EDGE) return false;
    u32* const corner = corners.get() + gw + 1;
    u32 big_count = 0;
    // Most edges of a mesh lie within 2 x 2 cells: those are counted
    // and listed without branches, their absent cells adding nothing
    // to a count and writing to a spare entry past the lists. The
    // edges over more cells are counted after the walk, which gives
    // up early when they cover too many.
    u32 edge_count = 0;
    size_t covered = 0;
    // (A projection's three edges one after the other, so that its corners'
    // values are read once; false: give up.)
    auto count_edge = [&](u32 a, u32 b) __attribute__((always_inline)) {
        {
            const double ex = double(sx(b)) - double(sx(a)), ey = double(sy(b)) - double(sy(a));
            const s32 cx0 = std::max(std::min(w.cx[a], w.cx[b]), x0), cx1 = std::min(std::max(w.cx[a], w.cx[b]), x1);
            const s32 cy0 = std::max(std::min(w.cy[a], w.cy[b]), y0), cy1 = std::min(std::max(w.cy[a], w.cy[b]), y1);
            const bool take = (ends[a] & ends[b]) != 0 && ex * ex + ey * ey >= 1 && cx0 <= cx1 && cy0 <= cy1;
            const u32 bw = u32(cx1 - cx0), bh = u32(cy1 - cy0);
            if (take && (bw | bh) > 1) {
                const s64 n = s64(bw + 1) * s64(bh + 1);
                if (n > 4096) return true;
                covered += size_t(n);
                if (double(covered) > budget * double(a + 96) / double(nv)) return false;
                big[big_count++] = edge_count;
                edges[edge_count++] = Edge{a, b, cx0, cx1, cy0, cy1};
                return true;
            }
            edges[edge_count] = Edge{a, b, cx0, cx1, cy0, cy1};
            edge_count += take;
            const u32 c = take ? u32(cy0 - y0) * gw + u32(cx0 - x0) : 0;
            const u32 right = take & (bw == 1), down = take & (bh == 1);
            corner[c] += take;
            corner[stride + c] += right;
            corner[2 * stride + c] += down;
            corner[3 * stride + c] += right & down;
            covered += (1 + right) * (1 + down) * take;
        }
        return true;
    };
    for (u32 i = 0; i < list->count; ++i) {
        const u32 v = 3 * i;
        if (!count_edge(v, v + 1) || !count_edge(v + 1, v + 2) || !count_edge(v + 2, v)) return false;
    }
    if (double(covered) > budget) return false;
    cell_start[0] = 0;
    for (u32 c = 0; c < cells; ++c)
        cell_start[c + 1] = corner[c] + corner[stride + c - 1] + corner[2 * stride + c - gw] +
                            corner[3 * stride + c - gw - 1];
    for (u32 j = 0; j < big_count; ++j) {
        const Edge& e = edges[big[j]];
        for (s32 cy = e.cy0; cy <= e.cy1; ++cy)
            for (s32 cx = e.cx0; cx <= e.cx1; ++cx) ++cell_start[u32(cy - y0) * gw + u32(cx - x0) + 1];
    }
    for (u32 c = 0; c < cells; ++c) cell_start[c + 1] += cell_start[c];
    // (Room past the spare entry for the last group of four.)
    auto entry = try_alloc_uncleared<Entry>(cell_start[cells] + 4);
    auto entry_edge = try_alloc_uncleared<u32>(cell_start[cells] + 1);
    auto fill = try_alloc_uncleared<u32>(cells);
    if (!entry || !entry_edge || !fill) return false;
    std::memcpy(fill.get(), cell_start.get(), sizeof(u32) * cells);
    const u32 spare = cell_start[cells];
    std::fill(entry.get() + spare, entry.get() + spare + 4, Entry{1, 1, 1, 1});  // holding no vertex
    for (u32 j = 0; j < edge_count; ++j) {
        const Edge& e = edges[j];
        const bool near_screen = ends[e.a] & ends[e.b] & 2;
        // (min(a, b) - 1, -(max(a, b) + 1), the same for y, as the lesser
        // of (a, -a) and (b, -b) less 1: negating is exact, and rounds
        // the same either side of zero.)
        const __m128 negate_odd = _mm_castsi128_ps(_mm_setr_epi32(0, INT_MIN, 0, INT_MIN));
        const __m128 pa = _mm_xor_ps(_mm_setr_ps(sx(e.a), sx(e.a), sy(e.a), sy(e.a)), negate_odd);
        const __m128 pb = _mm_xor_ps(_mm_setr_ps(sx(e.b), sx(e.b), sy(e.b), sy(e.b)), negate_odd);
        const __m128 near_box = _mm_sub_ps(_mm_min_ps(pa, pb), _mm_set1_ps(1.0f));
        const __m128 in = near_screen ? near_box : _mm_set1_ps(-INFINITY);
        const u32 number = j | (near_screen ? 0 : FAR_EDGE);
        auto put = [&](u32 at) { _mm_storeu_ps(&entry[at].x0, in), entry_edge[at] = number; };
        const u32 bw = u32(e.cx1 - e.cx0), bh = u32(e.cy1 - e.cy0);
        const u32 c = u32(e.cy0 - y0) * gw + u32(e.cx0 - x0);
        if ((bw | bh) > 1) {
            for (s32 cy = e.cy0; cy <= e.cy1; ++cy)
                for (s32 cx = e.cx0; cx <= e.cx1; ++cx) put(fill[u32(cy - y0) * gw + u32(cx - x0)]++);
            continue;
        }
        const u32 right = bw, down = bh;
        put(fill[c]++);
        const u32 c1 = c + right, c2 = c + down * gw, c3 = c2 + right;
        put(right ? fill[c1] : spare);
        fill[c1] += right;
        put(down ? fill[c2] : spare);
        fill[c2] += down;
        put(right & down ? fill[c3] : spare);
        fill[c3] += right & down;
    }
    for (u32 l = 0; l < listed_count; ++l) {
        const u32 v = listed[l];
        const u32 c = u32(w.cy[v] - y0) * gw + u32(w.cx[v] - x0);
        const double x = sx(v), y = sy(v);
        auto meet = [&](u32 j) __attribute__((always_inline)) {
            const Edge& e = edges[entry_edge[j] & ~FAR_EDGE];
            const double ax = sx(e.a), ay = sy(e.a), ex = double(sx(e.b)) - ax, ey = double(sy(e.b)) - ay;
            const double len_sq = ex * ex + ey * ey;
            test(x, y, v, e.a, e.b, ax, ay, ex, ey, len_sq, !(entry_edge[j] & FAR_EDGE), 0.77 * 0.77 * len_sq);
        };
        // Four boxes at a time; the edges whose boxes hold the vertex go
        // to the test in list order.
        const __m128 p = _mm_setr_ps(sx(v), -sx(v), sy(v), -sy(v));
        const u32 j1 = cell_start[c + 1];
        for (u32 j = cell_start[c]; j < j1; j += 4) {
            auto in = [&](u32 k) { return _mm_castps_si128(_mm_cmple_ps(_mm_loadu_ps(&entry[j + k].x0), p)); };
            // Four bits an entry, all set when the entry's box holds it.
            u32 bits = u32(_mm_movemask_epi8(
                _mm_packs_epi16(_mm_packs_epi32(in(0), in(1)), _mm_packs_epi32(in(2), in(3)))));
            bits &= bits >> 1, bits &= bits >> 2;
            u32 hit = bits & 0x1111u;
            if (j1 - j < 4) hit &= (1u << 4 * (j1 - j)) - 1;
            for (; hit; hit &= hit - 1) meet(j + u32(__builtin_ctz(hit)) / 4);
        }
    }
    return true;
}

// A batch of edges' walks over the rows of the vertex lists, worked out
// before the walk (see snap_to_edges), edge by edge: whether and how it is
// walked; the columns of its first row as bounds whose integer parts are the
// columns (towards zero; a negative bound is the first column alike),
// counted from the row's column of index `row` and stepped by `step` a row;
// and its line as floats for the line check.
struct EdgeWalks {
    enum : u8 { NONE, ROWS, GENERAL };
    static constexpr u32 BATCH = 128;
    static constexpr u32 ROOM = BATCH + 8;  // and a group of lanes past them
    double lo[ROOM], hi[ROOM], step[ROOM];
    s32 row[ROOM], rows[ROOM], last[ROOM];  // last: the last column's number counted from the first, past it the next's
    float x[ROOM], y[ROOM], ex[ROOM], ey[ROOM], length[ROOM], slack[ROOM];
    u8 kind[ROOM];
    // The walk's order (see EdgeWalker::walk_all): 16 times the eights its
    // runs likely need (1..3) and its rows less one (up to 15), 0 for an
    // edge that takes no row walk.
    u8 key[ROOM];
};

// Where the walks of a stretch of edges keep their groups and order: the
// groups of edge e (of its batch) from group_begin[e] to group_stop[e]; the
// order the edges walk in; and the edges a stretch may hold, so that their
// groups fit.
struct Stretch {
    u32* group_begin;
    u32* group_stop;
    u32* order;
    u32 edges;
};

// The edge by edge walk's state: the listed vertices in cell order and
// their lists' starts by row and 4-px column (see snap_to_edges).
struct EdgeWalker {
    const EdgeTest& test;
    const u32* start;
    const float* fx;
    const float* fy;
    float* fbest;
    const u32* vertex;
    u32* group_first;
    u32* group_bits;
    u32 row_width;
    s32 x0, y0, x1, y1, col0;

    // Bit n: listed vertex j + n is near enough to the line, four or eight
    // at a time.
    struct Line {
        __m128 x, y, ex, ey, length, slack;
#ifdef INBETWEEN_WIDE_VECTORS
        __m256 x8, y8, ex8, ey8, length8, slack8;
#endif
        explicit Line(float x_, float y_, float ex_, float ey_, float length_, float slack_)
            : x(_mm_set1_ps(x_)), y(_mm_set1_ps(y_)), ex(_mm_set1_ps(ex_)), ey(_mm_set1_ps(ey_)),
              length(_mm_set1_ps(length_)), slack(_mm_set1_ps(slack_))
#ifdef INBETWEEN_WIDE_VECTORS
              ,
              x8(_mm256_set1_ps(x_)), y8(_mm256_set1_ps(y_)), ex8(_mm256_set1_ps(ex_)), ey8(_mm256_set1_ps(ey_)),
              length8(_mm256_set1_ps(length_)), slack8(_mm256_set1_ps(slack_))
#endif
        {
        }
    };
    [[gnu::always_inline]] u32 near_four(const Line& l, u32 j) const {
        const __m128 px = _mm_sub_ps(_mm_loadu_ps(fx + j), l.x), py = _mm_sub_ps(_mm_loadu_ps(fy + j), l.y);
        const __m128 cross = _mm_sub_ps(_mm_mul_ps(px, l.ey), _mm_mul_ps(py, l.ex));
        const __m128 limit = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(fbest + j), l.length), l.slack);
        const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        return u32(_mm_movemask_ps(_mm_cmplt_ps(_mm_and_ps(cross, magnitude), limit)));
    }
    [[gnu::always_inline]] u32 near_eight(const Line& l, u32 j) const {
#ifdef INBETWEEN_WIDE_VECTORS
        const __m256 px = _mm256_sub_ps(_mm256_loadu_ps(fx + j), l.x8), py = _mm256_sub_ps(_mm256_loadu_ps(fy + j), l.y8);
        const __m256 cross = _mm256_sub_ps(_mm256_mul_ps(px, l.ey8), _mm256_mul_ps(py, l.ex8));
        const __m256 limit = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(fbest + j), l.length8), l.slack8);
        const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
        return u32(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_and_ps(cross, magnitude), limit, _CMP_LT_OQ)));
#else
        return near_four(l, j) | near_four(l, j + 4) << 4;
#endif
    }

    // The run j..j1 (j1 >= j): its first CHUNKS eights checked without a
    // branch (the walk takes as many as the edge's runs are likely to need:
    // whether a run goes on is no pattern). The vertices near the line are
    // kept as groups and met once the stretch's rows are done, so that the
    // walk keeps its values in registers; the order they are met in does not
    // matter. The lanes past the run's end are not masked off: they hold
    // listed vertices of later columns and rows (past the last, NaN positions
    // that no check lets through), which meet() tests only when they lie in
    // the edge's cells, as the run's own would be. Such a vertex may meet
    // the edge twice, in one row's lanes past its run and in its own row's
    // run: the second test finds the same distance, which is not below the
    // best it left (or, where storing it as a float rounded it up, writes the
    // same values again).
    template <u32 CHUNKS = 1>
    [[gnu::always_inline]] void check_run(const Line& l, u32 j, u32 j1, u32& group_count) const {
        static_assert(CHUNKS >= 1 && CHUNKS <= 3, "a group's bits hold at most three eights");
        // (One group of up to 8 * CHUNKS bits.)
        u32 near = near_eight(l, j);
        for (u32 c = 1; c < CHUNKS; ++c) near |= near_eight(l, j + 8 * c) << 8 * c;
        group_first[group_count] = j, group_bits[group_count] = near;
        group_count += near != 0;
        const u32 n = j1 - j;
        if (n > 8 * CHUNKS) [[unlikely]]
            for (u32 k = j + 8 * CHUNKS; k < j1; k += 8) {
                near = near_eight(l, k);
                group_first[group_count] = k, group_bits[group_count] = near;
                group_count += near != 0;
            }
    }

    // An edge's cells, first and count less one (listed vertices lie within
    // the grid: clamping the cells to it changes nothing here), worked out
    // without a branch: whether an end lies left of or above the other is no
    // pattern.
    struct Cells {
        u32 cx0, cy0, columns, rows;
        // Whether the listed vertex p lies in them.
        [[gnu::always_inline]] bool hold(const Work& w, u32 p) const {
            return u32(w.cx[p]) - cx0 <= columns && u32(w.cy[p]) - cy0 <= rows;
        }
    };
    [[gnu::always_inline]] static Cells cells_of(const Work& w, u32 a, u32 b) {
        const __m128i cells_a = _mm_unpacklo_epi32(_mm_cvtsi32_si128(w.cx[a]), _mm_cvtsi32_si128(w.cy[a]));
        const __m128i cells_b = _mm_unpacklo_epi32(_mm_cvtsi32_si128(w.cx[b]), _mm_cvtsi32_si128(w.cy[b]));
#ifdef INBETWEEN_WIDE_VECTORS
        const __m128i first = _mm_min_epi32(cells_a, cells_b), past = _mm_max_epi32(cells_a, cells_b);
#else
        const __m128i a_past = _mm_cmpgt_epi32(cells_a, cells_b);
        const __m128i first = _mm_or_si128(_mm_and_si128(a_past, cells_b), _mm_andnot_si128(a_past, cells_a));
        const __m128i past = _mm_or_si128(_mm_and_si128(a_past, cells_a), _mm_andnot_si128(a_past, cells_b));
#endif
        const __m128i span = _mm_sub_epi32(past, first);
        return Cells{u32(_mm_cvtsi128_si32(first)), u32(_mm_cvtsi128_si32(_mm_srli_si128(first, 4))),
                     u32(_mm_cvtsi128_si32(span)), u32(_mm_cvtsi128_si32(_mm_srli_si128(span, 4)))};
    }

    // The groups' vertices met by the exact test (the line check leaves out
    // only vertices the test could not take). Out of line: most edges find
    // none.
    [[gnu::noinline]] void meet(u32 a, u32 b, u32 g0, u32 g1) const {
        const Work& w = test.w;
        const double ax = w.sx[a], ay = w.sy[a], ex = w.sx[b] - ax, ey = w.sy[b] - ay;
        const double len_sq = ex * ex + ey * ey;
        // Near the screen a vertex farther than 0.77 px from the edge's
        // line (the cross product) cannot come out below 0.75 px.
        const double cross_limit = 0.77 * 0.77 * len_sq;
        const Cells cells = cells_of(w, a, b);
        for (u32 g = g0; g < g1; ++g)
            for (u32 near = group_bits[g]; near; near &= near - 1) {
                const u32 k = group_first[g] + u32(__builtin_ctz(near));
                const u32 p = vertex[k];
                if (!cells.hold(w, p)) continue;  // (not the edge's)
                test(fx[k], fy[k], p, a, b, ax, ay, ex, ey, len_sq, true, cross_limit);
                fbest[k] = test.best[p];
            }
    }

    // The meets of a stretch's edges that found groups (bit e of found),
    // edge by edge in list order, as meet() takes them, a batch of their
    // vertices at a time: the exact test's quotients and square roots of a
    // batch are worked out four at a time, through the same operations in
    // the same order as the test's, so that their latencies overlap; each
    // vertex then takes its edges' results in the batch's order. What is
    // worked out depends only on the vertex and the edge: taking a result
    // is the only step that depends on an earlier one.
    struct MeetBatch {
        static constexpr u32 ROOM = 128;
        // The vertices' and the edges' ends' positions, four lanes past the
        // last for the last group of four.
        float x[ROOM + 4], y[ROOM + 4], ax[ROOM + 4], ay[ROOM + 4], bx[ROOM + 4], by[ROOM + 4];
        u32 k[ROOM], e[ROOM];  // the vertex in cell order, the edge
        double s[ROOM + 4], dist[ROOM + 4];
        u32 passed[ROOM / 32];  // bit n: vertex n passed the cross and s checks
        Cells cells[EdgeWalks::BATCH];  // by edge
    };
    [[gnu::noinline]] void meet_stretch(const u64* found, const u32* first_ends, const u32* other_ends,
                                        const u32* begin, const u32* stop) const {
        const Work& w = test.w;
        MeetBatch m;
        u32 n = 0;
        auto flush = [&] {
            for (u32 c = n; c < (n + 3) / 4 * 4; ++c)  // (zeros: NaN quotients, which pass no check)
                m.x[c] = m.y[c] = m.ax[c] = m.ay[c] = m.bx[c] = m.by[c] = 0;
            for (u32 c = 0; c < MeetBatch::ROOM / 32; ++c) m.passed[c] = 0;
            auto load = [](const float* f) {
                f32x4 v;
                std::memcpy(&v, f, sizeof v);
                return widen(v);
            };
            for (u32 c = 0; c < n; c += 4) {
                // (EdgeTest's steps.)
                const f64x4 x = load(m.x + c), y = load(m.y + c), ax = load(m.ax + c), ay = load(m.ay + c);
                const f64x4 ex = load(m.bx + c) - ax, ey = load(m.by + c) - ay;
                const f64x4 len_sq = ex * ex + ey * ey;
                const f64x4 cross_limit = 0.77 * 0.77 * len_sq;
                const f64x4 px = x - ax, py = y - ay;
                const f64x4 cross = px * ey - py * ex;
                const f64x4 s = (px * ex + py * ey) / len_sq;
                const f64x4 ox = px - s * ex, oy = py - s * ey;
                const f64x4 dist = square_roots(ox * ox + oy * oy);
                const s64x4 pass = (cross * cross < cross_limit) & (s > 0) & (s < 1);
                std::memcpy(m.s + c, &s, sizeof s);
                std::memcpy(m.dist + c, &dist, sizeof dist);
                m.passed[c / 32] |= lane_bits(pass) << c % 32;
            }
            for (u32 word = 0; word < (n + 31) / 32; ++word)
                for (u32 bits = m.passed[word]; bits; bits &= bits - 1) {
                    const u32 c = 32 * word + u32(__builtin_ctz(bits));
                    const u32 k = m.k[c], e = m.e[c], p = vertex[k];
                    // (Whether the vertex lies in the edge's cells and
                    // whether it comes nearer are no pattern.)
                    fbest[k] = test.take_if_nearer_unbranched(p, first_ends[e], other_ends[e], m.s[c], m.dist[c],
                                                              m.cells[e].hold(w, p));
                }
            n = 0;
        };
        for (u32 f = 0; f < EdgeWalks::BATCH / 64; ++f)
            for (u64 edges = found[f]; edges; edges &= edges - 1) {
                const u32 e = 64 * f + u32(__builtin_ctzll(edges));
                const u32 a = first_ends[e], b = other_ends[e];
                m.cells[e] = cells_of(w, a, b);
                const float ax = w.sx[a], ay = w.sy[a], bx = w.sx[b], by = w.sy[b];
                for (u32 g = begin[e]; g < stop[e]; ++g)
                    for (u32 near = group_bits[g]; near; near &= near - 1) {
                        const u32 k = group_first[g] + u32(__builtin_ctz(near));
                        m.x[n] = fx[k], m.y[n] = fy[k], m.ax[n] = ax, m.ay[n] = ay, m.bx[n] = bx, m.by[n] = by;
                        m.k[n] = k, m.e[n] = e;
                        if (++n == MeetBatch::ROOM) flush();
                    }
            }
        if (n) flush();
    }

    // The walks of a batch. Between general walks, which meet their vertices
    // as they go, a stretch of edges walks its rows first, edge by edge in
    // the order of the eights their runs are likely to need, keeping each
    // edge's groups; its edges then meet their groups in list order. The
    // line check of a later edge of the stretch may read a best distance
    // that an earlier one would have lowered: that only lets through
    // vertices the exact test then leaves. (Out of line, so that the walk
    // keeps its values in registers.)
    [[gnu::noinline]] void walk_all(const EdgeWalks& walks, const u32* first_ends, const u32* other_ends,
                                    const u8* both_ends, u32 count, const Stretch& stretch) const {
        // (A copy whose values the meets leave in registers.)
        const EdgeWalker rows = *this;
        u32* const begin = stretch.group_begin;
        u32* const stop = stretch.group_stop;
        for (u32 s = 0; s < count;) {
            // (Counted by the eights and, within those, by the rows, so that
            // walks of one count of rows follow one another; the edges that
            // take no row walk come first.)
            u32 t = s, key_count[64 + 1] = {};
            const u8* const key = walks.key;
            for (const u32 end = std::min(count, s + stretch.edges); t < end && walks.kind[t] != EdgeWalks::GENERAL;
                 ++t)
                ++key_count[key[t] + 1];
            for (u32 k = 0; k < 64; ++k) key_count[k + 1] += key_count[k];
            u32* const order = stretch.order;
            for (u32 e = s; e < t; ++e) order[key_count[key[e]]++] = e;
            // (key_count[k] is now where key k's edges end. Bit e of found:
            // edge e found a group.)
            u64 found[EdgeWalks::BATCH / 64] = {};
            // (Keys start at 16: the walks begin after the edges of key 0.)
            u32 used = 0, i = key_count[0];
            auto walk = [&](auto chunks) __attribute__((always_inline)) {
                constexpr u32 c = decltype(chunks)::value;
                for (const u32 n = key_count[16 * c + 15]; i < n; ++i) {
                    const u32 e = order[i];
                    begin[e] = used;
                    used = rows.template walk_rows<c>(walks, e, used);
                    stop[e] = used;
                    found[e / 64] |= u64(used != begin[e]) << e % 64;
                }
            };
            walk(std::integral_constant<u32, 1>{});
            walk(std::integral_constant<u32, 2>{});
            walk(std::integral_constant<u32, 3>{});
            static_assert(EdgeWalks::BATCH == 128, "two words of found edges");
            if (found[0] | found[1]) meet_stretch(found, first_ends, other_ends, begin, stop);
            if (t < count && walks.kind[t] == EdgeWalks::GENERAL) {
                walk_general(walks, t, first_ends[t], other_ends[t], both_ends[t] & 2);
                ++t;
            }
            s = t;
        }
    }

    // The rows of a walk worked out beforehand. Row cy's band (y from
    // 16 cy - 1 to 16 cy + 17) meets the edge's line within its columns'
    // bounds, which the walk steps row by row.
    // Returns the groups' count with those found, kept from group_count on.
    template <u32 CHUNKS>
    [[gnu::always_inline]] u32 walk_rows(const EdgeWalks& walks, u32 e, u32 group_count) const {
        const Line l(walks.x[e], walks.y[e], walks.ex[e], walks.ey[e], walks.length[e], walks.slack[e]);
        // The two bounds side by side, their columns kept within 0..last.
        __m128d bounds = _mm_set_pd(walks.hi[e], walks.lo[e]);
        const __m128d step = _mm_set1_pd(walks.step[e]);
        const __m128i last = _mm_set1_epi32(walks.last[e]);
        const u32* row = start + walks.row[e];
        const u32* const end = row + size_t(walks.rows[e]) * row_width;
        for (; row != end; row += row_width, bounds = _mm_add_pd(bounds, step)) {
            __m128i cols = _mm_cvttpd_epi32(bounds);
#ifdef INBETWEEN_WIDE_VECTORS
            cols = _mm_min_epi32(_mm_max_epi32(cols, _mm_setzero_si128()), last);
#else
            cols = _mm_andnot_si128(_mm_srai_epi32(cols, 31), cols);
            const __m128i over = _mm_sub_epi32(cols, last);
            cols = _mm_sub_epi32(cols, _mm_andnot_si128(_mm_srai_epi32(over, 31), over));
#endif
#ifdef INBETWEEN_WIDE_VECTORS
            const u32 lo_col = u32(_mm_cvtsi128_si32(cols)), hi_col = u32(_mm_extract_epi32(cols, 1));
#else
            const u32 lo_col = u32(_mm_cvtsi128_si32(cols)), hi_col = u32(_mm_cvtsi128_si32(_mm_shuffle_epi32(cols, 1)));
#endif
            check_run<CHUNKS>(l, row[lo_col], row[hi_col], group_count);
        }
        return group_count;
    }

    // The general walk for an edge with an end far from the screen, a level
    // one or a nearly level one, row by row of its cells cy0..cy1 and
    // cx0..cx1. Only the columns of a row within a pixel of the edge can hold
    // a vertex closer to it than 0.75.
    [[gnu::noinline]] void walk_general(const EdgeWalks& walks, u32 e, u32 a, u32 b, bool sane) const {
        const Work& w = test.w;
        const s32 cx0 = std::max(std::min(w.cx[a], w.cx[b]), x0), cx1 = std::min(std::max(w.cx[a], w.cx[b]), x1);
        const s32 cy0 = std::max(std::min(w.cy[a], w.cy[b]), y0), cy1 = std::min(std::max(w.cy[a], w.cy[b]), y1);
        const double ax = test.w.sx[a], ay = test.w.sy[a], ex = test.w.sx[b] - ax, ey = test.w.sy[b] - ay;
        const double len_sq = ex * ex + ey * ey, cross_limit = 0.77 * 0.77 * len_sq;
        const double seg_x0 = std::min(ax, double(test.w.sx[b])), seg_x1 = std::max(ax, double(test.w.sx[b]));
        const double slope = ey != 0 ? ex / ey : 0;
        const Line l(walks.x[e], walks.y[e], walks.ex[e], walks.ey[e], walks.length[e], walks.slack[e]);
        u32 group_count = 0;
        for (s32 cy = cy0; cy <= cy1; ++cy) {
            s32 fx0, fx1;
            const double ylo = 16.0 * cy - 1, yhi = 16.0 * (cy + 1) + 1;
            if (sane) {
                // The edge's x extent within the row's band: the segment
                // meets every band of its bounding rows.
                double xmin = seg_x0, xmax = seg_x1;
                if (ey != 0) {
                    const double xa = ax + (ylo - ay) * slope, xb = ax + (yhi - ay) * slope;
                    xmin = std::max(xmin, std::min(xa, xb)), xmax = std::min(xmax, std::max(xa, xb));
                } else if (!(ay >= ylo && ay <= yhi)) {
                    continue;
                }
                fx0 = std::max(floor_near((xmin - 1) / 4.0), 4 * cx0);
                fx1 = std::min(floor_near((xmax + 1) / 4.0), 4 * cx1 + 3);
            } else {
                s32 row_x0 = cx0, row_x1 = cx1;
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
                if (row_x0 > row_x1) continue;
                fx0 = 4 * row_x0, fx1 = 4 * row_x1 + 3;
            }
            if (fx0 > fx1) continue;
            const u32 row = u32(cy - y0) * row_width;
            u32 j = start[row + u32(fx0 - col0)];
            const u32 j1 = start[row + u32(fx1 - col0) + 1];
            if (sane)
                check_run(l, j, j1, group_count);
            else
                for (; j < j1; ++j) {
                    test(fx[j], fy[j], vertex[j], a, b, ax, ay, ex, ey, len_sq, false, cross_limit);
                    fbest[j] = test.best[vertex[j]];
                }
        }
        if (group_count) meet(a, b, 0, group_count);
    }
};

// Double lanes for working out walks several edges at a time.
struct Lanes2 {
    using D = __m128d;
    static constexpr u32 N = 2;
    static D set1(double v) { return _mm_set1_pd(v); }
    static D add(D p, D q) { return _mm_add_pd(p, q); }
    static D sub(D p, D q) { return _mm_sub_pd(p, q); }
    static D mul(D p, D q) { return _mm_mul_pd(p, q); }
    static D div(D p, D q) { return _mm_div_pd(p, q); }
    static D min(D p, D q) { return _mm_min_pd(p, q); }
    static D max(D p, D q) { return _mm_max_pd(p, q); }
    static D gather_f32(const float* v, const u32* i) { return _mm_cvtps_pd(_mm_setr_ps(v[i[0]], v[i[1]], 0, 0)); }
    static D gather_i32(const s32* v, const u32* i) { return _mm_cvtepi32_pd(_mm_setr_epi32(v[i[0]], v[i[1]], 0, 0)); }
    // The grid cells of the vertices listed at i (read from the cells worked
    // out before; their coordinates `at` are not needed).
    static D cells(const s32* cell, const u32* i, D) { return gather_i32(cell, i); }
    static void store_f32(float* p, D v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v))); }
    static void store_i32(s32* p, D v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_cvtpd_epi32(v)); }
    static D sqrt(D p) { return _mm_sqrt_pd(p); }
    static D abs(D p) { return _mm_andnot_pd(_mm_set1_pd(-0.0), p); }
    static u32 ge(D p, D q) { return u32(_mm_movemask_pd(_mm_cmpge_pd(p, q))); }
    static u32 le(D p, D q) { return u32(_mm_movemask_pd(_mm_cmple_pd(p, q))); }
    static u32 ne(D p, D q) { return u32(_mm_movemask_pd(_mm_cmpneq_pd(p, q))); }
    // a where p >= q, else 0.
    static D and_ge(D p, D q, D a) { return _mm_and_pd(_mm_cmpge_pd(p, q), a); }
    // The lanes, integers from 0 to 255, as the bytes of a word.
    static u32 bytes(D v) {
        const __m128i i = _mm_cvttpd_epi32(v);
        return u32(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(i, i), _mm_setzero_si128())));
    }
    static void store(double* p, D v) { _mm_storeu_pd(p, v); }
};
#ifdef INBETWEEN_WIDE_VECTORS
struct Lanes4 {
    using D = __m256d;
    static constexpr u32 N = 4;
    static D set1(double v) { return _mm256_set1_pd(v); }
    static D add(D p, D q) { return _mm256_add_pd(p, q); }
    static D sub(D p, D q) { return _mm256_sub_pd(p, q); }
    static D mul(D p, D q) { return _mm256_mul_pd(p, q); }
    static D div(D p, D q) { return _mm256_div_pd(p, q); }
    static D min(D p, D q) { return _mm256_min_pd(p, q); }
    static D max(D p, D q) { return _mm256_max_pd(p, q); }
    static D gather_f32(const float* v, const u32* i) {
        return _mm256_cvtps_pd(_mm_setr_ps(v[i[0]], v[i[1]], v[i[2]], v[i[3]]));
    }
    static D gather_i32(const s32* v, const u32* i) {
        return _mm256_cvtepi32_pd(_mm_setr_epi32(v[i[0]], v[i[1]], v[i[2]], v[i[3]]));
    }
    // The same from the coordinates, floored as grid_cell floors them. Only
    // cells within the grid are used: past it either way a cell clamps to the
    // grid's end alike, and an edge with a NaN end takes no walk.
    static D cells(const s32*, const u32*, D at) {
        return _mm256_floor_pd(_mm256_mul_pd(at, _mm256_set1_pd(1.0 / 16.0)));
    }
    static void store_f32(float* p, D v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
    static void store_i32(s32* p, D v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtpd_epi32(v)); }
    static D sqrt(D p) { return _mm256_sqrt_pd(p); }
    static D abs(D p) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), p); }
    static u32 ge(D p, D q) { return u32(_mm256_movemask_pd(_mm256_cmp_pd(p, q, _CMP_GE_OQ))); }
    static u32 le(D p, D q) { return u32(_mm256_movemask_pd(_mm256_cmp_pd(p, q, _CMP_LE_OQ))); }
    static u32 ne(D p, D q) { return u32(_mm256_movemask_pd(_mm256_cmp_pd(p, q, _CMP_NEQ_UQ))); }
    static D and_ge(D p, D q, D a) { return _mm256_and_pd(_mm256_cmp_pd(p, q, _CMP_GE_OQ), a); }
    static u32 bytes(D v) {
        const __m128i i = _mm256_cvttpd_epi32(v);
        return u32(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(i, i), _mm_setzero_si128())));
    }
    static void store(double* p, D v) { _mm256_storeu_pd(p, v); }
};
using WalkLanes = Lanes4;
#else
using WalkLanes = Lanes2;
#endif

// N edges' walk kinds as N bytes, by bit k of whether edge k takes part and,
// N bits up, whether it takes the steady row walk.
template <u32 N>
struct WalkKinds {
    u32 kinds[1u << 2 * N];
    constexpr WalkKinds() : kinds{} {
        for (u32 i = 0; i < (1u << 2 * N); ++i)
            for (u32 k = 0; k < N; ++k)
                kinds[i] |= u32(i >> k & 1 ? i >> (N + k) & 1 ? EdgeWalks::ROWS : EdgeWalks::GENERAL : EdgeWalks::NONE)
                            << 8 * k;
    }
};
template <u32 N>
constexpr WalkKinds<N> walk_kinds{};

// N bytes, byte k all ones where bit k of the index is set.
template <u32 N>
struct ByteMasks {
    u32 masks[1u << N];
    constexpr ByteMasks() : masks{} {
        for (u32 i = 0; i < (1u << N); ++i)
            for (u32 k = 0; k < N; ++k) masks[i] |= (i >> k & 1 ? 0xffu : 0u) << 8 * k;
    }
};
template <u32 N>
constexpr ByteMasks<N> byte_masks{};

// Bit k: byte k of the N at p has bit 1 set.
template <u32 N>
[[gnu::always_inline]] inline u32 bit1_of_bytes(const u8* p) {
    u32 v = 0;
    std::memcpy(&v, p, N);
    return u32(_mm_movemask_epi8(_mm_slli_epi16(_mm_cvtsi32_si128(s32(v)), 6))) & ((1u << N) - 1);
}

// The walks of L::N moving edges (by their ends) from walks' entry e on: an
// edge takes part with a length of at least a pixel and at most 4096 cells
// of the grid.
template <typename L>
[[gnu::always_inline]] inline void plan_walks(const Work& w, const u8* both_ends, const u32* first_ends,
                                              const u32* other_ends, s32 x0, s32 y0, s32 x1, s32 y1, s32 col0,
                                              u32 row_width, double two_eights, double three_eights,
                                              EdgeWalks& walks, u32 e) {
    using D = typename L::D;
    constexpr u32 N = L::N;
    const u32* p = first_ends;
    const u32* q = other_ends;
    const u32 sane = bit1_of_bytes<N>(both_ends);
    const D ax = L::gather_f32(w.sx, p), ay = L::gather_f32(w.sy, p);
    const D bx = L::gather_f32(w.sx, q), by = L::gather_f32(w.sy, q);
    L::store_f32(walks.x + e, ax), L::store_f32(walks.y + e, ay);
    const D ex = L::sub(bx, ax), ey = L::sub(by, ay);
    const D len_sq = L::add(L::mul(ex, ex), L::mul(ey, ey));
    // The cells of the ends' smaller and larger coordinates (a cell is
    // monotonic in its coordinate), within the grid; in doubles, where they
    // are exact.
    const D cxa = L::cells(w.cx, p, ax), cxb = L::cells(w.cx, q, bx), cya = L::cells(w.cy, p, ay),
            cyb = L::cells(w.cy, q, by);
    const D cx0 = L::max(L::min(cxa, cxb), L::set1(x0)), cx1 = L::min(L::max(cxa, cxb), L::set1(x1));
    const D cy0 = L::max(L::min(cya, cyb), L::set1(y0)), cy1 = L::min(L::max(cya, cyb), L::set1(y1));
    const D columns = L::add(L::sub(cx1, cx0), L::set1(1)), rows = L::add(L::sub(cy1, cy0), L::set1(1));
    const u32 takes = L::ge(len_sq, L::set1(1)) & L::ge(columns, L::set1(1)) & L::ge(rows, L::set1(1)) &
                      L::le(L::mul(columns, rows), L::set1(4096));
    const D slope = L::div(ex, ey);  // (used where ey is not 0)
    const D abs_ex = L::abs(ex), abs_ey = L::abs(ey), abs_slope = L::abs(slope);
    const u32 steady = sane & L::ne(ey, L::set1(0)) & L::le(abs_slope, L::set1(1024));
    std::memcpy(walks.kind + e, &walk_kinds<N>.kinds[takes | steady << N], N);
    // Row cy's band (y from 16 cy - 1 to 16 cy + 17) meets the edge's line
    // from x = lo to lo + 18 |slope|, and a vertex within 0.77 px lies a pixel
    // either side of that, within the edge's cells. The bounds go row by row
    // in 4-px columns past the row's first, a sixty-fourth of a column wider
    // either way than the exact ones: far more than the rounding of 193 rows'
    // steps. (Here |lo| < 2^31 px, and the bounds stay below 2^30 columns.)
    const D top = L::sub(L::mul(L::set1(16), cy0), L::set1(1));
    const D lo = L::add(L::add(ax, L::mul(L::sub(top, ay), slope)), L::mul(L::set1(18), L::min(slope, L::set1(0))));
    const D first = L::sub(L::mul(L::set1(4), cx0), L::set1(col0));  // the edge's first column in a row
    const D base = L::add(L::set1(col0), first);
    // (A run's end is the start of the column past its last, within the same
    // bounds as its start.)
    L::store(walks.lo + e, L::sub(L::sub(L::mul(L::sub(lo, L::set1(1)), L::set1(0.25)), base), L::set1(1.0 / 64)));
    L::store(walks.hi + e,
             L::add(L::sub(L::mul(L::add(L::add(lo, L::mul(L::set1(18), abs_slope)), L::set1(1)), L::set1(0.25)), base),
                    L::set1(1 + 1.0 / 64)));
    L::store(walks.step + e, L::mul(L::set1(4), slope));
    L::store_i32(walks.row + e, L::add(L::mul(L::sub(cy0, L::set1(y0)), L::set1(row_width)), first));
    L::store_i32(walks.rows + e, rows);
    // The walk's order: a row's run spans hi - lo columns, from which it
    // likely needs two or three eights.
    const D band = L::add(L::mul(L::set1(4.5), abs_slope), L::set1(1.5 + 1.0 / 32));
    // (16 * eights + min(rows, 16) - 1, in doubles where it is exact; the
    // lanes of edges that take no row walk, which may hold anything, are
    // masked off.)
    const D key = L::add(L::add(L::min(rows, L::set1(16)), L::set1(15)),
                         L::add(L::and_ge(band, L::set1(two_eights), L::set1(16)),
                                L::and_ge(band, L::set1(three_eights), L::set1(16))));
    const u32 keys = L::bytes(key) & byte_masks<N>.masks[takes & steady];
    std::memcpy(walks.key + e, &keys, N);
    L::store_i32(walks.last + e, L::mul(L::set1(4), columns));
    L::store_f32(walks.ex + e, ex), L::store_f32(walks.ey + e, ey);
    // The line check's bounds. A listed vertex of the edge's cells lies
    // within 16 px of the edge's box either way, so that |px ey| + |py ex| is
    // at most twice the reach (|ex| + 8) |ey| + (|ey| + 20) |ex|: its cross
    // product in floats (five roundings of 2^-24 at most) is then within
    // 2^-20 of the reach of the exact one. A vertex whose distance to the
    // edge's line, |cross| / length, is at least its best distance cannot
    // come out nearer: the test's own distance differs from that bound by
    // less than 2^-45 (|ex| + |ey| + 4) px, and its cross product from the
    // exact one by less than 2^-50 times the reach. Widened by those and by
    // 2^-40 of the whole for this sum's roundings, |cross| < best * length +
    // slack leaves out only vertices the test could not take. The check goes
    // in single precision on the listed vertices' best distances in cell
    // order, with the slack raised by 2^-19 of the reach (the floats' cross
    // product errs by at most 2^-20 of it) and both widened by 2^-16, more
    // than the 3 * 2^-24 that working out the limit in floats can take from
    // it.
    const D reach = L::add(L::mul(L::add(abs_ex, L::set1(8)), abs_ey), L::mul(L::add(abs_ey, L::set1(20)), abs_ex));
    const D len = L::mul(L::sqrt(len_sq), L::set1(1 + 0x1p-40));
    const D best_slack = L::mul(L::set1(0x1p-45), L::add(L::add(abs_ex, abs_ey), L::set1(4)));
    const D cross_slack = L::mul(L::mul(L::set1(0x1p-50), reach), L::set1(1 + 0x1p-40));
    L::store_f32(walks.length + e, L::mul(len, L::set1(1 + 0x1p-16)));
    L::store_f32(walks.slack + e,
                 L::mul(L::add(L::add(L::mul(best_slack, len), cross_slack), L::mul(L::set1(0x1p-19), reach)),
                        L::set1(1 + 0x1p-16)));
}

// Neighbour vertices lying on an edge between two moving vertices take the
// motion of the edge at that point. Edges are visited in list order and a
// vertex takes an edge only when it lies strictly nearer than every edge
// before, so the visiting order within an edge does not matter.
void snap_to_edges(const FrameGenProjectionList* list, const Work& w, u32 neighbours) {
    const u32 nv = 3 * list->count;
    auto sx = [&](u32 v) { return w.sx[v]; };
    auto sy = [&](u32 v) { return w.sy[v]; };

    s32 x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
    for (u32 v = 0; v < nv; ++v) {
        const s32 cx = w.cx[v], cy = w.cy[v];
        x0 = std::min(x0, cx), x1 = std::max(x1, cx);
        y0 = std::min(y0, cy), y1 = std::max(y1, cy);
    }
    x0 = std::max(x0, -64), y0 = std::max(y0, -64);
    x1 = std::min(x1, 128), y1 = std::min(y1, 128);
    if (x0 > x1 || y0 > y1) return;
    const u32 gw = u32(x1 - x0 + 1), gh = u32(y1 - y0 + 1);

    // The place-3 vertices in the grid as one array ordered by grid row and,
    // within a row, by 4-pixel column (counting sort): a row's vertices
    // between two x positions are one stretch of it. A grid cell is four
    // such columns, so the cells of a row are stretches too.
    const u32 row_width = 4 * gw;
    const s32 col0 = 4 * x0;
    // A vertex at a NaN position is never nearer to an edge than 0.75: it
    // is left off the lists.
    auto cell_of = [&, x0, y0, x1, y1, row_width, col0](u32 v, u32* index) {
        if (std::isnan(sx(v)) || std::isnan(sy(v))) return false;
        const s32 cx = w.cx[v], cy = w.cy[v];
        if (cx < x0 || cx > x1 || cy < y0 || cy > y1) return false;
        *index = u32(cy - y0) * row_width + u32(floor_near(double(sx(v)) / 4.0) - col0);
        return true;
    };
    // Vertices at one exact position meet every edge alike: only the first
    // of them is listed, and the others take its result at the end.
    auto listed = try_alloc_uncleared<u32>(neighbours);
    auto listed_cell = try_alloc_uncleared<u32>(neighbours);  // (cell_of's index)
    auto copies = try_alloc_uncleared<u32>(2 * size_t(neighbours));  // copy, first
    const u32 seen_mask = table_size(2 * size_t(neighbours)) - 1;
    auto seen = try_alloc<u32>(size_t(seen_mask) + 1);
    if (!listed || !listed_cell || !copies || !seen) return;
    u32 c = 0, listed_count = 0, copy_count = 0;
    const u8* const place = w.place;
    auto list_vertex = [&](u32 v) __attribute__((always_inline)) {
        if (place[v] != FRAME_GEN_PLACE_NEIGHBOUR || !cell_of(v, &c)) return;
        u32 bx, by;
        std::memcpy(&bx, &w.sx[v], 4);
        std::memcpy(&by, &w.sy[v], 4);
        u32 i = (bx * 73856093u ^ by * 19349663u) & seen_mask;
        for (;; i = (i + 1) & seen_mask) {
            const u32 e = seen[i];
            if (e == 0) {
                seen[i] = v + 1;
                listed_cell[listed_count] = c;
                listed[listed_count++] = v;
                break;
            }
            u32 ex, ey;
            std::memcpy(&ex, &w.sx[e - 1], 4);
            std::memcpy(&ey, &w.sy[e - 1], 4);
            if (ex == bx && ey == by) {
                copies[2 * copy_count] = v, copies[2 * copy_count + 1] = e - 1;
                ++copy_count;
                break;
            }
        }
    };
    // (Only the projections with a neighbour vertex hold one.)
    for (u32 l = 0; l < w.with_neighbours_count; ++l) {
        const u32 v0 = 3 * w.with_neighbours[l];
        list_vertex(v0), list_vertex(v0 + 1), list_vertex(v0 + 2);
    }
    seen.reset();
    if (listed_count == 0) return;
    auto best = try_alloc_uncleared<float>(nv);  // only the listed vertices' are read
    if (!best) return;
    for (u32 l = 0; l < listed_count; ++l) best[listed[l]] = 0.75f;

    const EdgeTest test{w, best.get()};
    // The listed vertices that share another one's position take its result.
    auto share_results = [&] {
        for (u32 i = 0; i < copy_count; ++i) {
            const u32 v = copies[2 * i], first = copies[2 * i + 1];
            if (!w.resolved[first]) continue;
            w.dx[v] = w.dx[first], w.dy[v] = w.dy[first];
            w.resolved[v] = 1;
        }
    };

    // Per vertex: 1 when it moves with the camera or by itself, 2 as well
    // when it lies near the screen (within SNAP_SANE on both axes).
    auto ends = try_alloc_uncleared<u8>(nv);
    if (!ends) return;
    for (u32 v = 0; v < nv; ++v) {  // (without branches)
        const u32 moves = u32(place[v] == FRAME_GEN_PLACE_CAMERA) | u32(place[v] == FRAME_GEN_PLACE_OBJECT);
        const u32 near = u32(std::fabs(sx(v)) < float(SNAP_SANE)) & u32(std::fabs(sy(v)) < float(SNAP_SANE));
        ends[v] = u8(moves * (1 + 2 * near));
    }

    if (snap_by_vertices(list, w, ends.get(), listed.get(), listed_count, x0, y0, x1, y1, best.get())) {
        share_results();
        return;
    }

    // (Counted two up, so that the sums put each column's start one up:
    // placing its vertices there moves that to the next column's start,
    // one up from where its own start was. Then start[i] is column i's
    // start, and start[row_width * gh] the count.)
    auto start = try_alloc<u32>(size_t(row_width) * gh + 2);
    if (!start) return;
    for (u32 l = 0; l < listed_count; ++l) ++start[listed_cell[l] + 2];
    for (u32 i = 0; i <= row_width * gh; ++i) start[i + 1] += start[i];
    auto vertex = try_alloc_uncleared<u32>(listed_count);
    // The listed vertices' positions and best distances in cell order, each
    // with room for three groups of eight past the last for the line check
    // eight at a time (NaN positions there).
    auto pos_f = try_alloc_uncleared<float>(3 * size_t(listed_count) + 3 * 24);
    // The groups of the edges' vertices near their lines, as (first vertex,
    // bit n: vertex first + n) pairs: each row gives at most one group for
    // its first one to three eights and one for each eight after, and each vertex lies in
    // one row, so an edge gives at most gh + listed_count / 8 of them. Room
    // for a stretch of up to a batch of edges, fewer where each needs much.
    const size_t edge_room = size_t(gh) + listed_count / 8 + 1;
    const size_t stretch_edges = std::clamp<size_t>(65536 / edge_room, 1, EdgeWalks::BATCH);
    const size_t group_room = stretch_edges * edge_room;
    auto groups = try_alloc_uncleared<u32>(2 * group_room + 3 * size_t(EdgeWalks::BATCH));
    if (!vertex || !pos_f || !groups) return;
    u32* const group_first = groups.get();
    u32* const group_bits = group_first + group_room;
    const Stretch stretch{group_bits + group_room, group_bits + group_room + EdgeWalks::BATCH,
                          group_bits + group_room + 2 * EdgeWalks::BATCH, u32(stretch_edges)};
    // The columns from which a row's run likely needs two or three eights,
    // from the listed vertices' mean count a 4-px column.
    const double density = double(listed_count) / (double(row_width) * double(gh));
    const double two_eights = 5.0 / density, three_eights = 10.0 / density;
    float* const fx = pos_f.get();
    float* const fy = fx + listed_count + 24;
    // Their best distances so far in the same order, the same values as
    // best[] holds (best[] is what the test reads and writes).
    float* const fbest = fy + listed_count + 24;
    std::fill(fbest, fbest + listed_count + 24, 0.75f);
    std::fill(fx + listed_count, fy, NAN);
    std::fill(fy + listed_count, fbest, NAN);
    for (u32 l = 0; l < listed_count; ++l) {
        const u32 v = listed[l], j = start[listed_cell[l] + 1]++;
        vertex[j] = v;
        fx[j] = sx(v), fy[j] = sy(v);
    }
    const EdgeWalker walker{test,      start.get(), fx, fy, fbest, vertex.get(), group_first, group_bits,
                            row_width, x0,          y0, x1, y1,    col0};

    // The edges with both ends moving, in list order, by their two ends and
    // both ends' flags (listed without branches: whether an edge takes part
    // is no pattern).
    auto moving_edges = try_alloc_uncleared<u32>(2 * (size_t(nv) + WalkLanes::N));
    auto moving_both = try_alloc_uncleared<u8>(size_t(nv) + WalkLanes::N);
    if (!moving_edges || !moving_both) return;
    u32* const other_ends = moving_edges.get() + nv + WalkLanes::N;
    u32 moving_count = 0;
    for (u32 v = 0; v < nv; v += 3)
        for (u32 k = 0; k < 3; ++k) {
            const u32 a = v + k, b = k == 2 ? v : a + 1;
            const u8 both = ends[a] & ends[b];
            moving_edges[moving_count] = a, other_ends[moving_count] = b, moving_both[moving_count] = both;
            moving_count += both != 0;
        }
    // Their walks, worked out a batch at a time and then walked a stretch at
    // a time in the order of their keys, met in list order (the last edge
    // again in the lanes past the last).
    constexpr u32 BATCH = EdgeWalks::BATCH;
    auto walks_block = std::unique_ptr<EdgeWalks>(new (std::nothrow) EdgeWalks);
    if (!walks_block) return;
    EdgeWalks& walks = *walks_block;
    for (u32 k = moving_count; k < moving_count + WalkLanes::N && moving_count; ++k)
        moving_edges[k] = moving_edges[moving_count - 1], other_ends[k] = other_ends[moving_count - 1],
        moving_both[k] = moving_both[moving_count - 1];
    for (u32 batch = 0; batch < moving_count; batch += BATCH) {
        const u32 count = std::min(moving_count - batch, BATCH);
        for (u32 e = 0; e < count; e += WalkLanes::N)
            plan_walks<WalkLanes>(w, moving_both.get() + batch + e, moving_edges.get() + batch + e,
                                  other_ends + batch + e, x0, y0, x1, y1, col0, row_width, two_eights, three_eights,
                                  walks, e);
        walker.walk_all(walks, moving_edges.get() + batch, other_ends + batch, moving_both.get() + batch, count,
                        stretch);
    }
    share_results();
}

// Neighbour vertices not on a moving edge take the mean motion of the moving
// vertices of the triangles they belong to, pooled by screen position.
// Returns the contributions from triangles whose vertices disagree.
u32 average_triangles(const Work& w, u32 neighbours) {
    MotionTable table;
    if (!table.init(2 * size_t(neighbours), neighbours)) return 0;
    const u8* const place = w.place;
    const u8* const resolved = w.resolved;
    float* const dx = w.dx;
    float* const dy = w.dy;
    u32* const entry = w.entry;
    constexpr u32 NONE = ~0u;
    u32 guessed = 0;
    for (u32 l = 0; l < w.with_neighbours_count; ++l) {
        const u32 v0 = 3 * w.with_neighbours[l];
        bool takes = false;  // an unresolved neighbour vertex to contribute to
        for (u32 k = 0; k < 3; ++k) takes |= place[v0 + k] == FRAME_GEN_PLACE_NEIGHBOUR && !resolved[v0 + k];
        if (!takes) continue;
        bool moving[3];
        float mx = 0, my = 0;
        int n = 0;
        for (u32 k = 0; k < 3; ++k) {
            const u32 v = v0 + k;
            moving[k] = follows_motion(place[v]) && !std::isnan(dx[v]);
            if (moving[k]) mx += dx[v], my += dy[v], ++n;
        }
        if (n == 0) {
            for (u32 k = 0; k < 3; ++k) entry[v0 + k] = NONE;
            continue;
        }
        mx /= float(n), my /= float(n);
        float deviation = 0;
        for (u32 k = 0; k < 3; ++k) {
            if (!moving[k]) continue;
            const float ex = dx[v0 + k] - mx, ey = dy[v0 + k] - my;
            deviation = std::max(deviation, ex * ex + ey * ey);
        }
        for (u32 k = 0; k < 3; ++k) {
            const u32 v = v0 + k;
            entry[v] = NONE;
            if (place[v] != FRAME_GEN_PLACE_NEIGHBOUR || resolved[v]) continue;
            entry[v] = table.add(w.kx[v], w.ky[v], mx, my);
            if (deviation > 1) ++guessed;
        }
    }
    table.finish();
    // (Each vertex's mean is its own: the order they are taken in does not
    // matter.)
    for (u32 l = 0; l < w.with_neighbours_count; ++l)
        for (u32 v = 3 * w.with_neighbours[l], k = 0; k < 3; ++k, ++v) {
            if (place[v] != FRAME_GEN_PLACE_NEIGHBOUR || resolved[v]) continue;
            if (entry[v] != NONE)
                table.entry_mean(entry[v], &dx[v], &dy[v]);
            else
                table.mean(w.kx[v], w.ky[v], &dx[v], &dy[v]);
        }
    return guessed;
}

// Vertices of one view at one sixteenth-pixel position move alike.
template <typename Slot>
void weld_with(u32 nv, const Work& w) {
    MotionTableOf<Slot> table;
    auto vertex_key = try_alloc_uncleared<u64>(nv);
    if (!vertex_key || !table.init(2 * size_t(nv), nv)) return;
    const u8* const place = w.place;
    float* const dx = w.dx;
    float* const dy = w.dy;
    u32* const entry = w.entry;
    u64* const key = vertex_key.get();
    // Each vertex's key, and the slot its probe starts at in its entry, in a
    // pass of their own (which the compiler can widen).
    {
        const s8* const view = w.view;
        const s32* const kx = w.kx;
        const s32* const ky = w.ky;
        const u32 mask = table.mask;
        for (u32 v = 0; v < nv; ++v) {
            const s32 x = s32(u32(kx[v]) ^ (u32(u8(view[v])) << 24));
            key[v] = MotionTableOf<Slot>::pack(x, ky[v]);
            entry[v] = MotionTableOf<Slot>::hash(x, ky[v]) & mask;
        }
    }
    for (u32 v = 0; v < nv; ++v)
        if (place[v] != FRAME_GEN_PLACE_UNCHANGED) entry[v] = table.add_at(entry[v], key[v], dx[v], dy[v]);
    table.finish();
    for (u32 v = 0; v < nv; ++v)
        if (place[v] != FRAME_GEN_PLACE_UNCHANGED) table.entry_mean(entry[v], &dx[v], &dy[v]);
}

// (With fewer vertices than 16-bit slots can number, half the table to
// probe.)
void weld(u32 nv, const Work& w) {
    if (nv < 65535)
        weld_with<u16>(nv, w);
    else
        weld_with<u32>(nv, w);
}

bool valid_view(const FrameGenCamera* camera, s8 view) {
    return view >= 0 && u32(view) < camera->views && u32(view) < FRAME_GEN_MAX_VIEWS;
}

}  // namespace

// frame_gen_build_inbetween's work.
void build(const FrameGenProjectionList* current, FrameGenCamera* camera, const FrameGenVertexState* states, double alpha,
           float* screen_x, float* screen_y, FrameGenEdgeGaps* gaps) {
    if (gaps) std::memset(gaps, 0, sizeof *gaps);
    const u32 count = current ? current->count : 0;
    const u32 nv = 3 * count;
    auto copy_recorded = [&] {
        for (u32 i = 0; i < count; ++i)
            for (u32 k = 0; k < 3; ++k) {
                screen_x[3 * i + k] = current->items[i].sx[k];
                screen_y[3 * i + k] = current->items[i].sy[k];
            }
    };
    Work w;
    if (count == 0 || alpha >= 1 || !camera || !camera->verdict_ok || !w.alloc(nv)) {
        copy_recorded();
        return;
    }
    if (!(alpha >= 0)) alpha = 0;
    w.sx = screen_x, w.sy = screen_y;  // the recorded positions until the end
    float* const dx = w.dx;
    float* const dy = w.dy;

    // Each view's motion: R_a * R^T by rows, t and alpha * t, and the same
    // in all four lanes of a vector.
    struct ViewMotion {
        double m[9];
        double t[3];
        double at[3];
        __m128d row[3];  // columns 0..2 of rows x and y
        __m128d at_xy;
    };
    struct ViewMotion4 {
        f64x4 m[9], t[3], at[3];
    };
    ViewMotion motion[FRAME_GEN_MAX_VIEWS];
    ViewMotion4 motion4[FRAME_GEN_MAX_VIEWS];
    for (u32 v = 0; v < camera->views && v < FRAME_GEN_MAX_VIEWS; ++v) {
        ViewMotion& mo = motion[v];
        frame_gen_view_blend_matrix(&camera->view[v], alpha, mo.m);
        std::memcpy(mo.t, camera->view[v].translation, sizeof mo.t);
        for (int c = 0; c < 3; ++c) mo.at[c] = alpha * mo.t[c];
        for (int c = 0; c < 3; ++c) mo.row[c] = _mm_set_pd(mo.m[3 + c], mo.m[c]);
        mo.at_xy = _mm_set_pd(mo.at[1], mo.at[0]);
        for (int c = 0; c < 9; ++c) motion4[v].m[c] = f64x4{} + mo.m[c];
        for (int c = 0; c < 3; ++c) motion4[v].t[c] = f64x4{} + mo.t[c], motion4[v].at[c] = f64x4{} + mo.at[c];
    }

    // One pass over the projections: the recorded positions copied out,
    // each vertex's place and view kept beside the other working arrays, and
    // the displacements of vertices that follow the camera or move by
    // themselves (0 for all others).
    u32 clamped = 0, neighbours = 0;
    u32 views_seen = 0;  // bit n: a vertex of view n (among others)
    // One vertex: P' as the place gives it, then projected again, with x
    // and y side by side in two lanes (through the same operations in the
    // same order).
    auto project = [&](const FrameGenProjection& p, u32 k, const FrameGenVertexState& st, float* out_x,
                       float* out_y) __attribute__((always_inline)) {
        *out_x = 0, *out_y = 0;
        if (!follows_motion(st.place)) return;
        const double X = p.xyz[3 * k], Y = p.xyz[3 * k + 1], Z = p.xyz[3 * k + 2], H = p.h[k];
        __m128d xy;
        double z;
        if (st.place == FRAME_GEN_PLACE_OBJECT) {
            const double x = st.previous[0] + (X - st.previous[0]) * alpha;
            const double y = st.previous[1] + (Y - st.previous[1]) * alpha;
            z = st.previous[2] + (Z - st.previous[2]) * alpha;
            xy = _mm_set_pd(y, x);
        } else {
            if (!valid_view(camera, st.view)) return;
            const ViewMotion& mo = motion[st.view];
            const double px = X - mo.t[0], py = Y - mo.t[1], pz = Z - mo.t[2];
            xy = _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(mo.row[0], _mm_set1_pd(px)),
                                                  _mm_mul_pd(mo.row[1], _mm_set1_pd(py))),
                                       _mm_mul_pd(mo.row[2], _mm_set1_pd(pz))),
                            mo.at_xy);
            z = mo.m[6] * px + mo.m[7] * py + mo.m[8] * pz + mo.at[2];
        }
        if (!(Z >= 1)) return;
        const double limit = std::max(0.25 * Z, 16.0);
        if (z < limit) {
            z = limit;
            ++clamped;
        }
        // (x * H / z - X * H / Z, the same for y)
        const __m128d h = _mm_set1_pd(H);
        const __m128d moved = _mm_div_pd(_mm_mul_pd(xy, h), _mm_set1_pd(z));
        const __m128d recorded = _mm_div_pd(_mm_mul_pd(_mm_set_pd(Y, X), h), _mm_set1_pd(Z));
        const __m128 d = _mm_cvtpd_ps(_mm_sub_pd(moved, recorded));
        *out_x = _mm_cvtss_f32(d);
        *out_y = _mm_cvtss_f32(_mm_shuffle_ps(d, d, 1));
    };
    // On AVX2 machines, a projection's three vertices side by side in the
    // lanes of four-lane vectors (the fourth a copy of the third), when none
    // moves by itself and those that follow the camera follow one view: each
    // lane goes through the operations project() takes, in the same order.
    // (The baseline's registers hold two lanes: it projects vertex by
    // vertex.)
#ifdef INBETWEEN_WIDE_VECTORS
    constexpr bool WIDE = true;
#else
    constexpr bool WIDE = false;
#endif
    auto load4 = [](const float* f) {
        f32x4 v;
        std::memcpy(&v, f, sizeof v);
        return v;
    };
    // (Per lane, over all projections: a count of neighbour vertices, and
    // 1 << view.)
    __m128i neighbour_lanes = _mm_setzero_si128(), view_lanes = _mm_setzero_si128();
    u32* const with_neighbours = w.with_neighbours;
    u32 with_neighbours_count = 0;
    // (Kept apart from what the stores below might reach.)
    const FrameGenProjection* const items = current->items;
    u8* const place_out = w.place;
    s8* const view_out = w.view;
    const u32 views_known = std::min(camera->views, FRAME_GEN_MAX_VIEWS);
    const __m128i three_lanes = _mm_setr_epi32(-1, -1, -1, 0), low_byte = _mm_set1_epi32(0xff);
    for (u32 i = 0; i < count; ++i) {
        const FrameGenProjection& p = items[i];
        const u32 v0 = 3 * i;
        const FrameGenVertexState* st = states + v0;
        // The three states' first words (place, view, ...) in lanes 0..2.
        const __m128i u = _mm_unpacklo_epi64(
            _mm_unpacklo_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(st + 1))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(st + 2)));
        const __m128i place = _mm_and_si128(u, low_byte), view_byte = _mm_and_si128(_mm_srli_epi32(u, 8), low_byte);
        auto lanes_of = [&](__m128i lanes, u8 value) {
            return u32(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(lanes, _mm_set1_epi32(value))))) & 7;
        };
        // (Four bytes a lane into each array: the fourth is the next
        // projection's, written after, or the padding past the last.)
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(place, view_byte), _mm_setzero_si128());
        const u32 places = u32(_mm_cvtsi128_si32(bytes)), views = u32(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 4)));
        std::memcpy(place_out + v0, &places, 4);
        std::memcpy(view_out + v0, &views, 4);
        const __m128i neighbour = _mm_and_si128(_mm_cmpeq_epi32(place, _mm_set1_epi32(FRAME_GEN_PLACE_NEIGHBOUR)), three_lanes);
        neighbour_lanes = _mm_sub_epi32(neighbour_lanes, neighbour);
        with_neighbours[with_neighbours_count] = i;
        with_neighbours_count += _mm_movemask_epi8(neighbour) != 0;
        // (2^view as a float's exponent, turned to an integer: views past
        // 30, -1 among them, give bits the edge gaps' bounds never look at.)
        view_lanes = _mm_or_si128(
            view_lanes, _mm_and_si128(_mm_cvttps_epi32(_mm_castsi128_ps(_mm_slli_epi32(
                                          _mm_add_epi32(view_byte, _mm_set1_epi32(127)), 23))),
                                      three_lanes));
        const u32 camera_lanes = lanes_of(place, FRAME_GEN_PLACE_CAMERA);
        const u32 object = lanes_of(place, FRAME_GEN_PLACE_OBJECT);
        const s8 view = s8(views >> 8 * __builtin_ctz(camera_lanes | 8));  // (any lane's when none)
        const u32 other_view = camera_lanes & ~lanes_of(view_byte, u8(view));
        const bool last = i + 1 == count;  // (writes no lane past its own)
        if (!last) {
            std::memcpy(screen_x + v0, p.sx, 4 * sizeof(float));  // (the fourth: the next one's, written after)
            std::memcpy(screen_y + v0, p.sy, 4 * sizeof(float));
        } else {
            for (u32 k = 0; k < 3; ++k) screen_x[v0 + k] = p.sx[k], screen_y[v0 + k] = p.sy[k];
        }
        if (!WIDE || object || other_view || last || (camera_lanes && !(view >= 0 && u32(view) < views_known))) {
            for (u32 k = 0; k < 3; ++k) project(p, k, st[k], dx + v0 + k, dy + v0 + k);
            continue;
        }
        if (!camera_lanes) {
            std::memset(dx + v0, 0, 4 * sizeof(float)), std::memset(dy + v0, 0, 4 * sizeof(float));
            continue;
        }
        const ViewMotion4& mo = motion4[view];
        // xyz[0..3], xyz[4..7], and xyz[8] with h[0..2].
        const f32x4 a = load4(p.xyz), b = load4(p.xyz + 4), c = load4(p.xyz + 8);
        const f32x4 fz = __builtin_shufflevector(__builtin_shufflevector(a, b, 2, 5, 2, 5), c, 0, 1, 4, 4);
        const f64x4 X = widen(__builtin_shufflevector(a, b, 0, 3, 6, 6));
        const f64x4 Y = widen(__builtin_shufflevector(a, b, 1, 4, 7, 7));
        const f64x4 Z = widen(fz);
        const f64x4 H = widen(__builtin_shufflevector(c, c, 1, 2, 3, 3));
        const f64x4 px = X - mo.t[0], py = Y - mo.t[1], pz = Z - mo.t[2];
        const f64x4 x = mo.m[0] * px + mo.m[1] * py + mo.m[2] * pz + mo.at[0];
        const f64x4 y = mo.m[3] * px + mo.m[4] * py + mo.m[5] * pz + mo.at[1];
        f64x4 z = mo.m[6] * px + mo.m[7] * py + mo.m[8] * pz + mo.at[2];
        const f64x4 quarter = 0.25 * Z, sixteen = f64x4{} + 16.0;
        const f64x4 limit = quarter < sixteen ? sixteen : quarter;  // (std::max)
        // The lanes that move: camera-placed, with Z >= 1 (Z a float).
        const s32x4 keep = s32x4(_mm_cmpeq_epi32(place, _mm_set1_epi32(FRAME_GEN_PLACE_CAMERA))) & (fz >= 1.0f);
        const u32 moving = u32(_mm_movemask_ps(__m128(keep))) & 7;
        const s64x4 low = z < limit;
        clamped += __builtin_popcount(moving & lane_bits(low));
        z = low ? limit : z;
        const f32x4 ox = __builtin_convertvector(x * H / z - X * H / Z, f32x4);
        const f32x4 oy = __builtin_convertvector(y * H / z - Y * H / Z, f32x4);
        const f32x4 zero{};
        const f32x4 mx = keep ? ox : zero, my = keep ? oy : zero;
        std::memcpy(dx + v0, &mx, sizeof mx);
        std::memcpy(dy + v0, &my, sizeof my);
    }
    w.with_neighbours_count = with_neighbours_count;
    for (u32 k = 0; k < 3; ++k) {
        neighbours += u32(_mm_cvtsi128_si32(neighbour_lanes));
        views_seen |= u32(_mm_cvtsi128_si32(view_lanes));
        neighbour_lanes = _mm_srli_si128(neighbour_lanes, 4), view_lanes = _mm_srli_si128(view_lanes, 4);
    }
    cells_and_keys(screen_x, nv, w.cx, w.kx);
    cells_and_keys(screen_y, nv, w.cy, w.ky);

    u32 guessed = 0;
    if (neighbours > 0) {
        snap_to_edges(current, w, neighbours);
        guessed = average_triangles(w, neighbours);
    }
    weld(nv, w);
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

    if (!gaps) {
        for (u32 v = 0; v < nv; ++v) {
            screen_x[v] += dx[v];
            screen_y[v] += dy[v];
        }
        return;
    }
    // The displacements added, and the gaps along the views' edges taken
    // from the recorded positions and the moved ones.
    auto add_and_gap = [&](u32 v) {
        const float x = screen_x[v], y = screen_y[v];
        const float moved_x = x + dx[v], moved_y = y + dy[v];
        screen_x[v] = moved_x;
        screen_y[v] = moved_y;
        const FrameGenVertexState& st = states[v];
        if (st.view < 0 || st.view >= s8(FRAME_GEN_MAX_VIEWS) || st.place == FRAME_GEN_PLACE_UNCHANGED ||
            std::isnan(dx[v]))
            return;
        const float* a = camera->view[st.view].area;
        FrameGenEdgeGap& g = gaps->view[st.view];
        if (x <= a[0] + 1) g.left = std::max(g.left, moved_x - a[0]);
        if (y <= a[1] + 1) g.top = std::max(g.top, moved_y - a[1]);
        if (x >= a[2] - 1) g.right = std::max(g.right, a[2] - moved_x);
        if (y >= a[3] - 1) g.bottom = std::max(g.bottom, a[3] - moved_y);
    };
    // Four vertices at a time where none lies near an edge of any view
    // of a vertex: those only move.
    float near_left = -INFINITY, near_top = -INFINITY, near_right = INFINITY, near_bottom = INFINITY;
    for (u32 view = 0; view < FRAME_GEN_MAX_VIEWS; ++view) {
        if (!(views_seen >> view & 1)) continue;
        const float* a = camera->view[view].area;
        near_left = std::max(near_left, a[0] + 1), near_top = std::max(near_top, a[1] + 1);
        near_right = std::min(near_right, a[2] - 1), near_bottom = std::min(near_bottom, a[3] - 1);
    }
    const __m128 left = _mm_set1_ps(near_left), top = _mm_set1_ps(near_top), right = _mm_set1_ps(near_right),
                 bottom = _mm_set1_ps(near_bottom);
    u32 v = 0;
    for (; v + 4 <= nv; v += 4) {
        const __m128 x = _mm_loadu_ps(screen_x + v), y = _mm_loadu_ps(screen_y + v);
        const __m128 near_edge = _mm_or_ps(_mm_or_ps(_mm_cmple_ps(x, left), _mm_cmple_ps(y, top)),
                                           _mm_or_ps(_mm_cmpge_ps(x, right), _mm_cmpge_ps(y, bottom)));
        if (_mm_movemask_ps(near_edge)) {
            for (u32 k = v; k < v + 4; ++k) add_and_gap(k);
            continue;
        }
        _mm_storeu_ps(screen_x + v, _mm_add_ps(x, _mm_loadu_ps(dx + v)));
        _mm_storeu_ps(screen_y + v, _mm_add_ps(y, _mm_loadu_ps(dy + v)));
    }
    for (; v < nv; ++v) add_and_gap(v);
}
