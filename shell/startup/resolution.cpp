// Internal-resolution presets and the start-up scale rule.
#include "shell/startup/resolution.h"

#include "mods/mod_presentation.h"
#include "platform/host_window.h"
#include "shell/frame/dynres.h"

#include <cctype>
#include <strings.h>

namespace {
ShellResolution g_resolution;
}

ShellResolution& shell_resolution() { return g_resolution; }

// Presets are tried first because keys such as "4k" would fail the digits-only loop that handles
// bare line counts.
bool shell_parse_resolution(const char* text, int* lines) {
    if (!text || !*text) return false;
    for (const ResolutionPreset& p : kResolutionPresets) {
        if (strcasecmp(text, p.key) == 0) {
            *lines = p.lines;
            return true;
        }
    }
    int value = 0;
    for (const char* c = text; *c; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
        value = value * 10 + (*c - '0');
        // Testing after each digit keeps value at or below 8640 before the next multiplication, so
        // a long run of digits cannot overflow int.
        if (value > RESOLUTION_MAX_LINES) return false;
    }
    // 1 is the native preset's own value and 0 means "none" in ShellResolution, so neither is
    // accepted as a bare number.
    if (value < 2) return false;
    *lines = value;
    return true;
}

int shell_parse_supersample(const char* text) {
    if (!text || !std::isdigit(static_cast<unsigned char>(*text))) return 0;
    const char* c = text;
    int whole = 0;
    for (; std::isdigit(static_cast<unsigned char>(*c)); ++c) {
        whole = whole * 10 + (*c - '0');
        if (whole > 100) return 0;
    }
    int fraction = 0;
    if (*c == '.') {
        ++c;
        int scale = 100;
        for (; std::isdigit(static_cast<unsigned char>(*c)); ++c) {
            // "1.2345" adds 200, 30 and 4; by then scale is 0, so the 5 adds nothing and the
            // result is 1234, cut off rather than rounded.
            fraction += (*c - '0') * scale;  // only thousandths count
            scale /= 10;
        }
    }
    // The suffix counts only as the last character, so "2x" gives 2000 while "2xx" stops at the
    // check below and gives 0.
    if ((*c == 'x' || *c == 'X') && c[1] == '\0') ++c;
    if (*c != '\0') return 0;
    const int value = whole * 1000 + fraction;
    return value < 1000 || value > 4000 ? 0 : value;
}

int shell_display_lines(HostWindow* window) {
    HostDisplayId display = window ? host_get_display_for_window(window) : 0;
    if (display == 0) display = host_get_primary_display();
    if (display == 0) return 0;
    HostDisplayMode mode;
    if (!host_get_current_display_mode(display, &mode)) return 0;
    const int h = mode.h > 0 ? mode.h : 0;
    const float d = mode.pixel_density > 0.0f ? mode.pixel_density : 1.0f;
    // A height of 1080 at density 1.5 gives 1620; the added 0.5 rounds to the nearest line.
    return static_cast<int>(static_cast<float>(h) * d + 0.5f);
}

void shell_update_internal_scale(int display_lines) {
    ShellResolution& r = g_resolution;
    // Only 0 falls through to the next source. -1, the display's height, is a real request and
    // ends the search.
    int target = r.resolution_override;
    if (target == 0) target = mod_output_lines();
    if (target == 0) target = r.configured_resolution;
    if (target == 0) return;
    const int cap = r.renderer_backend == 1 ? 32 : 4;
    const int factor = r.supersample < 1000 ? 1000 : (r.supersample > 4000 ? 4000 : r.supersample);
    r.internal_scale = internal_scale_for_lines(target, r.reference_lines, display_lines, cap, factor);
}

const char* shell_resolution_name(int lines) {
    for (const ResolutionPreset& p : kResolutionPresets)
        if (p.lines == lines) return p.name;
    return nullptr;
}
