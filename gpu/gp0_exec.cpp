// GP0 command execution: per-command bookkeeping, the opcode dispatch, the
// environment commands, fill, copy and the set-up and end of transfers.
#include "compiled/runtime_cells.h"
#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "diag/rings/dbg_hooks.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"
#include "textures/xlate.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Runs one complete GP0 command held in gp0_cmd_buf. gpu_execute_command does the counting and
// frame tracking, measures drawing commands for the census and the overhang count, and then calls
// gpu_gp0_execute, twice when a split screen needs the item in both halves. The handlers decode
// the words into gpu_st and pass the result to the backend. An upload command merely opens a
// transfer; gpu_vram_write_done closes it once the pixels are in VRAM. Changes to the draw area
// also feed the split-screen detection.
GpuExec gpu_exec;

namespace {

using CensusEntry = GpuCensusEntry;
static_assert(sizeof(CensusEntry) == 24);

// Must stay a power of two, because slots are found by masking with CENSUS_ENTRIES - 1. At 24
// bytes an entry the ring takes 48 MiB, so it is allocated on first use.
constexpr u32 CENSUS_ENTRIES = 2097152;

struct Census {
    bool enabled = true;
    CensusEntry* ring = nullptr;
    // Total of entries ever recorded, not the fill level; it keeps growing past the ring size and
    // doubles as the next sequence number.
    u64 count = 0;
};
Census census;

// Holds one upload as tightly packed rows, w pixels apart, for gpu_vram_write_done.
alignas(64) u16 staging[VRAM_WIDTH * VRAM_HEIGHT];

// Fields of the environment command words.
struct DrawModeWord {
    u32 w;
    constexpr u32 page_x() const { return w & 0xF; }
    constexpr u32 page_y() const { return (w >> 4) & 1; }
    constexpr u32 semi() const { return (w >> 5) & 3; }
    constexpr u32 colors() const { return (w >> 7) & 3; }
    constexpr u32 dither() const { return (w >> 9) & 1; }
    constexpr u32 to_display() const { return (w >> 10) & 1; }
    constexpr u32 tex_disable() const { return (w >> 11) & 1; }
};
// Moves bit 10 up to the sign bit and shifts back arithmetically, which also drops the higher
// bits: 0x7FF gives -1 and 0x400 gives -1024.
constexpr int sign11(u32 v) { return static_cast<int>(static_cast<s32>(v << 21) >> 21); }

// Transfer rectangle of 0x80/0xA0/0xC0: 0 means the full width or height.
constexpr u16 xfer_x(u32 w) { return static_cast<u16>(w & 0x3FF); }
constexpr u16 xfer_y(u32 w) { return static_cast<u16>((w >> 16) & 0x1FF); }
// The subtraction is unsigned, so 0 wraps to 0xFFFFFFFF, whose remainder 1023 plus 1 gives 1024. A
// size of 1 stays 1.
constexpr u16 xfer_w(u32 w) { return static_cast<u16>(((w & 0x3FF) - 1) % 1024 + 1); }
constexpr u16 xfer_h(u32 w) { return static_cast<u16>((((w >> 16) & 0x1FF) - 1) % 512 + 1); }

// The least and greatest x of a drawing command's vertices.
struct VertexSpan {
    int min_x, max_x;
};

void record_census(u8 opcode, const VertexSpan& span) {
    if (!census.enabled) return;
    if (!census.ring) {
        census.ring = static_cast<CensusEntry*>(std::calloc(CENSUS_ENTRIES, sizeof(CensusEntry)));
        // Without memory the census switches itself off, so later commands don't retry the
        // allocation.
        if (!census.ring) {
            census.enabled = false;
            return;
        }
    }
    const GpuState& s = gpu_st;
    CensusEntry& e = census.ring[census.count & (CENSUS_ENTRIES - 1)];
    e.frame = gpu_frame_number();
    e.source_addr = s.gp0_cmd_source_addr;
    e.cam_x = static_cast<s16>(mem_read16(0x1F800176));
    e.cam_y = static_cast<s16>(mem_read16(0x1F800186));
    // Word 1 holds the first vertex for polygons, lines and rectangles alike, before the draw
    // offset is added.
    e.first_x = static_cast<s16>(vertex_x(s.gp0_cmd_buf[1]));
    e.first_y = static_cast<s16>(vertex_y(s.gp0_cmd_buf[1]));
    e.min_x = static_cast<s16>(span.min_x);
    e.max_x = static_cast<s16>(span.max_x);
    e.base_x = static_cast<s16>(s.draw_area_left);
    e.opcode = opcode;
    e.tagged = static_cast<u8>(gpu_ws_packet_tag_lookup(s.gp0_cmd_source_addr));
    census.count += 1;
}

// Counts untagged polygons that reach more than 24 pixels past either side of the picture. With a
// width of 320, a span down to -25 or up to 345 counts; -24 and 344 do not.
void count_overhang(u8 opcode, const VertexSpan& span) {
    if (opcode > 0x3F || gpu_ws_packet_tag_lookup(gpu_st.gp0_cmd_source_addr)) return;
    int ox, width;
    if (!gpu_ws_wide_geometry(&ox, &width)) {
        const int w = gpu_display_width();
        width = w != 0 ? w : 320;
    }
    if (!(span.min_x < -24 || span.max_x > width + 24)) return;
    GpuExec& x = gpu_exec;
    const u32 frame = gpu_frame_number();
    if (x.ovh_frame == frame) {
        // The fourth such polygon marks the frame. last_ovh_frame moves only when the previous
        // frame was marked too, so a single busy frame does not change it.
        if (++x.ovh_count == 4 && x.ovh_mark_frame != frame) {
            if (x.ovh_mark_frame + 1 == frame) x.last_ovh_frame = frame;
            x.ovh_mark_frame = frame;
        }
    } else {
        // The first overhang of a new frame publishes the count of the frame just before. If that
        // frame had none, ovh_frame is older and 0 is published.
        x.ovh_prims = x.ovh_frame + 1 == frame ? x.ovh_count : 0;
        x.ovh_frame = frame;
        x.ovh_count = 1;
    }
}

// Rectangles and quads of a UI group centred on a vertical split screen are
// drawn once for each half.
bool split_duplicate_wanted(u8 opcode) {
    const bool rect = opcode >= 0x60 && opcode <= 0x7F;
    // Quads are the polygon opcodes with bit 3 set, which gives these two separate ranges.
    const bool quad = (opcode >= 0x28 && opcode <= 0x2F) || (opcode >= 0x38 && opcode <= 0x3F);
    if (!(rect || quad) || !gpu_ws_split_policy() || gpu_ws_mode() == 2) return false;
    if (gpu_core.left_age > 8 || gpu_core.right_age > 8) return false;
    if (!gpu_ws_local_viewport_state_ok()) return false;
    return !gpu_ws_packet_tag_lookup(gpu_st.gp0_cmd_source_addr) && gpu_ws_split_centred_item();
}

// True when x is one of the recently displayed buffer positions; gpu_gp0_fill uses it to see that
// a fill starts at such a buffer.
bool owns_wide_buffer(u32 x) {
    for (int i = 0; i < gpu_core.recent_display_x_count; ++i)
        if (gpu_core.recent_display_x[i] == x) return true;
    return false;
}

void gp0_copy() {
    const u32* w = gpu_st.gp0_cmd_buf;
    // The words are source, destination and size, in that order.
    backend_copy(xfer_x(w[1]), xfer_y(w[1]), xfer_x(w[2]), xfer_y(w[2]), xfer_w(w[3]),
                 xfer_h(w[3]));
}

void gp0_cpu_to_vram() {
    GpuState& s = gpu_st;
    const u32* w = s.gp0_cmd_buf;
    s.vram_write_x = xfer_x(w[1]);
    s.vram_write_y = xfer_y(w[1]);
    s.vram_write_w = xfer_w(w[2]);
    s.vram_write_h = xfer_h(w[2]);
    backend_begin_upload(s.vram_write_x, s.vram_write_y, s.vram_write_w, s.vram_write_h);
    gpu_diag_upload_open(s.vram_write_x, s.vram_write_y, s.vram_write_w, s.vram_write_h);
    s.vram_write_col = s.vram_write_row = 0;
    // Counts 32-bit words of two pixels each, rounded up: 3 by 3 is 9 pixels, hence 5 words. Zero
    // sizes have already become 1024 or 512, so the count is at least 1.
    s.vram_write_remaining = (static_cast<u32>(s.vram_write_w) * s.vram_write_h + 1) >> 1;
    if (s.vram_write_remaining != 0) s.gp0_state = GP0_CPU_TO_VRAM;
}

// Sets the rectangle and a cursor at its first pixel, then raises vram_read_active; no pixel is
// fetched here.
void gp0_vram_to_cpu() {
    GpuState& s = gpu_st;
    const u32* w = s.gp0_cmd_buf;
    s.vram_read_x = xfer_x(w[1]);
    s.vram_read_y = xfer_y(w[1]);
    s.vram_read_w = xfer_w(w[2]);
    s.vram_read_h = xfer_h(w[2]);
    gpu_diag_read_open(s.vram_read_x, s.vram_read_y, s.vram_read_w, s.vram_read_h);
    s.vram_read_col = s.vram_read_row = 0;
    s.vram_read_active = 1;
}

void gp0_texture_window() {
    gpu_st.texture_window_value = gpu_st.gp0_cmd_buf[0] & 0xFFFFF;
    backend_set_texture_window(gpu_st.texture_window_value);
}

void gp0_mask_bits() {
    GpuState& s = gpu_st;
    s.set_mask_bit = s.gp0_cmd_buf[0] & 1;
    s.check_mask_bit = (s.gp0_cmd_buf[0] >> 1) & 1;
    backend_set_mask_bits(static_cast<int>(s.set_mask_bit), static_cast<int>(s.check_mask_bit));
}

void send_draw_area() {
    const GpuState& s = gpu_st;
    backend_set_draw_area(static_cast<int>(s.draw_area_left), static_cast<int>(s.draw_area_top),
                          static_cast<int>(s.draw_area_right),
                          static_cast<int>(s.draw_area_bottom));
}

}  // namespace

// Recorded entries and the count survive switching off. Switching on again after a failed
// allocation makes the next drawing command try once more.
bool gpu_ws_census_enable(bool on) {
    census.enabled = on;
    return census.enabled;
}

u64 gpu_ws_census_ring() { return census.count; }
u64 gpu_ws_census_seq() { return census.count; }

const GpuCensusEntry* gpu_census_entry(u64 seq) {
    // Only the newest 2097152 entries still exist. With a count of 2097153, entry 0 has been
    // overwritten and gives null, while entry 1 is still there. The returned pointer refers to the
    // live slot, which later commands reuse.
    if (!census.ring || seq >= census.count || census.count - seq > CENSUS_ENTRIES) return nullptr;
    return &census.ring[seq & (CENSUS_ENTRIES - 1)];
}

// The page, blend and colour fields are also overwritten by textured polygons, so they hold
// whichever came last. The dither, display and texture-disable bits are set here and not by
// polygons.
void gpu_gp0_draw_mode() {
    GpuState& s = gpu_st;
    const DrawModeWord m{s.gp0_cmd_buf[0]};
    s.texpage_x = m.page_x();
    s.texpage_y = m.page_y();
    s.semi_transparency = m.semi();
    s.texpage_colors = m.colors();
    s.dither_enabled = m.dither();
    backend_set_dither(static_cast<int>(s.dither_enabled));
    s.draw_to_display = m.to_display();
    s.texture_disable = m.tex_disable();
}

// Remembers when the draw area has matched the left or the right half of the display. It runs
// after either corner changes, so it can see one new corner beside one old one.
void gpu_detect_vertical_split() {
    const GpuState& s = gpu_st;
    GpuCore& c = gpu_core;
    DisplayArea a;
    gpu_get_display_area(&a);
    if (a.depth24 || a.disabled || a.width < 256 || a.height < 128 || (a.width & 1) ||
        a.display_x + a.width > 1024 || a.display_y + a.height > 512 ||
        !(s.draw_area_right > s.draw_area_left) || !(s.draw_area_bottom > s.draw_area_top))
        return;
    // Tolerance for the edges: 8 pixels below a width of 288, otherwise a thirty-second of the
    // width, such as 10 for 320.
    const int margin = a.width < 288 ? 8 : a.width / 32;
    const int centre = a.display_x + a.width / 2;
    // Halves seen at another display size say nothing about this one.
    if (c.split_width != 0 && (c.split_width != a.width || c.split_height != a.height))
        c.split_left_drawn = c.split_right_drawn = 0;
    c.split_width = static_cast<u16>(a.width);
    c.split_height = static_cast<u16>(a.height);
    const int left = static_cast<int>(s.draw_area_left), right = static_cast<int>(s.draw_area_right);
    // For a 320-wide display at x 0, the left half needs a left edge up to 10 and a right edge of
    // 149..169. The right half needs a left edge of 150..170 and a right edge of at least 309.
    if (left <= a.display_x + margin && centre - 1 - margin <= right && right <= centre + margin - 1)
        c.split_left_drawn = 1;
    if (centre - margin <= left && left <= centre + margin &&
        right >= a.display_x + a.width - margin - 1)
        c.split_right_drawn = 1;
}

void gpu_gp0_draw_area_top_left() {
    GpuState& s = gpu_st;
    s.draw_area_left = s.gp0_cmd_buf[0] & 0x3FF;
    s.draw_area_top = (s.gp0_cmd_buf[0] >> 10) & 0x3FF;
    // Needs the new corner in gpu_st already, as do the two calls after it.
    gpu_detect_vertical_split();
    send_draw_area();
    gpu_ws_retarget();
    dbg_gpu_timeline_record(3, s.draw_area_left, s.draw_area_top);
}

void gpu_gp0_draw_area_bottom_right() {
    GpuState& s = gpu_st;
    s.draw_area_right = s.gp0_cmd_buf[0] & 0x3FF;
    s.draw_area_bottom = (s.gp0_cmd_buf[0] >> 10) & 0x3FF;
    gpu_detect_vertical_split();
    send_draw_area();
    gpu_ws_retarget();
}

void gpu_gp0_draw_offset() {
    GpuState& s = gpu_st;
    GpuCore& c = gpu_core;
    const u32 w = s.gp0_cmd_buf[0];
    s.draw_offset_x = sign11(w);
    s.draw_offset_y = sign11(w >> 11);
    // Tracks the range of vertical offsets as well as their number.
    c.frame_doff_min = std::min(c.frame_doff_min, s.draw_offset_y);
    c.frame_doff_max = std::max(c.frame_doff_max, s.draw_offset_y);
    c.frame_doff_cnt += 1;
    backend_set_draw_offset(s.draw_offset_x, s.draw_offset_y);
}

void gpu_gp0_fill() {
    const GpuState& s = gpu_st;
    const u32* w = s.gp0_cmd_buf;
    const u16 colour = bgr555(w[0]);
    // The start is rounded down and the width up to steps of 16 pixels: width 1 fills 16 and width
    // 1023 fills 1024. Unlike in transfers, a size of 0 stays 0.
    const int x = static_cast<int>(w[1] & 0x3F0), y = static_cast<int>((w[1] >> 16) & 0x1FF);
    const int fw = static_cast<int>(((w[2] & 0x3FF) + 15) & ~15u);
    const int fh = static_cast<int>((w[2] >> 16) & 0x1FF);
    backend_fill(x, y, fw, fh, colour);
    dbg_gpu_timeline_record(9, static_cast<u32>(y << 16 | x), static_cast<u32>(fh << 16 | fw));
    // The rest repeats the fill in the wide buffer, which matters just in mode 2 outside 2D
    // scenes.
    if (gpu_ws_mode() != 2 || gpu_ws_is_2d_scene()) return;
    if (owns_wide_buffer(static_cast<u32>(x))) {
        backend_wide_fill_rows(x, y, fh, colour);
        return;
    }
    int ox, bw;
    if (!gpu_ws_wide_geometry(&ox, &bw)) return;
    DisplayArea a;
    gpu_get_display_area(&a);
    // If x is not a recent display position, the fill must start exactly at the wide geometry's
    // origin and the draw area must overlap that picture.
    if (a.height > 0 && bw > 0 && static_cast<int>(s.draw_area_right) >= ox &&
        static_cast<int>(s.draw_area_left) < ox + bw && s.draw_area_bottom >= s.draw_area_top &&
        x == ox)
        backend_wide_fill_rows(x, y, fh, colour);
}

void gpu_exec_make_frame_tracking_stale() {
    // Puts the marks 1000 frames back so that tests for this or the previous frame fail. Early on,
    // the unsigned value wraps: frame 5 gives 4294966301, which still matches neither.
    const u32 stale = gpu_frame_number() - 1000;
    gpu_exec.last_3d_frame = gpu_exec.ovh_mark_frame = gpu_exec.last_ovh_frame = stale;
    gpu_exec.ovh_frame = 0xFFFFFFFFu;
    gpu_exec.ovh_count = gpu_exec.ovh_prims = 0;
}

void gpu_execute_command() {
    GpuState& s = gpu_st;
    GpuExec& x = gpu_exec;
    GpuCounters& n = gpu_counters;
    const u32 word = s.gp0_cmd_buf[0];
    const u8 opcode = static_cast<u8>(word >> 24);
    n.opcode_counts[opcode] += 1;

    const u32 frame = gpu_frame_number();
    // The flag describes one frame, so it is cleared at the frame's first command, before this
    // command may set it.
    if (frame != x.last_command_frame) {
        x.last_command_frame = frame;
        x.shaded_poly_seen = 0;
    }
    // A top digit of 3 means opcodes 0x30..0x3F, the shaded polygons.
    if ((word >> 28) == 3) {
        x.shaded_poly_seen = 1;
        x.last_3d_frame = frame;
    }

    // As a signed number, a word with opcode 0x80 or above is negative, so one comparison catches
    // both 0x00..0x1F and 0x80..0xFF. Drawing opcodes 0x20..0x7F go on below.
    if (static_cast<s32>(word) < 0x20000000) {
        if (opcode <= 0x01)
            n.gp0_nop += 1;
        else if (opcode == 0x02)
            n.gp0_fill += 1;
        else if (opcode >= 0x80 && opcode <= 0xDF)
            n.gp0_copy += 1;
        else if (opcode >= 0xE1 && opcode <= 0xE6)
            n.gp0_env += 1;
        gpu_gp0_execute(opcode);
        return;
    }

    // The span serves the census and the polygons' overhang count.
    VertexSpan span{0, 0};
    // Lines and rectangles need the span for the census alone, polygons for the overhang count as
    // well.
    if (census.enabled || opcode <= 0x3F) gpu_prim_vertex_bounds(opcode, &span.min_x, &span.max_x);
    record_census(opcode, span);
    count_overhang(opcode, span);
    gpu_ws_note_opcode(opcode);
    gpu_ws_backdrop_census_step(opcode);
    n.gp0_draw += 1;
    if (split_duplicate_wanted(opcode)) {
        // ws_pass tells the drawing code which copy is being made, 0 or 1. It must return to -1
        // afterwards, the value for a command drawn once.
        x.ws_pass = 0;
        gpu_gp0_execute(opcode);
        x.ws_pass = 1;
        gpu_gp0_execute(opcode);
        x.ws_pass = -1;
        return;
    }
    x.ws_pass = -1;
    gpu_gp0_execute(opcode);
}

void gpu_gp0_execute(u8 opcode) {
    if (opcode >= 0x20 && opcode <= 0x7F) {
        // These are the polyline opcodes; draw_line_command decodes exactly two end points.
        if ((opcode >= 0x48 && opcode <= 0x4F) || (opcode >= 0x58 && opcode <= 0x5F))
            gpu_fatal_command("GP0 unimplemented", opcode, gpu_st.gp0_cmd_buf[0]);
        gpu_gp0_draw(opcode);
        return;
    }
    switch (opcode) {
    case 0x02: gpu_gp0_fill(); return;
    case 0x1F: gpu_fatal_command("GP0 unimplemented", opcode, gpu_st.gp0_cmd_buf[0]);
    case 0xE1: gpu_gp0_draw_mode(); return;
    case 0xE2: gp0_texture_window(); return;
    case 0xE3: gpu_gp0_draw_area_top_left(); return;
    case 0xE4: gpu_gp0_draw_area_bottom_right(); return;
    case 0xE5: gpu_gp0_draw_offset(); return;
    case 0xE6: gp0_mask_bits(); return;
    default: break;
    }
    // The low five bits of a transfer opcode are ignored, so each kind covers 32 opcodes.
    if (opcode >= 0x80 && opcode <= 0x9F)
        gp0_copy();
    else if (opcode >= 0xA0 && opcode <= 0xBF)
        gp0_cpu_to_vram();
    else if (opcode >= 0xC0 && opcode <= 0xDF)
        gp0_vram_to_cpu();
    else if (opcode >= 0xF0 && opcode <= 0xFE)
        gpu_fatal_command("GP0 unimplemented", opcode, gpu_st.gp0_cmd_buf[0]);
    // 0x00-0x01, 0x03-0x1E, 0xE0, 0xE7-0xEF and 0xFF do nothing.
}

// Ends an upload by copying the finished rectangle from VRAM into staging for the backend. The
// rectangle may wrap at the right and bottom edges of VRAM, and staging holds it unwrapped.
void gpu_vram_write_done() {
    GpuState& s = gpu_st;
    const int x = s.vram_write_x, y = s.vram_write_y, w = s.vram_write_w, h = s.vram_write_h;
    const u16* vram = gpu_vram();
    for (int i = 0; i < h; ++i) {
        const u16* row = vram + ((y + i) & (VRAM_HEIGHT - 1)) * VRAM_WIDTH;
        u16* out = staging + i * w;
        if (x + w <= VRAM_WIDTH) {
            std::memcpy(out, row + x, static_cast<size_t>(w) * sizeof(u16));
        } else {
            // With x 1020 and width 8 the pixels come from columns 1020..1023 and then 0..3, so
            // one block copy will not do.
            for (int j = 0; j < w; ++j) out[j] = row[(x + j) & (VRAM_WIDTH - 1)];
        }
    }
    backend_upload(x, y, w, h, staging);
    // In 24-bit mode, uploads at least 256 wide push the movie's right edge outwards, limited to
    // the VRAM width. Nothing is tracked while fmv_settle_frames is still positive.
    if ((s.display_depth & 1) && w >= 256 && s.fmv_settle_frames <= 0)
        s.fmv_upload_right =
            std::max(s.fmv_upload_right, static_cast<u32>(std::min(x + w, VRAM_WIDTH)));
    s.gp0_state = GP0_IDLE;
    s.vram_write_remaining = 0;
    xlate_vram_upload_hook(x, y, w, h);
}
