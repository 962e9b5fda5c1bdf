// VRAM dirty-row tracking: one bit per VRAM row written since the last sync.
#pragma once

#include "kelvane/types.h"

int gpu_vram_dirty_set_tracking(int on);
int gpu_vram_dirty_tracking();
void gpu_vram_dirty_mark_row(int row);
void gpu_vram_dirty_mark_rows(int first, int count);
void gpu_vram_dirty_mark_all();
void gpu_vram_dirty_mark_rect(int x, int y, int w, int h);
void gpu_vram_dirty_clear();
int gpu_vram_dirty_any();
int gpu_vram_dirty_count();
const u64* gpu_vram_dirty_bitmap();
