// The OSD's 8x8 bitmap font: the public-domain font8x8 "basic" glyphs
// for the codes 0x20 (space) to 0x5A (Z). Eight bytes a glyph, one a row from
// the top; bit 0 of a row is its leftmost pixel.
#pragma once

#include "kelvane/types.h"

inline constexpr int OSD_FONT_FIRST = 0x20;
inline constexpr int OSD_FONT_LAST = 0x5A;

// The rows of the glyph drawn for `c`: lower case as upper case, every code
// outside 0x20..0x5A as '?'.
const u8* osd_font_glyph(char c);
