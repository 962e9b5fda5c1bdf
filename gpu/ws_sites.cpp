// Widescreen code sites: the guest instructions (listed by address) whose
// screen-edge tests and constants are widened, the apply rule of each kind,
// the automatic screen-compare scans and the pure functions behind the
// overlay host slots.
#include "gpu/display.h"
#include "gpu/ws.h"
#include "gpu/ws_internal.h"

#include "core/interp/site_hooks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Decides which guest instructions get a widened screen edge and computes the widened result.
// Loaders mask the addresses and store them in the shared sites object, then ask the interpreter
// to refresh its hooks; the predicates look up a program counter in those lists. The apply
// functions replace the plain comparison or value using the current margin from
// gpu_ws_cull_x_margin, and fall back to the unwidened result when it is not positive. The scans
// at the end recognise screen tests by instruction pattern instead of by address.
constexpr int SITE_CAP = 256;

struct SiteList {
    u32 addr[SITE_CAP];
    int count;
};

// The values index Sites::lists and K_KINDS sizes that array, so it has to stay last.
enum SiteKind {
    K_BIAS,
    K_SLTI,
    K_RANGE,
    K_SLTI_LOWER,
    K_NEGSUB,
    K_VXRANGE,
    K_DEPTH,
    K_PLANE_NX,
    K_XCLIP_LOAD,
    K_BLTZ,
    K_BGEZ,
    K_BRANCH_KEEP,
    K_CLIP_EDGE_X_LOAD,
    K_BIAS_LOWER,
    K_KINDS
};

struct SignedBound {
    u32 addr, expected;
};

// The initialisers are the state gpu_ws_sites_reset returns to, including the default screen
// widths 320 and 321 and heights 224 and 241.
struct Sites {
    SiteList lists[K_KINDS];
    int clip_edge_width = 320;
    u32 lv_width[16];
    int lv_width_count = 0;
    u32 backdrop_x[16];
    int backdrop_x_count = 0;
    SignedBound signed_bounds[64];
    int signed_bound_count = 0;
    u32 screen_w[8] = {320, 321};
    int screen_w_count = 2;
    u32 screen_h[8] = {224, 241};
    int screen_h_count = 2;
    bool auto_screen_x = false;
    bool auto_backdrop = false;
    int clip_edge_mode = 0;
};
Sites sites;

// Lower-bound binary search, so the list must be in ascending order. The program counter is masked
// just as the stored addresses were; without that, the same code reached through another address
// prefix would miss.
bool sorted_hit(const SiteList& l, u32 pc) {
    pc &= WS_ADDR_MASK;
    int lo = 0, hi = l.count;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (l.addr[mid] < pc)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < l.count && l.addr[lo] == pc;
}

// Used for the short lists that copy_masked fills in caller order, where a binary search would not
// work.
bool linear_hit(const u32* list, int n, u32 pc) {
    pc &= WS_ADDR_MASK;
    for (int i = 0; i < n; ++i)
        if (list[i] == pc) return true;
    return false;
}

int load_into(SiteKind k, const s32* values, int count, const char* name) {
    SiteList& l = sites.lists[k];
    // The count must be stored before the refresh, so that the hooks are judged against the new
    // list.
    l.count = gpu_ws_load_site_list(l.addr, values, count, name);
    ws_code_sites_changed();
    return l.count;
}

// A null pointer or negative count yields an empty list, and entries beyond cap are dropped
// silently. Order and duplicates are kept.
int copy_masked(u32* out, int cap, const s32* values, int count) {
    const int n = values ? std::min(std::max(count, 0), cap) : 0;
    for (int i = 0; i < n; ++i) out[i] = static_cast<u32>(values[i]) & WS_ADDR_MASK;
    return n;
}

// Rounded division with the half added away from zero (truncating).
s64 div_round(s64 v, s64 d) { return v >= 0 ? (v + d / 2) / d : -((d / 2 - v) / d); }

// May be zero or negative, hence the clamps to 0 and the early returns in the apply functions.
int M() { return gpu_ws_cull_x_margin(); }

// This range covers exactly the MIPS opcodes slti and sltiu, whose low 16 bits hold the immediate.
bool is_screen_compare(u32 w) { return w >= 0x28000000u && w <= 0x2FFFFFFFu; }
bool in_list(const u32* l, int n, u32 v) {
    for (int i = 0; i < n; ++i)
        if (l[i] == v) return true;
    return false;
}
bool width_compare(u32 w) {
    return is_screen_compare(w) && in_list(sites.screen_w, sites.screen_w_count, w & 0xFFFF);
}

}  // namespace

// --- loaders -----------------------------------------------------------------

int gpu_ws_load_site_list(u32* list, const s32* values, int count, const char* name) {
    int n = (!values || count < 0) ? 0 : count;
    if (n > SITE_CAP) {
        std::fprintf(stderr,
                     "[widescreen] %s: %d sites exceed the interpreter cap of %d; sites past the "
                     "cap stay vanilla in interpreted code\n",
                     name, n, SITE_CAP);
        n = SITE_CAP;
    }
    for (int i = 0; i < n; ++i) list[i] = static_cast<u32>(values[i]) & WS_ADDR_MASK;
    std::sort(list, list + n);
    // Returns the count after duplicates are removed, which can be lower than the count passed in.
    // Sorting comes first because std::unique drops only adjacent repeats and sorted_hit relies on
    // the order.
    return static_cast<int>(std::unique(list, list + n) - list);
}

void gpu_ws_set_bias_slti_range_sites(const s32* bias, int nb, const s32* slti, int ns,
                                      const s32* range, int nr) {
    load_into(K_BIAS, bias, nb, "bias_sites");
    load_into(K_SLTI, slti, ns, "slti_sites");
    load_into(K_RANGE, range, nr, "range_sites");
}
void gpu_ws_set_slti_lower_sites(const s32* v, int n) { load_into(K_SLTI_LOWER, v, n, "slti_lower_sites"); }
void gpu_ws_set_negsub_sites(const s32* v, int n) { load_into(K_NEGSUB, v, n, "negsub_sites"); }
void gpu_ws_set_vxrange_sites(const s32* v, int n) { load_into(K_VXRANGE, v, n, "vxrange_sites"); }
void gpu_ws_set_depth_sites(const s32* v, int n) { load_into(K_DEPTH, v, n, "depth_sites"); }
void gpu_ws_set_plane_nx_sites(const s32* v, int n) { load_into(K_PLANE_NX, v, n, "plane_nx_sites"); }
void gpu_ws_set_xclip_load_sites(const s32* v, int n) { load_into(K_XCLIP_LOAD, v, n, "xclip_load_sites"); }
void gpu_ws_set_branch_sites(const s32* bltz, int n1, const s32* bgez, int n2, const s32* keep,
                             int n3) {
    load_into(K_BLTZ, bltz, n1, "bltz_sites");
    load_into(K_BGEZ, bgez, n2, "bgez_sites");
    load_into(K_BRANCH_KEEP, keep, n3, "branch_keep_sites");
}
int gpu_ws_set_clip_edge_x_load_sites(const s32* v, int n, int width) {
    load_into(K_CLIP_EDGE_X_LOAD, v, n, "clip_edge_x_load_sites");
    // A width of 0 or less selects 320, and larger values stop at 1024. The returned value is the
    // one in effect.
    sites.clip_edge_width = width > 0 ? std::min(width, 1024) : 320;
    return sites.clip_edge_width;
}
void gpu_ws_set_bias_lower_sites(const s32* v, int n) {
    SiteList& l = sites.lists[K_BIAS_LOWER];
    l.count = copy_masked(l.addr, SITE_CAP, v, n);
    // Duplicates stay in this list; the binary search still finds the address.
    std::sort(l.addr, l.addr + l.count);
    ws_code_sites_changed();
}
void gpu_ws_set_local_viewport_width_sites(const s32* v, int n) {
    sites.lv_width_count = copy_masked(sites.lv_width, 16, v, n);
    ws_code_sites_changed();
}
void gpu_ws_set_backdrop_x_sites(const s32* v, int n) {
    sites.backdrop_x_count = 0;
    sites.backdrop_x_count = copy_masked(sites.backdrop_x, 16, v, n);
    ws_code_sites_changed();
}
void gpu_ws_set_signed_x_bounds(const s32* addrs, const u32* expected, int n) {
    // Both arrays are required, as each address is paired with the instruction word expected
    // there.
    const int c = (addrs && expected) ? std::min(std::max(n, 0), 64) : 0;
    for (int i = 0; i < c; ++i)
        sites.signed_bounds[i] = {static_cast<u32>(addrs[i]) & WS_ADDR_MASK, expected[i]};
    sites.signed_bound_count = c;
    ws_code_sites_changed();
}
void gpu_ws_set_screen_imms(const u32* w, int nw, const u32* h, int nh) {
    // A null or empty list leaves that axis at its current values, so width and height can be set
    // independently.
    if (w && nw > 0) {
        sites.screen_w_count = std::min(nw, 8);
        std::copy(w, w + sites.screen_w_count, sites.screen_w);
    }
    if (h && nh > 0) {
        sites.screen_h_count = std::min(nh, 8);
        std::copy(h, h + sites.screen_h_count, sites.screen_h);
    }
}
void gpu_ws_set_auto_screen(bool auto_screen_x, bool auto_backdrop) {
    sites.auto_screen_x = auto_screen_x;
    sites.auto_backdrop = auto_backdrop;
    ws_code_sites_changed();
}
// -2 is the value gpu_ws_adjust_clip_x_ex tests for; with 0 it passes clip edges through
// unchanged.
void gpu_ws_set_clip_edge_mode(bool on) { sites.clip_edge_mode = on ? -2 : 0; }

void gpu_ws_sites_reset() {
    sites = Sites{};
    ws_code_sites_changed();
}

// The screen immediates and the clip-edge mode do not count by themselves, since they only tune
// sites or scans enabled elsewhere.
bool gpu_ws_code_sites_configured() {
    for (const SiteList& l : sites.lists)
        if (l.count > 0) return true;
    return sites.lv_width_count > 0 || sites.backdrop_x_count > 0 || sites.signed_bound_count > 0 ||
           sites.auto_screen_x || sites.auto_backdrop || ws_cull_sites_configured();
}

void ws_code_sites_changed() { interp_site_hooks_refresh(); }

// --- predicates -------------------------------------------------------------

bool gpu_ws_is_bias_site(u32 pc) { return sorted_hit(sites.lists[K_BIAS], pc); }
bool gpu_ws_is_bias_lower_site(u32 pc) { return sorted_hit(sites.lists[K_BIAS_LOWER], pc); }
bool gpu_ws_is_slti_site(u32 pc) { return sorted_hit(sites.lists[K_SLTI], pc); }
bool gpu_ws_is_slti_lower_site(u32 pc) { return sorted_hit(sites.lists[K_SLTI_LOWER], pc); }
bool gpu_ws_is_negsub_site(u32 pc) { return sorted_hit(sites.lists[K_NEGSUB], pc); }
bool gpu_ws_is_vxrange_site(u32 pc) { return sorted_hit(sites.lists[K_VXRANGE], pc); }
bool gpu_ws_is_depth_site(u32 pc) { return sorted_hit(sites.lists[K_DEPTH], pc); }
bool gpu_ws_is_range_site(u32 pc) { return sorted_hit(sites.lists[K_RANGE], pc); }
bool gpu_ws_is_plane_nx_site(u32 pc) { return sorted_hit(sites.lists[K_PLANE_NX], pc); }
bool gpu_ws_is_xclip_load_site(u32 pc) { return sorted_hit(sites.lists[K_XCLIP_LOAD], pc); }
bool gpu_ws_is_bltz_site(u32 pc) { return sorted_hit(sites.lists[K_BLTZ], pc); }
bool gpu_ws_is_bgez_site(u32 pc) { return sorted_hit(sites.lists[K_BGEZ], pc); }
bool gpu_ws_is_branch_keep_site(u32 pc) { return sorted_hit(sites.lists[K_BRANCH_KEEP], pc); }
bool gpu_ws_is_clip_edge_x_load_site(u32 pc) {
    return sorted_hit(sites.lists[K_CLIP_EDGE_X_LOAD], pc);
}
bool gpu_ws_is_local_viewport_width_site(u32 pc) {
    return linear_hit(sites.lv_width, sites.lv_width_count, pc);
}
bool gpu_ws_is_backdrop_x_site(u32 pc) {
    return linear_hit(sites.backdrop_x, sites.backdrop_x_count, pc);
}
// Matching the word as well as the address means other code loaded at the same place is not
// treated as a bound.
bool gpu_ws_is_signed_x_bound(u32 pc, u32 word) {
    pc &= WS_ADDR_MASK;
    for (int i = 0; i < sites.signed_bound_count; ++i)
        if (sites.signed_bounds[i].addr == pc && sites.signed_bounds[i].expected == word) return true;
    return false;
}
bool gpu_ws_is_screen_w_imm(u32 v) { return in_list(sites.screen_w, sites.screen_w_count, v); }
bool gpu_ws_auto_screen_x() { return sites.auto_screen_x; }
bool gpu_ws_auto_backdrop_on() {
    return sites.auto_backdrop && gpu_ws_mode() == 2 && !gpu_ws_is_2d_scene();
}
int gpu_ws_clip_edge_width() { return sites.clip_edge_width; }

// --- apply rules --------------------------------------------------------------

bool gpu_ws_apply_slti(s32 rs, s32 imm) {
    const int m = M();  // own-view and the override are folded into the margin
    // Moves the right edge outwards: with an immediate of 320 and a margin of 53, values up to 372
    // pass.
    return rs < imm + std::max(m, 0);
}
bool gpu_ws_apply_slti_lower(s32 rs, u32 word) {
    const s32 s = static_cast<s16>(word & 0xFFFF);
    // Moves a lower edge further left: an immediate of -16 with a margin of 53 tests against -69.
    return rs < s - std::max(M(), 0);
}
// Exact opposite of gpu_ws_apply_bgez_site. With a margin of 53, -54 counts as negative and -53
// does not.
bool gpu_ws_apply_bltz(s32 rs) { return rs < -std::max(M(), 0); }
bool gpu_ws_apply_bgez_site(s32 rs) { return rs >= -std::max(M(), 0); }
bool gpu_ws_apply_vxrange(s32 rs, u32 word) {
    const s32 m = std::max(M(), 0);
    const s32 s = static_cast<s16>(word & 0xFFFF);
    // One unsigned compare checks both edges. With a bound of 320 and a margin of 53, -53 becomes
    // 0 and 372 becomes 425, both below 426, while -54 wraps to 65535 and fails.
    return static_cast<u32>(static_cast<u16>(rs + m)) < static_cast<u32>(s + 2 * m);
}
bool gpu_ws_apply_screen_sltiu(s32 rs, s32 imm) {
    const s32 m = std::max(M(), 0);
    // The sum is not cut to 16 bits here; a negative sum becomes a huge unsigned number and fails
    // the test.
    return static_cast<u32>(static_cast<s16>(rs) + m) < static_cast<u32>(imm + 2 * m);
}
// Only exact edge values move: 0 becomes -m and width becomes width + m. Anything between is an
// inner clip position and stays.
s32 gpu_ws_apply_clip_edge_x_load(s32 value, s32 width) {
    const int m = M();
    if (m <= 0) return value;
    if (value == 0) return -m;
    if (value == width) return width + m;
    return value;
}
// The largest signed value makes a later upper limit ineffective while there is a margin.
s32 gpu_ws_unclamp(s32 value) { return M() > 0 ? 0x7FFFFFFF : value; }
s32 gpu_ws_scale_x_from_320(s32 value) {
    const int m = M();
    if (m <= 0) return value;
    // Scales by the widened width over 320: a margin of 53 turns 160 into 426 * 160 / 320 = 213.
    // The 64-bit product avoids overflow.
    return static_cast<s32>((static_cast<s64>(2 * m + 320) * value) / 320);
}
s32 gpu_ws_extend_signed(s32 value) {
    const s32 m = std::max(M(), 0);
    // Pushes a value away from zero by the margin, so 100 becomes 153 and -100 becomes -153. Zero
    // has no side and stays.
    return value < 0 ? value - m : value > 0 ? value + m : 0;
}
// Takes the signed low half and returns the result in the upper half, as a load-upper style value:
// 100 with a margin of 53 gives 0x00990000.
s32 gpu_ws_extend_signed_hi(s32 x) {
    const s32 v = gpu_ws_extend_signed(static_cast<s16>(x & 0xFFFF));
    return static_cast<s32>((static_cast<u32>(v) & 0xFFFF) << 16);
}
// The value carries its whole pixels in the upper 16 bits, so the margin is scaled by 65536, in 64
// bits to avoid overflow.
bool gpu_ws_below_margin_hi(s32 v) { return static_cast<s64>(v) < -static_cast<s64>(std::max(M(), 0)) * 65536; }

s32 gpu_ws_scale_by_aspect(s32 value) {
    if (M() <= 0 || ws.aspect.den <= 0) return value;
    const s64 d = static_cast<s64>(ws.aspect.den) * 4;
    // Grows a value by the aspect over 4:3: at 16:9, 300 becomes 300 * 48 / 36 = 400.
    return static_cast<s32>(div_round(static_cast<s64>(value) * ws.aspect.num * 3, d));
}
// Shrinks instead of growing. Full screen at 16:9 turns 400 into 300; a split half uses its own
// width over its span, such as 160 / 426.
s32 gpu_ws_scale_by_view(s32 value) {
    if (M() <= 0) return value;
    int hw = 0, span = 0;
    s64 num, den;
    if (gpu_ws_wide_geometry(nullptr, &hw, &span, nullptr)) {
        num = hw;
        den = span;
    } else {
        num = static_cast<s64>(ws.aspect.den) * 4;
        den = static_cast<s64>(ws.aspect.num) * 3;
    }
    if (den <= 0) return value;
    return static_cast<s32>(div_round(static_cast<s64>(value) * num, den));
}
s32 gpu_ws_apply_local_viewport_width(s32 value) {
    if (!gpu_ws_split_policy() || ws.aspect.mode != 1 || !ws_ages_split() || !ws_lv_probe_ok() ||
        value <= 0)
        return value;
    DisplayArea a;
    gpu_get_display_area(&a);
    // Only a value equal to half the display width is taken for a split viewport width. It is then
    // scaled and rounded up: 160 at 4/3 gives (640 + 2) / 3 = 214.
    if (2 * value != a.width) return value;
    const s64 n = ws.aspect.squash_num, d = ws.aspect.squash_den;
    return static_cast<s32>((static_cast<s64>(value) * n + d - 1) / d);
}

// Scales the distance from the view centre, adding half the divisor with the sign of that distance
// so both sides round alike. For a 320-wide view at 16:9, x = 0 becomes -53 in mode 2, stretched
// outwards, and 40 in squash mode, pulled inwards.
s32 gpu_ws_rescale_x_centered(s32 xin) {
    const s32 x = static_cast<s16>(xin & 0xFFFF);
    int o = 0;
    if (!gpu_ws_wide_geometry(&o, nullptr, nullptr, nullptr)) o = 0;
    const s64 w = gpu_ws_draw_base_width();
    const s64 c = o + w / 2, r = x - c;
    if (ws.aspect.mode == 2 && !gpu_ws_is_2d_scene()) {
        const s64 e = gpu_ws_extra_width();
        const s64 half = r < 0 ? -(w / 2) : w / 2;
        return static_cast<s32>(c + ((w + e) * r + half) / w);
    }
    if (ws.aspect.squash_num != ws.aspect.squash_den && !gpu_ws_is_2d_scene()) {
        const s64 n = ws.aspect.squash_num, d = ws.aspect.squash_den;
        const s64 half = r < 0 ? -(n / 2) : n / 2;
        return static_cast<s32>(c + (r * d + half) / n);
    }
    return x;
}

s32 gpu_ws_adjust_clip_x_ex(s32 value, int side, s32 width_term, bool log) {
    if (!gpu_ws_auto_backdrop_on()) return value;
    s32 result = value;
    if (sites.clip_edge_mode == -2) {
        const int m = M();
        const int b = gpu_ws_draw_base_width();
        s64 k = 0;
        if (width_term != 0 && m >= 1 && b >= 1) {
            const s64 wt = std::llabs(static_cast<s64>(width_term));
            // The margin in pixels is converted to the units of width_term and rounded up, so the
            // edge never falls short: 53 * 100 / 320 becomes 17. The cap limits the shift to
            // 0x3FFF.
            k = std::min<s64>((static_cast<s64>(m) * wt + b - 1) / b, 0x3FFF);
        }
        // A nonzero side moves the edge up and zero moves it down. The clamp applies even when the
        // shift is 0, so a negative input comes back as 0.
        result = static_cast<s32>(std::clamp<s64>(value + (side ? k : -k), 0, 0x7FFF));
    }
    if (log)
        gpu_ws_log_backdrop(0, side ? 2 : 1, static_cast<s32>(std::llabs(static_cast<s64>(width_term))),
                            value, result, 0, 0, 0, 0, 0);
    return result;
}
s32 gpu_ws_adjust_clip_x(s32 value, int side, s32 width_term) {
    return gpu_ws_adjust_clip_x_ex(value, side, width_term, true);
}

// --- screen-compare scans -----------------------------------------------------

bool gpu_ws_scan_screen_compares(const u32* words, int count) {
    if (!words || count <= 0) return false;
    bool w = false, h = false;
    for (int i = 0; i < count; ++i) {
        const u32 x = words[i];
        if (!is_screen_compare(x)) continue;
        const u32 imm = x & 0xFFFF;
        if (in_list(sites.screen_w, sites.screen_w_count, imm))
            w = true;
        else if (in_list(sites.screen_h, sites.screen_h_count, imm))
            h = true;
    }
    // Both axes must appear, since a lone compare with 320 could be unrelated to the screen. An
    // immediate found in both lists counts as a width.
    return w && h;
}

bool gpu_ws_scan_screen_branch(const u32* words, int count, int n) {
    if (!words || n < 0 || n >= count) return false;
    const u32 br = words[n];
    // Accepts only bltz: opcode 1 with a zero rt field.
    if ((br & 0xFC1F0000u) != 0x04000000u) return false;
    // The word after a branch is its delay slot, so a width compare there belongs to the same
    // test.
    if (n + 1 < count && width_compare(words[n + 1])) return true;
    if (n == 0) return false;
    const u32 add = words[n - 1];
    if ((add & 0xFC00003Fu) != 0x21u) return false;
    const u32 rd = (add >> 11) & 31, rs = (br >> 21) & 31;
    // The addu just before must produce the register the branch tests, as in x + w < 0 for an
    // object fully off the left side.
    if (rd != rs) return false;
    for (int i = n + 1; i <= n + 4 && i < count; ++i) {
        const u32 w = words[i];
        // Looks for the matching subu of the same two source registers, x - w, within four words;
        // equal upper halves mean equal rs and rt. A width compare one or two words later
        // completes the pattern, x - w < 320.
        if ((w & 0xFC00003Fu) != 0x23u || (w >> 16) != (add >> 16)) continue;
        if (i + 1 < count && width_compare(words[i + 1])) return true;
        if (i + 2 < count && width_compare(words[i + 2])) return true;
    }
    return false;
}
