// Pictures as 8-bit RGB rows and the GL renderer's tolerance against the
// software renderer's picture (no image library needed here).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <vector>

namespace png_picture {

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

// The GL renderer's tolerance against the software renderer's picture: a
// pixel may differ by one 5-bit step per channel, or take a neighbour's
// colour (an edge or a texel one pixel off). Counts the pixels beyond a step
// and those of them no neighbour explains.
struct Comparison {
    size_t differing = 0, unexplained = 0;
};

inline bool within_step(const unsigned char* a, const unsigned char* b) {
    for (int c = 0; c < 3; ++c)
        if (std::abs((a[c] >> 3) - (b[c] >> 3)) > 1) return false;
    return true;
}

// Whether a pixel of `p` within `reach` pixels of (x, y) satisfies `pred`.
template <typename Pred>
bool any_within(const Picture& p, int x, int y, int reach, Pred pred) {
    for (int ny = y - reach; ny <= y + reach; ++ny)
        for (int nx = x - reach; nx <= x + reach; ++nx) {
            if (nx < 0 || ny < 0 || nx >= p.width || ny >= p.height) continue;
            if (pred(&p.rgb[(static_cast<size_t>(ny) * p.width + nx) * 3])) return true;
        }
    return false;
}

inline Comparison compare_within_step(const Picture& want, const Picture& got) {
    Comparison c;
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x) {
            const unsigned char* g = &got.rgb[(static_cast<size_t>(y) * want.width + x) * 3];
            if (within_step(&want.rgb[(static_cast<size_t>(y) * want.width + x) * 3], g)) continue;
            ++c.differing;
            if (!any_within(want, x, y, 1, [g](const unsigned char* w) { return within_step(w, g); }))
                ++c.unexplained;
        }
    return c;
}

// The pixels beyond a step bounded by where the two renderers are known to
// differ: on the edges of primitives and texels, where coverage and texel
// sampling round differently. A pixel beyond a step is off an edge when the
// expected picture keeps its colour (within a step) for `edge` pixels all
// round, and unexplained when no expected pixel within `reach` has its
// colour (a minified texel sampled a few pixels off reaches further than
// one neighbour).
struct EdgeComparison {
    size_t differing = 0, off_edge = 0, unexplained = 0;
};

inline EdgeComparison compare_on_edges(const Picture& want, const Picture& got, int edge, int reach) {
    EdgeComparison c;
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x) {
            const unsigned char* w = &want.rgb[(static_cast<size_t>(y) * want.width + x) * 3];
            const unsigned char* g = &got.rgb[(static_cast<size_t>(y) * want.width + x) * 3];
            if (within_step(w, g)) continue;
            ++c.differing;
            if (!any_within(want, x, y, edge, [w](const unsigned char* n) { return !within_step(n, w); }))
                ++c.off_edge;
            if (!any_within(want, x, y, reach, [g](const unsigned char* n) { return within_step(n, g); }))
                ++c.unexplained;
        }
    return c;
}

}  // namespace png_picture
