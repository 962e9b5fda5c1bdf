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

inline Comparison compare_within_step(const Picture& want, const Picture& got) {
    Comparison c;
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x) {
            const unsigned char* g = &got.rgb[(static_cast<size_t>(y) * want.width + x) * 3];
            if (within_step(&want.rgb[(static_cast<size_t>(y) * want.width + x) * 3], g)) continue;
            ++c.differing;
            bool neighbour = false;
            for (int dy = -1; dy <= 1 && !neighbour; ++dy)
                for (int dx = -1; dx <= 1 && !neighbour; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= want.width || ny >= want.height) continue;
                    neighbour = within_step(&want.rgb[(static_cast<size_t>(ny) * want.width + nx) * 3], g);
                }
            if (!neighbour) ++c.unexplained;
        }
    return c;
}

}  // namespace png_picture
