// Widescreen cull rules: per-site records for the masked reject, the kept
// comparisons, the scaled extents, the terrain angle, the aspect cone with its
// hysteresis and queue guard, and the NCLIP rescue.
#include "core/gte/gte_screen.h"
#include "core/memory/bus.h"
#include "diag/crash/crash.h"
#include "gpu/ws.h"
#include "gpu/ws_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Size of each site table. The masked reject and NCLIP setters halt on a longer list; the others
// clamp it.
constexpr int CAP = 256;
constexpr double PI = 3.14159265358979323846;

// One aspect-cone compare as the cull keeps it: the configured site and its counters.
// Private to this file: the game description has a record of the same name.
struct AspectConeSite {
    u32 address = 0;
    u32 expected = 0;
    // A cosine scaled so that 1024 is 1.0; only 1 to 1023 can pass the cone test.
    s32 cosine_threshold = 0;
    // Indexes into the register array handed to gpu_ws_apply_aspect_cone.
    u8 object_reg = 0, x_reg = 0, z_reg = 0, y_reg = 0;
    bool queue_guard = false;  // the setter writes it for every configured site
    AspectConeCounters counters;
};
struct MaskedReject {
    // A site is matched on address and instruction word together, so other code loaded at the same
    // address is not affected.
    u32 addr, expected, mask;
};
struct Keep {
    u32 addr, expected;
    // The fixed outcome, 0 or 1, that replaces the comparison while the margin is positive.
    u8 result;
};
struct Scale {
    u32 addr, expected;
    // Selects which operand is widened: rt when set, rs otherwise.
    u8 operand_rt;
    s32 half_extent;
};
struct Angle {
    u32 addr, expected;
};
struct NclipSite {
    u32 addr, expected;
    u8 rtpt;
};
struct HystSlot {
    // A zero ptr marks a free slot, so an object at address zero is never remembered.
    u32 site, ptr, frame;
    u8 kept;
};

struct Cull {
    MaskedReject masked[CAP];
    int masked_count = 0;
    Keep keep[CAP];
    int keep_count = 0;
    Scale scale[CAP];
    int scale_count = 0;
    Angle angle[CAP];
    int angle_count = 0;
    AspectConeSite cone[CAP];
    int cone_count = 0;
    AspectConeParams cone_params;
    HystSlot hyst[512];
    // Set once the slots may hold entries, so that they are cleared only once when the margin goes
    // away.
    bool dirty = false;
    AspectConeCounters cone_counters;
    u32 queue_highwater[3] = {};
    AngleCounters angle_counters;
    NclipSite nclip[CAP];
    int nclip_count = 0;
    u64 nclip_rescues = 0;
};
// Every default is zero, so the tables sit in zeroed static storage and start-up
// writes none of them.
constinit Cull cull{};

// The common switch of the rules below: at zero or less they fall back to the game's own
// comparison.
int M() { return gpu_ws_cull_x_margin(); }

template <class T>
const T* find(const T* table, int n, u32 pc, u32 word) {
    // The setters store masked addresses too, so mirrored forms of an address compare equal. The
    // first match wins.
    pc &= WS_ADDR_MASK;
    for (int i = 0; i < n; ++i)
        if (table[i].addr == pc && table[i].expected == word) return &table[i];
    return nullptr;
}

// Tests whether point p lies in a cone around the forward vector f, widened sideways only.
// Components 0 and 1 are the ground plane, 2 is vertical, and 4096 is 1.0 in f.
bool cone_test(s32 p0, s32 p1, s32 p2, s32 f0, s32 f1, s32 f2, s32 t, double m) {
    if (t <= 0 || t >= 1024 || m < 0) return false;
    const double o = std::hypot(static_cast<double>(f0), static_cast<double>(f1));
    // A forward vector pointing straight up or down has no sideways direction, and o is divided by
    // below.
    if (o < 1) return false;
    double d = (static_cast<double>(p2) * f2 + static_cast<double>(p1) * f1 +
                static_cast<double>(p0) * f0) /
               4096.0;
    if (d <= 0) return false;
    const double w = t / 1024.0;
    // Turns the cosine into a tangent, so d becomes the cone's radius at the point's depth: t =
    // 512 and depth 1000 give about 1732.
    d = d * std::sqrt((1 - w * w) / (w * w));
    const double v = (static_cast<double>(f2) * f1 * p1 + static_cast<double>(f0) * f2 * p0 -
                      o * o * p2) /
                     (4096.0 * o);
    if (std::fabs(v) > d) return false;
    const double h = (static_cast<double>(p0) * f1 - static_cast<double>(p1) * f0) / o;
    // The native half width is 160 pixels, so a margin of 53 stretches a radius of 1732 to about
    // 2306.
    return std::fabs(h) <= (m + 160.0) / 160.0 * d;
}

// Adds to the site's counter and to the total, so the two stay in step.
void count(AspectConeSite& s, u64 AspectConeCounters::*field) {
    s.counters.*field += 1;
    cull.cone_counters.*field += 1;
}

[[noreturn]] void fatal(const char* what) { crash_fatal_halt(what); }

// Accepts only the MIPS branches the rescue can decide: BLTZ and BGEZ without link, BLEZ and BGTZ.
bool nclip_word_ok(u32 w) {
    if (w >= 0x04000000u && w <= 0x07FFFFFFu) return ((w >> 16) & 31) <= 1;
    if (w >= 0x18000000u && w <= 0x1FFFFFFFu) return ((w >> 16) & 31) == 0;
    return false;
}

}  // namespace

// --- loaders -------------------------------------------------------------------

void gpu_ws_set_masked_reject_sites(const u32* addrs, const u32* expected, const u32* masks,
                                    int n) {
    if (n > CAP) {
        std::fprintf(stderr, "kelvane: invalid masked reject site count %d\n", n);
        fatal("invalid masked reject site count");
    }
    // A missing array or a negative count empties the table.
    const int c = (addrs && expected && masks) ? std::max(n, 0) : 0;
    for (int i = 0; i < c; ++i) cull.masked[i] = {addrs[i] & WS_ADDR_MASK, expected[i], masks[i]};
    cull.masked_count = c;
    ws_code_sites_changed();
}

void gpu_ws_set_cull_keep_sites(const u32* addrs, const u32* expected, const int* results, int n) {
    const int c = (addrs && expected && results) ? std::clamp(n, 0, CAP) : 0;
    for (int i = 0; i < c; ++i)
        cull.keep[i] = {addrs[i] & WS_ADDR_MASK, expected[i], static_cast<u8>(results[i] != 0)};
    cull.keep_count = c;
    ws_code_sites_changed();
}

void gpu_ws_set_cull_scale_sites(const u32* addrs, const u32* expected, const int* operand_rt,
                                 const int* half_extents, int n) {
    const int c = (addrs && expected && operand_rt && half_extents) ? std::clamp(n, 0, CAP) : 0;
    for (int i = 0; i < c; ++i)
        cull.scale[i] = {addrs[i] & WS_ADDR_MASK, expected[i], static_cast<u8>(operand_rt[i] != 0),
                         half_extents[i]};
    cull.scale_count = c;
    ws_code_sites_changed();
}

void gpu_ws_set_cull_angle_sites(const u32* addrs, const u32* expected, int n) {
    const int c = (addrs && expected) ? std::clamp(n, 0, CAP) : 0;
    for (int i = 0; i < c; ++i) cull.angle[i] = {addrs[i] & WS_ADDR_MASK, expected[i]};
    cull.angle_count = c;
    ws_code_sites_changed();
    cull.angle_counters = AngleCounters{};
}

void gpu_ws_set_aspect_cone(const u32* addrs, const u32* expected, const s32* thresholds,
                            const u8* object_regs, const u8* x_regs, const u8* z_regs,
                            const u8* y_regs, const u8* queue_guard, int n,
                            const AspectConeParams& params) {
    const int c = (addrs && expected) ? std::clamp(n, 0, CAP) : 0;
    // The whole table is wiped, so no counters from an earlier configuration carry over.
    std::fill(std::begin(cull.cone), std::end(cull.cone), AspectConeSite{});
    for (int i = 0; i < c; ++i) {
        AspectConeSite& s = cull.cone[i];
        s.address = addrs[i] & WS_ADDR_MASK;
        s.expected = expected[i];
        // Without thresholds every site gets 0, which the cone test refuses, so only objects the
        // game itself keeps are kept.
        s.cosine_threshold = thresholds ? thresholds[i] : 0;
        s.object_reg = object_regs ? object_regs[i] : 0;
        s.x_reg = x_regs ? x_regs[i] : 0;
        s.z_reg = z_regs ? z_regs[i] : 0;
        s.y_reg = y_regs ? y_regs[i] : 0;
        s.queue_guard = queue_guard ? queue_guard[i] != 0 : true;
    }
    cull.cone_count = c;
    ws_code_sites_changed();
    cull.cone_params = params;
    // The slots remember objects by site address and would otherwise apply to the new sites.
    std::fill(std::begin(cull.hyst), std::end(cull.hyst), HystSlot{});
    cull.dirty = false;
    cull.cone_counters = AspectConeCounters{};
    std::fill(std::begin(cull.queue_highwater), std::end(cull.queue_highwater), 0u);
}

void gpu_ws_set_nclip_rescue_sites(const u32* addrs, const u32* words, int n) {
    if (n > CAP) fatal("invalid NCLIP rescue site count");
    const int c = (addrs && words) ? std::max(n, 0) : 0;
    for (int i = 0; i < c; ++i) {
        if (!nclip_word_ok(words[i])) fatal("invalid NCLIP rescue site word");
        // Loading clears the rtpt flag, so gpu_ws_mark_nclip_rescue_rtpt has to be called after
        // this.
        cull.nclip[i] = {addrs[i] & WS_ADDR_MASK, words[i], 0};
    }
    cull.nclip_count = c;
    ws_code_sites_changed();
    cull.nclip_rescues = 0;
    ws_nclip_records_update();
}

void gpu_ws_mark_nclip_rescue_rtpt(u32 pc, u32 word) {
    const NclipSite* s = find(cull.nclip, cull.nclip_count, pc, word);
    if (!s) fatal("unknown NCLIP rescue site");
    const_cast<NclipSite*>(s)->rtpt = 1;
}

void gpu_ws_cull_reset() {
    // Drops sites, parameters, counters and remembered objects alike; the two calls below then
    // announce the empty tables.
    cull = Cull{};
    ws_code_sites_changed();
    ws_nclip_records_update();
}

// The rescue reads a record only with a site, the precise NCLIP on and a
// positive margin. The margin also follows the 2D decision and the own view,
// which change within a frame, so the records are kept through those.
void ws_nclip_records_update() {
    gte_screen_want_records(cull.nclip_count > 0 && ws.set.precise_nclip && ws_cull_margin_possible());
}

bool ws_cull_sites_configured() {
    return cull.masked_count > 0 || cull.keep_count > 0 || cull.scale_count > 0 || cull.angle_count > 0 ||
           cull.cone_count > 0 || cull.nclip_count > 0;
}

// --- rules -----------------------------------------------------------------------

bool gpu_ws_branch_mask(u32 value, u32 mask) {
    // With a margin only the masked bits count: value 1 with mask 2 is true without a margin and
    // false with one.
    return M() > 0 ? (value & mask) != 0 : value != 0;
}
int gpu_ws_branch_override(int value, int flag) { return M() > 0 ? (flag != 0) : value; }

bool gpu_ws_apply_masked_reject(u32 pc, u32 word, u32 rs, bool taken) {
    const MaskedReject* s = find(cull.masked, cull.masked_count, pc, word);
    if (!s) return taken;
    // At a listed site the decision is worked out again from rs and the incoming one is not used.
    return M() > 0 ? (rs & s->mask) != 0 : rs != 0;
}

bool gpu_ws_apply_cull_keep(u32 pc, u32 word, int vanilla, int* out) {
    const Keep* s = find(cull.keep, cull.keep_count, pc, word);
    if (!s) return false;
    // The return value only tells that the site is listed; the comparison's result goes through
    // out.
    if (out) *out = M() > 0 ? s->result : (vanilla != 0);
    return true;
}

s32 gpu_ws_scale_ratio(s32 a, s32 b) {
    const int m = M();
    if (m <= 0 || b <= 0) return a;
    // Multiplied in 64 bits before dividing: a = 100, b = 160 and a margin of 53 give 133. The
    // clamp below keeps the result within 32 bits.
    const s64 v = static_cast<s64>(a) * (static_cast<s64>(b) + m) / b;
    return static_cast<s32>(std::clamp<s64>(v, -2147483647LL - 1, 2147483647LL));
}

bool gpu_ws_apply_cull_scale(u32 pc, u32 word, u32 rs, u32 rt, int* out) {
    const Scale* s = find(cull.scale, cull.scale_count, pc, word);
    if (!s) return false;
    if (s->operand_rt)
        rt = static_cast<u32>(gpu_ws_scale_ratio(static_cast<s32>(rt), s->half_extent));
    else
        rs = static_cast<u32>(gpu_ws_scale_ratio(static_cast<s32>(rs), s->half_extent));
    // Function code 0x2A is SLT; any other word is compared unsigned.
    const bool signed_cmp = (word & 0x3F) == 0x2A;
    const int r = signed_cmp ? static_cast<s32>(rs) < static_cast<s32>(rt) : rs < rt;
    if (out) *out = r;
    return true;
}

s32 gpu_ws_widen_range(s32 a) {
    AngleCounters& c = cull.angle_counters;
    c.calls += 1;
    const int m = M();
    if (m <= 0) {
        c.identity_43 += 1;
        return a;
    }
    s32 r;
    if (a == 0) {
        r = 0;
    } else if (static_cast<u32>(a) > 1023u) {
        // The unsigned compare also catches negative angles. 1023 is the last step before a
        // quarter turn of 1024, where the tangent has no value.
        r = 1023;
    } else {
        // Widens the tangent rather than the angle, as a flat screen does: 512, or 45 degrees,
        // with a margin of 53 becomes 604.
        const double t = std::tan(a * 2 * PI / 4096.0) * (m + 160) / 160.0;
        const double v = std::atan(t) * 4096.0 / (2 * PI);
        r = static_cast<s32>(std::clamp<long long>(std::llround(v), 1, 1023));
    }
    if (static_cast<u32>(a) > c.max_vanilla && a > 0) c.max_vanilla = static_cast<u32>(a);
    if (static_cast<u32>(r) > c.max_widened) c.max_widened = static_cast<u32>(r);
    return r;
}

bool gpu_ws_apply_cull_angle(u32 pc, u32 word, s32* out) {
    const Angle* s = find(cull.angle, cull.angle_count, pc, word);
    if (!s) return false;
    // The angle is the instruction's own signed 16-bit immediate.
    if (out) *out = gpu_ws_widen_range(static_cast<s16>(word & 0xFFFF));
    return true;
}

// Returns 0 to keep the object and 1 to reject it. What the game keeps stays kept; the cone only
// decides about objects the game would reject.
int gpu_ws_aspect_cone_decide(u32 pc, int vanilla, u32 ptr, s32 c0, s32 c1, s32 c2) {
    pc &= WS_ADDR_MASK;
    AspectConeSite* site = nullptr;
    for (int i = 0; i < cull.cone_count; ++i)
        if (cull.cone[i].address == pc) {
            site = &cull.cone[i];
            break;
        }
    if (!site) return vanilla;
    count(*site, &AspectConeCounters::calls);
    const int m = M();
    if (m <= 0) {
        count(*site, &AspectConeCounters::identity_43);
        if (cull.dirty) {
            std::fill(std::begin(cull.hyst), std::end(cull.hyst), HystSlot{});
            cull.dirty = false;
        }
        return vanilla;
    }
    cull.dirty = true;
    const AspectConeParams& p = cull.cone_params;
    u32 counts[3] = {};
    for (int q = 0; q < 3; ++q) {
        // A zero address means the queue is not watched, and its count stays 0.
        if (p.queue_count_addrs[q] == 0) continue;
        counts[q] = mem_read16(p.queue_count_addrs[q]) & 0xFFFF;
        cull.queue_highwater[q] = std::max(cull.queue_highwater[q], counts[q]);
    }
    // Hysteresis slot.
    const u32 now = ws_now();
    // Site and object together choose where the search starts; it then looks at 8 neighbouring
    // slots, wrapping at 512.
    const u32 start = (((ptr / 4) * 433u) ^ ((pc / 4) * 119u)) & 0x1FF;
    HystSlot* slot = nullptr;
    for (int k = 0; k < 8 && !slot; ++k) {
        HystSlot& s = cull.hyst[(start + k) & 0x1FF];
        if (s.site == pc && s.ptr == ptr && s.ptr != 0) {
            s.frame = now;
            slot = &s;
        }
    }
    if (!slot) {
        HystSlot* oldest = nullptr;
        for (int k = 0; k < 8 && !slot; ++k) {
            HystSlot& s = cull.hyst[(start + k) & 0x1FF];
            // A free slot or one untouched for more than 120 frames is reused first. Failing that,
            // the oldest of the 8 is overwritten.
            if (s.ptr == 0 || now - s.frame > 120) slot = &s;
            // The signed difference keeps the order right when the frame counter wraps.
            if (!oldest || static_cast<s32>(s.frame - oldest->frame) < 0) oldest = &s;
        }
        if (!slot) slot = oldest;
        *slot = HystSlot{pc, ptr, now, 0};
    }
    if (vanilla == 0) {
        slot->kept = 1;
        count(*site, &AspectConeCounters::vanilla_keep);
        return 0;
    }
    const s32 f0 = static_cast<s16>(mem_read16(p.forward_addr));
    const s32 f1 = static_cast<s16>(mem_read16(p.forward_addr + 2));
    const s32 f2 = static_cast<s16>(mem_read16(p.forward_addr + 4));
    const s32 t = site->cosine_threshold;
    // Tested first without the guard pixels: an object inside the visible widened view is kept
    // even when its queue is full.
    if (cone_test(c0, c1, c2, f0, f1, f2, t, std::max(m - ws.margins.guard_pixels, 0))) {
        slot->kept = 1;
        count(*site, &AspectConeCounters::visible_keep);
        return 0;
    }
    const bool wide = cone_test(c0, c1, c2, f0, f1, f2, t, m);
    // An object kept last time gets hysteresis_pixels more before it is dropped, so one on the
    // edge does not flicker.
    if (wide || (slot->kept && cone_test(c0, c1, c2, f0, f1, f2, t, m + p.hysteresis_pixels))) {
        bool reject = false;
        if (site->queue_guard) {
            if (ptr == 0) {
                reject = true;
            } else {
                const u32 type = mem_read8(ptr + p.object_type_offset) & 0xFF;
                // The queue masks have 32 bits, so a higher type belongs to no queue and passes
                // the guard.
                if (type <= 31) {
                    for (int q = 0; q < 3; ++q) {
                        if (!(p.queue_type_masks[q] & (1u << type))) continue;
                        // The first queue whose mask holds the type decides. With capacity 100 and
                        // reserve 8 it rejects from 92 entries on; capacity 0 sets no limit.
                        const s32 cap = p.queue_capacities[q];
                        if (cap != 0 && p.queue_count_addrs[q] != 0 &&
                            static_cast<s32>(counts[q]) >= std::max(cap - p.queue_reserve, 0))
                            reject = true;
                        break;
                    }
                }
            }
        }
        if (reject) {
            // Forgetting the object means it gets no hysteresis when it is tested next.
            slot->kept = 0;
            count(*site, &AspectConeCounters::queue_reject);
            return 1;
        }
        slot->kept = 1;
        count(*site, wide ? &AspectConeCounters::guard_keep : &AspectConeCounters::hysteresis_keep);
        return 0;
    }
    slot->kept = 0;
    count(*site, &AspectConeCounters::outside_reject);
    return 1;
}

bool gpu_ws_apply_aspect_cone(const u32* regs, u32 pc, u32 word, int vanilla, int* out) {
    const u32 a = pc & WS_ADDR_MASK;
    const AspectConeSite* site = nullptr;
    for (int i = 0; i < cull.cone_count; ++i) {
        const AspectConeSite& s = cull.cone[i];
        // A zero word matches on the address alone.
        if (s.address == a && (word == 0 || s.expected == word)) {
            site = &s;
            break;
        }
    }
    if (!site) return false;
    const int r = gpu_ws_aspect_cone_decide(pc, vanilla, regs[site->object_reg],
                                            static_cast<s16>(regs[site->x_reg] & 0xFFFF),
                                            static_cast<s16>(regs[site->z_reg] & 0xFFFF),
                                            static_cast<s16>(regs[site->y_reg] & 0xFFFF));
    if (out) *out = r;
    return true;
}

bool gpu_ws_nclip_rescue_rule(u32 pc, u32 word, s32 value, bool taken) {
    if (M() <= 0 || !gpu_ws_cull_margin_active()) return taken;
    const NclipSite* s = find(cull.nclip, cull.nclip_count, pc, word);
    if (!s) return taken;
    int e = 0;
    // The tested value is passed along to find its precise record; without one the branch keeps
    // its decision.
    const bool have = s->rtpt ? gte_last_rtpt_screen(static_cast<u32>(value), &e)
                              : gte_last_rtps_screen(static_cast<u32>(value), &e);
    if (!have) return taken;
    const u32 op = word >> 26;
    bool r;
    // Applies the branch's own condition to the precise result: opcode 7 is BGTZ, 6 is BLEZ, and
    // bit 16 tells BGEZ from BLTZ.
    if (op == 7)
        r = e > 0;
    else if (op == 6)
        r = e <= 0;
    else if (word & (1u << 16))
        r = e >= 0;
    else
        r = e < 0;
    // Counts only the branches whose outcome changed.
    if (r != taken) cull.nclip_rescues += 1;
    return r;
}

// Compiled modules' form of the rescue (host slot 48): the branch decision as
// 0 or 1, flipped when the GTE's precise record of the tested screen position
// decides otherwise at a listed site.
s32 gpu_ws_branch_keep_rule(u32 pc, u32 insn, s32 value, s32 taken) {
    return gpu_ws_nclip_rescue_rule(pc, insn, value, taken != 0) ? 1 : 0;
}

// --- diagnostics -------------------------------------------------------------------

bool gpu_ws_aspect_cone_site_stats(u32 pc, u64* out) {
    // The caller's array needs room for nine values: the address, then the eight counters.
    if (!out) return false;
    pc &= WS_ADDR_MASK;
    for (int i = 0; i < cull.cone_count; ++i) {
        const AspectConeSite& s = cull.cone[i];
        if (s.address != pc) continue;
        // The stored address is masked, so the top bit is set again for the report.
        out[0] = s.address | 0x80000000u;
        const AspectConeCounters& c = s.counters;
        const u64 v[8] = {c.calls,          c.identity_43,     c.vanilla_keep, c.visible_keep,
                          c.guard_keep,     c.hysteresis_keep, c.outside_reject, c.queue_reject};
        std::memcpy(out + 1, v, sizeof v);
        return true;
    }
    return false;
}

u64 gpu_ws_nclip_rescue_count() { return cull.nclip_rescues; }

// A null pointer skips that group, so a caller can ask for just one.
void gpu_ws_cull_counters(AspectConeCounters* cone, u32 highwater[3], AngleCounters* angle) {
    if (cone) *cone = cull.cone_counters;
    if (highwater) std::copy(cull.queue_highwater, cull.queue_highwater + 3, highwater);
    if (angle) *angle = cull.angle_counters;
}
