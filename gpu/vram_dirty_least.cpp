// Least form of VRAM dirty-row tracking: tracking stays off, so every
// reader takes its whole-VRAM path.
#include "gpu/vram_dirty.h"

namespace {
u64 all_ones[8] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
}

int gpu_vram_dirty_set_tracking(int) { return 0; }
int gpu_vram_dirty_tracking() { return 0; }
void gpu_vram_dirty_mark_row(int) {}
void gpu_vram_dirty_mark_rows(int, int) {}
void gpu_vram_dirty_mark_all() {}
void gpu_vram_dirty_mark_rect(int, int, int, int) {}
void gpu_vram_dirty_clear() {}
int gpu_vram_dirty_any() { return 1; }
int gpu_vram_dirty_count() { return 512; }
const u64* gpu_vram_dirty_bitmap() { return all_ones; }
