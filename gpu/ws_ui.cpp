// UI squash: the ordering-table pre-scan that finds the frame's interface
// primitives before the GPU runs the table, their grouping and anchors, and
// the invalidation of the result by the packets the DMA then transfers.
#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/ws.h"
#include "gpu/ws_internal.h"

#include <algorithm>
#include <iterator>
#include <new>

namespace {

// Scans an ordering table and keeps the 2D drawing commands that look like interface parts. The
// pre-scan follows the packet links, records each packet with a hash of its words, and turns
// accepted commands into items. It then keeps the items of the frontmost rank and those tied to
// them, compacts the list and has group_items give each item a root and an anchor. The lists live
// in ws_frame.ui; counters and the address index live in uirt. The note functions later compare
// transferred packets with those records and empty the lists on the first mismatch, so the scan
// must come before the transfer.
constexpr u32 MAX_LINKS = 0x40001;

struct UiRuntime {
    UiSquashCounters c{};
    struct Dropped {
        u8 op;
        u16 rank;
        s32 x, w, y, h;
    } dropped[8];
    // Counts at most eight entries; later drops show up only in rejected_rank.
    int dropped_count = 0;
    // Sorted index of the packet list (by address), valid for one generation.
    u16 index[WS_OT_PACKETS];
    u32 index_generation = 0xFFFFFFFFu;
    bool index_valid = false;
};
UiRuntime uirt;

WsUiLists& ui() { return ws_frame.ui; }

struct Box {
    int x0, y0, x1, y1;  // [x0, x1) x [y0, y1)
};

// Moves bit 10 into the sign bit and shifts back arithmetically, so the upper bits are ignored:
// 0x7FF gives -1 and 0x400 gives -1024.
int sx11(u32 w) { return static_cast<int>(static_cast<s32>(w << 21) >> 21); }
// Same for the y field in bits 16 to 26: 0x07FF0000 gives -1.
int sy11(u32 w) { return static_cast<int>(static_cast<s32>(w << 5) >> 21); }

// Ranges are half-open, so neighbours that merely touch, such as [0, 8) and [8, 16), do not
// overlap; gap gives 0 both for them and for real overlaps.
bool overlap(int a0, int a1, int b0, int b1) { return a0 < b1 && b0 < a1; }
int gap(int a0, int a1, int b0, int b1) { return std::max(0, std::max(a0, b0) - std::min(a1, b1)); }

bool encloses(const UiItem& o, const UiItem& i) {
    return o.x <= i.x && o.x + o.w >= i.x + i.w && o.y <= i.y && o.y + o.h >= i.y + i.h;
}

// Untextured kinds that can serve as a backdrop: the variable-size rectangle, the flat quad and
// the shaded quad.
bool panel_kind(u8 op) {
    return (op >= 0x60 && op <= 0x63) || (op >= 0x28 && op <= 0x2B) || (op >= 0x38 && op <= 0x3B);
}

// Sorts positions, not the packets, which stay in walk order. Positions are stored in 16 bits, so
// the packet list must not outgrow that range.
void build_index() {
    WsUiLists& u = ui();
    for (u32 i = 0; i < u.packet_count; ++i) uirt.index[i] = static_cast<u16>(i);
    std::sort(uirt.index, uirt.index + u.packet_count,
              [&](u16 a, u16 b) { return u.packets[a].addr < u.packets[b].addr; });
    uirt.index_generation = u.generation;
    uirt.index_valid = true;
}

// Rebuilds the index when it is flagged invalid or belongs to another generation, then does a
// lower-bound search. Any code that changes the packet list must therefore bump the generation or
// clear the flag. Returns null for an address that was not recorded.
const OtPacket* find_packet(u32 addr) {
    WsUiLists& u = ui();
    if (!uirt.index_valid || uirt.index_generation != u.generation) build_index();
    int lo = 0, hi = static_cast<int>(u.packet_count);
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (u.packets[uirt.index[mid]].addr < addr)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < static_cast<int>(u.packet_count) && u.packets[uirt.index[lo]].addr == addr)
        return &u.packets[uirt.index[lo]];
    return nullptr;
}

// Union-find grouping and anchors (relative to the display origin).
void group_items(int W, int o) {
    WsUiLists& u = ui();
    const int n = static_cast<int>(u.item_count);
    const bool in_place = ws.set.auto_ui_anchor_in_place;
    // L + R is twice the centre, so the tests split the width into thirds without dividing. With W
    // = 320, 10..50 gives 180 < 640 and anchors at 0, 140..180 gives 960 and anchors at 160, and
    // 280..310 gives 1770 > 1280 and anchors at 320.
    auto anchor_of = [&](int L, int R) {
        if (in_place) return L + (R - L) / 2;
        const s64 s = 3LL * R + 3LL * L;
        return s < 2LL * W ? 0 : s <= 4LL * W ? W / 2 : W;
    };
    // A dense list gets one shared centre anchor and skips the pairwise comparison below, whose
    // cost grows with the square of the item count.
    if (u.dense) {
        for (int i = 0; i < n; ++i) {
            u.items[i].anchor = o + W / 2;
            u.items[i].root = i;
        }
        return;
    }
    // Without memory each item becomes its own group, so root and anchor are still valid for every
    // item.
    int* parent = new (std::nothrow) int[static_cast<size_t>(n)];
    if (!parent) {
        for (int i = 0; i < n; ++i) {
            UiItem& it = u.items[i];
            it.anchor = o + anchor_of(it.x, it.x + it.w);
            it.root = i;
        }
        return;
    }
    // Halves the path while climbing, which keeps later lookups short.
    auto find = [&](int i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    for (int i = 0; i < n; ++i) parent[i] = i;
    for (int i = 0; i < n; ++i) {
        const UiItem& a = u.items[i];
        for (int j = i + 1; j < n; ++j) {
            const UiItem& b = u.items[j];
            const int hg = gap(a.x, a.x + a.w, b.x, b.x + b.w);
            const int vg = gap(a.y, a.y + a.h, b.y, b.y + b.h);
            // Three ways to join: stacked with at most 4 lines between; same key and at most 24
            // pixels apart sideways, with no row test because the key already mixes in a vertical
            // band; or consecutive in draw order and close both ways.
            const bool join = (overlap(a.x, a.x + a.w, b.x, b.x + b.w) && vg <= 4) ||
                              (a.key == b.key && hg <= 24) || (j == i + 1 && hg <= 24 && vg <= 4);
            if (!join) continue;
            const int ra = find(i), rb = find(j);
            // The smaller root wins, so a group's root is its lowest item index.
            if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
        }
    }
    // Extent of each group, kept at its root.
    struct Ext {
        int L, R;
    };
    Ext* ext = new (std::nothrow) Ext[static_cast<size_t>(n)];
    if (!ext) {
        delete[] parent;
        for (int i = 0; i < n; ++i) {
            UiItem& it = u.items[i];
            it.anchor = o + anchor_of(it.x, it.x + it.w);
            it.root = i;
        }
        return;
    }
    // Starts inverted so that the first member sets both ends.
    for (int i = 0; i < n; ++i) ext[i] = {0x7FFFFFFF, -0x7FFFFFFF};
    for (int i = 0; i < n; ++i) {
        const int r = find(i);
        ext[r].L = std::min(ext[r].L, u.items[i].x);
        ext[r].R = std::max(ext[r].R, u.items[i].x + u.items[i].w);
    }
    for (int i = 0; i < n; ++i) {
        const int r = find(i);
        u.items[i].root = r;
        // Extents are relative to the display origin, so o is added back here.
        u.items[i].anchor = o + anchor_of(ext[r].L, ext[r].R);
    }
    delete[] ext;
    delete[] parent;
}

struct Walk {
    int W, H, o;
    int da_left, da_right;
    int disp_w;
    // 0xFFFF means no rank yet. The first empty packet wraps rank to 0, and commands met before it
    // never become items.
    u16 rank = 0xFFFF, front_rank = 0xFFFF;
};

// Turns one GP0 command into an item or counts why it was refused. The drawing area is tracked
// ahead of the rank test, since commands in front of the first ranked entry may set it too.
void add_command(Walk& wk, const u32* w, int n, u32 cmd_addr) {
    UiSquashCounters& c = uirt.c;
    WsUiLists& u = ui();
    const u32 w0 = w[0];
    const u8 op = static_cast<u8>(w0 >> 24);
    if (op == 0xE3) wk.da_left = static_cast<int>(w0 & 0x3FF);
    if (op == 0xE4) wk.da_right = static_cast<int>(w0 & 0x3FF);
    if (wk.rank == 0xFFFF) return;
    const bool drawing = w0 >= 0x20000000u && w0 <= 0x7FFFFFFFu;
    // Opcodes 0x40 to 0x5F are lines.
    if (!drawing || (op >= 0x40 && op <= 0x5F)) {
        c.rejected_opcode += 1;
        return;
    }
    if (u.item_count >= WS_UI_ITEMS) {
        c.rejected_cap += 1;
        return;
    }
    Box b{};
    bool not_axis = false, poly = false, textured = (op & 0x04) != 0;
    if (op < 0x40) {
        poly = true;
        const bool quad = (w0 & 0xE8000000u) == 0x28000000u;
        // Words per vertex: position, plus texture coordinates, plus colour. The first colour sits
        // in the command word, so positions start at word 1; opcode 0x2C has stride 2 and
        // positions at words 1, 3, 5 and 7.
        const int stride = 1 + (textured ? 1 : 0) + ((op & 0x10) ? 1 : 0);
        const int nv = quad ? 4 : 3;
        int xs[4], ys[4];
        for (int k = 0; k < nv; ++k) {
            const u32 v = w[1 + k * stride];
            xs[k] = sx11(v);
            ys[k] = sy11(v);
        }
        b = {*std::min_element(xs, xs + nv), *std::min_element(ys, ys + nv),
             *std::max_element(xs, xs + nv), *std::max_element(ys, ys + nv)};
        if (quad) {
            // One bit per corner of the bounding box. Each vertex must lie on a corner and all
            // four bits must be set, which refuses rotated quads and quads with doubled vertices.
            // Such a quad is still stored, flagged, for the enclosure pass of the scan.
            unsigned corners = 0;
            bool ok = true;
            for (int k = 0; k < 4; ++k) {
                const bool l = xs[k] == b.x0, r = xs[k] == b.x1, t = ys[k] == b.y0, bt = ys[k] == b.y1;
                if (!(l || r) || !(t || bt)) ok = false;
                corners |= 1u << ((r ? 1 : 0) | (bt ? 2 : 0));
            }
            if (!ok || corners != 0xF || b.x0 == b.x1 || b.y0 == b.y1) {
                not_axis = true;
                c.rejected_not_axis += 1;
            }
        } else {
            not_axis = true;
        }
    } else {
        int rw, rh;
        const int code = (op >> 3) & 3;
        if (code == 1) {
            rw = rh = 1;
        } else if (code == 2) {
            rw = rh = 8;
        } else if (code == 3) {
            rw = rh = 16;
        } else if (textured) {
            // The size is masked here but clamped in the untextured case: a width of 1024 becomes
            // 0 and is refused here, while there it becomes 1023.
            rw = static_cast<int>(w[3] & 0x3FF);
            rh = static_cast<int>((w[3] >> 16) & 0x1FF);
        } else {
            rw = static_cast<int>(std::min<u32>(w[2] & 0xFFFF, 1023));
            rh = static_cast<int>(std::min<u32>(w[2] >> 16, 511));
        }
        if (rw == 0 || rh == 0) {
            c.rejected_degenerate += 1;
            return;
        }
        const int x = sx11(w[1]), y = sy11(w[1]);
        b = {x, y, x + rw, y + rh};
    }
    const int W = wk.W, o = wk.o;
    const int h4 = wk.H != 0 ? wk.H / 4 : 60;
    const int bw = b.x1 - b.x0, bh = b.y1 - b.y0;
    // Refuses shapes that look like backgrounds: those reaching both screen edges within W/64 (5
    // pixels at 320), or wider than half and taller than a quarter of the screen.
    if ((b.x0 <= o + W / 64 && b.x1 >= o + W - W / 64) || (bw > W / 2 && bh > h4)) {
        c.rejected_too_big += 1;
        return;
    }
    UiItem& it = u.items[u.item_count++];
    it = UiItem{};
    // Only x is made relative to the display origin; y stays as drawn.
    it.x = b.x0 - o;
    it.w = bw;
    it.y = it.y0 = b.y0;
    it.h = it.h0 = bh;
    it.rank = wk.rank;
    it.src = mem_ot_address(cmd_addr);
    it.op = op;
    // The right edge of the drawing area is inclusive: 0 to 319 is 320 wide.
    it.wide_area = (wk.da_right - wk.da_left + 1) >= wk.disp_w;
    it.not_axis = not_axis;
    it.word_count = static_cast<u32>(n);
    it.hash = ws_hash_words(w, n);
    u32 k = 0;
    if (textured || !poly) {
        // The upper half of word 2 is the palette for textured commands and the height for a plain
        // variable-size rectangle. The two-word dot has no word 2, hence the test of n.
        k = (n > 2 ? (w[2] >> 16) : 0) * 0x9E3779B1u;
        if (poly) {
            const int stride = 1 + 1 + ((op & 0x10) ? 1 : 0);
            // Mixes in the texture page, which a textured polygon carries with its second vertex.
            k ^= (w[1 + stride + 1] >> 5) & 0xFF800u;
        }
    }
    const int cy = it.y + it.h / 2;
    // Multiplying by 43691 and shifting by 17 divides by 3; dropping the low three bits then
    // leaves bands of 24 lines. Centres 0 to 23 give 0, and 24 to 47 give 8.
    if (cy >= 0) k ^= ((static_cast<u32>(cy) * 43691u) >> 17) & 0xF8u;
    // The xor keeps polygons and rectangles apart. It would yield 0 for a polygon with k = 1 or a
    // rectangle with k = 2; those get 1, so a key is never 0.
    it.key = (k + (poly ? 1u : 0u) == 2u) ? 1u : (k ^ (poly ? 1u : 2u));
}

}  // namespace

// Unlike ws_ui_invalidate, this also clears the counters, stale ones included, and the dropped
// list.
void ws_ui_reset_items() {
    WsUiLists& u = ui();
    u.item_count = 0;
    u.packet_count = 0;
    u.generation += 1;
    u.anchor_rank = 0xFFFF;
    u.dense = 0;
    uirt.c = UiSquashCounters{};
    uirt.dropped_count = 0;
    ws_squash_reset_transforms();
}

void ws_ui_index_invalidate() { uirt.index_valid = false; }

// Empties the lists but keeps the other counters. With no items left, the note functions do
// nothing until a scan fills the list again. Reasons outside 1 to 5 count only in the total.
void ws_ui_invalidate(u32 addr, int why) {
    UiSquashCounters& c = uirt.c;
    if (why >= 1 && why <= 5) c.stale_why[why] += 1;
    c.stale_addr = addr;
    c.stale += 1;
    WsUiLists& u = ui();
    u.item_count = 0;
    u.packet_count = 0;
    u.generation += 1;
    u.anchor_rank = 0xFFFF;
    u.dense = 0;
}

void gpu_ws_prescan_ordering_table(u32 guest_address) {
    WsUiLists& u = ui();
    u.item_count = u.packet_count = 0;
    u.generation += 1;
    u.anchor_rank = 0xFFFF;
    u.dense = 0;
    UiSquashCounters& c = uirt.c;
    // Stale counts arise between scans, so they are carried over the counter reset.
    const u32 stale = c.stale, stale_addr = c.stale_addr;
    u32 why[6];
    std::copy(c.stale_why, c.stale_why + 6, why);
    c = UiSquashCounters{};
    c.stale = stale;
    c.stale_addr = stale_addr;
    std::copy(why, why + 6, c.stale_why);
    uirt.dropped_count = 0;
    // The lists are already empty here, so switching the feature off leaves no old items behind.
    if (!ws.set.auto_ui_squash || !ws_squash_active()) return;

    DisplayArea da;
    gpu_get_display_area(&da);
    Walk wk{};
    wk.W = gpu_ws_draw_base_width();
    wk.H = da.height;
    int o = 0;
    wk.o = gpu_ws_wide_geometry(&o, nullptr, nullptr, nullptr) ? o : 0;
    wk.da_left = static_cast<int>(gpu_st.draw_area_left);
    wk.da_right = static_cast<int>(gpu_st.draw_area_right);
    wk.disp_w = da.width != 0 ? da.width : 320;

    u32 addr = mem_dma_address(guest_address);
    // The count is the top byte of the header, at most 255, so a packet always fits.
    u32 words[256];
    u32 links = 0;
    for (;;) {
        // Bounds the walk if the links form a loop, and gives up the whole result.
        if (++links > MAX_LINKS) {
            u.item_count = u.packet_count = 0;
            return;
        }
        const u32 header = mem_read32(addr);
        // A full list ends the walk but keeps what was found. A later note for an unrecorded
        // packet then empties the lists with reason 2.
        if (u.packet_count >= WS_OT_PACKETS) {
            c.rejected_cap += 1;
            break;
        }
        const u32 count = header >> 24;
        for (u32 i = 0; i < count; ++i) words[i] = mem_read32(addr + 4 + 4 * i);
        OtPacket& p = u.packets[u.packet_count++];
        p = OtPacket{mem_ot_address(addr), header, count, ws_hash_words(words, static_cast<int>(count))};
        // Empty packets are the table's own entries, so a higher rank is drawn later, in front.
        if (count == 0) wk.rank = static_cast<u16>(wk.rank + 1);
        for (u32 i = 0; i < count;) {
            const u8 op = static_cast<u8>(words[i] >> 24);
            // The words after an image load are pixels, not commands.
            if (op >= 0xA0 && op <= 0xBF) break;
            const int n = gpu_gp0_command_words(op);
            if (n <= 0 || i + static_cast<u32>(n) > count) break;
            // Lines and refused shapes count here too, so the front rank may end up without any
            // items; then nothing is seeded and all items are dropped.
            if (words[i] >= 0x20000000u && words[i] <= 0x7FFFFFFFu && wk.rank != 0xFFFF &&
                (wk.front_rank == 0xFFFF || wk.rank > wk.front_rank))
                wk.front_rank = wk.rank;
            add_command(wk, words + i, n, addr + 4 + 4 * i);
            i += static_cast<u32>(n);
        }
        const u32 link = header & 0xFFFFFF;
        if (link == 0xFFFFFF) break;
        addr = mem_dma_address(link);
    }

    if (u.item_count == 0) return;
    if (wk.front_rank == 0xFFFF) {
        c.rejected_rank = u.item_count;
        u.item_count = 0;
        return;
    }
    u.anchor_rank = wk.front_rank;
    const int n = static_cast<int>(u.item_count);
    bool* mark = new (std::nothrow) bool[static_cast<size_t>(n)]();
    if (!mark) {
        u.item_count = 0;
        return;
    }
    // Seed and the rank behind the front.
    int second = -1;
    for (int i = 0; i < n; ++i) {
        const UiItem& it = u.items[i];
        if (it.not_axis) continue;
        if (it.rank == wk.front_rank)
            mark[i] = true;
        else if (it.rank < wk.front_rank)
            second = std::max(second, static_cast<int>(it.rank));
    }
    const int W = wk.W, h4 = wk.H != 0 ? wk.H / 4 : 60;
    // Repeats until a pass adds nothing, because a newly marked item can bring in its neighbours.
    // Only the nearest rank behind the front that has axis-aligned items can join.
    for (bool changed = true; changed && second >= 0;) {
        changed = false;
        for (int i = 0; i < n; ++i) {
            const UiItem& it = u.items[i];
            if (mark[i] || it.not_axis || it.rank != second) continue;
            // Large items cannot join by being close; they must be a panel that encloses a marked
            // item.
            const bool big = it.w > W / 4 || it.h > h4;
            bool q = false;
            for (int j = 0; j < n && !q; ++j) {
                if (!mark[j]) continue;
                const UiItem& m = u.items[j];
                if (panel_kind(it.op) && encloses(it, m)) q = true;
                if (!big && overlap(it.x, it.x + it.w, m.x, m.x + m.w) &&
                    gap(it.y, it.y + it.h, m.y, m.y + m.h) < 5)
                    q = true;
            }
            if (q) {
                mark[i] = true;
                c.backing_panels += 1;
                changed = true;
            }
        }
    }
    // Triangles and skewed quads at the front stay only if the joint bounding box of marked items
    // covers them. Items wholly above or beside do not count, nor do other flagged items, so the
    // order of this loop does not matter.
    for (int i = 0; i < n; ++i) {
        const UiItem& it = u.items[i];
        if (!it.not_axis || it.rank != wk.front_rank) continue;
        int L = 0x7FFFFFFF, T = 0x7FFFFFFF, R = -0x7FFFFFFF, B = -0x7FFFFFFF;
        bool any = false;
        for (int j = 0; j < n; ++j) {
            const UiItem& m = u.items[j];
            if (!mark[j] || m.not_axis) continue;
            if (!overlap(it.x, it.x + it.w, m.x, m.x + m.w) || m.y + m.h <= it.y) continue;
            any = true;
            L = std::min(L, m.x);
            T = std::min(T, m.y);
            R = std::max(R, m.x + m.w);
            B = std::max(B, m.y + m.h);
        }
        if (any && L <= it.x && R >= it.x + it.w && T <= it.y && B >= it.y + it.h) {
            mark[i] = true;
            c.enclosed_parts += 1;
        }
    }
    u32 kept = 0, dropped = 0;
    for (int i = 0; i < n; ++i) {
        if (mark[i]) {
            // kept never passes i, so compacting in place overwrites no unread item and preserves
            // draw order.
            u.items[kept++] = u.items[i];
            continue;
        }
        if (uirt.dropped_count < 8) {
            const UiItem& d = u.items[i];
            uirt.dropped[uirt.dropped_count++] = {d.op, d.rank, d.x, d.w, d.y, d.h};
        }
        dropped += 1;
    }
    delete[] mark;
    c.rejected_rank = dropped;
    u.item_count = kept;
    const bool lv_active = ws.lv.split_policy && ws.lv.native_wide && ws_ages_split() && ws_lv_probe_ok();
    // Must be set before group_items, which reads it.
    u.dense = kept >= 32 && !ws.set.gte_game_mode && !lv_active;
    group_items(W, wk.o);
    // Vertical anchors and split-screen centring, per group.
    const int Hm = wk.H != 0 ? wk.H / 2 : 120;
    const bool centring = ws.aspect.mode == 1 && ws.lv.split_policy && ws_ages_split() && ws_lv_probe_ok();
    for (u32 i = 0; i < kept; ++i) {
        const s32 r = u.items[i].root;
        int T = 0x7FFFFFFF, B = -0x7FFFFFFF, L = 0x7FFFFFFF, R = -0x7FFFFFFF;
        bool all_wide = true;
        for (u32 j = 0; j < kept; ++j) {
            const UiItem& m = u.items[j];
            if (m.root != r) continue;
            T = std::min(T, m.y);
            B = std::max(B, m.y + m.h);
            L = std::min(L, m.x);
            R = std::max(R, m.x + m.w);
            all_wide = all_wide && m.wide_area;
        }
        UiItem& it = u.items[i];
        it.v_anchor = (T + B) / 2 < Hm ? T : B;
        // Overrides the anchor for a low, narrow group across the middle whose members were all
        // drawn with a full-width drawing area. At W = 320, 100..220 qualifies, being 120 wide
        // against a limit of 160.
        if (centring && all_wide && L < W / 2 && W / 2 < R && W / 2 >= R - L && B - T <= h4) {
            it.anchor = wk.o + W / 2;
            it.centred = 1;
        }
    }
}

namespace {

// A packet's header against the UI list's record of the packet.
[[gnu::noinline]] void note_listed_packet(u32 a, u32 header) {
    // Same address form as the scan stored, or the lookup would miss.
    const u32 key = mem_ot_address(a);
    const OtPacket* p = find_packet(key);
    if (!p)
        ws_ui_invalidate(key, 2);
    else if (p->header != header)
        ws_ui_invalidate(key, 3);
}

// A packet's words against the UI list's record of the packet.
[[gnu::noinline]] void note_listed_block(u32 a, u32 n) {
    const u32 key = mem_ot_address(a);
    const OtPacket* p = find_packet(key);
    if (!p) {
        ws_ui_invalidate(key, 2);
        return;
    }
    if (p->word_count != n) {
        ws_ui_invalidate(key, 4);
        return;
    }
    u32 words[256];
    // n equals the recorded count here, which came from one byte, so the clamp cuts nothing off
    // and the hash covers the same words as the scan's.
    const u32 c = std::min<u32>(n, 255);
    for (u32 i = 0; i < c; ++i) words[i] = mem_read32(a + 4 + 4 * i);
    if (ws_hash_words(words, static_cast<int>(c)) != p->hash) ws_ui_invalidate(key, 5);
}

}  // namespace

void gpu_ws_ui_note_dma_packet(u32 a, u32 header) {
    if (ui().item_count != 0) note_listed_packet(a, header);
}

void gpu_ws_ui_note_dma_block(u32 a, u32 n) {
    if (ui().item_count != 0) note_listed_block(a, n);
}

void gpu_ws_ui_counters(UiSquashCounters* out) {
    if (out) *out = uirt.c;
}

int gpu_ws_ui_item_count() { return static_cast<int>(ui().item_count); }

// Returns 0 and leaves the outputs untouched when i is out of range. Otherwise every pointer is
// written, so none may be null.
int ws_ui_dropped(int i, u8* op, u16* rank, s32* x, s32* w, s32* y, s32* h) {
    if (i < 0 || i >= uirt.dropped_count) return 0;
    const auto& d = uirt.dropped[i];
    *op = d.op;
    *rank = d.rank;
    *x = d.x;
    *w = d.w;
    *y = d.y;
    *h = d.h;
    return 1;
}
