// GPU state serialization. The byte layout is written once, in visit_fields,
// and used by save, load, size, hash and the text form.
#include "gpu/gpu_state.h"

#include "core/clock/clock.h"
#include "core/snapshot_io.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"

#include <cstddef>
#include <cstdio>
#include <type_traits>

namespace {

// Text-form role of a field: its place in the text, or a command word.
constexpr int TEXT_PLAIN = -1;
constexpr int TEXT_NONE = -2;  // serialized but not in the text form

// Every serialized field in order, each in its own width.
template <class V>
constexpr void visit_fields(GpuState& s, V&& v) {
    // The order and types here are the byte layout of a stored section. Swapping two fields of
    // equal width keeps the size at 288, so the size assertion would still pass while stored
    // sections load into the wrong members.
    v("texpage_x", s.texpage_x, TEXT_PLAIN);
    v("texpage_y", s.texpage_y, TEXT_PLAIN);
    v("semi_transparency", s.semi_transparency, TEXT_PLAIN);
    v("texpage_colors", s.texpage_colors, TEXT_PLAIN);
    v("dither_enabled", s.dither_enabled, TEXT_PLAIN);
    v("draw_to_display", s.draw_to_display, TEXT_PLAIN);
    v("texture_disable", s.texture_disable, TEXT_PLAIN);
    v("texture_window_value", s.texture_window_value, TEXT_PLAIN);
    v("set_mask_bit", s.set_mask_bit, TEXT_PLAIN);
    v("check_mask_bit", s.check_mask_bit, TEXT_PLAIN);
    v("interlace_field", s.interlace_field, TEXT_PLAIN);
    v("reverse_flag", s.reverse_flag, TEXT_PLAIN);
    v("draw_area_left", s.draw_area_left, TEXT_PLAIN);
    v("draw_area_top", s.draw_area_top, TEXT_PLAIN);
    v("draw_area_right", s.draw_area_right, TEXT_PLAIN);
    v("draw_area_bottom", s.draw_area_bottom, TEXT_PLAIN);
    v("draw_offset_x", s.draw_offset_x, TEXT_PLAIN);
    v("draw_offset_y", s.draw_offset_y, TEXT_PLAIN);
    v("hres1", s.hres1, TEXT_PLAIN);
    v("hres2", s.hres2, TEXT_PLAIN);
    v("vres", s.vres, TEXT_PLAIN);
    v("video_mode", s.video_mode, TEXT_PLAIN);
    v("display_depth", s.display_depth, TEXT_PLAIN);
    v("vertical_interlace", s.vertical_interlace, TEXT_PLAIN);
    v("display_disabled", s.display_disabled, TEXT_PLAIN);
    v("irq1_flag", s.irq1_flag, TEXT_PLAIN);
    v("dma_direction", s.dma_direction, TEXT_PLAIN);
    v("lcf", s.lcf, TEXT_PLAIN);
    v("display_area_x", s.display_area_x, TEXT_PLAIN);
    v("display_area_y", s.display_area_y, TEXT_PLAIN);
    v("h_display_x1", s.h_display_x1, TEXT_PLAIN);
    v("h_display_x2", s.h_display_x2, TEXT_PLAIN);
    v("v_display_y1", s.v_display_y1, TEXT_PLAIN);
    v("v_display_y2", s.v_display_y2, TEXT_PLAIN);
    v("gpuread_latch", s.gpuread_latch, TEXT_PLAIN);
    v("gp0_state", s.gp0_state, TEXT_PLAIN);
    // Each command word is its own visit with its index as the role, from which the text form
    // prints gp0_cmd_buf0, gp0_cmd_buf1 and so on.
    for (int i = 0; i < GP0_CMD_WORDS; ++i) v("gp0_cmd_buf", s.gp0_cmd_buf[i], i);
    v("gp0_words_collected", s.gp0_words_collected, TEXT_PLAIN);
    v("gp0_words_needed", s.gp0_words_needed, TEXT_PLAIN);
    v("gp0_next_source_addr", s.gp0_next_source_addr, TEXT_PLAIN);
    v("gp0_cmd_source_addr", s.gp0_cmd_source_addr, TEXT_PLAIN);
    v("polyline_color", s.polyline_color, TEXT_PLAIN);
    v("polyline_prev_x", s.polyline_prev_x, TEXT_PLAIN);
    v("polyline_prev_y", s.polyline_prev_y, TEXT_PLAIN);
    v("polyline_prev_c", s.polyline_prev_c, TEXT_PLAIN);
    v("polyline_semi_trans", s.polyline_semi_trans, TEXT_PLAIN);
    v("polyline_has_prev", s.polyline_has_prev, TEXT_PLAIN);
    v("vram_write_x", s.vram_write_x, TEXT_PLAIN);
    v("vram_write_y", s.vram_write_y, TEXT_PLAIN);
    v("vram_write_w", s.vram_write_w, TEXT_PLAIN);
    v("vram_write_h", s.vram_write_h, TEXT_PLAIN);
    v("vram_write_col", s.vram_write_col, TEXT_PLAIN);
    v("vram_write_row", s.vram_write_row, TEXT_PLAIN);
    v("vram_write_remaining", s.vram_write_remaining, TEXT_PLAIN);
    v("vram_read_active", s.vram_read_active, TEXT_PLAIN);
    v("vram_read_x", s.vram_read_x, TEXT_PLAIN);
    v("vram_read_y", s.vram_read_y, TEXT_PLAIN);
    v("vram_read_w", s.vram_read_w, TEXT_PLAIN);
    v("vram_read_h", s.vram_read_h, TEXT_PLAIN);
    v("vram_read_col", s.vram_read_col, TEXT_PLAIN);
    v("vram_read_row", s.vram_read_row, TEXT_PLAIN);
    v("fmv_upload_right", s.fmv_upload_right, TEXT_NONE);
    v("fmv_settle_frames", s.fmv_settle_frames, TEXT_NONE);
    v("last_display_height", s.last_display_height, TEXT_NONE);
}

// The fields as a snapshot walk, each in its own width.
template <class Io>
constexpr void form_fields(Io& io, GpuState& s) {
    // The field is taken by reference, so one walk serves both directions: a writer reads through
    // it and a reader stores through it. Its type picks the width.
    visit_fields(s, [&io](const char*, auto& field, int) { io.value(field); });
}

constexpr u32 form_size() {
    snap::Sizer sizer;
    GpuState s{};
    form_fields(sizer, s);
    return static_cast<u32>(sizer.size());
}
constexpr u32 FORM_SIZE = form_size();
// Adding, dropping or widening a field stops the build here until the section size is changed on
// purpose.
static_assert(FORM_SIZE == 288);

// Walks the form at a cursor's position and steps past it; too little room,
// or a position past the end, fails with nothing written or read.
template <class Io>
int walk_at(GpuStateCursor* cursor) {
    // With 288 bytes left the walk goes ahead; with 287 it fails and the cursor stays put. The
    // cast keeps the comparison signed, so an end before p gives a negative distance and fails
    // too.
    if (!cursor->p || cursor->end - cursor->p < static_cast<std::ptrdiff_t>(FORM_SIZE)) return 0;
    Io io(cursor->p);
    // With a reader this overwrites the live gpu_st field by field without running state_valid, so
    // the bytes must already be known to hold a sound state. decode_section is the path that
    // checks.
    form_fields(io, gpu_st);
    cursor->p += FORM_SIZE;
    cursor->size += FORM_SIZE;
    return 1;
}

// Counts and positions a state must hold before it may be applied.
bool state_valid(const GpuState& s) {
    if (s.gp0_state > GP0_POLYLINE_SHADED) return false;
    if (s.gp0_words_collected < 0 || s.gp0_words_collected > GP0_CMD_WORDS) return false;
    if (s.gp0_words_needed < 0 || s.gp0_words_needed > GP0_CMD_WORDS) return false;
    // Collecting means at least one word is still to come: 2 of 3 passes, 3 of 3 does not.
    if (s.gp0_state == GP0_COLLECT && s.gp0_words_collected >= s.gp0_words_needed) return false;
    if (s.polyline_has_prev < 0 || s.polyline_has_prev > 3) return false;
    if (s.draw_area_left > 1023 || s.draw_area_top > 1023 || s.draw_area_right > 1023 ||
        s.draw_area_bottom > 1023)
        return false;
    if (s.display_area_x > 1023 || s.display_area_y > 511) return false;
    if (s.semi_transparency > 3 || s.texpage_colors > 3) return false;
    // The transfer in progress: its rectangle and cursor lie inside VRAM.
    if (s.vram_write_x > 1023 || s.vram_write_y > 511 || s.vram_write_w > 1024 ||
        s.vram_write_h > 512)
        return false;
    // Column, row and remaining count matter only during an upload, so leftovers from a finished
    // one are accepted. For width 16, column 15 passes and 16 fails. The last bound is two pixels
    // to a word, rounded up: (524288 + 1) / 2 = 262144 words for a full 1024 by 512 rectangle.
    if (s.gp0_state == GP0_CPU_TO_VRAM &&
        (s.vram_write_w == 0 || s.vram_write_h == 0 || s.vram_write_col >= s.vram_write_w ||
         s.vram_write_row >= s.vram_write_h || s.vram_write_remaining == 0 ||
         s.vram_write_remaining > (u32{1024} * 512 + 1) / 2))
        return false;
    if (s.vram_read_x > 1023 || s.vram_read_y > 511 || s.vram_read_w > 1024 ||
        s.vram_read_h > 512)
        return false;
    // A read-back is marked by its own flag, not by gp0_state, so this test applies in whichever
    // command state is loaded.
    if (s.vram_read_active &&
        (s.vram_read_w == 0 || s.vram_read_h == 0 || s.vram_read_col >= s.vram_read_w ||
         s.vram_read_row >= s.vram_read_h))
        return false;
    return true;
}

void send_draw_area() {
    const GpuState& s = gpu_st;
    backend_set_draw_area(static_cast<int>(s.draw_area_left), static_cast<int>(s.draw_area_top),
                          static_cast<int>(s.draw_area_right),
                          static_cast<int>(s.draw_area_bottom));
}

// Render-pass checkpoint: the serialized fields and the unserialized state
// that a pass may change.
struct Checkpoint {
    u8 buf[FORM_SIZE];
    // Doubles as the valid mark: zero means no checkpoint is held. There is one slot, so a second
    // checkpoint overwrites the first and they do not nest.
    u32 size = 0;
    u32 gpustat_poll_count;
    s32 frame_doff_min, frame_doff_max;
    u32 frame_doff_cnt;
    u8 split_left_drawn, split_right_drawn;
    u16 split_width, split_height;
    GpuExec exec;
};
Checkpoint checkpoint;

constexpr u64 FNV_START = 0x14650fb0739d0383ull;
constexpr u64 FNV_PRIME = 0x100000001b3ull;

}  // namespace

void gpu_state_checkpoint_clear() { checkpoint.size = 0; }

// A cursor with a position needs room for the whole section, or the call returns 0. A null one
// does not fail or look at end, which lets a caller total up sizes before allocating.
int gpu_state_serialize(GpuStateCursor* cursor) {
    if (cursor->p) return walk_at<snap::Writer>(cursor);
    cursor->size += FORM_SIZE;  // a null position only counts
    return 1;
}

// Unlike writing, reading has no counting mode: a null position returns 0. Only gpu_st changes
// here; the renderer has to be told separately, as gpu_state_rollback does.
int gpu_state_deserialize(GpuStateCursor* cursor) { return walk_at<snap::Reader>(cursor); }

u32 gpu_state_size() { return FORM_SIZE; }
u32 gpu_state_size_alt() { return FORM_SIZE; }

void gpu_state_save(u8* buf) { gpu_state_save_alt(buf); }

int gpu_state_save_alt(u8* buf) {
    // The buffer must hold 288 bytes, since end is computed from that size, not passed in. A null
    // buffer makes the cursor a counting one, so nothing is written and the result is still 1.
    GpuStateCursor c{buf, buf ? buf + FORM_SIZE : nullptr, 0};
    return gpu_state_serialize(&c);
}

namespace {

// Reads a section into a copy of the current state and checks it.
bool decode_section(const u8* buf, u32 size, GpuState& loaded) {
    if (!buf || size != FORM_SIZE) return false;
    // Starting from the live state keeps members that visit_fields does not cover at their current
    // values when gpu_state_load assigns the copy back.
    loaded = gpu_st;
    snap::Reader r(buf);
    form_fields(r, loaded);
    return state_valid(loaded);
}

}  // namespace

int gpu_state_check(const u8* buf, u32 size) {
    GpuState loaded;
    return decode_section(buf, size, loaded) ? 1 : 0;
}

int gpu_state_load(const u8* buf, u32 size) {
    // Read into a copy and check it; nothing is applied unless it is sound.
    GpuState loaded;
    if (!decode_section(buf, size, loaded)) return 0;
    // Nothing past this point can refuse the state. The steps below read gpu_st, so the assignment
    // has to come first.
    gpu_st = loaded;

    clock_set_video_standard(static_cast<int>(gpu_st.video_mode));
    gpu_ws_make_frame_tracking_stale();
    gpu_exec_make_frame_tracking_stale();
    gpu_ws_clear_tag_tables();
    gpu_ws_reset_scene_decision(false);
    send_draw_area();
    backend_set_dither(static_cast<int>(gpu_st.dither_enabled));
    backend_hd_upload(gpu_st.gp0_state == GP0_CPU_TO_VRAM ? 1 : 0);
    gpu_ws_retarget();
    return 1;
}

int gpu_state_checkpoint() {
    GpuStateCursor c{checkpoint.buf, checkpoint.buf + FORM_SIZE, 0};
    if (!gpu_state_serialize(&c)) return 0;
    checkpoint.size = FORM_SIZE;
    // These members live in gpu_core and gpu_exec, outside the 288 bytes, so they are copied by
    // hand; each one saved here needs its matching line in gpu_state_rollback.
    const GpuCore& core = gpu_core;
    checkpoint.gpustat_poll_count = core.gpustat_poll_count;
    checkpoint.frame_doff_min = core.frame_doff_min;
    checkpoint.frame_doff_max = core.frame_doff_max;
    checkpoint.frame_doff_cnt = core.frame_doff_cnt;
    checkpoint.split_left_drawn = core.split_left_drawn;
    checkpoint.split_right_drawn = core.split_right_drawn;
    checkpoint.split_width = core.split_width;
    checkpoint.split_height = core.split_height;
    checkpoint.exec = gpu_exec;
    gpu_ws_checkpoint_save();
    return 1;
}

void gpu_state_rollback() {
    if (checkpoint.size == 0) return;
    GpuStateCursor c{checkpoint.buf, checkpoint.buf + checkpoint.size, 0};
    // The result can be dropped: the buffer is exactly one section long and was filled by
    // gpu_state_serialize, so the room test holds.
    gpu_state_deserialize(&c);
    GpuCore& core = gpu_core;
    core.gpustat_poll_count = checkpoint.gpustat_poll_count;
    core.frame_doff_min = checkpoint.frame_doff_min;
    core.frame_doff_max = checkpoint.frame_doff_max;
    core.frame_doff_cnt = checkpoint.frame_doff_cnt;
    core.split_left_drawn = checkpoint.split_left_drawn;
    core.split_right_drawn = checkpoint.split_right_drawn;
    core.split_width = checkpoint.split_width;
    core.split_height = checkpoint.split_height;
    gpu_exec = checkpoint.exec;
    gpu_ws_checkpoint_restore();

    // The backend may have been given other settings during the pass, and restoring gpu_st alone
    // does not undo them, so they are sent again from the restored values.
    const GpuState& s = gpu_st;
    backend_set_texture_window(s.texture_window_value);
    send_draw_area();
    backend_set_draw_offset(s.draw_offset_x, s.draw_offset_y);
    backend_set_mask_bits(static_cast<int>(s.set_mask_bit), static_cast<int>(s.check_mask_bit));
    backend_set_dither(static_cast<int>(s.dither_enabled));
    gpu_ws_retarget();
    gpu_ws_checkpoint_restore_decision();
    // A checkpoint serves one rollback; a second call returns at the top.
    checkpoint.size = 0;
}

u64 gpu_state_hash() {
    u8 buf[FORM_SIZE];
    GpuStateCursor c{buf, buf + sizeof buf, 0};
    if (!gpu_state_serialize(&c)) return 0;
    u64 h = FNV_START;
    // XOR before multiply, the FNV-1a order. The serializer counted c.size up from zero, so it
    // equals the 288 bytes of the buffer.
    for (u64 i = 0; i < c.size; ++i) h = (h ^ buf[i]) * FNV_PRIME;
    // The poll count is not in the section, so it is mixed in separately, as one 64-bit step
    // rather than byte by byte.
    h = (h ^ static_cast<u64>(gpu_core.gpustat_poll_count)) * FNV_PRIME;
    return h;
}

void gpu_state_dump_text(char* buf, int len) {
    if (!buf || len < 2) return;
    buf[0] = 0;
    int used = 0;
    bool stop = false;
    auto put = [&](const char* fmt, auto a, auto b) {
        if (stop) return;
        const int room = len - used;
        if (room < 2) {
            stop = true;
            return;
        }
        const int n = std::snprintf(buf + used, static_cast<size_t>(room), fmt, a, b);
        if (n < 0) {
            buf[0] = 0;
            stop = true;
            return;
        }
        // snprintf returns the length it wanted, not what it wrote. With room 10 and a wanted 14,
        // nine characters fit, used grows by 9 and the one byte left holds the terminator, so the
        // next call stops.
        used += n < room ? n : room - 1;
    };
    visit_fields(gpu_st, [&](const char* name, auto& field, int role) {
        using T = std::remove_reference_t<decltype(field)>;
        // The unsigned type has the field's own width, so a signed 16-bit -1 prints as ffff, not
        // as sixteen digits. make_unsigned rejects bool, so a flag has to be an integer type.
        const auto v = static_cast<std::make_unsigned_t<T>>(field);
        if (role == TEXT_PLAIN)
            put(" %s %llx", name, static_cast<unsigned long long>(v));
        else if (role >= 0)
            put(" gp0_cmd_buf%d %08x", role, static_cast<unsigned>(v));
    });
    // A text that filled the buffer leaves just the terminator's byte and gets no newline, so a
    // missing newline hints at a cut-off dump.
    if (!stop && len - used >= 2) {
        buf[used] = '\n';
        buf[used + 1] = 0;
    }
}
