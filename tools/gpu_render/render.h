// Renders a scene of GP0/GP1 words through the GPU, the renderer front and
// the software rasterizer, and reads the displayed picture back.
//
// Scene lines (blank lines and text after '#' are ignored):
//   gp0 W [W ...]   words to GP0 (hex, with or without 0x)
//   gp1 W [W ...]   words to GP1
//   vblank          one VBlank
//   W [W ...]       a line of bare words goes to GP0
#pragma once

#include "kelvane/types.h"

#include <string>
#include <vector>

struct GpuRenderOptions {
    int scale = 1;           // internal resolution 1..4
    bool whole_vram = false; // all of VRAM instead of the display area
    // Draw with the OpenGL renderer's direct backend (at scale 1; the caller
    // has started the renderer) instead of the software rasterizer.
    bool opengl = false;
};

struct GpuRenderImage {
    bool ok = false;
    std::string error;  // "line N: ..." when not ok
    int width = 0, height = 0;
    std::vector<u8> rgb;  // height rows of width x 3 bytes
};

// Resets the GPU with the software backend at the chosen scale, runs the
// scene and reads out the display area: 15-bit displays from the scaled copy
// (width x scale by height x scale), 24-bit displays natively.
GpuRenderImage gpu_render_scene(const std::string& scene, const GpuRenderOptions& options);
// Writes the image as an RGB PNG; false when the file cannot be written.
bool gpu_render_write_png(const std::string& path, const GpuRenderImage& image);
