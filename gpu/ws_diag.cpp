// Widescreen diagnostics: the census CSV, the backdrop-adjustment ring, the
// interface-group report, the state record, and the split-viewport layout.
#include "core/memory/bus.h"
#include "gpu/display.h"
#include "gpu/gpu_internal.h"
#include "gpu/ws.h"
#include "gpu/ws_internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

// Reports what the widescreen layer has decided, as CSV, JSON members and one state record, and
// works out how the extra columns are shared between the two sides of an off-centre view. The
// state record and the public layout call both go through compute_layout, which caches its result
// in the shared `diag` record under the frame number. The backdrop log and the split override live
// in `diag` too, so a reset drops all of them together. The JSON writers append through put(), so
// text that does not fit is left out as a whole piece.
int ws_ui_dropped(int i, u8* op, u16* rank, s32* x, s32* w, s32* y, s32* h);

namespace {

// gpu_ws_log_backdrop fills this by position, in an order that differs from its own parameters, so
// the fields must not be reordered alone.
struct BackdropEvent {
    u32 f, pc;
    s32 o, fin;
    u32 base, dl;
    s32 k, wc, ext, cam, cnt;
};

// An all-ones frame means that no layout has been computed. In a computed one, left, right and
// both pads add up to twice the extra columns of one side.
struct ViewLayout {
    s32 left = 0, right = 0, shift = 0, pad[2] = {};
    u32 frame = 0xFFFFFFFFu;
};

struct Diag {
    BackdropEvent ring[512];
    // Counts the events logged since the reset, not the slots in use. Its low nine bits pick the
    // slot, which ties the ring length to 512.
    u32 seq = 0;
    ViewLayout layout;
    bool override_on = false;
    int override_lo = 0, override_hi = 0;
};
Diag diag;

// Appends to buf at *len while room remains; returns false when it did not fit.
bool put(char* buf, int size, int* len, const char* fmt, ...) {
    if (!buf || *len >= size) return false;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + *len, static_cast<size_t>(size - *len), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the text needed without its terminator, so n equal to the room
    // left is a miss too: with 10 bytes free, 9 characters fit and 10 do not.
    if (n < 0 || n >= size - *len) {
        // Cuts the partial text off at the old end. *len has not moved, so a shorter piece can
        // still be appended later.
        buf[*len] = 0;
        return false;
    }
    *len += n;
    return true;
}

}  // namespace

void gpu_ws_diag_reset() { diag = Diag{}; }

// Writes the entries whose frame lies in a..b, both ends included. Returns the number of rows, 0
// for an empty census, or -1 when path is null or cannot be opened.
int gpu_ws_census_write_csv(u32 a, u32 b, const char* path) {
    const u64 count = gpu_ws_census_ring();
    // Tested before the file is opened, because opening for writing would empty an existing file.
    if (count == 0 || !gpu_census_entry(count - 1)) return 0;
    std::FILE* f = path ? std::fopen(path, "w") : nullptr;
    if (!f) return -1;
    std::fputs("frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n", f);
    // Looks back over at most the newest 2,097,152 sequence numbers.
    const u64 n = std::min<u64>(count, 0x200000);
    int rows = 0;
    for (u64 seq = count - n; seq < count; ++seq) {
        const GpuCensusEntry* e = gpu_census_entry(seq);
        if (!e || e->frame < a || e->frame > b) continue;
        std::fprintf(f, "%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", e->frame, e->source_addr,
                     e->cam_x, e->cam_y, e->first_x, e->first_y, e->min_x, e->max_x, e->base_x,
                     e->opcode, e->tagged);
        rows += 1;
    }
    std::fclose(f);
    return rows;
}

void gpu_ws_log_backdrop(u32 pc, int k, int wc, s32 o, s32 fin, s32 ext, s32 cam, s32 cnt,
                         u32 base, u32 dl) {
    diag.ring[diag.seq & 0x1FF] = BackdropEvent{ws_now(), pc, o, fin, base, dl, k, wc, ext, cam, cnt};
    diag.seq += 1;
}

// Writes members for an enclosing JSON object, without its braces, and returns their length.
int gpu_ws_backdrop_ring_json(char* buf, int size) {
    int len = 0;
    if (!buf || size <= 0) return 0;
    buf[0] = 0;
    const u32 n = std::min<u32>(diag.seq, 512);
    put(buf, size, &len, "\"seq\":%u,\"n\":%d,\"ents\":[", diag.seq, static_cast<int>(n));
    // An entry is under 200 bytes even with its widest numbers, so the closing bracket still fits
    // after the last one. "n" gives the events held, even if the list stops early.
    for (u32 i = 0; i < n && size - len >= 200; ++i) {
        // Oldest first: with seq at 600, n is 512 and the walk runs from slot 88 round to slot 87.
        const BackdropEvent& e = diag.ring[(diag.seq - n + i) & 0x1FF];
        put(buf, size, &len,
            "%s{\"f\":%u,\"pc\":\"%08x\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":%d,"
            "\"cam\":%d,\"cnt\":%d,\"base\":\"%08x\",\"dl\":\"%08x\"}",
            i ? "," : "", e.f, e.pc, e.k, e.wc, static_cast<s16>(e.o), static_cast<s16>(e.fin),
            e.ext, e.cam, e.cnt, e.base, e.dl);
    }
    put(buf, size, &len, "]");
    return len;
}

int gpu_ws_ui_groups_json(char* buf, int size) {
    int len = 0;
    if (!buf || size <= 0) return 0;
    buf[0] = 0;
    const WsUiLists& u = ws_frame.ui;
    UiSquashCounters c;
    gpu_ws_ui_counters(&c);
    int o = 0;
    if (!gpu_ws_wide_geometry(&o, nullptr, nullptr, nullptr)) o = 0;
    put(buf, size, &len,
        "\"active\":%d,\"squash\":%d,\"dense\":%d,\"rank\":%d,\"disp_x\":%d,\"disp_w\":%d,"
        "\"join_gap\":%d,\"rejected\":{\"opcode\":%u,\"not_axis\":%u,\"degenerate\":%u,"
        "\"too_big\":%u,\"cap\":%u,\"rank\":%u,\"stale\":%u},\"stale_why\":[%u,%u,%u,%u,%u],"
        "\"stale_addr\":\"0x%08X\",\"backing_panels\":%u,\"enclosed_parts\":%u,\"n\":%u,",
        ws_squash_active() ? 1 : 0, ws.set.auto_ui_squash ? 1 : 0, u.dense,
        u.anchor_rank == 0xFFFF ? -1 : static_cast<int>(u.anchor_rank), o,
        gpu_ws_draw_base_width(), 24, c.rejected_opcode, c.rejected_not_axis,
        c.rejected_degenerate, c.rejected_too_big, c.rejected_cap, c.rejected_rank, c.stale,
        c.stale_why[1], c.stale_why[2], c.stale_why[3], c.stale_why[4], c.stale_why[5],
        c.stale_addr, c.backing_panels, c.enclosed_parts, u.item_count);
    put(buf, size, &len, "\"rank_dropped\":[");
    u8 op;
    u16 rank;
    s32 x, w, y, h;
    // ws_ui_dropped comes first in the condition because it fills the fields and also ends the
    // list by returning 0.
    for (int i = 0; ws_ui_dropped(i, &op, &rank, &x, &w, &y, &h) && size - len > 120; ++i)
        put(buf, size, &len, "%s{\"op\":\"%02x\",\"rank\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d}",
            i ? "," : "", op, rank, x, w, y, h);
    put(buf, size, &len, "],\"items\":[");
    for (u32 i = 0; i < u.item_count && size - len > 220; ++i) {
        const UiItem& it = u.items[i];
        const int cy = it.y0 + it.h0 / 2;
        // Bands are 24 lines high, chosen by the item's middle and numbered modulo 32: y0 90 and
        // h0 20 give cy 100 and band 4.
        const u32 band = cy < 0 ? 0 : static_cast<u32>(cy / 24) & 0x1F;
        put(buf, size, &len,
            "%s{\"i\":%u,\"op\":\"%02x\",\"key\":\"%08x\",\"root\":%u,\"x\":%d,\"w\":%d,\"y\":%d,"
            "\"h\":%d,\"band\":%u,\"family\":%u,\"anchor\":%d,\"src\":\"%08x\"}",
            i ? "," : "", i, it.op, it.key, static_cast<u32>(it.root), it.x, it.w, it.y0, it.h0,
            band, it.op < 0x60 ? 1u : 2u, it.anchor, it.src);
    }
    put(buf, size, &len, "]");
    return len;
}

// The unset frame number lets compute_layout work again within the same frame. The override stays
// as it was.
void gpu_ws_view_layout_clear() {
    diag.layout = ViewLayout{};
}

// lo and hi replace the values read through viewport_split[1] and [2], but all four addresses must
// still be set. A layout already cached for this frame is kept.
bool gpu_ws_set_viewport_split_override(bool enable, int lo, int hi) {
    diag.override_on = enable;
    diag.override_lo = lo;
    diag.override_hi = hi;
    return enable;
}

// The split-viewport layout of the current frame, computed once per frame
// while the split description is complete.
static void compute_layout() {
    const u32* a = ws.margins.viewport_split;
    ViewLayout& l = diag.layout;
    const u32 now = ws_now();
    // Leaving here or at the width test keeps the earlier layout, which the readers accept for one
    // more frame.
    if (l.frame == now || !a[0] || !a[1] || !a[2] || !a[3] || !gpu_ws_native_wide_on()) return;
    DisplayArea da;
    gpu_get_display_area(&da);
    if (da.width > 384) return;
    const int e = gpu_ws_extra_columns();
    const int x = static_cast<s16>(mem_read16(a[0]));
    const int lo = diag.override_on ? diag.override_lo : static_cast<s16>(mem_read16(a[1]));
    const int hi = diag.override_on ? diag.override_hi : static_cast<s16>(mem_read16(a[2]));
    l = ViewLayout{};
    l.frame = now;
    // The even split stands when the byte at a[3] is zero, x lies outside lo..hi or there are no
    // extra columns.
    l.left = l.right = e;
    if ((mem_read8(a[3]) & 0xFF) == 0 || hi < x || x < lo || e <= 0 || hi < lo) return;
    // Neither side gets more than its room up to lo or hi, and what one cannot use is offered to
    // the other. With e 50, x 120, lo 100 and hi 400, d is 20, r and right are 80, left is 20 and
    // shift is -30.
    const int d = x - lo, r = 2 * e - std::min(d, e);
    l.right = std::min(hi - x, r);
    const int t = 2 * e - l.right;
    l.left = std::min(d, t);
    // Columns that neither side can use become padding, with an odd one on the right. With hi 150
    // in the same case, right is 30, t 70, left 20, both pads 25 and shift -5.
    l.pad[0] = (t - l.left) / 2;
    l.pad[1] = t - l.left - l.pad[0];
    l.shift = l.left + l.pad[0] - e;
}

void gpu_ws_view_layout(s32 out[5]) {
    compute_layout();
    const int e = gpu_ws_extra_columns();
    const ViewLayout& l = diag.layout;
    // The test for the unset value matters at frame 0, where 0 - 0xFFFFFFFF wraps to 1 and an
    // empty layout would pass as recent.
    if (l.frame != 0xFFFFFFFFu && ws_now() - l.frame <= 1) {
        out[0] = l.left;
        out[1] = l.right;
        out[2] = l.shift;
        out[3] = l.pad[0];
        out[4] = l.pad[1];
        return;
    }
    out[0] = out[1] = e;
    out[2] = out[3] = out[4] = 0;
}

// Follows the same rule as gpu_ws_view_layout with separate outputs; pad must have room for two
// values.
static void view_layout(s32* left, s32* right, s32* shift, s32* pad) {
    compute_layout();
    const int e = gpu_ws_extra_columns();
    const ViewLayout& l = diag.layout;
    if (l.frame != 0xFFFFFFFFu && ws_now() - l.frame <= 1) {
        *left = l.left;
        *right = l.right;
        *shift = l.shift;
        pad[0] = l.pad[0];
        pad[1] = l.pad[1];
        return;
    }
    *left = *right = e;
    *shift = pad[0] = pad[1] = 0;
}

// Not a pure read: through view_layout it may compute and cache this frame's layout.
void gpu_ws_get_state(WidescreenState* out) {
    if (!out) return;
    WidescreenState s{};
    const WsAspect& a = ws.aspect;
    const bool is2d = gpu_ws_is_2d_scene() != 0;
    s.configured = a.squash_num != a.squash_den;
    s.active = s.configured && !is2d;
    s.game_mode = gpu_ws_gameplay_state_check();
    s.present_native_43 = is2d;
    s.x_margin = gpu_ws_cull_x_margin();
    s.activation_margin = gpu_ws_bias_amount();
    s.squash[0] = a.squash_den;
    s.squash[1] = a.squash_num;
    s.mode = a.mode;
    s.nw_extra = is2d ? 0 : gpu_ws_extra_width();
    DisplayArea da;
    gpu_get_display_area(&da);
    // Only the first split address is checked here. If another is unset and no recent layout is
    // cached, view_layout falls back to the even split.
    s.view_anchor = ws.margins.viewport_split[0] != 0 && a.mode == 2 && !is2d && da.width <= 384;
    if (s.view_anchor) {
        view_layout(&s.view_left, &s.view_right, &s.view_shift, s.view_padding);
    } else {
        const int e = a.mode == 2 ? gpu_ws_extra_columns() : 0;
        s.view_left = s.view_right = e;
    }
    s.cur_frame = ws_now();
    s.bg2d_generations = 0;
    const WsDecision& d = ws_frame.decision;
    s.last_tag_frame = d.last_tag_frame;
    s.last_3d_frame = gpu_exec.last_3d_frame;
    s.gte_verts = d.gte_prev_frame_vertices;
    s.last_world3d_frame = d.last_world3d_frame;
    s.ovh_prims = gpu_exec.ovh_prims;
    s.last_ovh_frame = gpu_exec.last_ovh_frame;
    const WsUiLists& u = ws_frame.ui;
    s.auto_ui.configured = ws.set.auto_ui_squash;
    s.auto_ui.in_place = ws.set.auto_ui_anchor_in_place;
    s.auto_ui.dense = u.dense;
    s.auto_ui.ot_rank = u.anchor_rank == 0xFFFF ? -1 : u.anchor_rank;
    s.auto_ui.candidates = u.item_count;
    s.auto_ui.transforms = gpu_ws_ui_transforms();
    AspectConeCounters cc;
    AngleCounters ac;
    // Fills both counter sets and writes the queue high-water marks straight into the record.
    gpu_ws_cull_counters(&cc, s.aspect_cone.queue_highwater, &ac);
    s.aspect_cone.calls = cc.calls;
    s.aspect_cone.identity_43 = cc.identity_43;
    s.aspect_cone.vanilla_keep = cc.vanilla_keep;
    s.aspect_cone.visible_keep = cc.visible_keep;
    s.aspect_cone.guard_keep = cc.guard_keep;
    s.aspect_cone.hysteresis_keep = cc.hysteresis_keep;
    s.aspect_cone.outside_reject = cc.outside_reject;
    s.aspect_cone.queue_reject = cc.queue_reject;
    s.angle.calls = ac.calls;
    s.angle.identity_43 = ac.identity_43;
    s.angle.max_vanilla = ac.max_vanilla;
    s.angle.max_widened = ac.max_widened;
    const WsCoverage& c = ws_frame.coverage;
    s.backdrop.veto = 0;
    s.backdrop.eval_frame = c.eval_frame;
    s.backdrop.rects = c.rects;
    // Holds for frame differences 0 to 6 from reveal_frame, and only while last_short still names
    // that frame.
    s.backdrop.full = c.reveal && c.last_short == c.reveal_frame && ws_now() - c.reveal_frame < 7;
    s.backdrop.short_ = c.short_;
    s.backdrop.x[0] = c.min_x;
    s.backdrop.x[1] = c.max_x;
    s.backdrop.reveal = c.reveal;
    s.backdrop.canon_pct = c.canon_pct;
    s.backdrop.left_pct = c.left_pct;
    s.backdrop.right_pct = c.right_pct;
    s.backdrop.last_short = c.last_short;
    s.backdrop.evaluations = c.evaluations;
    s.backdrop.short_frames = c.short_frames;
    *out = s;
}
