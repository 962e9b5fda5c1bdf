// Recorded frames: the copy of each executed drawing command, the primitive
// entries of the triangles with their vertex hints, the close that turns the
// triangles inside the displayed area into projections, and the pool of four
// records.
#include "framegen/frame_gen_record.h"

#include "framegen/frame_gen_list.h"
#include "framegen/frame_gen_render.h"
#include "framegen/frame_gen_stats.h"
#include "framegen/framegen.h"
#include "gl/gl_internal.h"
#include "gl/raster/gl_wide.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Rebuilds each frame as data while its drawing commands run. Each command passed to
// frame_gen_record_command is appended to the record in progress, and a triangle also gets an
// entry in a shared primitive list, joined with any precise positions or vertex hint that arrived
// just before it. A draw that lands in another display slot closes the record through
// frame_gen_record_frame, which projects the primitives, rotates the pool and restarts. All of
// this shares the one Recorder below, so the primitive list must be projected before restart
// empties it.
static_assert(sizeof(FrameGenRecordedFrame::state) == 4 * FRAME_GEN_STATE_WORDS, "27 state words");

namespace {

constexpr u64 kFirstBytes = 1u << 20;
constexpr u64 kFirstOffsets = 8192;
constexpr u64 kFirstPrimitives = 4096;
constexpr u64 kFirstMap = 8192;
constexpr float kHintReach = 1.5f;  // pixels between a hint's vertex and the triangle's

// Everything the recording needs between calls. The primitives belong to the record in progress
// only, so they live here once and not in each record.
struct Recorder {
    FrameGenRecordedFrame records[FRAME_GEN_RECORDS];
    // The three roles start on three different records, which leaves the fourth free for the first
    // rotation.
    FrameGenPool pool{2, 1, 0};
    FrameGenPrimitive* primitives = nullptr;
    u64 primitive_capacity = 0;
    s32 primitive_count = 0;
    FrameGenDisplaySlot slots[4] = {};
    s32 slot_count = 0;
    // Index into slots, or -1 while no draw has been matched to a slot. It must be reset whenever
    // the slots shift.
    s32 current_slot = -1;
    FrameGenFlipFlags flags{};
    u8 precise_pending = 0;
    u8 hint_pending = 0;
    s32 precise[6] = {};  // 16.16
    FrameGenVertexHint hint{};
};

Recorder rec;

// The rasterizer state words of the direct backend now, with its native-wide
// selection and window.
void snapshot_state(s32 out[FRAME_GEN_STATE_WORDS]) {
    const GlDrawState& g = gl_state;
    const GlWideState w = render_wide_state();
    int window_x = 0, clip_left = 0, clip_right = 0;
    gl_wide_window(&window_x, &clip_left, &clip_right);
    const bool wide_selected = gl_selected_wide_framebuffer() != 0;
    // The order of these words is the layout of a record's state. The wide key is stored as 0 when
    // no wide framebuffer is selected, so a leftover key can't make two equal states differ.
    const s32 words[FRAME_GEN_STATE_WORDS] = {
        g.semi_enabled, g.semi_mode, g.mask_set, g.mask_check, g.tw_mask_x, g.tw_mask_y, g.tw_offset_x,
        g.tw_offset_y, g.modulation_r, g.modulation_g, g.modulation_b, g.raw_texture, g.draw_left, g.draw_top,
        g.draw_right, g.draw_bottom, g.draw_offset_x, g.draw_offset_y, wide_selected ? 1 : 0,
        wide_selected ? gl_selected_wide_key() : 0, gl_wide_window_on(), window_x, clip_left, clip_right, w.flat_backdrop,
        w.wide_span, w.hud_tags_active};
    std::memcpy(out, words, sizeof words);
}

// Empties a record but keeps its buffers for reuse. The state is captured here, before the first
// command is appended, so it is the state that the recorded commands start from. Pending positions
// and hints go too, as they belong to the commands being dropped.
void restart(FrameGenRecordedFrame& r) {
    r.used = 0;
    r.count = 0;
    r.valid = 0;
    frame_gen_list_reset(&r.projections);
    snapshot_state(r.state);
    rec.primitive_count = 0;
    rec.precise_pending = 0;
    rec.hint_pending = 0;
    rec.flags.discard = 0;
}

FrameGenRecordedFrame& recording() { return rec.records[rec.pool.recording]; }

// Stores one command as op and tag (4 bytes), payload size (4 bytes) and payload padded with zeros
// to a multiple of four. A 10-byte payload is padded to 12 and takes 20 bytes, but the stored size
// stays 10. The count and used size change only at the end, so a failed growth leaves the record
// as it was.
bool append_entry(FrameGenRecordedFrame& r, const RenderCommandHeader* h, const void* payload) {
    const u64 padded = (u64{h->payload_bytes} + 3) & ~u64{3};
    const u64 need = r.used + 8 + padded;
    void* bytes = r.bytes;
    if (!frame_gen_grow(&bytes, &r.capacity, need, kFirstBytes, 1)) return false;
    r.bytes = static_cast<u8*>(bytes);
    if (r.count >= r.offsets_capacity) {
        if (r.count >= 0x40000000) return false;
        void* offsets = r.offsets;
        u64 capacity = static_cast<u64>(r.offsets_capacity);
        if (!frame_gen_grow(&offsets, &capacity, static_cast<u64>(r.count) + 1, kFirstOffsets, sizeof(u32)))
            return false;
        r.offsets = static_cast<u32*>(offsets);
        r.offsets_capacity = static_cast<s32>(capacity);
    }
    u8* entry = r.bytes + r.used;
    const s16 head[2] = {h->op, h->tag};
    std::memcpy(entry, head, 4);
    std::memcpy(entry + 4, &h->payload_bytes, 4);
    if (h->payload_bytes) std::memcpy(entry + 8, payload, h->payload_bytes);
    if (padded > h->payload_bytes) std::memset(entry + 8 + h->payload_bytes, 0, padded - h->payload_bytes);
    // An offset is kept, not a pointer, because growing the byte buffer may move it.
    r.offsets[r.count++] = static_cast<u32>(r.used);
    r.used = need;
    return true;
}

// A double's floor as an int, saturated at the int range (NaN gives 0).
s32 floor_saturated(double v) {
    if (!(v == v)) return 0;
    const double f = std::floor(v);
    // The limits are tested before the cast, since converting an out-of-range double to an int is
    // undefined.
    if (f <= -2147483648.0) return INT32_MIN;
    if (f >= 2147483647.0) return INT32_MAX;
    return static_cast<s32>(f);
}

u32 texcoord_word(s32 u, s32 v) { return static_cast<u32>(u) | (static_cast<u32>(v) << 16); }


// The primitive entry of a triangle command, without its command index.
void describe_triangle(int op, const void* payload, FrameGenPrimitive& e) {
    // Eight words is the most that either path fills: three coordinates, the op and four more
    // words. Screen positions are left out, so a triangle that only moves keeps its identity.
    u32 identity[8];
    int n = 0;
    if (op == RENDER_CMD_PROJECTED_OVERSIZE) {
        RenderProjectedPayload p;
        std::memcpy(&p, payload, sizeof p);
        for (int k = 0; k < 3; ++k) {
            // Coordinates are hashed in whole sixteenths, so small differences vanish: 10.25 and
            // 10.30 both give 164.
            identity[n++] = static_cast<u32>(floor_saturated(16.0 * p.records[k][3])) |
                            (static_cast<u32>(floor_saturated(16.0 * p.records[k][4])) << 16);
            e.sx[k] = static_cast<float>(p.records[k][0]);
            e.sy[k] = static_cast<float>(p.records[k][1]);
        }
        identity[n++] = RENDER_CMD_PROJECTED_OVERSIZE;
        std::memcpy(identity + n, static_cast<const u8*>(payload) + 192, 16);
        n += 4;
    } else {
        s32 w[19];
        // The copy is limited to the op's own payload, so the words after it in w stay unset and
        // must not be read. The largest payload, 76 bytes, fills all 19 words.
        std::memcpy(w, payload, std::min<size_t>(sizeof w, frame_gen_primitive_payload_bytes(op)));
        // Words per vertex: x, y, then colour and/or u, v.
        const int stride = op == RENDER_CMD_DRAW_FLAT_TRIANGLE ? 2
                           : op == RENDER_CMD_DRAW_SHADED_TRIANGLE ? 3
                           : op == RENDER_CMD_DRAW_TEXTURED_TRIANGLE ? 4
                                                                      : 5;
        for (int k = 0; k < 3; ++k) {
            // Precise positions replace the integer ones of the payload when a command has just
            // supplied them. They are 16.16 fixed point, so 0x18000 becomes 1.5.
            if (rec.precise_pending) {
                e.sx[k] = static_cast<float>(rec.precise[2 * k] * (1.0 / 65536.0));
                e.sy[k] = static_cast<float>(rec.precise[2 * k + 1] * (1.0 / 65536.0));
            } else {
                e.sx[k] = static_cast<float>(w[stride * k]);
                e.sy[k] = static_cast<float>(w[stride * k + 1]);
            }
        }
        switch (op) {
        case RENDER_CMD_DRAW_FLAT_TRIANGLE:
            identity[n++] = RENDER_CMD_DRAW_FLAT_TRIANGLE;
            // Word 6 follows the three x, y pairs and is the flat colour. The colours of shaded
            // triangles are left out of their identity.
            identity[n++] = static_cast<u32>(w[6]);
            break;
        case RENDER_CMD_DRAW_SHADED_TRIANGLE: identity[n++] = RENDER_CMD_DRAW_SHADED_TRIANGLE; break;
        default: {
            // With a stride of 4 the tail starts at word 12 and ends at 14; with a stride of 5 it
            // starts at 15, and word 18 holds the extra raw value.
            const int tail = 3 * stride;  // clut x, clut y, texture page (and raw)
            for (int k = 0; k < 3; ++k) identity[n++] = texcoord_word(w[stride * k + 2], w[stride * k + 3]);
            identity[n++] = static_cast<u32>(op);
            identity[n++] = static_cast<u32>(w[tail]);
            identity[n++] = static_cast<u32>(w[tail + 1]);
            identity[n++] = static_cast<u32>(w[tail + 2]);
            if (op == RENDER_CMD_DRAW_TEXTURED_SHADED_TRIANGLE) identity[n++] = static_cast<u32>(w[tail + 3]);
            break;
        }
        }
    }
    e.identity = frame_gen_hash_words(FRAME_GEN_HASH_BASIS, identity, n);

    // A hint is accepted only as a whole: each vertex must lie within reach on both axes, compared
    // in the same vertex order. A hint x of 100 fits a triangle x of 101.5 but not 101.6. One miss
    // leaves all keys, h and xyz at zero.
    bool matched = rec.hint_pending;
    for (int k = 0; k < 3 && matched; ++k)
        matched = std::fabs(e.sx[k] - static_cast<float>(rec.hint.xy[2 * k])) <= kHintReach &&
                  std::fabs(e.sy[k] - static_cast<float>(rec.hint.xy[2 * k + 1])) <= kHintReach;
    for (int k = 0; k < 3; ++k) {
        e.keys[k] = matched ? rec.hint.keys[k] : 0;
        e.h[k] = matched ? static_cast<float>(rec.hint.h[k]) : 0.0f;
    }
    for (int k = 0; k < 9; ++k) e.xyz[k] = matched ? static_cast<float>(rec.hint.xyz[k]) : 0.0f;
    // The drawing area is copied now because later commands can change it before the record
    // closes.
    e.area[0] = gl_state.draw_left;
    e.area[1] = gl_state.draw_top;
    e.area[2] = gl_state.draw_right;
    e.area[3] = gl_state.draw_bottom;
}

// When the list can't grow the triangle simply gets no entry; its command is already in the record
// and stays there.
void add_primitive(int op, const void* payload, s32 command_index) {
    if (static_cast<u64>(rec.primitive_count) >= rec.primitive_capacity) {
        if (rec.primitive_count >= 0x40000000) return;
        void* items = rec.primitives;
        if (!frame_gen_grow(&items, &rec.primitive_capacity, static_cast<u64>(rec.primitive_count) + 1,
                            kFirstPrimitives, sizeof(FrameGenPrimitive)))
            return;
        rec.primitives = static_cast<FrameGenPrimitive*>(items);
    }
    FrameGenPrimitive& e = rec.primitives[rec.primitive_count++];
    e.command_index = command_index;
    describe_triangle(op, payload, e);
}

bool is_triangle(int op) {
    return (op >= RENDER_CMD_DRAW_FLAT_TRIANGLE && op <= RENDER_CMD_DRAW_TEXTURED_SHADED_TRIANGLE) ||
           op == RENDER_CMD_PROJECTED_OVERSIZE;
}

// The display slot a draw at (x, y) lands in: when it is another than the
// current one, the record in progress closes (or, with no current slot,
// starts over) and the slot becomes current.
void associate_display(s32 x, s32 y) {
    for (int i = 0; i < rec.slot_count; ++i) {
        const FrameGenDisplaySlot& s = rec.slots[i];
        // The sums are widened to 64 bits so that a slot near the int limit can't overflow. The
        // first slot that contains the point wins, and a point outside every slot leaves the
        // current one unchanged.
        if (!(x >= s.x && x < s64{s.x} + s.width && y >= s.y && y < s64{s.y} + s.height)) continue;
        if (i != rec.current_slot) {
            if (rec.current_slot < 0)
                restart(recording());
            else
                frame_gen_record_frame();
            // Set after the close, because frame_gen_record_frame takes the display rectangle from
            // the slot that is still current.
            rec.current_slot = i;
        }
        return;
    }
}

void free_record(FrameGenRecordedFrame& r) {
    std::free(r.bytes);
    std::free(r.offsets);
    std::free(r.command_map);
    frame_gen_list_free(&r.projections);
    r = FrameGenRecordedFrame{};
}

// The area holds inclusive corners while d holds x, y, width and height. For a display at x 0 with
// width 320, an area whose right edge is 0 still overlaps, but one whose left edge is 320 does
// not.
bool overlaps(const s32 area[4], const s32 d[4]) {
    return area[2] >= d[0] && area[0] < s64{d[0]} + d[2] && area[3] >= d[1] && area[1] < s64{d[1]} + d[3];
}

// Builds the projections of the closing record; false when a list could
// not grow.
bool project(FrameGenRecordedFrame& r) {
    void* map = r.command_map;
    u64 map_capacity = r.command_map_capacity;
    const u64 count = static_cast<u64>(r.count);
    if (count && !frame_gen_grow(&map, &map_capacity, count, kFirstMap, sizeof(s32))) return false;
    r.command_map = static_cast<s32*>(map);
    r.command_map_capacity = static_cast<u32>(map_capacity);
    // -1 marks a command without a projection, which covers non-triangles and triangles whose
    // drawing area misses the display.
    for (u64 i = 0; i < count; ++i) r.command_map[i] = -1;
    frame_gen_list_reset(&r.projections);
    const s32* d = r.display;
    for (s32 i = 0; i < rec.primitive_count; ++i) {
        const FrameGenPrimitive& e = rec.primitives[i];
        if (!overlaps(e.area, d)) continue;
        // Areas are taken relative to the display, so the same scene drawn into two buffers gives
        // the same keys. An area top of 240 in a display at y 240 becomes 0, just like a top of 0
        // in a display at y 0.
        const s64 rel[4] = {s64{e.area[0]} - d[0], s64{e.area[1]} - d[1], s64{e.area[2]} - d[0],
                            s64{e.area[3]} - d[1]};
        const u32 relative[4] = {static_cast<u32>(rel[0]), static_cast<u32>(rel[1]), static_cast<u32>(rel[2]),
                                 static_cast<u32>(rel[3])};
        FrameGenProjection p;
        p.command_index = static_cast<u32>(e.command_index);
        // The hash continues from the identity, so this key tells both the triangle and its area
        // apart, while view_key depends on the area alone.
        p.primitive_key = frame_gen_hash_words(e.identity, relative, 4);
        p.view_key = frame_gen_hash_words(FRAME_GEN_HASH_BASIS, relative, 4);
        for (int k = 0; k < 4; ++k) p.area[k] = static_cast<float>(rel[k]);
        for (int k = 0; k < 3; ++k) {
            p.keys[k] = e.keys[k];
            p.sx[k] = e.sx[k] - static_cast<float>(d[0]);
            p.sy[k] = e.sy[k] - static_cast<float>(d[1]);
            p.h[k] = e.h[k];
        }
        std::memcpy(p.xyz, e.xyz, sizeof p.xyz);
        if (!frame_gen_projection_append(&r.projections, &p)) return false;
        // Links the command to the projection just appended, hence count - 1.
        if (e.command_index >= 0 && e.command_index < r.count)
            r.command_map[e.command_index] = static_cast<s32>(r.projections.count - 1);
    }
    return true;
}

}  // namespace

void frame_gen_record_command(const RenderCommandHeader* header, const void* payload) {
    const int op = header->op;
    // The range check must come before the shift below, which needs an op that is a valid bit
    // number.
    if (op < 1 || op > RENDER_CMD_LAST) return;
    if (op == RENDER_CMD_FRAME_GEN_VERTICES) {
        if (header->payload_bytes < sizeof rec.hint) return;
        std::memcpy(&rec.hint, payload, sizeof rec.hint);
        // The hint is held for the next triangle and is not itself stored in the record.
        rec.hint_pending = 1;
        frame_gen_bump(frame_gen_stats().src_triangles);
        return;
    }
    if (!((FRAME_GEN_RECORDED_COMMANDS >> op) & 1)) return;

    if (op == RENDER_CMD_FILL && header->payload_bytes >= 8) {
        s32 xy[2];
        std::memcpy(xy, payload, sizeof xy);
        associate_display(xy[0], xy[1]);
    } else if ((op >= RENDER_CMD_DRAW_FLAT_TRIANGLE && op <= RENDER_CMD_DRAW_SHADED_LINE) ||
               op == RENDER_CMD_PROJECTED_OVERSIZE) {
        associate_display(gl_state.draw_left, gl_state.draw_top);
    }

    // Fetched only after associate_display, which may have closed the old record and moved
    // recording to another one. The command that starts a new frame thus lands in the new record.
    FrameGenRecordedFrame& r = recording();
    const s32 index = r.count;
    // A command that couldn't be stored gets no primitive either, so each primitive's index refers
    // to a stored entry.
    if (!append_entry(r, header, payload)) return;

    // The payload is seven words: a flag and then three x, y pairs. A zero flag cancels positions
    // that are still pending.
    if (op == RENDER_CMD_SET_PRECISE_VERTICES && header->payload_bytes >= 28) {
        s32 w[7];
        std::memcpy(w, payload, sizeof w);
        rec.precise_pending = w[0] != 0;
        if (rec.precise_pending) std::memcpy(rec.precise, w + 1, sizeof rec.precise);
    } else if (is_triangle(op)) {
        if (header->payload_bytes >= frame_gen_primitive_payload_bytes(op)) add_primitive(op, payload, index);
        // Cleared even when the payload was too short for an entry, so that positions and hints
        // can't attach to a later triangle.
        rec.precise_pending = 0;
        rec.hint_pending = 0;
    }
}

// Closes the record in progress and opens the next. The display rectangle must be filled in before
// project, which measures against it, and the pool roles must move before the pick, so that the
// record just closed is not chosen again.
void frame_gen_record_frame() {
    FrameGenRecordedFrame& r = recording();
    r.valid = 1;
    if (rec.current_slot >= 0) {
        const FrameGenDisplaySlot& s = rec.slots[rec.current_slot];
        r.display[0] = s.x;
        r.display[1] = s.y;
        r.display[2] = s.width;
        r.display[3] = s.height;
    } else {
        std::memset(r.display, 0, sizeof r.display);
    }
    r.wide_width = gl_wide_surface_width();
    r.wide_margin = gl_wide_side_extension();
    r.scale = gl_state.scale;
    if (!project(r)) r.valid = 0;
    // A discarded record still becomes the last one in the pool, but is marked invalid.
    if (rec.flags.discard) {
        r.valid = 0;
        rec.flags.discard = 0;
    }
    rec.pool.previous = rec.pool.last;
    rec.pool.last = rec.pool.recording;

    FrameGenPlan& plan = frame_gen_plan();
    const s32 held[2] = {plan.older_record, plan.newer_record};
    int next = frame_gen_pick_record(rec.pool.last, rec.pool.previous, plan.planned ? held : nullptr);
    // With last 2, previous 1 and a plan holding 0 and 3, no record is free. The plan is then
    // ended and the pick repeated without the held pair, which excludes at most two of the four
    // records.
    if (next < 0) {
        frame_gen_end_plan();
        next = frame_gen_pick_record(rec.pool.last, rec.pool.previous, nullptr);
    }
    rec.pool.recording = next;
    restart(recording());
}

// Returns the lowest index that is neither last, previous nor held, or -1. A null held means that
// no plan keeps records in use.
int frame_gen_pick_record(int last, int previous, const s32* held) {
    for (int i = 0; i < FRAME_GEN_RECORDS; ++i) {
        if (i == last || i == previous) continue;
        if (held && (i == held[0] || i == held[1])) continue;
        return i;
    }
    return -1;
}

// Invalidates every record but keeps the buffers, the known display slots and the pool roles. With
// no current slot, the next draw that matches one starts the recording over.
void frame_gen_recording_reset() {
    for (FrameGenRecordedFrame& r : rec.records) r.valid = 0;
    rec.flags = FrameGenFlipFlags{};
    rec.current_slot = -1;
    restart(recording());
}

FrameGenRecordedFrame* frame_gen_record(int index) {
    return index >= 0 && index < FRAME_GEN_RECORDS ? &rec.records[index] : nullptr;
}

FrameGenPool frame_gen_pool() { return rec.pool; }

int frame_gen_display_slots(FrameGenDisplaySlot out[4]) {
    for (int i = 0; i < rec.slot_count; ++i) out[i] = rec.slots[i];
    return rec.slot_count;
}

// A slot is identified by its position, so a changed size updates it in place. A fifth position
// pushes out the slot that was added first.
void frame_gen_display_note(const FrameGenDisplaySlot& r) {
    for (int i = 0; i < rec.slot_count; ++i) {
        FrameGenDisplaySlot& s = rec.slots[i];
        if (s.x != r.x || s.y != r.y) continue;
        s = r;
        return;
    }
    if (rec.slot_count == 4) {
        for (int i = 1; i < 4; ++i) rec.slots[i - 1] = rec.slots[i];
        rec.slot_count = 3;
        // The shift moved every index down by one, so the old current index would name a different
        // slot.
        rec.current_slot = -1;
    }
    rec.slots[rec.slot_count++] = r;
}

int frame_gen_current_display_slot() { return rec.current_slot; }
void frame_gen_set_current_display_slot(int slot) { rec.current_slot = slot >= 0 && slot < rec.slot_count ? slot : -1; }

// Points at the live flags: a discard set through it applies to the record in progress and is used
// up when that record closes.
FrameGenFlipFlags* frame_gen_flip_flags() { return &rec.flags; }

int frame_gen_primitive_count() { return rec.primitive_count; }
// Valid only until the list grows or the recording restarts, since growth may move the entries and
// a restart lets new ones overwrite them.
const FrameGenPrimitive* frame_gen_primitives() { return rec.primitives; }

void frame_gen_record_reset_for_tests() {
    for (FrameGenRecordedFrame& r : rec.records) free_record(r);
    std::free(rec.primitives);
    // The buffers must be freed first, because this assignment overwrites the pointers to them.
    rec = Recorder{};
}

// ---- the GPU core's side: vertex hints through the ring ----

void frame_gen_note_precise_vertices(const u32 keys[3], const u8 xyz[36], const u32 h[3], const s32 xs[3],
                                     const s32 ys[3]) {
    if (!frame_generation_enabled() || !render_should_queue()) return;
    void* out = render_ring_reserve(RENDER_CMD_FRAME_GEN_VERTICES, 0, sizeof(FrameGenVertexHint));
    if (!out) return;
    FrameGenVertexHint hint;
    std::memcpy(hint.keys, keys, sizeof hint.keys);
    for (int k = 0; k < 3; ++k) {
        hint.xy[2 * k] = xs[k];
        hint.xy[2 * k + 1] = ys[k];
    }
    std::memcpy(hint.xyz, xyz, sizeof hint.xyz);
    std::memcpy(hint.h, h, sizeof hint.h);
    std::memcpy(out, &hint, sizeof hint);
    render_ring_commit();
}

// Sizes are four bytes per word: a textured triangle has three vertices of four words plus three
// tail words, 15 in all, or 60 bytes. Any op not listed is taken as a projected triangle, so
// callers should pass triangle ops only.
u32 frame_gen_primitive_payload_bytes(int op) {
    switch (op) {
    case RENDER_CMD_DRAW_FLAT_TRIANGLE: return 28;
    case RENDER_CMD_DRAW_SHADED_TRIANGLE: return 36;
    case RENDER_CMD_DRAW_TEXTURED_TRIANGLE: return 60;
    case RENDER_CMD_DRAW_TEXTURED_SHADED_TRIANGLE: return 76;
    default: return sizeof(RenderProjectedPayload);
    }
}
