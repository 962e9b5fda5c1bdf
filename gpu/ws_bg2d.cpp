// The title's background layers (widescreen.bg2d): the tile-ring check and
// the per-frame refresh that streams the extra columns a widened view shows,
// and the per-frame clear of the wide bands.
#include "core/memory/bus.h"
#include "gpu/display.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"
#include "gpu/ws_internal.h"

#include <algorithm>

namespace {

// Keeps the configured addresses, the once-a-frame stamps and the layout cache in one object, so
// assigning a fresh Bg2d resets all of them together.
struct Bg2d {
    u32 layer_base = 0x800971F8, ring_base = 0x800A21B8, map_size_addr = 0x800CD338,
        layer_stride_addr = 0x8008EC10, ring_cols = 64, layer_count = 3, layer_struct_stride = 84,
        packet_cap = 1000;
    int columns = 21;
    bool add_parent_scroll = true;
    bool refresh_enabled = true;
    int refresh_count = 0;
    // All ones marks a pass that has not run yet; refresh and clear have separate stamps so
    // neither blocks the other within a frame.
    u32 refresh_frame = 0xFFFFFFFFu;
    u32 clear_frame = 0xFFFFFFFFu;
    u32 anchor_addr = 0;
    int anchor_count = 0;
    // Per-layer layouts, each computed once a frame; `cur` is the layer the
    // compiled routine is drawing.
    struct Slot {
        u32 layer = 0;
        u32 frame = 0xFFFFFFFFu;
        // In order: extra pixels left, extra pixels right, horizontal shift, left padding, right
        // padding.
        s32 layout[5] = {};
    };
    Slot slots[8];
    int cur = -1;
    u32 next_slot = 0;
};
Bg2d bg;

struct Layer {
    int sx, sy;
    int p0, p1;
};

// Only the direct parent's scroll is added; a parent's own parent is not followed. A parent byte
// with bit 7 set reads as negative and means none.
Layer read_layer(u32 i) {
    const u32 a = bg.layer_base + i * bg.layer_struct_stride;
    Layer l{static_cast<s16>(mem_read16(a + 10)), static_cast<s16>(mem_read16(a + 14)),
            static_cast<int>(mem_read8(a + 77) & 0xFF), static_cast<int>(mem_read8(a + 78) & 0xFF)};
    const s8 parent = static_cast<s8>(mem_read8(a + 82) & 0xFF);
    if (bg.add_parent_scroll && parent >= 0 && static_cast<u32>(parent) < bg.layer_count &&
        static_cast<u32>(parent) != i) {
        const u32 pa = bg.layer_base + static_cast<u32>(parent) * bg.layer_struct_stride;
        l.sx += static_cast<s16>(mem_read16(pa + 10));
        l.sy += static_cast<s16>(mem_read16(pa + 14));
    }
    return l;
}

// Writes (refresh) or compares (check) one ring column of layer i for the
// map column at pixel x, rows from y. Returns the cells handled.
int gpu_ws_bg2d_refresh_column(u32 i, const Layer& l, int x, int y, bool refresh, int* mismatches) {
    const u32 ring_cols = bg.ring_cols;
    if (ring_cols == 0) return 0;
    // A ring is 32 rows of ring_cols two-byte cells, so 64 columns take 4096 bytes per layer.
    const u32 ring = bg.ring_base + i * ring_cols * 64;
    const s64 span = 16 * static_cast<s64>(ring_cols);
    // The second modulo brings a negative x back into the ring: with 64 columns the span is 1024,
    // and x = -16 gives 1008, column 63.
    const int c = static_cast<int>(((x % span) + span) % span / 16);
    const u32 col = static_cast<u32>(c) & (ring_cols - 1);
    const int y0 = std::max(y, 0);
    const int rows = y >= 0 ? 18 : 17;
    auto cell = [&](int row) { return ring + ((static_cast<u32>(row) & 31) * ring_cols + col) * 2; };
    // Left of the map the refresh blanks the cells, while the check skips them and counts nothing.
    if (x < 0) {
        if (!refresh) return 0;
        for (int k = 0; k < rows; ++k) mem_host_write16(cell((y0 >> 4) + k), 0);
        return rows;
    }
    if (x < l.p0 * 256) return 0;
    int r = x >> 8;
    // Past the last page the map wraps once to its first: with pages 2 to 4, page 5 becomes 2. If
    // the view's own left edge is already beyond the map, the column is left alone.
    if (r > l.p1) {
        if (l.sx >= l.p1 * 256 + 256) return 0;
        r -= l.p1 - l.p0 + 1;
    }
    const u32 s = mem_read8(bg.map_size_addr) & 0xFF;
    const u32 map_base = mem_read32(0x1F800004u), tile_base = mem_read32(0x1F800008u);
    if (s == 0 || map_base == 0 || tile_base == 0) return 0;
    const u32 map = map_base + i * (mem_read16(bg.layer_stride_addr) & 0xFFFF) + static_cast<u32>(r);
    int block_row = y0 >> 8, in_block = (y0 >> 4) & 15, ring_row = (y0 >> 4) & 31;
    u32 block = mem_read8(map + static_cast<u32>(block_row) * s) & 0xFF;
    for (int k = 0; k < rows; ++k) {
        // A block is 16 by 16 two-byte cells, 512 bytes covering 256 pixels square.
        const u32 src = tile_base + static_cast<u32>(c & 15) * 2 + static_cast<u32>(in_block) * 32 +
                        block * 512;
        const u32 v = mem_read16(src) & 0xFFFF;
        if (refresh)
            mem_host_write16(cell(ring_row), v);
        else if ((mem_read16(cell(ring_row)) & 0xFFFF) != v && mismatches)
            *mismatches += 1;
        ring_row = (ring_row + 1) & 31;
        // Below a block's last row the next map row begins, so its block number must be read
        // afresh.
        if (++in_block > 15) {
            in_block = 0;
            block_row += 1;
            block = mem_read8(map + static_cast<u32>(block_row) * s) & 0xFF;
        }
    }
    return rows;
}

}  // namespace

void gpu_ws_set_bg2d(u32 layer_base, u32 ring_base, u32 map_size_addr, u32 layer_stride_addr,
                     u32 ring_cols, u32 layer_count, u32 layer_struct_stride, u32 packet_cap) {
    bg.layer_base = layer_base;
    bg.ring_base = ring_base;
    bg.map_size_addr = map_size_addr;
    bg.layer_stride_addr = layer_stride_addr;
    bg.ring_cols = ring_cols;
    // Capped at the number of layout slots, so every configured layer can hold one.
    bg.layer_count = std::min<u32>(layer_count, 8);
    bg.layer_struct_stride = layer_struct_stride;
    bg.packet_cap = packet_cap;
}

void gpu_ws_bg2d_reset() { bg = Bg2d{}; }

bool gpu_ws_set_freshfix(bool on) {
    bg.refresh_enabled = on;
    return on;
}
int gpu_ws_freshfix_value() { return bg.refresh_enabled ? 1 : 0; }
int gpu_ws_freshfix_count() { return bg.refresh_count; }

bool gpu_ws_set_bg2d_parent_scroll(bool on) {
    bg.add_parent_scroll = on;
    return on;
}

// An address that is not 32-byte aligned or a count below 32 turns the anchor off instead of
// keeping the former one.
void gpu_ws_set_bg2d_anchor(u32 address, int count) {
    const bool ok = count >= 32 && (address & 31) == 0;
    bg.anchor_addr = ok ? address & WS_ADDR_MASK : 0;
    bg.anchor_count = ok ? count : 0;
}

// Compares the native columns of every layer without writing. The result counts cells, and columns
// outside the map add nothing to it.
int gpu_ws_freshfix_validate(int* mismatches) {
    int checked = 0, bad = 0;
    for (u32 i = 0; i < bg.layer_count; ++i) {
        const Layer l = read_layer(i);
        for (int k = 0; k < bg.columns; ++k)
            checked += gpu_ws_bg2d_refresh_column(i, l, l.sx + 16 * k, l.sy, false, &bad);
    }
    if (mismatches) *mismatches = bad;
    return checked;
}

void gpu_ws_bg2d_refresh() {
    const u32 now = ws_now();
    if (bg.refresh_frame == now) return;
    // Stamped before the settings are tested, so switching the refresh on later in the same frame
    // takes effect in the next one.
    bg.refresh_frame = now;
    const int e = gpu_ws_extra_columns();
    DisplayArea da;
    gpu_get_display_area(&da);
    if (!bg.refresh_enabled || !gpu_ws_native_wide_on() || da.width > 384 || e <= 0 ||
        bg.anchor_addr != 0)
        return;
    const int ext = (e + 15) / 16;
    int count = 0;
    for (u32 i = 0; i < bg.layer_count; ++i) {
        const u32 a = bg.layer_base + i * bg.layer_struct_stride;
        // Bit 7 also makes the parent index negative, so the layers refreshed here never add a
        // parent's scroll.
        if (!(mem_read8(a + 82) & 0x80)) continue;
        const Layer l = read_layer(i);
        // Rewrites the native columns as well as the extra ones: 53 extra pixels round up to 4
        // columns, so k runs from -4 to 24.
        for (int k = -ext; k <= ext + bg.columns - 1; ++k)
            if (gpu_ws_bg2d_refresh_column(i, l, l.sx + 16 * k, l.sy, true, nullptr) > 0) count += 1;
    }
    bg.refresh_count = count;
}

void gpu_ws_bg2d_clear_reveal() {
    const u32 now = ws_now();
    if (bg.clear_frame == now) return;
    bg.clear_frame = now;
    if (!ws.set.clear_reveal || !gpu_ws_native_wide_on() || bg.anchor_addr != 0) return;
    for (int i = 0; i < gpu_core.recent_display_x_count; ++i)
        backend_wide_fill_sides(static_cast<int>(gpu_core.recent_display_x[i]), 0, 512, 0, 3);
}

void gpu_ws_bg2d_clamp_layout(s32 layout[5], int base_width, int e, int s, int p0, int p1,
                              bool anchored) {
    const int s0 = p0 * 256, s1 = p1 * 256 + 256;
    const int wide = base_width + 2 * e;
    if (s1 - s0 >= wide && s >= s0 && s + base_width <= s1) {
        // Gives up room on one side and adds it to the other so the view stays inside the map.
        // With base 320, e 53, no shift and a map from 0 to 512, s = 10 gives left 10, right 96
        // and shift -43.
        const int left = std::max(std::min(e + layout[2], s - s0), s + wide - s1);
        layout[0] = left;
        layout[1] = 2 * e - left;
        layout[2] = left - e;
        return;
    }
    if (!anchored || s1 - s0 >= wide || p1 < p0) return;
    // An anchored map narrower than the wide view is centred: one 256-pixel page in a 426-pixel
    // view is padded by 85 on each side.
    const int pad = wide - (s1 - s0);
    layout[3] = pad / 2;
    layout[4] = pad - pad / 2;
    layout[2] = s - s0 + pad / 2 - e;
    layout[0] = s > s0 ? s - s0 : 0;
    layout[1] = std::max(s1 - (s + base_width), 0);
}

// Must run before the column and shift queries below, which read the layout of the layer selected
// here.
void gpu_ws_bg2d_begin(u32 layer_addr) {
    gpu_ws_bg2d_refresh();
    const u32 now = ws_now();
    // The layer's own slot when it has one, else the oldest (round robin).
    int idx = -1;
    // A slot from an earlier frame still matches, so a layer keeps its slot instead of pushing
    // another out.
    for (int k = 0; k < 8 && idx < 0; ++k)
        if (bg.slots[k].layer == layer_addr && bg.slots[k].frame != 0xFFFFFFFFu) idx = k;
    if (idx < 0) {
        idx = static_cast<int>(bg.next_slot);
        bg.next_slot = (bg.next_slot + 1) & 7;
    }
    Bg2d::Slot& slot = bg.slots[idx];
    // Set before the early return, so a layer drawn twice in a frame is current again even though
    // its layout is reused.
    bg.cur = idx;
    if (slot.layer == layer_addr && slot.frame == now) return;
    slot.layer = layer_addr;
    slot.frame = now;
    gpu_ws_view_layout(slot.layout);
    if (!(mem_read8(layer_addr + 82) & 0x80)) return;
    const int s = static_cast<s16>(mem_read16(layer_addr + 10));
    const int p0 = mem_read8(layer_addr + 77) & 0xFF, p1 = mem_read8(layer_addr + 78) & 0xFF;
    gpu_ws_bg2d_clamp_layout(slot.layout, gpu_ws_base_width(), gpu_ws_extra_columns(), s, p0, p1,
                             bg.anchor_addr != 0);
}

namespace {
// Before any layer has begun, the zero layout makes the queries report no extension.
const s32* current_layout() {
    static const s32 none[5] = {};
    return bg.cur >= 0 ? bg.slots[bg.cur].layout : none;
}
}  // namespace

int gpu_ws_bg2d_left_cols() {
    const int left = current_layout()[0];
    return left > 0 ? (left + 15) / 16 : 0;
}
int gpu_ws_bg2d_shift_col(int col, u32 mask) {
    // The unsigned mask wraps a negative column round the ring: column 2 less 4 becomes 62 under
    // 0x3F.
    return static_cast<int>(static_cast<u32>(col - gpu_ws_bg2d_left_cols()) & (mask ? mask : 0x3Fu));
}
int gpu_ws_bg2d_shift_x(int x) { return x - 16 * gpu_ws_bg2d_left_cols(); }
int gpu_ws_bg2d_right_ext() {
    const int right = current_layout()[1];
    // Rounded up to whole tiles but returned in pixels: 53 gives 64.
    return right > 0 ? (right + 15) & ~15 : 0;
}
bool gpu_ws_bg2d_over_limit(int count) {
    const s32* l = current_layout();
    // A layout with no extension on either side is not held to the packet cap.
    if (l[0] <= 0 && l[1] <= 0) return false;
    return static_cast<s64>(count) >= static_cast<s64>(bg.packet_cap);
}
