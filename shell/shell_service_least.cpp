// Least form of the shell's service interface: the aspect setters validate,
// announce and keep their values, and the gamepad shortcut set keeps its
// bits; nothing reaches the renderer yet. The frame-step work replaces this
// file.
#include "shell/shell_service.h"

#include <cstdio>

namespace {

// Keeps the display aspect and the gamepad shortcut bits in one file-wide struct, which the
// setters fill and the getters read back. A setter checks its arguments before it writes, so a
// refused call leaves the struct as it was. The reset assigns a fresh struct, which restores 4:3,
// not adaptive and no shortcuts.
struct ServiceState {
    u32 aspect_num = 4;
    u32 aspect_den = 3;
    bool adaptive = false;
    u32 adaptive_num = 0;
    u32 adaptive_den = 0;
    u32 pad_shortcuts = 0;
};
ServiceState g;

// Cross-multiplying tests for at least 4:3 without rounding: 16:9 gives 48 >= 36 and passes, 5:4
// gives 15 >= 16 and fails. The limit of 99 is tested first, so the products stay small.
bool aspect_valid(u32 num, u32 den) { return num >= 1 && num <= 99 && den >= 1 && den <= 99 && num * 3 >= den * 4; }

}  // namespace

int shell_set_fixed_aspect(u32 num, u32 den) {
    if (!aspect_valid(num, den)) {
        std::fprintf(stderr, "kelvane: mod rejected invalid display aspect %u:%u\n", num, den);
        return 0;
    }
    g.aspect_num = num;
    g.aspect_den = den;
    g.adaptive = false;
    std::printf("kelvane: mod selected fixed display aspect %u:%u\n", num, den);
    std::fflush(stdout);
    return 1;
}

int shell_set_adaptive_aspect(u32 num, u32 den) {
    // 0:0 skips the check because it stands for no upper limit; a single zero, as in 16:0, is
    // still refused.
    if (!(num == 0 && den == 0) && !aspect_valid(num, den)) {
        std::fprintf(stderr, "kelvane: mod rejected invalid adaptive display aspect %u:%u\n", num, den);
        return 0;
    }
    g.adaptive = true;
    g.adaptive_num = num;
    g.adaptive_den = den;
    if (num == 0)
        std::printf("kelvane: mod selected adaptive display aspect (initial %d:%d, fit to window, no upper aspect "
                    "limit)\n",
                    static_cast<int>(g.aspect_num), static_cast<int>(g.aspect_den));
    else
        std::printf("kelvane: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n",
                    static_cast<int>(g.aspect_num), static_cast<int>(g.aspect_den), num, den);
    std::fflush(stdout);
    return 1;
}

void shell_display_aspect(u32* num, u32* den, bool* adaptive) {
    if (num) *num = g.aspect_num;
    if (den) *den = g.aspect_den;
    if (adaptive) *adaptive = g.adaptive;
}

int shell_enable_pad_shortcut(u32 action) {
    // Actions 0 to 3 map to bits 0 to 3, so action 2 sets the value 4; enabling it again changes
    // nothing.
    if (action > 3) return 0;
    g.pad_shortcuts |= 1u << action;
    return 1;
}

u32 shell_pad_shortcut_mask() { return g.pad_shortcuts; }

void shell_service_reset() { g = ServiceState{}; }
