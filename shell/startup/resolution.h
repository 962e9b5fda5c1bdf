// Internal-resolution presets, their parsers, and the start-up's rule that
// turns a requested number of output lines into the internal scale.
#pragma once

struct HostWindow;

struct ResolutionPreset {
    const char* key;   // accepted in any letter case
    const char* name;  // display name
    int lines;         // 1: native, -1: the display's height, else output lines
};

inline constexpr ResolutionPreset kResolutionPresets[] = {
    {"native", "Native", 1}, {"720p", "720p", 720},   {"1080p", "1080p", 1080}, {"1440p", "1440p", 1440},
    {"4k", "4K", 2160},      {"5k", "5K", 2880},      {"8k", "8K", 4320},       {"display", "Match display", -1},
};

inline constexpr int RESOLUTION_MAX_LINES = 8640;

// The start-up's resolution values (main thread).
struct ShellResolution {
    int internal_scale = 1;         // the renderer's integer scale over native VRAM
    int renderer_backend = 1;       // 0 software, 1 OpenGL, 2 Vulkan request
    int reference_lines = 240;      // lines of the game's native picture; 0 or less counts as 240
    int configured_resolution = 0;  // lines from the configuration; 0 = none
    int resolution_override = 0;    // PSX_INTERNAL_RESOLUTION; 0 = none
    int supersample = 1000;         // per mille
    int dynres_min_lines = 720;     // dynamic resolution's lowest output lines (-1: the internal resolution)
};
ShellResolution& shell_resolution();

// A preset key (any letter case) or a bare number of lines from 2 to 8640;
// on success *lines holds 1, -1 or the lines, else it is untouched.
bool shell_parse_resolution(const char* text, int* lines);
// "1.5", "2x", "2.": the factor in per mille, 1000..4000; 0 when refused.
int shell_parse_supersample(const char* text);
// The pixel lines of the display the window is on (the primary display
// without a window); 0 when unknown.
int shell_display_lines(HostWindow* window);
// Sets the internal scale from the override, else the mods' request, else the
// configured resolution; nothing changes when none is set.
void shell_update_internal_scale(int display_lines);
// The display name of the preset with these lines; null for none.
const char* shell_resolution_name(int lines);
