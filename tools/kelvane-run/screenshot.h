// The displayed picture as the software renderer holds it, written as PNG.
#pragma once

#include "kelvane/types.h"

#include <string>
#include <vector>

struct DisplayPicture {
    int width = 0, height = 0;
    std::vector<u8> rgb;  // height rows of width x 3 bytes
};

// The displayed VRAM area at the renderer's internal scale (24-bit displays
// natively); all of VRAM when the display registers describe an empty area.
DisplayPicture screenshot_capture();
// False when the file cannot be written.
bool screenshot_write_png(const std::string& path, const DisplayPicture& picture);
