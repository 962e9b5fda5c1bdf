// Capture sets: two slots that alternate frame by frame. A slot is sorted by
// (address, type, capture order) and collapsed to the last capture of each
// address and type before it is matched, so both walk in step.
#include "framegen/gte_capture.h"

#include "mods/mod_view.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace {

// Takes typed snapshots of guest memory for each frame and blends them with the snapshot of the
// frame before. Beginning a frame flips the two slots, captures read memory into the current one,
// matching sorts both and stores index pairs, and apply or lookup blends those pairs at a given
// alpha. The pairs are plain indices into the slots' item lists, so beginning a new frame drops
// them. Blending works from the stored captures, not from memory, so a second call with another
// alpha does not build on the first.
constexpr double PI = 3.14159265358979323846;
constexpr u32 MAX_FRAME_GAP = 8;
constexpr u32 ANGLE_MASK = 0xFFF;
constexpr s32 HALF_TURN = 2048;
constexpr double FULL_TURN_RADIANS = 2 * PI;

struct Slot {
    std::vector<GteCaptureItem> items;
    u32 next_sequence = 0;
    u32 frame = 0;
    bool valid = false;
    bool sorted = false;
};

// Compares by the two leading keys of gte_capture_compare, so a sorted slot can be walked and
// binary-searched with it.
bool below(const GteCaptureItem& a, u32 address, u32 type) {
    return a.address < address || (a.address == address && a.type < type);
}

bool is_matrix(u32 type) {
    return type == GTE_CAPTURE_MATRIX || type == GTE_CAPTURE_MATRIX_TRANSLATION || type == GTE_CAPTURE_ROTATION;
}

// Components a type holds in values[].
int component_count(u32 type) {
    switch (type) {
    case GTE_CAPTURE_MATRIX:
    case GTE_CAPTURE_MATRIX_TRANSLATION:
    case GTE_CAPTURE_ROTATION: return 9;
    case GTE_CAPTURE_SCALAR32: return 1;
    default: return 3;
    }
}

// Gives a at 0 and b at 1; halves round away from zero, so 10 to 13 at 0.5 is 11.5 and becomes 12.
double round_lerp(double a, double b, double t) { return std::round((b - a) * t + a); }

// The shortest signed way from angle a to angle b, in 1/4096 turns.
s32 angle_delta(s32 a, s32 b) {
    // The mask folds the difference into 0..4095 and the next line moves the upper half below
    // zero, giving -2047..2048. From 4000 to 100, -3900 folds to 196, a short step across the
    // wrap; from 100 to 4000 it is 3900 and becomes -196.
    const s32 d = static_cast<s32>(static_cast<u32>(b - a) & ANGLE_MASK);
    return d > HALF_TURN ? d - 4096 : d;
}

double euclidean(const s32 a[3], const s32 b[3]) {
    double s = 0;
    for (int c = 0; c < 3; ++c) {
        // Widened before subtracting, since the difference of two s32 values may not fit in an
        // s32.
        const double d = static_cast<double>(b[c]) - a[c];
        s += d * d;
    }
    return std::sqrt(s);
}

void to_rotation(const GteCaptureItem& item, s16 out[9]) {
    for (int k = 0; k < 9; ++k) out[k] = static_cast<s16>(item.values[k]);
}

GteTransform to_transform(const GteCaptureItem& item) {
    GteTransform t{};
    to_rotation(item, t.rotation);
    for (int c = 0; c < 3; ++c) t.translation[c] = item.translation[c];
    return t;
}

void sort_and_collapse(Slot& slot) {
    if (slot.sorted) return;
    auto& v = slot.items;
    std::sort(v.begin(), v.end(),
              [](const GteCaptureItem& a, const GteCaptureItem& b) { return gte_capture_compare(a, b) < 0; });
    // Keep the last capture of each (address, type).
    size_t out = 0;
    // An item is dropped when its successor has the same address and type, so sorted captures A#0,
    // A#3, B#1 shrink to A#3, B#1. out never runs ahead of i, so the in-place copy overwrites no
    // item still to be read.
    for (size_t i = 0; i < v.size(); ++i) {
        if (i + 1 < v.size() && v[i + 1].address == v[i].address && v[i + 1].type == v[i].type) continue;
        v[out++] = v[i];
    }
    v.resize(out);
    slot.sorted = true;
}

bool rotations_match(const GteCaptureItem& p, const GteCaptureItem& c, double max_angle) {
    s16 a[9], b[9];
    to_rotation(p, a);
    to_rotation(c, b);
    // Quaternions need real rotations; if either matrix is none, each entry may instead differ by
    // up to 4096, which is 1.0 in 4.12.
    if (!gte_rotation_valid(a) || !gte_rotation_valid(b)) {
        for (int k = 0; k < 9; ++k)
            if (std::abs(b[k] - a[k]) > 4096) return false;
        return true;
    }
    double ma[9], mb[9], qa[4], qb[4];
    if (gte_rotation_unreflect(a, ma) != gte_rotation_unreflect(b, mb)) return false;
    gte_rotation_to_quaternion(ma, qa);
    gte_rotation_to_quaternion(mb, qb);
    const double dot = qa[0] * qb[0] + qa[1] * qb[1] + qa[2] * qb[2] + qa[3] * qb[3];
    // The dot product is the cosine of half the turn; its sign is dropped because q and -q are the
    // same rotation. Capping at 1.0 keeps a rounding excess from making acos return NaN. A dot of
    // 0.5 gives 2 * 60 = 120 degrees.
    const double angle = 2 * std::acos(std::min(std::fabs(dot), 1.0));
    return angle <= (max_angle > 0 ? max_angle : PI);
}

// Whether a pair of one address, type and tag is believable over gap frames.
bool pair_believable(const GteCaptureItem& p, const GteCaptureItem& c, u32 gap, const GteCaptureLimits& limits) {
    const bool limited = limits.translation_per_frame > 0;
    // Distance scales with the gap: 100 per frame over 3 frames allows 300. The angle limit is not
    // scaled and covers the whole gap.
    const double reach = gap * limits.translation_per_frame;
    const auto within = [&](double moved) { return !limited || moved <= reach; };
    switch (c.type) {
    case GTE_CAPTURE_MATRIX:
        return within(euclidean(p.translation, c.translation)) && rotations_match(p, c, limits.max_angle);
    case GTE_CAPTURE_ROTATION: return rotations_match(p, c, limits.max_angle);
    case GTE_CAPTURE_MATRIX_TRANSLATION: return within(euclidean(p.translation, c.translation));
    case GTE_CAPTURE_VECTOR32:
    case GTE_CAPTURE_VECTOR16: return within(euclidean(p.values, c.values));
    case GTE_CAPTURE_ANGLES: {
        // Turns radians into 4096ths of a turn, so a limit of 1.0 allows 651 units. Without a
        // limit half a turn is used, which no angle_delta result exceeds.
        const double reach_units = limits.max_angle > 0 ? limits.max_angle * 4096 / FULL_TURN_RADIANS : HALF_TURN;
        for (int k = 0; k < 3; ++k)
            if (std::abs(angle_delta(p.values[k], c.values[k])) > reach_units) return false;
        return true;
    }
    case GTE_CAPTURE_SCALAR32: return within(std::fabs(static_cast<double>(c.values[0]) - p.values[0]));
    default: return false;
    }
}

void write_item(const GteCaptureItem& item) {
    const u32 a = item.address;
    switch (item.type) {
    case GTE_CAPTURE_MATRIX: gte_matrix_write(a, to_transform(item), true); break;
    case GTE_CAPTURE_MATRIX_TRANSLATION: gte_matrix_write(a, to_transform(item), false); break;
    case GTE_CAPTURE_VECTOR32:
        for (u32 k = 0; k < 3; ++k) mod_view_write32(a + 4 * k, static_cast<u32>(item.values[k]));
        break;
    case GTE_CAPTURE_VECTOR16:
        for (u32 k = 0; k < 3; ++k) mod_view_write16(a + 2 * k, static_cast<u32>(item.values[k]));
        break;
    case GTE_CAPTURE_ANGLES:
        // A blended angle can leave 0..4095 and is wrapped here: 4000 plus three quarters of 196
        // is 4147 and is stored as 51, and -96 as 4000.
        for (u32 k = 0; k < 3; ++k) mod_view_write16(a + 2 * k, static_cast<u32>(item.values[k]) & ANGLE_MASK);
        break;
    case GTE_CAPTURE_SCALAR32: mod_view_write32(a, static_cast<u32>(item.values[0])); break;
    case GTE_CAPTURE_ROTATION:
        for (u32 k = 0; k < 9; ++k) mod_view_write16(a + 2 * k, static_cast<u32>(item.values[k]));
        break;
    default: break;
    }
}

s32 read_s16(u32 address) { return static_cast<s16>(mod_view_read16(address)); }

}  // namespace

struct GteCaptureSet {
    u32 capacity = 0;
    Slot slots[2];
    u32 current = 0;
    bool previous_valid = false;  // the other slot's valid flag when the current one began
    std::vector<GteCaptureMatch> matches;
    u32 frame_gap = 0;

    Slot& now() { return slots[current]; }
    Slot& other() { return slots[current ^ 1]; }
};

// Reserves everything up front: gte_capture_add stops at capacity and a cleared vector keeps its
// storage, so later frames need not allocate.
GteCaptureSet* gte_capture_create(u32 capacity) {
    if (capacity == 0) return nullptr;
    auto* set = new (std::nothrow) GteCaptureSet;
    if (!set) return nullptr;
    try {
        for (Slot& s : set->slots) s.items.reserve(capacity);
        set->matches.reserve(capacity);
    } catch (const std::bad_alloc&) {
        delete set;
        return nullptr;
    }
    set->capacity = capacity;
    return set;
}

void gte_capture_destroy(GteCaptureSet* set) { delete set; }

void gte_capture_clear(GteCaptureSet* set) {
    if (!set) return;
    for (Slot& s : set->slots) {
        s.items.clear();
        s.next_sequence = 0;
        s.valid = s.sorted = false;
    }
    set->matches.clear();
    set->frame_gap = 0;
    set->previous_valid = false;
}

void gte_capture_begin_frame(GteCaptureSet* set, u32 frame) {
    if (!set) return;
    // Must be read before the flip, while now() is still the slot of the frame that just ended.
    set->previous_valid = set->now().valid;
    set->current ^= 1;
    Slot& s = set->now();
    s.items.clear();
    s.next_sequence = 0;
    s.frame = frame;
    s.valid = true;
    s.sorted = false;
    set->matches.clear();
    set->frame_gap = 0;
}

int gte_capture_add(GteCaptureSet* set, u32 type, u32 address, u32 tag) {
    if (!set || type < GTE_CAPTURE_MATRIX || type > GTE_CAPTURE_ROTATION) return 0;
    Slot& s = set->now();
    // Room is counted before duplicates collapse, so capturing one address repeatedly uses up an
    // entry each time.
    if (!s.valid || s.items.size() >= set->capacity) return 0;
    GteCaptureItem item{};
    item.address = address;
    item.tag = tag;
    item.sequence = s.next_sequence++;
    item.type = static_cast<u8>(type);
    switch (type) {
    case GTE_CAPTURE_MATRIX:
    case GTE_CAPTURE_MATRIX_TRANSLATION: {
        GteTransform t;
        gte_matrix_read(address, &t);
        for (int k = 0; k < 9; ++k) item.values[k] = t.rotation[k];
        for (int c = 0; c < 3; ++c) item.translation[c] = t.translation[c];
        break;
    }
    case GTE_CAPTURE_VECTOR32:
        for (u32 k = 0; k < 3; ++k) item.values[k] = static_cast<s32>(mod_view_read32(address + 4 * k));
        break;
    case GTE_CAPTURE_VECTOR16:
    case GTE_CAPTURE_ANGLES:
        for (u32 k = 0; k < 3; ++k) item.values[k] = read_s16(address + 2 * k);
        break;
    case GTE_CAPTURE_SCALAR32: item.values[0] = static_cast<s32>(mod_view_read32(address)); break;
    case GTE_CAPTURE_ROTATION:
        for (u32 k = 0; k < 9; ++k) item.values[k] = read_s16(address + 2 * k);
        break;
    }
    s.items.push_back(item);
    // The new item sits behind any sorted ones, so the next match must sort again, and until then
    // lookup scans instead of searching.
    s.sorted = false;
    return 1;
}

// Walks both sorted slots once, like a merge. With a usable previous frame, a current item ends up
// matched, unmatched (no partner or another tag) or rejected (partner too far off), so those three
// counts add up to items.
u32 gte_capture_match(GteCaptureSet* set, const GteCaptureLimits* limits, GteCaptureStats* stats) {
    GteCaptureStats st{};
    if (!set || !set->now().valid) {
        if (stats) *stats = st;
        return 0;
    }
    Slot& cur = set->now();
    Slot& prev = set->other();
    // Done before the frame-gap test, so even a frame without a partner is sorted for lookup, and
    // items counts each address and type once.
    sort_and_collapse(cur);
    set->matches.clear();
    set->frame_gap = 0;
    st.items = static_cast<u32>(cur.items.size());
    // Unsigned, so a frame number that went backwards wraps to a huge gap and fails the range
    // test: 5 - 7 is 4294967294. Equal frame numbers give 0 and fail as well.
    const u32 gap = cur.frame - prev.frame;
    if (!set->previous_valid || !prev.valid || gap < 1 || gap > MAX_FRAME_GAP) {
        st.unmatched = st.items;
        if (stats) *stats = st;
        return 0;
    }
    set->frame_gap = gap;
    sort_and_collapse(prev);
    const GteCaptureLimits lim = limits ? *limits : GteCaptureLimits{0, 0};
    // p moves only forward and may rest on a matched partner; the next current item is larger in
    // address or type, so the walk then passes it.
    size_t p = 0;
    for (u32 i = 0; i < cur.items.size(); ++i) {
        const GteCaptureItem& c = cur.items[i];
        while (p < prev.items.size() && below(prev.items[p], c.address, c.type)) ++p;
        if (p == prev.items.size() || prev.items[p].address != c.address || prev.items[p].type != c.type ||
            prev.items[p].tag != c.tag) {
            ++st.unmatched;
            continue;
        }
        if (pair_believable(prev.items[p], c, gap, lim))
            set->matches.push_back({static_cast<u32>(p), i});
        else
            ++st.rejected;
    }
    st.matches = static_cast<u32>(set->matches.size());
    st.frame_gap = gap;
    if (stats) *stats = st;
    return st.matches;
}

int gte_capture_compare(const GteCaptureItem& a, const GteCaptureItem& b) {
    if (a.address != b.address) return a.address < b.address ? -1 : 1;
    if (a.type != b.type) return a.type < b.type ? -1 : 1;
    if (a.sequence != b.sequence) return a.sequence < b.sequence ? -1 : 1;
    return 0;
}

GteCaptureItem gte_capture_interpolate_item(const GteCaptureItem& previous, const GteCaptureItem& current,
                                            double alpha) {
    GteCaptureItem r = current;
    const u32 type = current.type;
    if (type == GTE_CAPTURE_MATRIX || type == GTE_CAPTURE_ROTATION) {
        s16 a[9], b[9], out[9];
        to_rotation(previous, a);
        to_rotation(current, b);
        // With a full turn as the limit no pair is refused for its angle, as two rotations are at
        // most half a turn apart; pair_believable has already judged that for matched pairs. Any
        // other refusal leaves out equal to the current rotation.
        gte_rotation_interpolate(a, b, alpha, FULL_TURN_RADIANS, out);
        for (int k = 0; k < 9; ++k) r.values[k] = out[k];
    }
    if (type == GTE_CAPTURE_MATRIX || type == GTE_CAPTURE_MATRIX_TRANSLATION) {
        for (int c = 0; c < 3; ++c)
            r.translation[c] = static_cast<s32>(round_lerp(previous.translation[c], current.translation[c], alpha));
    } else if (type == GTE_CAPTURE_ANGLES) {
        // The result is not wrapped: 4000 to 100 at 0.5 is 4000 + 98 = 4098. write_item wraps it,
        // while gte_capture_lookup hands it out as it is.
        for (int k = 0; k < 3; ++k)
            r.values[k] =
                static_cast<s32>(std::round(angle_delta(previous.values[k], current.values[k]) * alpha +
                                            previous.values[k]));
    } else if (!is_matrix(type)) {
        // Reached by vectors and the scalar only; without the test above, an entrywise blend would
        // overwrite the rotation just computed for GTE_CAPTURE_ROTATION.
        for (int k = 0; k < component_count(type); ++k)
            r.values[k] = static_cast<s32>(round_lerp(previous.values[k], current.values[k], alpha));
    }
    return r;
}

// Writes nothing until gte_capture_match has found pairs. Items go out by ascending address, then
// type, so where captured ranges overlap the later item's bytes stay.
void gte_capture_apply(GteCaptureSet* set, double alpha) {
    if (!set) return;
    const Slot& cur = set->now();
    const Slot& prev = set->other();
    for (const GteCaptureMatch& m : set->matches)
        write_item(gte_capture_interpolate_item(prev.items[m.previous], cur.items[m.current], alpha));
}

int gte_capture_lookup(GteCaptureSet* set, u32 type, u32 address, double alpha, void* out) {
    if (!set || !out) return -1;
    const Slot& cur = set->now();
    const GteCaptureItem* found = nullptr;
    GteCaptureItem value;
    int result = 0;
    if (cur.sorted) {
        const auto it = std::lower_bound(cur.items.begin(), cur.items.end(), 0, [&](const GteCaptureItem& a, int) {
            return below(a, address, type);
        });
        if (it == cur.items.end() || it->address != address || it->type != type) return -1;
        found = &*it;
        value = *found;
        const u32 index = static_cast<u32>(it - cur.items.begin());
        for (const GteCaptureMatch& m : set->matches)
            if (m.current == index) {
                value = gte_capture_interpolate_item(set->other().items[m.previous], *found, alpha);
                result = 1;
                break;
            }
    } else {
        // Scanning from the end finds the newest capture first, the same one sort_and_collapse
        // would keep.
        for (auto it = cur.items.rbegin(); it != cur.items.rend() && !found; ++it)
            if (it->address == address && it->type == type) found = &*it;
        if (!found) return -1;
        value = *found;
    }
    if (is_matrix(type)) {
        *static_cast<GteTransform*>(out) = to_transform(value);
    } else {
        s32* o = static_cast<s32*>(out);
        for (int k = 0; k < component_count(type); ++k) o[k] = value.values[k];
    }
    return result;
}

void gte_matrix_read(u32 address, GteTransform* out) {
    GteTransform t{};
    for (u32 k = 0; k < 9; ++k) t.rotation[k] = static_cast<s16>(mod_view_read16(address + 2 * k));
    // The nine 16-bit entries end at +18 and the translation starts at +20; the two bytes between
    // are neither read here nor touched by gte_matrix_write.
    for (u32 c = 0; c < 3; ++c) t.translation[c] = static_cast<s32>(mod_view_read32(address + 20 + 4 * c));
    *out = t;
}

void gte_matrix_write(u32 address, const GteTransform& t, bool write_rotation) {
    if (write_rotation)
        for (u32 k = 0; k < 9; ++k) mod_view_write16(address + 2 * k, static_cast<u16>(t.rotation[k]));
    for (u32 c = 0; c < 3; ++c) mod_view_write32(address + 20 + 4 * c, static_cast<u32>(t.translation[c]));
}
