// The render thread's executor: every ring record runs the direct "opengl"
// operation of its slot, or the renderer's own operation for commands 28 to
// 41; presents that fall two frames behind alternate between skipped and
// shown; and each frame's cost is measured on the CPU and, with timer
// queries, on the GPU.
#include "framegen/frame_gen_render.h"
#include "framegen/framegen.h"
#include "gl/dynres/dynres.h"
#include "gl/gl_api.h"
#include "gl/gl_backend.h"
#include "gl/gl_internal.h"
#include "gl/gl_logs.h"
#include "gl/gl_peek.h"
#include "gl/present/present.h"
#include "gl/present/present_queue.h"
#include "gl/present/present_stage.h"
#include "gl/present/present_thread.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_draw_record.h"
#include "gl/thread/render_internal.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "gpu/renderer.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Each ring record enters through render_execute_command, which unpacks its tag into gl_prim_wide
// for the drawing code, hands it to frame generation when that is on, and passes it to run_direct
// or run_own. The first record after a frame boundary opens a cost frame and the next boundary
// closes it; GPU times arrive some frames later and are paired with the CPU time kept in the same
// slot. Executor state is plain data, while the totals other threads may ask for are atomics.
// render_execute_reset must run before a new context is used, because the query names belong to
// the old one.
GlPrimWide gl_prim_wide{};

namespace {

// Must stay a power of two, since slots are picked by masking the frame index with kTimingSlots -
// 1.
constexpr int kTimingSlots = 8;
constexpr int kSegments = 4;

// A ring of eight slots, each with up to four timer queries, because one frame's GPU time is split
// wherever measuring was suspended. frame_index counts only frames measured with queries, and
// result_cursor is the oldest of them still waiting for its result.
struct FrameCost {
    u8 timed_frame_open = 0, timing_paused = 0, segment_overflow = 0;
    // -1 is undecided, 0 is CPU time only, 1 is timer queries in use.
    s32 gpu_timer_mode = -1;
    GLuint queries[kTimingSlots * kSegments] = {};
    // Number of segments begun in each slot, so the current query of a slot is at segments - 1.
    s32 segments[kTimingSlots] = {};
    u64 slot_cpu_ns[kTimingSlots] = {};
    u32 frame_index = 0, result_cursor = 0;
    u8 gpu_queries_active = 0;
    u64 frame_start_ns = 0, idle_at_start = 0, present_idle_at_start = 0, paused_ns = 0, pause_start_ns = 0;
    double cpu_seconds = 0.0, gpu_seconds = 0.0;
    bool cpu_seen = false, gpu_seen = false;
};

// Plain fields without locks, so only the thread executing records may change them.
struct Executor {
    u8 present_skipped_last = 0;
    s32 dynres_step_in_progress = 0;
    s32 dynres_step_context[5] = {};
    GlWideState wide{};
    FrameCost cost;
};
Executor ex;

// Written by the render thread, read by the frame hook and the diagnostics.
std::atomic<u64> presents_queued{0}, presents_stale{0};
std::atomic<u64> present_wait_ns{0};
// Looked at only when a record finds no frame open, so switching it off lets an open frame run on
// to its boundary.
std::atomic<int> timing_wanted{0};
// Running totals that render_execute_reset leaves alone; a reader gets a rate from the difference
// of two readings. Frames timed with queries are added when their results arrive, not when they
// close.
struct TimingCounters {
    std::atomic<u64> frames{0}, cost_ns{0}, cpu_ns{0}, gpu_ns{0}, gpu_frames{0}, dropped{0};
};
TimingCounters timing;

const s32* words(const void* payload) { return static_cast<const s32*>(payload); }
// Copies the bits instead of converting the integer: 1.0f travels as 0x3F800000, which a cast
// would turn into 1065353216.0.
float word_float(const s32* w, int i) {
    float f;
    std::memcpy(&f, w + i, 4);
    return f;
}
u16 half(const s32* w, int i) { return static_cast<u16>(w[i]); }

// Moving average with a weight of 0.1 for the new sample. The first sample is taken whole, so the
// average does not climb from zero: 10 ms followed by 20 ms gives 11 ms.
void smooth(double* value, bool* seen, double sample) {
    *value = *seen ? 0.9 * *value + 0.1 * sample : sample;
    *seen = true;
}

// ---- frame cost ----

void resolve_timer_mode() {
    FrameCost& c = ex.cost;
    if (c.gpu_timer_mode != -1) return;
    // Set before the checks, so every early return below settles on CPU time only and the question
    // is not asked again until a reset.
    c.gpu_timer_mode = 0;
    if (!gl.GenQueries || !gl.BeginQuery || !gl.EndQuery || !gl.GetQueryObjectui64v) return;
    const char* v = std::getenv("PSX_DYNRES_GPU_TIMER");
    // Only a value starting with 0 turns the queries off; an unset or empty variable leaves them
    // on.
    if (v && v[0] == '0') return;
    gl.GenQueries(kTimingSlots * kSegments, c.queries);
    c.gpu_timer_mode = 1;
}

// Expects the slot's segment count to be at least 1 already. With frame_index 10 and two segments,
// slot 2 uses query 2 x 4 + 2 - 1 = 9. OpenGL allows one active GL_TIME_ELAPSED query at a time,
// so the previous one must have ended.
void begin_segment() {
    FrameCost& c = ex.cost;
    const u32 slot = c.frame_index & (kTimingSlots - 1);
    gl.BeginQuery(GL_TIME_ELAPSED, c.queries[slot * kSegments + c.segments[slot] - 1]);
}

// Takes finished frames oldest first and stops at the first one not ready, so the render thread
// does not stall waiting for the GPU.
void collect_results() {
    FrameCost& c = ex.cost;
    while (c.result_cursor != c.frame_index) {
        const u32 slot = c.result_cursor & (kTimingSlots - 1);
        GLuint64 available = 0;
        // Asking about the last segment is enough, as it was issued after the frame's other
        // segments.
        gl.GetQueryObjectui64v(c.queries[slot * kSegments + c.segments[slot] - 1], GL_QUERY_RESULT_AVAILABLE,
                               &available);
        if (!available) break;
        u64 gpu = 0;
        for (int s = 0; s < c.segments[slot]; ++s) {
            GLuint64 v = 0;
            gl.GetQueryObjectui64v(c.queries[slot * kSegments + s], GL_QUERY_RESULT, &v);
            gpu += v;
        }
        const u64 cpu = c.slot_cpu_ns[slot];
        timing.cpu_ns.fetch_add(cpu);
        timing.gpu_ns.fetch_add(gpu);
        timing.gpu_frames.fetch_add(1);
        // CPU and GPU work overlap, so a frame costs as much as the slower side: 6 ms of CPU and 9
        // ms of GPU count as 9 ms.
        timing.cost_ns.fetch_add(std::max(cpu, gpu));
        timing.frames.fetch_add(1);
        smooth(&c.cpu_seconds, &c.cpu_seen, static_cast<double>(cpu) / 1e9);
        smooth(&c.gpu_seconds, &c.gpu_seen, static_cast<double>(gpu) / 1e9);
        ++c.result_cursor;
    }
}

// ---- commands ----

void run_direct(int op, const s32* p, const void* payload) {
    const RendererBackendOps& t = *gl_direct_ops();
    switch (op) {
    case RENDER_CMD_SET_SEMI_TRANSPARENCY: t.set_semi_transparency(p[0], p[1]); break;
    case RENDER_CMD_SET_MASK_BITS: t.set_mask_bits(p[0], p[1]); break;
    case RENDER_CMD_SET_TEXTURE_WINDOW: t.set_texture_window(static_cast<u32>(p[0])); break;
    case RENDER_CMD_SET_TEXTURE_MODULATION:
        t.set_texture_modulation(static_cast<u8>(p[0]), static_cast<u8>(p[1]), static_cast<u8>(p[2]), p[3]);
        break;
    // This slot and the others tested below may be empty in the table; their records are then
    // dropped silently.
    case RENDER_CMD_SET_PRECISE_VERTICES:
        if (t.set_subpixel_vertices) t.set_subpixel_vertices(p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
        break;
    case RENDER_CMD_SET_PERSPECTIVE_WEIGHTS:
        if (t.set_vertex_w) t.set_vertex_w(p[0], word_float(p, 1), word_float(p, 2), word_float(p, 3));
        break;
    case RENDER_CMD_FILL: t.fill(p[0], p[1], p[2], p[3], half(p, 4)); break;
    case RENDER_CMD_COPY: t.copy(p[0], p[1], p[2], p[3], p[4], p[5]); break;
    case RENDER_CMD_DRAW_FLAT_TRIANGLE: t.draw_flat_triangle(p[0], p[1], p[2], p[3], p[4], p[5], half(p, 6)); break;
    case RENDER_CMD_DRAW_SHADED_TRIANGLE:
        t.draw_shaded_triangle(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]);
        break;
    case RENDER_CMD_DRAW_TEXTURED_TRIANGLE:
        t.draw_textured_triangle(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11],
                                 half(p, 12), half(p, 13), half(p, 14));
        break;
    case RENDER_CMD_DRAW_TEXTURED_SHADED_TRIANGLE:
        t.draw_textured_shaded_triangle(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11],
                                        p[12], p[13], p[14], half(p, 15), half(p, 16), half(p, 17), p[18]);
        break;
    case RENDER_CMD_DRAW_RECT:
    case RENDER_CMD_DRAW_SPRITE:
    case RENDER_CMD_DRAW_SPRITE_SCALED:
    case RENDER_CMD_DRAW_LINE:
    case RENDER_CMD_DRAW_SHADED_LINE: render_draw_rect_or_line(t, op, p); break;
    case RENDER_CMD_POKE: t.poke(p[0], p[1], half(p, 2)); break;
    case RENDER_CMD_OVERSIZE_UPLOAD:
        // The pixels start after the four-word head: a 4 x 2 upload is 16 + 16 = 32 bytes.
        t.oversize_upload(p[0], p[1], p[2], p[3], reinterpret_cast<const u16*>(static_cast<const u8*>(payload) + 16));
        break;
    case RENDER_CMD_SET_DRAW_AREA: t.set_draw_area(p[0], p[1], p[2], p[3]); break;
    case RENDER_CMD_SET_DRAW_OFFSET: t.set_draw_offset(p[0], p[1]); break;
    case RENDER_CMD_SET_WIDE_SURFACE:
        if (t.set_wide_surface) t.set_wide_surface(p[0], p[1]);
        break;
    case RENDER_CMD_SET_WIDE_WINDOW:
        if (t.set_wide_window) t.set_wide_window(p[0], p[1], p[2], p[3]);
        break;
    case RENDER_CMD_SELECT_WIDE_SURFACE:
        if (t.begin_wide_buffer) t.begin_wide_buffer(p[0]);
        break;
    case RENDER_CMD_RELEASE_WIDE_SURFACE:
        if (t.end_wide_buffer) t.end_wide_buffer();
        break;
    case RENDER_CMD_WIDE_FILL_ROWS:
        if (t.wide_fill_rows) t.wide_fill_rows(p[0], p[1], p[2], half(p, 3));
        break;
    case RENDER_CMD_WIDE_FILL_MARGINS:
        if (t.wide_fill_sides) t.wide_fill_sides(p[0], p[1], p[2], half(p, 3), p[4]);
        break;
    case RENDER_CMD_SET_PRECISE_DEPTH:
        if (t.set_vertex_depth) t.set_vertex_depth(p[0], word_float(p, 1), word_float(p, 2), word_float(p, 3));
        break;
    case RENDER_CMD_HD_TRACK:
        if (t.hd_track) t.hd_track(p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
        break;
    case RENDER_CMD_SET_DITHER:
        if (t.set_dither) t.set_dither(p[0]);
        break;
    default: break;
    }
}

void run_present(const RenderCommandHeader* h, const void* payload) {
    // Under a lasting backlog of two or more frames, the first present is skipped, the second
    // shown and the third skipped, so the picture keeps moving. With fewer frames in flight
    // nothing is skipped.
    const bool skip = !ex.present_skipped_last && render_frames_in_flight() >= 2;
    if (frame_generation_enabled()) {
        // Frame generation receives the verdict instead of having the present dropped here, so it
        // sees each present record.
        frame_gen_on_present(h, payload, skip ? 1 : 0);
        return;
    }
    if (skip) {
        presents_stale.fetch_add(1);
        ex.present_skipped_last = 1;
        return;
    }
    ex.present_skipped_last = 0;
    render_execute_present(h->op, payload, h->payload_bytes, h->seq);
}

void run_own(const RenderCommandHeader* h, const s32* p, const void* payload) {
    switch (h->op) {
    case RENDER_CMD_PROJECTED_OVERSIZE: {
        RenderProjectedPayload copy;
        // Copied out because the struct holds doubles, which may need stricter alignment than the
        // 32-bit words of the ring; the 64-bit pointer of the peek below is treated the same way.
        std::memcpy(&copy, payload, sizeof copy);
        projected_oversize(copy.records, static_cast<u16>(copy.texpage), static_cast<u16>(copy.clut_x),
                           static_cast<u16>(copy.clut_y), copy.raw, copy.semi, copy.texture_correction);
        break;
    }
    case RENDER_CMD_COUNT_WIDE_TRIANGLE: render_note_wide_triangle(p[0]); break;
    case RENDER_CMD_SET_BLEND_HOLD: present_set_blend_hold(p[0]); break;
    case RENDER_CMD_PRESENT_OVERSIZE:
    case RENDER_CMD_PRESENT_OVERSIZE_WIDE: run_present(h, payload); break;
    case RENDER_CMD_SET_WIDE_STATE: render_set_wide_state(GlWideState{p[0], p[1], p[2]}); break;
    case RENDER_CMD_FBO_PEEK: {
        RenderFboPeekPayload peek;
        std::memcpy(&peek, payload, sizeof peek);
        // The destination address crosses the ring as an integer, so the sender's buffer must stay
        // alive until this record has run.
        gl_fbo_read_logged(peek.x, peek.y, peek.w, peek.h, reinterpret_cast<u16*>(static_cast<uintptr_t>(peek.out)),
                           COH_PEEK);
        break;
    }
    case RENDER_CMD_DYNRES_STEP: {
        RenderDynresStepPayload step;
        std::memcpy(&step, payload, sizeof step);
        // The flag and the context are set before the switch, so code running inside
        // dynres_switch_scale can query both; the flag drops as soon as it returns.
        ex.dynres_step_in_progress = 1;
        std::memcpy(ex.dynres_step_context, step.context, sizeof step.context);
        dynres_switch_scale(step.scale);
        ex.dynres_step_in_progress = 0;
        break;
    }
    default: break;
    }
}

}  // namespace

void render_execute_command(void*, const RenderCommandHeader* header, const void* payload) {
    const u16 tag = static_cast<u16>(header->tag);
    // A tag of 9, which is 1 + 4 x 2, gives wide 1, alternate 0 and class 2.
    gl_prim_wide.prim_wide = tag & 1;
    gl_prim_wide.prim_wide_alt = (tag >> 1) & 1;
    gl_prim_wide.prim_wide_class = (tag >> 2) & 3;
    // Returns before the opening test below, so a boundary never starts a frame: time is counted
    // from the first real record after it.
    if (header->op == RENDER_CMD_FRAME_BOUNDARY) {
        if (ex.cost.timed_frame_open) render_timing_close_frame();
        return;
    }
    if (!ex.cost.timed_frame_open && (timing_wanted.load() || frame_generation_enabled())) render_timing_open_frame();
    const int op = header->op;
    if (frame_generation_enabled() && op >= 1 && op <= RENDER_CMD_LAST) {
        frame_gen_record_command(header, payload);
        // Vertex hints matter to frame generation alone. When it is off, they fall through to
        // run_own, which ignores them.
        if (op == RENDER_CMD_FRAME_GEN_VERTICES) {
            gl_prim_wide.prim_wide = 0;
            return;
        }
    }
    const s32* p = words(payload);
    // Commands 1 to 27 and 39 to 41 have a slot in the direct table. A new command outside these
    // ranges needs its own case in run_own, or it does nothing.
    if ((op >= RENDER_CMD_SET_SEMI_TRANSPARENCY && op <= RENDER_CMD_WIDE_FILL_MARGINS) ||
        (op >= RENDER_CMD_SET_PRECISE_DEPTH && op <= RENDER_CMD_SET_DITHER))
        run_direct(op, p, payload);
    else
        run_own(header, p, payload);
    // Cleared so that drawing done between records is not taken for a wide primitive; the other
    // two fields keep their values until the next record.
    gl_prim_wide.prim_wide = 0;
}

void render_execute_reset() {
    ex.present_skipped_last = 0;
    ex.wide = GlWideState{};
    // The timer queries belong to the context of an earlier period: they are
    // looked up and made again.
    ex.cost = FrameCost{};
    gl_prim_wide = GlPrimWide{};
}

GlWideState render_wide_state() { return ex.wide; }
void render_set_wide_state(const GlWideState& state) { ex.wide = state; }
int render_dynres_step_in_progress() { return ex.dynres_step_in_progress; }
// Points at the live storage: the values outlast the step and are overwritten by the next one.
const s32* render_dynres_step_context() { return ex.dynres_step_context; }

// ---- frame cost measurement ----

void render_timing_open_frame() {
    FrameCost& c = ex.cost;
    resolve_timer_mode();
    c.timed_frame_open = 1;
    c.segment_overflow = c.timing_paused = 0;
    c.paused_ns = 0;
    c.frame_start_ns = render_clock_ns();
    // The idle and present-wait counters only grow, so their values are noted here and the
    // increase is subtracted at the close.
    c.idle_at_start = render_idle_ns();
    c.present_idle_at_start = present_wait_ns.load();
    // A slot may not be reused while its results are pending. With frame_index 12 and
    // result_cursor 4 all eight are taken, so this frame gets CPU time only.
    c.gpu_queries_active = c.gpu_timer_mode == 1 && c.frame_index - c.result_cursor < kTimingSlots;
    if (c.gpu_queries_active) {
        c.segments[c.frame_index & (kTimingSlots - 1)] = 1;
        begin_segment();
    }
}

void render_timing_close_frame() {
    FrameCost& c = ex.cost;
    // A frame with too many segments has incomplete GPU time, so it adds to dropped and to no
    // total or average. The running query must still be ended, and the cursor moves past the frame
    // so that collect_results never reads it.
    if (c.segment_overflow) {
        c.timed_frame_open = 0;
        if (c.gpu_queries_active) {
            gl.EndQuery(GL_TIME_ELAPSED);
            ++c.frame_index;
            c.result_cursor = c.frame_index;
        }
        timing.dropped.fetch_add(1);
        return;
    }
    c.timed_frame_open = 0;
    const u64 now = render_clock_ns();
    // Time spent waiting for records, for presents or while suspended is not work: 16 ms of wall
    // time with 10 ms waited leaves 6 ms of CPU cost.
    const s64 waited = static_cast<s64>(render_idle_ns() - c.idle_at_start) +
                       static_cast<s64>(present_wait_ns.load() - c.present_idle_at_start) +
                       static_cast<s64>(c.paused_ns);
    const s64 cpu_signed = static_cast<s64>(now - c.frame_start_ns) - waited;
    // The clocks and counters are read at slightly different moments, so the difference can dip
    // below zero and, unsigned, would become huge.
    const u64 cpu = cpu_signed > 0 ? static_cast<u64>(cpu_signed) : 0;
    if (!c.gpu_queries_active) {
        timing.cpu_ns.fetch_add(cpu);
        timing.cost_ns.fetch_add(cpu);
        timing.frames.fetch_add(1);
        smooth(&c.cpu_seconds, &c.cpu_seen, static_cast<double>(cpu) / 1e9);
    } else {
        gl.EndQuery(GL_TIME_ELAPSED);
        // Kept until the GPU result arrives, so that the maximum compares both times of the same
        // frame.
        c.slot_cpu_ns[c.frame_index & (kTimingSlots - 1)] = cpu;
        ++c.frame_index;
    }
    // Also runs after a frame without queries, which is what frees slots once all were pending.
    if (c.gpu_timer_mode == 1) collect_results();
}

void render_timing_mark_overflow() { ex.cost.segment_overflow = 1; }

// Ends the current query as well as the CPU count, leaving GL_TIME_ELAPSED free until the resume.
// Repeated calls, or calls with no frame open, do nothing, so pairs do not nest.
void render_timing_suspend() {
    FrameCost& c = ex.cost;
    if (!c.timed_frame_open || c.timing_paused) return;
    c.timing_paused = 1;
    c.pause_start_ns = render_clock_ns();
    if (c.gpu_queries_active) gl.EndQuery(GL_TIME_ELAPSED);
}

void render_timing_resume() {
    FrameCost& c = ex.cost;
    if (!c.timing_paused) return;
    c.timing_paused = 0;
    c.paused_ns += render_clock_ns() - c.pause_start_ns;
    if (!c.gpu_queries_active) return;
    // A further segment of the frame's GPU time; past the last one the
    // frame is not measured.
    s32& segments = c.segments[c.frame_index & (kTimingSlots - 1)];
    if (segments < kSegments)
        ++segments;
    else
        c.segment_overflow = 1;
    // Started even after an overflow, reusing the last query, because the next suspend or close
    // will end a query and needs one active.
    begin_segment();
}
int render_timing_frame_open() { return ex.cost.timed_frame_open; }
int render_timing_wanted() { return timing_wanted.load(); }

// Returns the previous setting, so a caller can restore it.
int render_set_gpu_timing(int on) { return timing_wanted.exchange(on != 0); }

// Each total is loaded separately, so a frame finishing in between may show in some fields and not
// in others.
void render_timing_stats(GlTimingStats* out) {
    if (!out) return;
    out->frames = timing.frames.load();
    out->cost_ns = timing.cost_ns.load();
    out->cpu_ns = timing.cpu_ns.load();
    out->gpu_ns = timing.gpu_ns.load();
    out->gpu_frames = timing.gpu_frames.load();
    out->dropped = timing.dropped.load();
}

// Smoothed values, zero until the first measured frame after a reset.
double render_frame_cpu_seconds() { return ex.cost.cpu_seconds; }
double render_frame_gpu_seconds() { return ex.cost.gpu_seconds; }

u64 render_presents_queued() { return presents_queued.load(); }
u64 render_presents_stale() { return presents_stale.load(); }
void render_count_present_queued() { presents_queued.fetch_add(1); }
void render_count_present_stale() { presents_stale.fetch_add(1); }
void render_add_present_wait(u64 ns) { present_wait_ns.fetch_add(ns); }

// ---- statistics JSON ----

namespace {

// Appends to a fixed buffer, keeping len below size and the text terminated. Once something does
// not fit, later additions are ignored.
struct JsonOut {
    char* buf;
    size_t size;
    size_t len = 0;
    bool full = false;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (full) return;
        va_list args;
        va_start(args, fmt);
        const int n = std::vsnprintf(buf + len, size - len, fmt, args);
        va_end(args);
        // vsnprintf returns the length it wanted, without the terminator. With 6 bytes left, 5
        // characters fit; 6 are cut short and len becomes size - 1.
        if (n < 0 || static_cast<size_t>(n) >= size - len) {
            len = size - 1;
            full = true;
            return;
        }
        len += static_cast<size_t>(n);
    }
};

}  // namespace

// Writes bare members without an opening brace, for the caller to place inside an object. Returns
// the length written, at most size - 1, and 0 for a null or empty buffer.
int render_thread_json(char* out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    RenderThreadStats s{};
    render_worker_stats(&s);
    RenderAcquireRecord log[16];
    const int n = render_recent_acquires(log, 16);
    using ull = unsigned long long;
    JsonOut j{out, size};
    j.add("\"active\":%d,\"held\":%d,\"max_frames\":%d,", render_threaded_mode(), s.held, s.max_frames);
    j.add("\"records\":%llu,\"bytes\":%llu,\"frames_produced\":%llu,\"frames_consumed\":%llu,", ull(s.records),
          ull(s.bytes), ull(s.frames_produced), ull(s.frames_consumed));
    j.add("\"presents\":%llu,\"presents_stale\":%llu,", ull(presents_queued.load()), ull(presents_stale.load()));
    j.add("\"acquires\":%llu,\"releases\":%llu,\"oversize\":%llu,\"backpressure_waits\":%llu,", ull(s.acquires),
          ull(s.releases), ull(s.oversize), ull(s.backpressure_waits));
    j.add("\"backpressure_ms\":%.3f,\"ring_full_waits\":%llu,", static_cast<double>(s.backpressure_ns) / 1e6,
          ull(s.ring_full_waits));
    j.add("\"ring_full_ms\":%.3f,\"acquire_ms\":%.3f,\"render_busy_ms\":%.3f,\"render_idle_ms\":%.3f,",
          static_cast<double>(s.ring_full_ns) / 1e6, static_cast<double>(s.acquire_ns) / 1e6,
          static_cast<double>(s.render_busy_ns) / 1e6, static_cast<double>(s.render_idle_ns) / 1e6);
    j.add("\"ring_high_water\":%llu,\"recent_acquires\":[", ull(s.ring_high_water));
    for (int i = 0; i < n; ++i)
        j.add("%s{\"frame\":%llu,\"wait_us\":%.1f,\"reason\":\"%s\"}", i ? "," : "", ull(log[i].frame),
              static_cast<double>(log[i].wait_ns) / 1e3, log[i].reason);
    j.add("],");
    // Skipped once the buffer is full; a negative result counts as nothing written, so len cannot
    // move backwards.
    if (!j.full) j.len += static_cast<size_t>(std::max(0, present_thread_json(out + j.len, size - j.len)));
    return static_cast<int>(std::min(j.len, size - 1));
}
