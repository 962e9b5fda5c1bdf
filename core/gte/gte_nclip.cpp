// NCLIP: the signed area of the screen FIFO, the PGXP culling override, and
// the precise culling signs the GPU's widescreen rules and native code read.
#include "core/gte/gte_nclip.h"

#include "compiled/runtime_cells.h"
#include "core/gte/gte_geom.h"
#include "core/gte/gte_neighbours.h"
#include "core/gte/gte_regs.h"
#include "core/gte/gte_view.h"
#include "core/gte/pgxp_gte.h"
#include "shell/frame/frame.h"

#include <cstring>

namespace {

// Computes the signed area of the triangle in the screen FIFO as MAC0 and, where precise positions
// are known, the sign that the unrounded triangle would have. Each NCLIP moves the last record to
// the previous one and opens a new one, which the precise stage completes only when recording is
// open and a widened cull margin is active. Native code later presents a MAC0 value, and the
// records answer only if it equals theirs. Statistics go to two hashed tables, keyed by store pc
// and by native site.
struct NclipRecord {
    bool valid = false;
    s32 mac0 = 0;
    s8 precise_sign = 0;
    bool reliable = false;
    u32 generation = 0;
};

struct SiteTable {
    NclipSiteRecord slots[GTE_NCLIP_SITES] = {};
    u32 overflow = 0;
};

struct NclipModule {
    NclipRecord last, prev;
    u64 hits = 0, fallbacks = 0, disagreements = 0;
    SiteTable funcs;  // keyed by the last store's pc
    SiteTable sites;  // keyed by native code's site number
    int precise_switch = 1;
};
NclipModule g;

int sign_of(s64 v) { return (v > 0) - (v < 0); }

bool recording_blocked() { return pgxp_paused() || gte_geom_suspended(); }

s16 half_x(u32 w) { return static_cast<s16>(w & 0xFFFF); }
s16 half_y(u32 w) { return static_cast<s16>(w >> 16); }

// Finds the slot of a key (a free slot takes it); null when the probe
// sequence finds none.
NclipSiteRecord* site_slot(SiteTable& t, u32 key) {
    // The top 8 bits of the product give a start from 0 to 255. Each attempt tests two
    // neighbouring slots and moves on by two, so 128 attempts visit all 256 slots, and null means
    // that other keys fill the table.
    u32 i = (key * 0x9E3779B1u) >> 24;
    for (int attempt = 0; attempt < 128; ++attempt, i += 2) {
        for (u32 k = 0; k < 2; ++k) {
            NclipSiteRecord& s = t.slots[(i + k) & (GTE_NCLIP_SITES - 1)];
            if (s.key == key || s.key == 0) {
                s.key = key;
                return &s;
            }
        }
    }
    ++t.overflow;
    return nullptr;
}

u32 frame_tag() { return static_cast<u32>(frame_counter); }

bool at_screen_edge(const GteWorkRegs* r) {
    for (int k = 0; k < 3; ++k) {
        const s16 x = half_x(r->sxy[k]);
        const s16 y = half_y(r->sxy[k]);
        // These are the limits SXY saturates to, so a coordinate equal to one of them may have
        // been clamped.
        if (x == -1024 || x == 1023 || y == -1024 || y == 1023) return true;
    }
    return false;
}

// The precise sign can be trusted for a widened cull only when every vertex
// lies where its integer position says and one was clamped at an edge.
bool precise_reliable(const GteWorkRegs* r, const s32* x, const s32* y) {
    // Half of H is the depth below which the perspective quotient saturates. With H = 1000, a
    // vertex at depth 499 is refused and one at 500 passes.
    const u32 h2 = (gte_effective_h(r->h) & 0xFFFFu) / 2;
    bool any_edge = false;
    for (int k = 0; k < 3; ++k) {
        // The depth FIFO has four entries, and its last three belong to the three screen
        // positions.
        const u32 sz = r->sz[k + 1];
        const s32 sx = half_x(r->sxy[k]);
        const s32 sy = half_y(r->sxy[k]);
        const s32 ix = x[k] >> 16;
        const s32 iy = y[k] >> 16;
        if (sz < h2 || sz == 0 || iy != sy || ix < -4095 || ix > 4095) return false;
        // A precise x of 1100 stored as 1023 counts as clamped, while 1023 stored as 1023 is a
        // plain match. Only x may differ this way; a clamped y has already failed the equality
        // test above.
        const bool edge = (sx == 1023 && ix >= 1024) || (sx == -1024 && ix < -1024);
        if (!edge && ix != sx) return false;
        any_edge |= edge;
    }
    return any_edge;
}

void culling_override(GteWorkRegs* r) {
    if (!gte_geom_enabled() || recording_blocked() || overlay_in_shadow()) return;
    s64 area = 0;
    if (!pgxp_precise_nclip(r->sxy[0], r->sxy[1], r->sxy[2], &area)) return;
    // An area of zero gives no sign to impose. A MAC0 of zero against a non-zero area does count
    // as a difference.
    if (area == 0 || sign_of(area) == sign_of(r->mac[0])) return;
    const bool culling = pgxp_culling();
    // The difference is counted below even when culling is off and MAC0 stays as it was.
    if (culling) r->mac[0] = gte_nclip_override(area);
    pgxp_count_rtpt(true, culling);
}

void precise_sign(GteWorkRegs* r) {
    s32 x[3], y[3];
    for (u32 k = 0; k < 3; ++k) {
        // One missing position is enough to give up. The last record then stays invalid, as
        // note_area left it, and sign queries use the integer result or fail.
        if (!pgxp_sxy_xy_checked(k, r->sxy[k], true, &x[k], &y[k])) {
            ++g.fallbacks;
            return;
        }
    }
    ++g.hits;
    // Differences of two 16.16 values can need 33 bits, so a product can approach 2^64 and would
    // overflow s64.
    const __int128 area = static_cast<__int128>(s64{x[1]} - x[0]) * (s64{y[2]} - y[0]) -
                          static_cast<__int128>(s64{x[2]} - x[0]) * (s64{y[1]} - y[0]);
    const s32 mac0 = r->mac[0];
    g.last.precise_sign = static_cast<s8>((area > 0) - (area < 0));
    g.last.valid = true;
    g.last.generation = gte_geom_generation();
    g.last.reliable = precise_reliable(r, x, y);
    const bool disagree = (area < 0 && mac0 >= 0) || (area > 0 && mac0 <= 0);
    if (disagree) ++g.disagreements;

    // Key 0 marks a free slot, so a pc of 0 is counted under 1.
    NclipSiteRecord* s = site_slot(g.funcs, last_store_pc == 0 ? 1u : last_store_pc);
    if (!s) return;
    ++s->count;
    if (disagree) ++s->second;
    if (at_screen_edge(r)) ++s->third;
    s->last_frame = frame_tag();
}

// Copies used slots in table order, not by key or count, and stops at the capacity.
int copy_used(const SiteTable& t, NclipSiteRecord* out, int capacity) {
    int n = 0;
    for (const auto& s : t.slots) {
        if (n >= capacity) break;
        if (s.key != 0) out[n++] = s;
    }
    return n;
}

bool record_sign(const NclipRecord& rec, s32 mac0, s8* sign) {
    // The MAC0 value is the only link between the caller's triangle and the record, so the
    // generation and reliability must hold as well. On failure the output is left alone.
    if (!rec.valid || !rec.reliable || rec.mac0 != mac0 || rec.generation != gte_geom_generation() ||
        recording_blocked())
        return false;
    *sign = rec.precise_sign;
    return true;
}

// The signed doubled area of the screen triangle s0, s1, s2 (SXY words):
// NCLIP's MAC0 before its overflow check.
s64 nclip_area(u32 s0, u32 s1, u32 s2) {
    // For (0,0), (10,0), (0,10) only the middle term counts: 10 * (10 - 0) = 100, twice the area
    // of 50. Swapping two vertices gives -100.
    const s64 x0 = half_x(s0), y0 = half_y(s0);
    const s64 x1 = half_x(s1), y1 = half_y(s1);
    const s64 x2 = half_x(s2), y2 = half_y(s2);
    return x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1);
}

// A new NCLIP result mac0: the last record becomes the previous one (kept
// only if recording is not blocked), and the last holds mac0, its precise
// sign not yet known.
void note_area(s32 mac0, bool blocked) {
    // The copy must come before the last record is overwritten. Its old precise_sign remains
    // there, but readers test valid first.
    g.prev = g.last;
    g.prev.valid = g.last.valid && !blocked;
    g.last.mac0 = mac0;
    g.last.valid = false;
    g.last.reliable = false;
}

}  // namespace

s32 gte_nclip_override(s64 area) {
    // Negating in unsigned arithmetic keeps the lowest s64 value defined. Adding half a unit
    // rounds to nearest: 1.5 units become 2, and an area of 5 becomes 0 and is raised to 1 so that
    // its sign survives. The upper cap keeps the cast and the negation within s32.
    const u64 mag = area < 0 ? 0 - static_cast<u64>(area) : static_cast<u64>(area);
    u64 units = (mag + 0x80000000ull) >> 32;
    if (units < 1) units = 1;
    if (units > 0x7FFFFFFF) units = 0x7FFFFFFF;
    return area < 0 ? -static_cast<s32>(units) : static_cast<s32>(units);
}

void gte_nclip(GteWorkRegs* r) {
    r->flag = 0;
    const s64 mac0 = nclip_area(r->sxy[0], r->sxy[1], r->sxy[2]);
    // FLAG is judged on the integer area, before an override can replace MAC0.
    gte_check_mac0(r, mac0);
    r->mac[0] = static_cast<s32>(mac0);

    culling_override(r);

    const bool blocked = recording_blocked();
    // This records MAC0 after the override, the value native code will read and present. It must
    // run before precise_sign, which sets the valid flag that this call clears.
    note_area(r->mac[0], blocked);

    if (!blocked && gpu_ws_cull_margin_active()) precise_sign(r);
    gte_finish_flag(r);
}

bool gte_nclip_direct(CpuContext* ctx) {
    if (gte_geom_enabled()) return false;
    const bool blocked = recording_blocked();
    // While recording is blocked no precise sign would be computed, so an active margin does not
    // rule out the short path.
    if (!blocked && gpu_ws_cull_margin_active()) return false;
    u32* d = ctx->gte_data;
    // Data registers 12 to 14 are SXY0 to SXY2, 24 is MAC0, and control register 31 is FLAG.
    const s64 mac0 = nclip_area(d[12], d[13], d[14]);
    u32 flag = gte_mac0_flag(mac0);
    if (flag) flag |= gte_flag::kError;
    note_area(static_cast<s32>(mac0), blocked);
    d[24] = static_cast<u32>(static_cast<s32>(mac0));
    gte_refresh_lzcr(d);
    ctx->gte_ctrl[31] = flag;
    return true;
}

int nclip_sign(s32 mac0, u32 site) {
    const int s = sign_of(mac0);
    // Unlike record_sign, this asks for neither the reliable flag nor a matching generation; a
    // generation bump reaches it through the cleared valid flag.
    const bool precise = g.precise_switch && g.last.valid && mac0 == g.last.mac0;
    const int result = precise ? g.last.precise_sign : s;
    // Blocking stops only the statistics, and the returned sign is the same either way.
    if (!recording_blocked()) {
        if (NclipSiteRecord* rec = site_slot(g.sites, site)) {
            ++rec->count;
            if (!precise) ++rec->third;
            else if (result != s) ++rec->second;
            rec->last_frame = frame_tag();
        }
    }
    return result;
}

bool gte_last_nclip_sign(s32 mac0, s8* sign) { return record_sign(g.last, mac0, sign); }
bool gte_prev_nclip_sign(s32 mac0, s8* sign) { return record_sign(g.prev, mac0, sign); }

void gte_set_precise_nclip(int on) { g.precise_switch = on; }
int gte_precise_nclip() { return g.precise_switch; }

void gte_nclip_counts(u64* hits, u64* fallbacks, u64* disagreements) {
    if (hits) *hits = g.hits;
    if (fallbacks) *fallbacks = g.fallbacks;
    if (disagreements) *disagreements = g.disagreements;
}

int gte_nclip_site_stats(NclipSiteRecord* out, int capacity) { return copy_used(g.funcs, out, capacity); }
int gte_nclip_site_stats_alt(NclipSiteRecord* out, int capacity) { return copy_used(g.sites, out, capacity); }

// The hit, fallback and disagreement totals keep running, as do both NCLIP records.
void gte_nclip_stats_clear() {
    g.funcs = SiteTable{};
    g.sites = SiteTable{};
}

u32 gte_nclip_site_overflows(int table) { return table == 1 ? g.funcs.overflow : g.sites.overflow; }

void gte_nclip_invalidate() {
    g.last.valid = false;
    g.prev.valid = false;
}

void gte_nclip_reset() { g = NclipModule{}; }
