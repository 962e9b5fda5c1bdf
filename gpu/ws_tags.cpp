// Native-wide drawing target and packet tags: which wide buffer the backend
// draws into, the per-frame tag tables keyed by packet address, and the
// per-primitive decision between the wide buffer and plain VRAM.
#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"
#include "gpu/ws_internal.h"
#include "gpu/ws_tables.h"
#include "kelvane/abi.h"

#include <algorithm>
#include <iterator>
#include <cmath>

namespace {

// File state kept apart from the tables in ws_frame. ws_tags_reset_stats replaces it whole, so the
// statistics, the diagnostic selection and the frame marks go back to these defaults together. The
// frame marks start at 0xFFFFFFFF so that the first command is seen as opening a new frame.
struct TagRuntime {
    TagStats plugin_stats, hud_stats;
    // Diagnostic selection.
    int sel_mode = 0;
    u32 sel_lo = 0, sel_hi = 0, sel_clut = 0;
    u32 matched = 0, matched_tagged = 0;
    // Copies taken by gpu_ws_take_frame_counters, so that readers see finished totals while
    // matched and matched_tagged are still counting.
    u32 published_matched = 0, published_tagged = 0;
    // Per-frame records.
    u32 range_frame = 0xFFFFFFFFu;
    // Start values for a running minimum and maximum: lo above hi means that no command with a
    // known address has been seen.
    u32 src_lo = 0xFFFFFFFFu, src_hi = 0;
    u32 gouraud_frame = 0xFFFFFFFFu;
    bool gouraud_seen = false;
    u32 phase_frame = 0xFFFFFFFFu;
};
TagRuntime rt;

WsTags& tags() { return ws_frame.tags; }

// The upper limit keeps a + 4, where the command words start, from wrapping round to 0.
bool aligned_addr(u32 a) { return (a & 3) == 0 && a < 0xFFFFFFFCu; }

// Wider than nw_tag_mode: plugin tags are also accepted whenever a squash ratio is set, while the
// other hash tables take tags in native-wide mode only.
bool wide_tag_mode() {
    return (ws.aspect.mode == 2 && ws_wider_than_43()) ||
           ws.aspect.squash_num != ws.aspect.squash_den;
}
bool nw_tag_mode() { return ws.aspect.mode == 2 && ws_wider_than_43(); }

int sign_of(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// The outputs are valid only on true. The words array needs room for 16 entries, the longest
// packet gpu_ws_read_packet accepts.
bool packet_at(u32 a, u32* words, int* n, u64* hash) {
    if (!gpu_ws_read_packet(a, words, n)) return false;
    *hash = ws_hash_words(words, *n);
    return true;
}

void hash_insert(PacketHashEntry* table, u32 key, int sign, int n, u64 hash) {
    // ws_table_slot returns a slot in every case, so an insertion cannot fail but may push out
    // another packet's tag. The probe length of 8 has to agree with gpu_ws_packet_hash_lookup, or
    // stored tags would not be found.
    PacketHashEntry* e = ws_table_slot(table, WS_TAGS - 1, 8, key, ws_now());
    *e = PacketHashEntry{1, static_cast<s8>(sign), static_cast<u8>(n), key, ws_now(), hash};
}

}  // namespace

// --- packets and hashes ---------------------------------------------------------

u64 ws_hash_words(const u32* words, int n) {
    // Bytes are taken from each word lowest first by shifting, so the result does not depend on
    // the host's byte order.
    u64 h = WS_HASH_START;
    for (int i = 0; i < n; ++i)
        for (int b = 0; b < 4; ++b) h = (h ^ ((words[i] >> (8 * b)) & 0xFF)) * WS_HASH_PRIME;
    // The word count is mixed in last. For n 0 the words pointer is never read, so a null pointer
    // is fine there.
    return (static_cast<u64>(static_cast<u32>(n)) ^ h) * WS_HASH_PRIME;
}
u64 gpu_ws_packet_hash(const u32* words, int n) { return ws_hash_words(words, n); }

static bool readable(u32 a, u32 bytes) {
    const u32 p = a & WS_ADDR_MASK;
    // Comparing the remaining space with bytes avoids the overflow that p + bytes could have. The
    // first half of the test keeps the subtraction from wrapping.
    if (p < mem_ram_size() && mem_ram_size() - p >= bytes) return true;
    return mem_ext_arena_contains(a, bytes) != 0;
}

int gpu_ws_read_packet(u32 a, u32* words, int* count) {
    if (a & 3) return 0;
    if (!readable(a, 4)) return 0;
    const u32 w0 = mem_read32(a);
    // The signed comparison passes top bytes 0x20 to 0x7F with one test: lower ones are too small,
    // and from 0x80 up the value is negative.
    if (static_cast<s32>(w0) < 0x20000000) return 0;
    const int n = gpu_gp0_command_words(static_cast<u8>(w0 >> 24));
    // The limit of 16 protects the fixed arrays of the callers. The whole length is checked again
    // because the first test covered one word only.
    if (n <= 0 || n > 16 || !readable(a, static_cast<u32>(n) * 4)) return 0;
    words[0] = w0;
    for (int i = 1; i < n; ++i) words[i] = mem_read32(a + 4u * static_cast<u32>(i));
    *count = n;
    return 1;
}

int ws_cmd_words() {
    const int n = gpu_st.gp0_words_needed;
    // An implausible length becomes 0. Tags stored from a packet hold at least one word, so such a
    // command cannot match them.
    return n >= 1 && n <= GP0_CMD_WORDS ? n : 0;
}
u64 ws_cmd_hash() { return ws_hash_words(gpu_st.gp0_cmd_buf, ws_cmd_words()); }

// --- retargeting -----------------------------------------------------------------

static bool owns_recent_x(u32 x) {
    for (int i = 0; i < gpu_core.recent_display_x_count; ++i)
        if (gpu_core.recent_display_x[i] == x) return true;
    return false;
}

// The wide buffer the current drawing area belongs to (key = display x).
bool ws_draw_area_owns_wide(int* key, bool despite_split) {
    const GpuState& s = gpu_st;
    const int left = static_cast<int>(s.draw_area_left), right = static_cast<int>(s.draw_area_right);
    const int top = static_cast<int>(s.draw_area_top), bottom = static_cast<int>(s.draw_area_bottom);
    int ox = 0, hw = 0;
    DisplayArea a;
    gpu_get_display_area(&a);
    // The wide buffer is tried first. The right edge of the drawing area is inclusive and the end
    // of the buffer is not, hence >= against <.
    if (gpu_ws_wide_geometry(&ox, &hw, nullptr, nullptr) && hw > 0 && a.height > 0 &&
        right >= ox && left < ox + hw && bottom >= top) {
        *key = ox;
        return true;
    }
    // Under the split policy only the wide geometry may claim the drawing area, unless the caller
    // passes despite_split.
    if (ws.lv.split_policy && !despite_split) return false;
    // Next comes the area on display, provided it is enabled, not 24-bit and overlaps the drawing
    // area in both directions.
    if (!a.depth24 && !a.disabled && a.width > 0 && a.height > 0 && right >= a.display_x &&
        left < a.display_x + a.width && bottom >= a.display_y && top < a.display_y + a.height) {
        *key = a.display_x;
        return true;
    }
    // Last, a drawing area whose left edge equals a recently displayed x still counts. This covers
    // a buffer that is being drawn while another is shown.
    if (owns_recent_x(s.draw_area_left)) {
        *key = left;
        return true;
    }
    return false;
}

// Whether the backend has been given a wide surface since it was last
// switched off: the switch-off is sent once, so a game that never goes
// native-wide sends the backend nothing.
static bool wide_engaged = false;

void gpu_ws_retarget() {
    if (!gpu_ws_native_wide_on()) {
        // Without this return, calls made while native-wide is off would repeat the switch-off to
        // the backend.
        if (!wide_engaged) return;
        backend_set_wide_window(0, 0, 0, 0);
        backend_end_wide_buffer();
        wide_engaged = false;
        return;
    }
    wide_engaged = true;
    // The surface size is sent before a buffer is begun, and on every call while native-wide is
    // on, so changed dimensions reach the backend here.
    backend_set_wide_surface(gpu_ws_surface_width(), gpu_ws_extra_columns());
    int key = 0;
    if (ws_draw_area_owns_wide(&key)) {
        backend_begin_wide_buffer(key);
        return;
    }
    // The drawing area belongs to no displayed buffer, for instance an off-screen texture, so
    // drawing goes back to plain VRAM while the surface stays engaged.
    backend_end_wide_buffer();
}

// --- lookups ------------------------------------------------------------------------

static bool tag_slot_matches(const PacketTag& t, u32 key, bool first_pass) {
    // The age is an unsigned difference, so it survives a wrap of the frame counter. Ages 0, 1 and
    // 2 are accepted.
    if (t.key != key || ws_now() - t.frame > 2) return false;
    // Tags from gpu_ws_vertex_hook record no words and match by address and age alone.
    if (!t.has_words) return true;
    // Tags with recorded words count only in projection mode and only under the address before the
    // command, which is how gpu_ws_tag_packet stores them.
    if (!first_pass || ws.aspect.mode != 1) return false;
    const int n = ws_cmd_words();
    if (n > 0) return t.word_count == n && t.hash == ws_cmd_hash();
    return t.word_count == 0 && t.hash == ws_hash_words(nullptr, 0);
}

int gpu_ws_packet_tag_lookup(u32 s) {
    if (ws.aspect.mode == 0 || s == 0xFFFFFFFFu) return 0;
    for (int pass = 0; pass < 2; ++pass) {
        // Pass 0 looks under the word before the command, pass 1 under the command itself. Key 0
        // is skipped because it marks an empty slot.
        const u32 key = mem_ot_address(pass == 0 ? s - 4 : s);
        if (key == 0) continue;
        for (int k = 0; k < 8; ++k) {
            const PacketTag& t = tags().packet[((key >> 2) + k) & (WS_TAGS - 1)];
            if (tag_slot_matches(t, key, pass == 0)) return 1;
        }
    }
    return 0;
}

// Stricter than gpu_ws_packet_tag_lookup: it needs projection mode, a real squash ratio, a scene
// that is not 2D and a tag with matching words. The pointer leads into the live table, so a later
// insertion may overwrite what it points to.
const PacketTag* gpu_ws_anchor_lookup() {
    const u32 s = gpu_st.gp0_cmd_source_addr;
    if (ws.aspect.mode != 1 || ws.aspect.squash_num == ws.aspect.squash_den ||
        gpu_ws_is_2d_scene() || s == 0xFFFFFFFFu)
        return nullptr;
    const u32 key = mem_ot_address(s - 4);
    if (key == 0) return nullptr;
    const int n = ws_cmd_words();
    for (int k = 0; k < 8; ++k) {
        const PacketTag& t = tags().packet[((key >> 2) + k) & (WS_TAGS - 1)];
        if (t.key == key && t.has_words && ws_now() - t.frame <= 2 && t.word_count == n &&
            t.hash == ws_cmd_hash())
            return &t;
    }
    return nullptr;
}

int ws_packet_flag_byte(bool want_sign) {
    const u32 s = gpu_st.gp0_cmd_source_addr;
    if (s == 0xFFFFFFFFu) return 0;
    const u32 key = mem_ot_address(s - 4);
    if (key == 0) return 0;
    // Four slots, the same probe length as flag_slot. A result of 0 can mean no entry, a stale one
    // or a value of 0.
    for (int k = 0; k < 4; ++k) {
        const PacketFlagEntry& e = tags().flags[((key >> 2) + k) & (WS_TAGS - 1)];
        if (e.key == key && ws_now() - e.frame <= 2) return want_sign ? e.sign : e.flag;
    }
    return 0;
}

int gpu_ws_packet_flag_lookup() { return ws_packet_flag_byte(false) != 0; }

int gpu_ws_packet_hash_lookup(const PacketHashEntry* table, int mask, u32 key, int* value) {
    const int n = ws_cmd_words();
    for (int k = 0; k < 8; ++k) {
        const PacketHashEntry& e = table[((key >> 2) + k) & mask];
        if (!e.used || e.key != key) continue;
        // The first slot holding the key decides and later slots are not searched. The separate
        // codes let hud_tag_hit count stale tags and changed packets apart.
        if (ws_now() - e.frame > 2) return -1;
        if (e.word_count != n || e.hash != ws_cmd_hash()) return -2;
        if (value) *value = e.sign;
        return 1;
    }
    return 0;
}

const PacketSpanEntry* ws_span_lookup(u32 key) {
    const int n = ws_cmd_words();
    for (int k = 0; k < 8; ++k) {
        const PacketSpanEntry& e = tags().span[((key >> 2) + k) & (WS_SMALL_TAGS - 1)];
        if (!e.used || e.key != key) continue;
        // Unlike the hash lookup, this does not tell a stale entry from a mismatch: both give
        // null.
        if (ws_now() - e.frame > 2 || e.word_count != n || e.hash != ws_cmd_hash()) return nullptr;
        return &e;
    }
    return nullptr;
}

const PacketXEntry* ws_packet_x_lookup(u32 key) {
    const int n = ws_cmd_words();
    for (int k = 0; k < 8; ++k) {
        const PacketXEntry& e = tags().packet_x[((key >> 2) + k) & (WS_SMALL_TAGS - 1)];
        if (!e.used || e.key != key) continue;
        if (ws_now() - e.frame > 2 || e.word_count != n || e.hash != ws_cmd_hash()) return nullptr;
        return &e;
    }
    return nullptr;
}

TagStats& ws_plugin_stats() { return rt.plugin_stats; }

// --- the wide-path decision -----------------------------------------------------------

u32 gpu_ws_note_opcode(u8 op) {
    const u32 now = ws_now();
    // The first opcode noted in a frame clears the mark left by the previous frame.
    if (rt.gouraud_frame != now) {
        rt.gouraud_frame = now;
        rt.gouraud_seen = false;
    }
    // Opcodes 0x30 to 0x3F are the Gouraud-shaded polygons. They serve as the sign that the
    // frame's 3D drawing has begun.
    if (op >= 0x30 && op <= 0x3F) {
        rt.gouraud_seen = true;
        gpu_exec.last_3d_frame = now;
    }
    return now;
}

static bool hud_tag_hit(u32 s, int n) {
    WsTags& t = tags();
    if (!t.hud_tag_seen || ws.aspect.mode != 2 || gpu_ws_is_2d_scene()) return false;
    const u32 now = ws_now();
    if (now - t.hud_tag_frame > 2 || n < 1 || n > 12 || s == 0xFFFFFFFFu) return false;
    // Only word-aligned commands within the first 2 MiB of the masked address range are looked up.
    if ((s & WS_ADDR_MASK) >= 0x200000u || (s & 3)) return false;
    // HUD tags are stored under the command's own address, a + 4 at tagging time, so nothing is
    // subtracted from s here.
    const int r = gpu_ws_packet_hash_lookup(t.hud, WS_TAGS - 1, mem_ot_address(s), nullptr);
    if (r == -1) rt.hud_stats.stale += 1;
    if (r == -2) rt.hud_stats.guard_mismatch += 1;
    if (r != 1) return false;
    rt.hud_stats.hit += 1;
    rt.hud_stats.last_hit_frame = now;
    return true;
}

static bool textured_command(u32 w0) {
    // The mask keeps the polygon class and the texture bit: 0x2C gives 0x24 and passes, 0x28 gives
    // 0x20 and does not. Of the rectangles only the variable-sized textured ones, 0x64 to 0x67,
    // count.
    return (w0 & 0xE4000000u) == 0x24000000u || (w0 >= 0x64000000u && w0 <= 0x67FFFFFFu);
}

// Returns 0 for plain VRAM, 1 for the wide buffer and 2 for the textured-edge treatment. The order
// of the tests is the priority: a HUD tag beats the diagnostic selection, which replaces all later
// rules, and a packet flag beats the edge, backdrop and tag rules.
int gpu_ws_prim_takes_wide_path() {
    const GpuState& st = gpu_st;
    const u32 s = st.gp0_cmd_source_addr;
    const int n = ws_cmd_words();
    if (hud_tag_hit(s, n)) return 1;
    const u32 now = ws_now();
    // phase_frame is updated only further down, so this stays true until a command gets past the
    // early returns. The first command of a frame is not necessarily the one that opens the phase.
    const bool new_frame = rt.phase_frame != now;
    if (s != 0xFFFFFFFFu) {
        if (rt.range_frame != now) {
            rt.range_frame = now;
            rt.src_lo = 0xFFFFFFFFu;
            rt.src_hi = 0;
        }
        // The range is updated before the selection and the flag are tested, so it includes
        // commands that end up in plain VRAM. Commands accepted by their HUD tag have already
        // returned and are left out.
        rt.src_lo = std::min(rt.src_lo, s);
        rt.src_hi = std::max(rt.src_hi, s);
    }
    const u32 w0 = st.gp0_cmd_buf[0];
    if (rt.sel_mode != 0) {
        const bool textured = textured_command(w0);
        const bool tagged = gpu_ws_packet_tag_lookup(s) != 0;
        const u32 a = s & WS_ADDR_MASK;
        bool sel = false;
        switch (rt.sel_mode) {
        // Both bounds are inclusive, but lo must be below hi, so equal bounds select nothing.
        case 1: sel = rt.sel_lo < rt.sel_hi && rt.sel_lo <= a && a <= rt.sel_hi; break;
        // Word 2 of a textured primitive carries the CLUT in its upper half.
        case 2: sel = textured && (st.gp0_cmd_buf[2] >> 16) == (rt.sel_clut & 0xFFFF); break;
        case 3: sel = textured && (((st.gp0_cmd_buf[4] >> 16) & 0x1FF) == (rt.sel_clut & 0x1FF)); break;
        case 4: sel = tagged; break;
        case 5: sel = textured && !tagged; break;
        case 6: sel = textured; break;
        case 7: sel = true; break;
        case 8: sel = !textured; break;
        default: break;
        }
        if (!sel) return 0;
        rt.matched += 1;
        if (tagged) rt.matched_tagged += 1;
        return 1;
    }
    // A set flag forces plain VRAM, even for a packet that also has an ordinary tag.
    if (gpu_ws_packet_flag_lookup()) return 0;
    if (ws.set.nw_textured_edges && (w0 & 0xE4000000u) == 0x24000000u) return 2;
    // The command that opens the phase clears gouraud_seen, whatever was noted earlier in the
    // frame. Setting gouraud_frame as well keeps gpu_ws_note_opcode from clearing the mark a
    // second time.
    if (new_frame) {
        rt.phase_frame = now;
        rt.gouraud_seen = false;
        rt.gouraud_frame = now;
    }
    if (ws.set.nw_phase_backdrop) {
        // Everything before the frame's first Gouraud polygon is treated as backdrop and goes
        // wide.
        if (new_frame || !rt.gouraud_seen) return 1;
    }
    // Once Gouraud drawing has begun, even tagged packets stay in plain VRAM. With the backdrop
    // phase on, any command that gets this far returns here, so the tag lookup below serves the
    // other setting.
    if (!new_frame && rt.gouraud_seen) return 0;
    return gpu_ws_packet_tag_lookup(s);
}

void gpu_ws_set_dbg_selection(int mode, u32 lo, u32 hi, u32 clut) {
    rt.sel_mode = mode;
    // Masked in the same way as the command address in gpu_ws_prim_takes_wide_path, so addresses
    // from different memory mirrors compare equal.
    rt.sel_lo = lo & WS_ADDR_MASK;
    rt.sel_hi = hi & WS_ADDR_MASK;
    rt.sel_clut = clut;
}

void gpu_ws_dbg_selection(int* mode, u32* lo, u32* hi, u32* clut, u32* matched, u32* matched_tagged) {
    if (mode) *mode = rt.sel_mode;
    if (lo) *lo = rt.sel_lo;
    if (hi) *hi = rt.sel_hi;
    if (clut) *clut = rt.sel_clut;
    // Reports the totals last published, not the running ones. Null outputs are skipped.
    if (matched) *matched = rt.published_matched;
    if (matched_tagged) *matched_tagged = rt.published_tagged;
}

void gpu_ws_frame_source_range(u32* lo, u32* hi) {
    // The range is restarted by the next frame's first command with a known address that gets past
    // the HUD test. Until then the old range is still reported.
    if (lo) *lo = rt.src_lo;
    if (hi) *hi = rt.src_hi;
}

// Publishes and restarts the counters, so it is meant to run once per frame: a second call with no
// match in between would publish zeros.
u32 gpu_ws_take_frame_counters() {
    rt.published_matched = rt.matched;
    rt.published_tagged = rt.matched_tagged;
    rt.matched = rt.matched_tagged = 0;
    return rt.published_tagged;
}

// --- tagging entries ------------------------------------------------------------------

void gpu_ws_vertex_hook(CpuContext* ctx) {
    if (ws.aspect.mode == 0 || ws.aspect.sprite_anchor == 0 || !ctx) return;
    // Register 4 is the first argument register of the MIPS calling convention, so the hooked
    // routine's first argument is taken as the packet address.
    const u32 key = mem_ot_address(ctx->gpr[4]);
    if (key == 0) return;
    // sprite_anchor holds the address of a word in emulated memory, not the anchor itself. The
    // context's own reader is preferred when there is one.
    const u32 word = ctx->mem.read32 ? ctx->mem.read32(static_cast<u32>(ws.aspect.sprite_anchor))
                                     : mem_read32(static_cast<u32>(ws.aspect.sprite_anchor));
    PacketTag* t = ws_table_slot(tags().packet, WS_TAGS - 1, 8, key, ws_now());
    *t = PacketTag{};
    t->key = key;
    t->frame = ws_now();
    // The low half is taken as signed: 0xFFF0 gives -16.
    t->anchor = static_cast<s16>(word & 0xFFFF);
    ws_frame.decision.last_tag_frame = ws_now();
}

int gpu_ws_mod_tag_packet(u32 a, int sign) {
    TagStats& st = rt.plugin_stats;
    st.tag_calls += 1;
    // A wrong mode or address returns 1, while an unreadable packet returns 0, the same as
    // success. Only the statistics show that second rejection.
    if (!wide_tag_mode() || !aligned_addr(a)) {
        st.tag_rejected += 1;
        return 1;
    }
    u32 w[16];
    int n;
    u64 h;
    if (!packet_at(a + 4, w, &n, &h)) {
        st.tag_rejected += 1;
        return 0;
    }
    // Keyed by the command word at a + 4, not by the packet start a. Only the direction of sign is
    // kept, as -1, 0 or 1.
    hash_insert(tags().plugin, mem_ot_address(a + 4), sign_of(sign), n, h);
    st.last_tag_frame = ws_now();
    ws_frame.decision.last_tag_frame = ws_now();
    return 0;
}

void gpu_ws_tag_hud_packet(u32 a) {
    TagStats& st = rt.hud_stats;
    st.tag_calls += 1;
    u32 w[16];
    int n;
    u64 h;
    // The order matters: w is filled by packet_at, so the opcode test must come last. It accepts
    // polygons with the semi-transparency bit clear: 0x2C passes, 0x2E and the rectangle 0x64 do
    // not.
    if (!nw_tag_mode() || !aligned_addr(a) || !packet_at(a + 4, w, &n, &h) ||
        (w[0] & 0xE2000000u) != 0x20000000u) {
        st.tag_rejected += 1;
        return;
    }
    hash_insert(tags().hud, mem_ot_address(a + 4), 0, n, h);
    // These two marks let hud_tag_hit give up early, without hashing, when no HUD tag is recent.
    tags().hud_tag_seen = 1;
    tags().hud_tag_frame = ws_now();
    st.last_tag_frame = ws_now();
    ws_frame.decision.last_tag_frame = ws_now();
}

int gpu_ws_hud_tag_fresh() {
    const WsTags& t = tags();
    // Accepts ages 0 to 2, the same window as hud_tag_hit.
    const u32 d = ws_now() - t.hud_tag_frame;
    return t.hud_tag_seen && ws.aspect.mode == 2 && !gpu_ws_is_2d_scene() &&
           static_cast<s32>(d) >= 0 && d < 3;
}
// Ignores age: once a HUD tag has been accepted, this stays true in native-wide mode until
// gpu_ws_clear_tag_tables runs or the state is otherwise reset.
int gpu_ws_hud_tags_active() { return tags().hud_tag_seen && nw_tag_mode(); }

// Common entry test of the native-wide taggers. On false the outputs may be unset, so callers test
// it before they look at the words.
static bool nw_packet(u32 a, u32* w, int* n, u64* h) {
    return nw_tag_mode() && aligned_addr(a) && packet_at(a + 4, w, n, h);
}

void gpu_ws_tag_sprite_packet(u32 a) {
    u32 w[16];
    int n;
    u64 h;
    // Accepts only the opaque variable-sized textured rectangles, 0x64 and 0x65.
    if (!nw_packet(a, w, &n, &h) || w[0] < 0x64000000u || w[0] > 0x65FFFFFFu) return;
    hash_insert(tags().sprite, mem_ot_address(a + 4), 0, n, h);
}

void gpu_ws_tag_sprite_span(u32 a, int value) {
    u32 w[16];
    int n;
    u64 h;
    if (value < 1 || value > 4096 || !nw_packet(a, w, &n, &h)) return;
    if (w[0] < 0x64000000u || w[0] > 0x67FFFFFFu || n < 4) return;
    // Word 3 holds the height above the width, and the low byte of word 2 is the left texture
    // column.
    const u32 width = w[3] & 0xFFFF, height = w[3] >> 16, u = w[2] & 0xFF;
    // The span must stay within one 256-column texture page: u 200 with width 56 is accepted, with
    // width 57 it is not.
    if (width < 1 || width > 256 || height < 1 || height > 511 || u + width > 256) return;
    const u32 key = mem_ot_address(a + 4);
    PacketSpanEntry* e = ws_table_slot(tags().span, WS_SMALL_TAGS - 1, 8, key, ws_now());
    *e = PacketSpanEntry{1, static_cast<u8>(n), key, ws_now(), value, h};
}

void gpu_ws_mod_tag_flat_quad(u32 a) {
    u32 w[16];
    int n;
    u64 h;
    // Five words are one colour and four vertices, the untextured flat quad. 0x28 is its opaque
    // form and 0x2A the semi-transparent one.
    if (!nw_packet(a, w, &n, &h) || n != 5) return;
    const u32 op = w[0] >> 24;
    if (op != 0x28 && op != 0x2A) return;
    hash_insert(tags().flat_quad, mem_ot_address(a + 4), 0, n, h);
}

void gpu_ws_mod_tag_packet_x(u32 a, float x) {
    u32 w[16];
    int n;
    u64 h;
    // The finite test is needed because NaN would pass both range comparisons.
    if (!std::isfinite(x) || x < 1.0f || x > 64.0f || !nw_packet(a, w, &n, &h)) return;
    const u32 op = w[0] >> 24;
    // The word count is checked together with the opcode: 5 words for a flat quad, 8 for a Gouraud
    // quad with a colour per vertex.
    if (!((n == 5 && (op == 0x28 || op == 0x2A)) || (n == 8 && (op == 0x38 || op == 0x3A)))) return;
    const u32 key = mem_ot_address(a + 4);
    PacketXEntry* e = ws_table_slot(tags().packet_x, WS_SMALL_TAGS - 1, 8, key, ws_now());
    *e = PacketXEntry{1, 1, static_cast<u8>(n), key, ws_now(), x, h};
}

static PacketFlagEntry* flag_slot(u32 key) {
    // The slot returned may still hold another packet's entry, so callers compare the key before
    // they keep any of its fields.
    PacketFlagEntry* e = ws_table_slot(tags().flags, WS_TAGS - 1, 4, key, ws_now());
    return e;
}

u32 gpu_ws_mod_note_packet(u32 a, int sign) {
    const u32 key = mem_ot_address(a);
    if (key == 0) return 0;
    PacketFlagEntry* e = flag_slot(key);
    // The sign and the flag share one entry but are set by separate calls. The flag survives only
    // if it was set for this packet in this frame; otherwise it is left over and is cleared.
    if (e->key != key || e->frame != ws_now()) e->flag = 0;
    e->key = key;
    e->frame = ws_now();
    e->sign = static_cast<s8>(sign_of(sign));
    // For a negative sign the result is the key with its low byte replaced by 1: 0x00123458 gives
    // 0x00123401. Otherwise it is 0, the same as for a rejected address.
    return sign < 0 ? ((key & ~0xFFu) | 1u) : 0;
}

u32 gpu_ws_mod_set_packet_flag(u32 a, bool flag) {
    const u32 key = mem_ot_address(a);
    if (key == 0) return 0;
    PacketFlagEntry* e = flag_slot(key);
    // Mirror of gpu_ws_mod_note_packet: here the sign is the field kept for the same packet and
    // frame. The two calls can therefore come in either order.
    if (e->key != key || e->frame != ws_now()) e->sign = 0;
    e->key = key;
    e->frame = ws_now();
    e->flag = flag ? 1 : 0;
    return key;
}

int gpu_ws_tag_packet(u32 a, int anchor, int b, int c) {
    u32 w[16];
    int n;
    u64 h;
    if (ws.aspect.mode == 0 || !aligned_addr(a) || !packet_at(a + 4, w, &n, &h)) return -1;
    // The key is the packet start a, while the hash tables use a + 4. The lookups reach it by
    // subtracting 4 from the command address.
    const u32 key = mem_ot_address(a);
    if (key == 0) return -1;
    PacketTag* t = ws_table_slot(tags().packet, WS_TAGS - 1, 8, key, ws_now());
    *t = PacketTag{};
    t->key = key;
    t->frame = ws_now();
    t->anchor = anchor;
    t->b = b;
    t->c = c;
    t->has_words = 1;
    t->word_count = static_cast<u8>(n);
    t->hash = h;
    // The slot index lets gpu_ws_tag_packet_range add its fields to the entry just written.
    // Rejected packets give -1.
    return static_cast<int>(t - tags().packet);
}

void gpu_ws_tag_packet_anchor(u32 a, int anchor) { gpu_ws_tag_packet(a, anchor, 0, 0); }

void gpu_ws_tag_packet_range(u32 a, int lo, int hi, int anchor, int value) {
    // An empty or reversed range is refused before anything is tagged. gpu_ws_remap_quad divides
    // by hi - lo.
    if (lo >= hi) return;
    const int slot = gpu_ws_tag_packet(a, anchor, 0, 0);
    if (slot < 0) return;
    PacketTag& t = tags().packet[slot];
    t.range_lo = lo;
    t.range_hi = hi;
    t.range_anchor = anchor;
    t.range_value = value;
}

int gpu_ws_tag_packet_checked(u32 a, int anchor, int b, int c) {
    // The tile width c must be 1 to 256 and the period b from c to 4096, so tiles cannot overlap.
    if (c >= 1 && c <= 256 && b >= c && b <= 4096) return gpu_ws_tag_packet(a, anchor, b, c);
    int r = c - 257;
    // A period shorter than the tile has its own result: b 8 and c 16 give r -241, and replacing
    // the low byte by 1 makes it -255.
    if (b < c && c >= 1 && c <= 256) r = static_cast<int>((static_cast<u32>(r) & ~0xFFu) | 1u);
    return r;
}

void gpu_ws_tag_stats(TagStats* plug_in_tags, TagStats* hud) {
    if (plug_in_tags) *plug_in_tags = rt.plugin_stats;
    if (hud) *hud = rt.hud_stats;
}

void ws_tags_reset_stats() {
    rt = TagRuntime{};
    // Cleared along with the state, so a later gpu_ws_retarget with native-wide off sends the
    // backend nothing.
    wide_engaged = false;
}

void gpu_ws_clear_tag_tables() {
    // The packet and flags tables are not emptied here. Their entries stop matching through the
    // two-frame age test in the lookups.
    WsTags& t = tags();
    std::fill(std::begin(t.plugin), std::end(t.plugin), PacketHashEntry{});
    std::fill(std::begin(t.hud), std::end(t.hud), PacketHashEntry{});
    std::fill(std::begin(t.sprite), std::end(t.sprite), PacketHashEntry{});
    std::fill(std::begin(t.flat_quad), std::end(t.flat_quad), PacketHashEntry{});
    std::fill(std::begin(t.span), std::end(t.span), PacketSpanEntry{});
    std::fill(std::begin(t.packet_x), std::end(t.packet_x), PacketXEntry{});
    t.hud_tag_seen = 0;
    t.hud_tag_frame = 0;
}

// --- native-wide settings ---------------------------------------------------------------

void gpu_ws_set_nw_phase_backdrop(bool on) { ws.set.nw_phase_backdrop = on; }
void gpu_ws_set_nw_textured_edges(bool on, int scale) {
    ws.set.nw_textured_edges = on;
    ws.set.nw_textured_edge_scale = scale;
}
int gpu_ws_nw_textured_edge_percent() { return ws.set.nw_textured_edge_scale; }
void gpu_ws_set_nw_hud_corners(bool on) { ws.set.nw_hud_corners = on; }
void gpu_ws_set_nw_left_hud_packet(u32 lo, u32 hi) {
    // Stored masked, so a comparison has to use a masked command address too.
    ws.set.nw_left_hud_lo = lo & WS_ADDR_MASK;
    ws.set.nw_left_hud_hi = hi & WS_ADDR_MASK;
}
void gpu_ws_set_nw_backdrop(bool on) { ws.set.nw_backdrop = on; }
void gpu_ws_set_nw_flat_backdrop(bool on) { ws.set.nw_flat_backdrop = on; }
int gpu_ws_nw_flat_backdrop() { return ws.set.nw_flat_backdrop ? 1 : 0; }
int gpu_ws_set_hud_tag_rects(int on) {
    ws.set.hud_tag_rects = on != 0;
    return ws.set.hud_tag_rects ? 1 : 0;
}
