// VRAM dirty-row tracking: one bit per VRAM row written since the last
// synchronisation of the save-state side's VRAM mirror.
#include "gpu/vram_dirty.h"

#include <bit>

namespace {

struct DirtyRows {
    u64 bits[8] = {};
    int tracking = 0;
    // While this is 0, the any and count queries answer for the whole VRAM, whatever the bits
    // hold.
    u8 synchronised = 0;
};
DirtyRows dirty;

void set_all(u64 value) {
    for (u64& w : dirty.bits) w = value;
}

}  // namespace

int gpu_vram_dirty_set_tracking(int on) {
    // Switching on marks every row dirty until the first clear.
    set_all(on ? ~0ull : 0);
    dirty.tracking = on != 0;
    dirty.synchronised = on == 0;
    return dirty.tracking;
}

int gpu_vram_dirty_tracking() { return dirty.tracking; }

void gpu_vram_dirty_mark_row(int row) {
    // Rows wrap modulo 512, so -1 becomes 511; row 130 sets bit 2 of word 2.
    row &= 511;
    dirty.bits[row >> 6] |= 1ull << (row & 63);
}

void gpu_vram_dirty_mark_rows(int first, int count) {
    if (count <= 0 || !dirty.tracking) return;
    // Because rows wrap, 512 or more cover all of VRAM from any start.
    if (count >= 512) {
        set_all(~0ull);
        dirty.synchronised = 0;
        return;
    }
    for (int i = 0; i < count; ++i) gpu_vram_dirty_mark_row(first + i);
}

void gpu_vram_dirty_mark_all() {
    if (!dirty.tracking) return;
    set_all(~0ull);
    dirty.synchronised = 0;
}

// The x position is ignored, since a bit covers a whole row.
void gpu_vram_dirty_mark_rect(int, int y, int w, int h) {
    if (w <= 0) return;
    gpu_vram_dirty_mark_rows(y, h);
}

void gpu_vram_dirty_clear() {
    if (!dirty.tracking) return;
    set_all(0);
    dirty.synchronised = 1;
}

int gpu_vram_dirty_any() {
    // Without a synchronised baseline, clear bits prove nothing, so report dirty.
    if (!dirty.tracking || !dirty.synchronised) return 1;
    for (u64 w : dirty.bits)
        if (w) return 1;
    return 0;
}

int gpu_vram_dirty_count() {
    if (!dirty.tracking || !dirty.synchronised) return 512;
    int n = 0;
    for (u64 w : dirty.bits) n += std::popcount(w);
    return n;
}

// Points at the live words, so later marks and clears show through it.
const u64* gpu_vram_dirty_bitmap() { return dirty.bits; }
