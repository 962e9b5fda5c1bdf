// GPU diagnostics records. Filled by the GP0 port and GP0 execution, read
// by the diagnostics commands; nothing here is saved or reset.
#include "gpu/gpu_diag.h"

#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "core/cpu/cpu_state.h"
#include "core/gte/gte_geom.h"
#include "core/memory/bus.h"
#include "core/pgxp/pgxp.h"
#include "gl/gl_backend.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"

// Collects what the GPU is doing while commands run and hands it out on request. The open hooks
// start a transfer record holding rectangle, guest registers and frame; the word hooks then add to
// whichever record is open, and the history getters copy fields out by index. Records live in one
// static Diag object, beside two counter structures exported to the other GPU files. The
// correction switches sit here too, and changing one re-evaluates whether the precision shadow is
// needed.
GpuCounters gpu_counters;
GpuVertexStats gpu_vstats;

namespace {

// Guest register numbers.
constexpr int REG_A0 = 4, REG_A1 = 5, REG_S1 = 17, REG_S2 = 18, REG_SP = 29, REG_RA = 31;

struct UploadEntry {
    u16 x, y, w, h;
    u32 first[4];
    u32 words;
    u32 func, sp, ra, s1, s2, a0, a1;
    u32 frame;
    u32 stk[10];
};

struct ReadEntry {
    u16 x, y, w, h;
    u32 func, sp, s1;
    u32 first[4];
    u32 reads;
    u32 frame;
};

constexpr int UPLOAD_ENTRIES = 128;
// Must stay a power of two, because ring slots are found by masking with READ_ENTRIES - 1.
constexpr int READ_ENTRIES = 256;
constexpr int CAPTURE_QUADS = 32;

struct Diag {
    UploadEntry uploads[UPLOAD_ENTRIES];
    // Doubles as the index of the next free slot and stops at UPLOAD_ENTRIES.
    s32 upload_count = 0;
    // Index of the upload that receives words, or -1 when words are to be dropped.
    s32 upload_open = -1;
    ReadEntry reads[READ_ENTRIES];
    // Counts past the ring size; the low eight bits give the next slot to write.
    u64 read_total = 0;
    s32 read_open = -1;
    bool capture_on = false;
    int capture_count = 0;
    GpuCapturedQuad captured[CAPTURE_QUADS];
};
Diag diag;

// Any one consumer is enough to need the shadow: texture correction, GTE geometry, precise NCLIP
// or projection correction. Both switch setters call this after storing their new value, since it
// reads the stored flags.
void update_precise_tracking() {
    int need;
    if (gpu_vstats.texture_correction_on)
        need = 1;
    else if (gte_geom_enabled() || gpu_ws_precise_nclip())
        need = 1;
    else
        need = gpu_vstats.projection_correction_on;
    pgxp_alloc_shadow(need);
}

}  // namespace

void gpu_diag_reset() {
    diag = Diag{};
    gpu_counters = GpuCounters{};
    // The two correction switches are part of this structure, so they return to off with the
    // counts.
    gpu_vstats = GpuVertexStats{};
}

void gpu_diag_upload_open(u16 x, u16 y, u16 w, u16 h) {
    // Closed before the capacity check, so the words of a 129th upload are dropped instead of
    // being added to the 128th.
    diag.upload_open = -1;
    if (diag.upload_count >= UPLOAD_ENTRIES) return;
    UploadEntry& e = diag.uploads[diag.upload_count];
    e = UploadEntry{};
    e.x = x;
    e.y = y;
    e.w = w;
    e.h = h;
    e.func = current_func;
    e.frame = gpu_frame_number();
    // Without published registers, the register and stack fields keep the zeros set above.
    if (const u32* r = cpu_published_gprs()) {
        e.sp = r[REG_SP];
        e.ra = r[REG_RA];
        e.s1 = r[REG_S1];
        e.s2 = r[REG_S2];
        e.a0 = r[REG_A0];
        e.a1 = r[REG_A1];
        const u32 base = e.sp & mem_ram_mask & 0x7FFFFF;
        // Stops at the end of RAM. With 2 MB and a mask of 0x1FFFFF, sp 0x801FFFF0 gives base
        // 0x1FFFF0, so four words are read and stk[4] to stk[9] stay zero.
        for (u32 k = 0; k < 10 && base + 4 * (k + 1) <= mem_ram_size(); ++k)
            e.stk[k] = mem_read32(e.sp + 4 * k);
    }
    diag.upload_open = diag.upload_count++;
}

void gpu_diag_upload_word(u32 word) {
    if (diag.upload_open < 0) return;
    UploadEntry& e = diag.uploads[diag.upload_open];
    // Only the first four words are kept, but the count goes on, so it can be compared with the
    // rectangle's size.
    if (e.words < 4) e.first[e.words] = word;
    e.words += 1;
}

void gpu_diag_read_open(u16 x, u16 y, u16 w, u16 h) {
    const int i = static_cast<int>(diag.read_total & (READ_ENTRIES - 1));
    ReadEntry& e = diag.reads[i];
    // The slot may hold a read from 256 transfers ago; without clearing, its word count would
    // carry over and first[] would not be refilled.
    e = ReadEntry{};
    e.x = x;
    e.y = y;
    e.w = w;
    e.h = h;
    e.func = current_func;
    e.frame = gpu_frame_number();
    if (const u32* r = cpu_published_gprs()) {
        e.sp = r[REG_SP];
        e.s1 = r[REG_S1];
    }
    diag.read_total += 1;
    diag.read_open = i;
}

void gpu_diag_read_word(u32 result, bool ended) {
    if (diag.read_open < 0) return;
    ReadEntry& e = diag.reads[diag.read_open];
    if (e.reads < 4) e.first[e.reads] = result;
    e.reads += 1;
    // The last word is stored before the record closes; later words are ignored until the next
    // open.
    if (ended) diag.read_open = -1;
}

void gpu_diag_capture_quad(const int* xs, const int* ys, const u32* colours) {
    // Quads beyond the 32nd are dropped, so a capture keeps the earliest ones.
    if (!diag.capture_on || diag.capture_count >= CAPTURE_QUADS) return;
    GpuCapturedQuad& q = diag.captured[diag.capture_count++];
    for (int k = 0; k < 4; ++k) {
        q.x[k] = xs[k];
        q.y[k] = ys[k];
        q.colour[k] = colours[k];
    }
}

int a0_history_count() { return diag.upload_count; }

int a0_history_entry(int i, int* x, int* y, int* w, int* h, u32* fw0, u32* fw1, int* words) {
    // A bad index returns 0 and leaves the outputs untouched. On success they are written without
    // null checks, so callers must pass every pointer.
    if (i < 0 || i >= diag.upload_count) return 0;
    const UploadEntry& e = diag.uploads[i];
    *x = e.x;
    *y = e.y;
    *w = e.w;
    *h = e.h;
    *fw0 = e.first[0];
    *fw1 = e.first[1];
    *words = static_cast<int>(e.words);
    return 1;
}

int a0_history_entry_context(int i, u32* func, u32* sp, u32* ra, u32* s1, u32 stk[10]) {
    if (i < 0 || i >= diag.upload_count) return 0;
    const UploadEntry& e = diag.uploads[i];
    *func = e.func;
    *sp = e.sp;
    *ra = e.ra;
    *s1 = e.s1;
    for (int k = 0; k < 10; ++k) stk[k] = e.stk[k];
    return 1;
}

int a0_history_entry_extra(int i, u32* s2, u32* a0, u32* a1, u32* frame) {
    if (i < 0 || i >= diag.upload_count) return 0;
    const UploadEntry& e = diag.uploads[i];
    *s2 = e.s2;
    *a0 = e.a0;
    *a1 = e.a1;
    *frame = e.frame;
    return 1;
}

u64 c0_history_total() { return diag.read_total; }
int c0_history_count() {
    return diag.read_total < READ_ENTRIES ? static_cast<int>(diag.read_total) : READ_ENTRIES;
}

namespace {
// Maps an index counted from the oldest kept read to its ring slot; null when out of range.
const ReadEntry* read_entry(int i) {
    if (i < 0 || i >= c0_history_count()) return nullptr;
    // Once the ring has wrapped, the next slot to write is also the oldest. After 300 reads, i = 0
    // gives 300 & 255 = 44, which holds read number 44 counted from zero, the first of the last
    // 256.
    const u64 slot = diag.read_total > READ_ENTRIES ? diag.read_total + static_cast<u64>(i)
                                                    : static_cast<u64>(i);
    return &diag.reads[slot & (READ_ENTRIES - 1)];
}
}  // namespace

int c0_history_entry(int i, int* x, int* y, int* w, int* h, u32* func, u32* sp, u32* s1,
                     u32* fw0, u32* fw1, int* reads) {
    const ReadEntry* e = read_entry(i);
    if (!e) return 0;
    *x = e->x;
    *y = e->y;
    *w = e->w;
    *h = e->h;
    *func = e->func;
    *sp = e->sp;
    *s1 = e->s1;
    *fw0 = e->first[0];
    *fw1 = e->first[1];
    *reads = static_cast<int>(e->reads);
    return 1;
}

u32 c0_history_entry_frame(int i) {
    const ReadEntry* e = read_entry(i);
    // 0 also stands for a bad index, so check i against c0_history_count() first.
    return e ? e->frame : 0;
}

u64 gpu_gp0_write_count() { return gpu_counters.gp0_writes; }

void gpu_command_counters(u64* nop, u64* fill, u64* draw, u64* env, u64* copy) {
    *nop = gpu_counters.gp0_nop;
    *fill = gpu_counters.gp0_fill;
    *draw = gpu_counters.gp0_draw;
    *env = gpu_counters.gp0_env;
    *copy = gpu_counters.gp0_copy;
}

u32 gpu_opcode_count(u8 opcode) { return gpu_counters.opcode_counts[opcode]; }

void gpu_get_draw_env(GpuDrawEnv* out) {
    const GpuState& s = gpu_st;
    *out = GpuDrawEnv{static_cast<s32>(s.draw_area_left), static_cast<s32>(s.draw_area_top),
                      static_cast<s32>(s.draw_area_right), static_cast<s32>(s.draw_area_bottom),
                      s.draw_offset_x, s.draw_offset_y};
}

void gpu_quad_capture_start() {
    diag.capture_on = true;
    diag.capture_count = 0;
}

// Ends the capture and lends out the internal array. The quads stay there until a later capture or
// a reset overwrites them, so copy what must last.
int gpu_quad_capture_take(const GpuCapturedQuad** out) {
    diag.capture_on = false;
    *out = diag.captured;
    return diag.capture_count;
}

u64 gpu_ring_total() { return 0; }
u32 gpu_ring_capacity() { return 0; }
void gpu_ring_counts(u64* total, u64* held) {
    const u64 t = gpu_ring_total();
    if (total) *total = t;
    // With total and capacity both 0, this reports 0 held.
    if (held) *held = t < gpu_ring_capacity() ? t : gpu_ring_capacity();
}
int gpu_ring_max_words() { return 12; }
void gpu_ring_frames(u32* oldest, u32* newest) {
    if (oldest) *oldest = 0;
    if (newest) *newest = 0;
}
int gpu_frame_dump_fill(u32, GpuFrameDumpRecord*, int) { return 0; }
void gpu_capture_mark_hook(const void*) {}

void gpu_vertex_w_stats(u64* attempts, u64* armed, u64* no_correction, u64* no_source,
                        u64* no_depth) {
    const GpuVertexStats& s = gpu_vstats;
    if (attempts) *attempts = s.attempts;
    if (armed) *armed = s.armed;
    if (no_correction) *no_correction = s.no_correction;
    if (no_source) *no_source = s.no_source;
    if (no_depth) *no_depth = s.no_depth;
}

void gpu_set_texture_correction(int on) {
    gpu_vstats.texture_correction_on = on != 0;
    update_precise_tracking();
}

int gpu_texture_correction() { return gpu_vstats.texture_correction_on; }

void gpu_ws_set_projection_correction(int on) {
    gpu_vstats.projection_correction_on = on != 0;
    // Restarts the count on each call, even when the switch keeps its value.
    gpu_vstats.projection_vertices = 0;
    pgxp_set_depth_enabled(on);
    update_precise_tracking();
}

int gpu_projection_vertex_count(u64* out) {
    if (out) *out = gpu_vstats.projection_vertices;
    return gpu_vstats.projection_correction_on;
}

u16 gpu_vram_peek(int x, int y) {
    // The unsigned casts turn negative coordinates into huge values, so one comparison per axis
    // covers both ends; x = -1 becomes 4294967295.
    if (static_cast<unsigned>(x) >= 1024u || static_cast<unsigned>(y) >= 512u) return 0;
    return backend_vram_read(x, y);
}

int gpu_gl_vram_readable() {
    // The GL query is made only when the OpenGL backend is the active one.
    return render_backend_kind() == RENDERER_OPENGL && gl_vram_readable() != 0 ? 1 : 0;
}

int gpu_vram_dirty_verify_enabled() {
    static const EnvFlag verify{"PSX_NET_VRAM_DIRTY_VERIFY", EnvRule::OnUnlessEmptyOrLeadingZero};
    return verify.on() ? 1 : 0;
}

u64 gpu_pollhack_raises() { return gpu_core.pollhack_raise; }

void gpu_draw_offset_stats(s32* min, s32* max, u32* count) {
    // Reads the doff fields, not the frame_doff ones, whose minimum and maximum start at reversed
    // extremes.
    if (min) *min = gpu_core.doff_min;
    if (max) *max = gpu_core.doff_max;
    if (count) *count = gpu_core.doff_cnt;
}
