// The scale rule for a number of output lines.
#include "shell/frame/dynres.h"

#include "kelvane/types.h"

namespace {

// Converts a wanted number of output lines, optionally supersampled, into a whole scale step,
// rounding up and staying between 1 and the maximum.
constexpr s64 kMaxLines = 34560;  // 8640 lines at 4x supersampling

s64 ceil_div(s64 a, s64 b) { return (a + b - 1) / b; }

}  // namespace

int internal_scale_for_lines(int requested, int base, int target, int maximum, int permille) {
    s64 lines;
    if (permille > 1000) {
        const s64 p = permille > 4000 ? 4000 : permille;
        if (requested == -1) {
            lines = target > 0 ? ceil_div(static_cast<s64>(target) * p, 1000) : target;
        } else if (requested > 1) {
            const s64 product = static_cast<s64>(requested) * p;
            // Compared before dividing, in 64 bits, so a huge request is capped without
            // overflowing.
            lines = product > kMaxLines * 1000 ? kMaxLines : ceil_div(product, 1000);
        } else {
            return 1;
        }
    } else {
        lines = requested == -1 ? target : requested;
        if (requested != -1 && lines < 2) return 1;
    }
    const s64 b = base > 0 ? base : 240;
    if (b >= lines) return 1;
    // With base 240, 1080 lines give 1319 / 240 = 5; at 2000 per mille, 720 become 1440 and give
    // 6.
    const s64 scale = ceil_div(lines, b);
    if (scale > maximum) return maximum < 1 ? 1 : maximum;
    return scale < 1 ? 1 : static_cast<int>(scale);
}
