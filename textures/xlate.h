// Text translation's VRAM glyph patches.
#pragma once

// Re-applies the patches inside a finished CPU-to-VRAM upload; the count applied.
int xlate_vram_upload_hook(int x, int y, int w, int h);
