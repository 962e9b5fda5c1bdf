// Transform sessions and the GTE hook that records and substitutes their
// transforms. One session at a time is active (served by the hook); the hook
// is installed only while one is.
#include "framegen/gte_interp.h"

#include "core/gte/gte.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

// Remembers the matrix each RTPS or RTPT command of a real frame ran with and, when the same
// drawing code runs again, replaces it by one between two frames. gte_interp_begin_record installs
// the hook, which appends a record per command; gte_interp_end_record pairs these with the
// previous frame's, and gte_interp_begin_replay installs the hook again to substitute. map and
// used serve both jobs: they describe previous_records during pairing and records during replay,
// so a recording must be ended before it is replayed.
struct GteInterpSession {
    GteInterpSession* next = nullptr;
    u32 capacity = 0;
    std::vector<GteTransformRecord> records;
    std::vector<GteTransformRecord> previous_records;
    // (key, record index), sorted: the records of one key in recording order.
    std::vector<std::pair<u64, u32>> map;
    std::vector<u8> used;
    GteInterpStats stats{};
    u8 recording = 0;
    u8 replay_armed = 0;
    // Set when the last finished recording was complete and not empty; without it the next one has
    // nothing to pair with.
    u8 has_previous = 0;
    double alpha = 1.0;
};

namespace {

constexpr u32 RTPS = 0x01;
constexpr u32 RTPT = 0x30;
constexpr u64 KEY_BASIS = 0x14650fb0739d0383ull;
constexpr u64 KEY_PRIME = 0x100000001b3ull;
// Radians, about 69 degrees. Pairing and replay share it, so a pair is not accepted by one and
// refused by the other for its angle.
constexpr double REPLAY_ANGLE_LIMIT = 1.2;
constexpr double MATCH_ALPHA = 0.5;
constexpr u32 MAX_MATCH_FRAMES = 8;

struct InterpModule {
    GteInterpSession* sessions = nullptr;  // newest first
    GteInterpSession* active = nullptr;
};
InterpModule g;

// A render pass's budgeted run of the guest clock is under way.
bool budgeted_run() { return guest_clock.render_pass_active != 0; }

void activate(GteInterpSession* s) {
    g.active = s;
    gte_set_pre_command_hook(gte_interp_rtp_hook);
}

// The test keeps a session that has lost the hook to another from taking it away from that one.
void deactivate_if_active(GteInterpSession* s) {
    if (g.active != s) return;
    g.active = nullptr;
    gte_set_pre_command_hook(nullptr);
}

// Control words 0-4 hold RT11..RT33 as pairs (RT33 alone, sign-extended).
GteTransform transform_from(const CpuContext* ctx) {
    GteTransform t{};
    // Entry k is in word k / 2, in the high half when k is odd: k = 5 reads the upper 16 bits of
    // word 2.
    for (int k = 0; k < 9; ++k) t.rotation[k] = static_cast<s16>(ctx->gte_ctrl[k / 2] >> (16 * (k & 1)));
    for (int c = 0; c < 3; ++c) t.translation[c] = static_cast<s32>(ctx->gte_ctrl[5 + c]);
    return t;
}

void transform_to(const GteTransform& t, CpuContext* ctx) {
    // Goes through u16 first, or a negative entry's sign bits would spill into the other half of
    // the word.
    const auto half = [&](int k) { return static_cast<u32>(static_cast<u16>(t.rotation[k])); };
    for (int r = 0; r < 4; ++r) ctx->gte_ctrl[r] = half(2 * r) | half(2 * r + 1) << 16;
    ctx->gte_ctrl[4] = static_cast<u32>(static_cast<s32>(t.rotation[8]));
    for (int c = 0; c < 3; ++c) ctx->gte_ctrl[5 + c] = static_cast<u32>(t.translation[c]);
}

GteTransformRecord record_from(const CpuContext* ctx, u32 command) {
    GteTransformRecord r{};
    const bool triple = (command & 0x3Fu) == RTPT;
    const int words = triple ? 6 : 2;
    for (int i = 0; i < words; ++i) r.inputs[i] = ctx->gte_data[i];
    // Dropping the top three bits makes the cached and uncached mirrors of one address equal:
    // 0x80010000 and 0xA0010000 both give 0x00010000.
    r.return_address = ctx->gpr[31] & 0x1FFFFFFFu;
    r.command = command;
    r.current = transform_from(ctx);
    // The key covers the caller, the command and the vertices but not the matrix, so a call still
    // finds its partner after the matrix has changed.
    u64 h = KEY_BASIS;
    const auto mix = [&h](u32 w) { h = (h ^ w) * KEY_PRIME; };
    mix(r.return_address);
    mix(r.command);
    for (int i = 0; i < words; ++i) mix(r.inputs[i]);
    r.key = h;
    return r;
}

// Different calls may share a key, so the fields themselves decide. Inputs that RTPS does not use
// are zero in both, which lets all six be compared.
bool same_call(const GteTransformRecord& a, const GteTransformRecord& b) {
    return a.return_address == b.return_address && a.command == b.command &&
           std::memcmp(a.inputs, b.inputs, sizeof a.inputs) == 0;
}

void build_map(GteInterpSession* s, const std::vector<GteTransformRecord>& list) {
    s->map.clear();
    s->map.reserve(list.size());
    for (u32 i = 0; i < list.size(); ++i) s->map.emplace_back(list[i].key, i);
    std::sort(s->map.begin(), s->map.end());
}

auto candidates(const GteInterpSession* s, u64 key) {
    return std::equal_range(s->map.begin(), s->map.end(), std::pair<u64, u32>{key, 0},
                            [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Squared distance of two transforms, the rotation in 1/16 steps.
double distance(const GteTransform& a, const GteTransform& b) {
    double d = 0;
    for (int k = 0; k < 9; ++k) {
        const double e = (b.rotation[k] - a.rotation[k]) / 16.0;
        d += e * e;
    }
    for (int c = 0; c < 3; ++c) {
        const double e = static_cast<double>(b.translation[c]) - a.translation[c];
        d += e * e;
    }
    return d;
}

// Greedy, in recording order: each record takes the nearest previous record of the same call that
// is still free, and the strict comparison gives ties to the earlier one.
void match_with_previous(GteInterpSession* s, u32 frames, double translation_per_frame) {
    build_map(s, s->previous_records);
    s->used.assign(s->previous_records.size(), 0);
    // Tested on each axis by itself: 50 per frame over 3 frames allows 150 on x, y and z. A limit
    // of 0 lets only an unchanged translation pass.
    const double reach = translation_per_frame * frames;
    for (GteTransformRecord& r : s->records) {
        const auto [first, last] = candidates(s, r.key);
        const GteTransformRecord* best = nullptr;
        u32 best_index = 0;
        double best_d = 0;
        for (auto it = first; it != last; ++it) {
            const GteTransformRecord& c = s->previous_records[it->second];
            if (s->used[it->second] || !same_call(c, r)) continue;
            const double d = distance(c.current, r.current);
            if (!best || d < best_d) {
                best = &c;
                best_index = it->second;
                best_d = d;
            }
        }
        if (!best) {
            ++s->stats.unmatched;
            continue;
        }
        s->used[best_index] = 1;
        r.previous = best->current;
        bool within = true;
        for (int c = 0; c < 3; ++c)
            within = within && std::abs(static_cast<double>(r.current.translation[c]) -
                                        r.previous.translation[c]) <= reach;
        GteTransform mid;
        // A trial at the halfway point whose result is thrown away; it shows whether the pair can
        // be interpolated at all.
        if (within && gte_matrix_interpolate(r.previous, r.current, MATCH_ALPHA, REPLAY_ANGLE_LIMIT, &mid)) {
            r.usable = 1;
            ++s->stats.interpolatable;
            if (!gte_transform_equal(r.previous, r.current)) ++s->stats.moving;
        } else {
            r.usable = 0;
            ++s->stats.rejected;
        }
    }
}

void clear(GteInterpSession* s) {
    deactivate_if_active(s);
    s->records.clear();
    s->previous_records.clear();
    s->map.clear();
    s->used.clear();
    s->stats = GteInterpStats{};
    s->recording = s->replay_armed = s->has_previous = 0;
}

int substitute(GteInterpSession* s, CpuContext* ctx, const GteTransformRecord& call) {
    const auto [first, last] = candidates(s, call.key);
    for (auto it = first; it != last; ++it) {
        const GteTransformRecord& r = s->records[it->second];
        // The matrix must equal the recorded one too, so a re-run that differs from the recorded
        // frame keeps the game's own matrix.
        if (s->used[it->second] || !same_call(r, call) || !gte_transform_equal(r.current, call.current)) continue;
        // Marked before the checks that may decline, so the next identical call moves on to the
        // next record.
        s->used[it->second] = 1;
        if (!r.usable || gte_transform_equal(r.previous, r.current)) return 0;
        GteTransform t;
        gte_matrix_interpolate(r.previous, r.current, s->alpha, REPLAY_ANGLE_LIMIT, &t);
        transform_to(t, ctx);
        ++s->stats.substituted;
        return 1;
    }
    return 0;
}

}  // namespace

GteInterpSession* gte_interp_create(u32 capacity) {
    if (capacity == 0 || capacity > GTE_INTERP_MAX_CAPACITY) return nullptr;
    auto* s = new (std::nothrow) GteInterpSession;
    if (!s) return nullptr;
    try {
        s->records.reserve(capacity);
        s->previous_records.reserve(capacity);
    } catch (const std::bad_alloc&) {
        delete s;
        return nullptr;
    }
    s->capacity = capacity;
    s->next = g.sessions;
    g.sessions = s;
    return s;
}

void gte_interp_destroy(GteInterpSession* session) {
    if (!session) return;
    // Comes first so that the hook no longer serves the session when it is freed.
    clear(session);
    for (GteInterpSession** p = &g.sessions; *p; p = &(*p)->next)
        if (*p == session) {
            *p = session->next;
            break;
        }
    delete session;
}

void gte_interp_reset(GteInterpSession* session) {
    if (session) clear(session);
}

void gte_interp_reset_all() {
    for (GteInterpSession* s = g.sessions; s; s = s->next) clear(s);
    g.active = nullptr;
    gte_set_pre_command_hook(nullptr);
}

void gte_interp_begin_record(GteInterpSession* s) {
    if (!s || budgeted_run()) return;
    // The last recording becomes the previous one without copying. map no longer fits records from
    // here until gte_interp_end_record rebuilds it.
    std::swap(s->records, s->previous_records);
    s->records.clear();
    s->stats = GteInterpStats{};
    s->recording = 1;
    s->replay_armed = 0;
    activate(s);
}

void gte_interp_end_record(GteInterpSession* s, u32 frames, double translation_per_frame) {
    if (!s) return;
    s->recording = 0;
    deactivate_if_active(s);
    s->stats.recorded = static_cast<u32>(s->records.size());
    s->map.clear();
    // An overflowed recording lacks its last calls, so it is neither paired now nor kept as a
    // partner for the next.
    if (frames >= 1 && frames <= MAX_MATCH_FRAMES && s->has_previous && s->stats.overflow == 0)
        match_with_previous(s, frames, translation_per_frame);
    else
        s->stats.unmatched = s->stats.recorded;
    // Has to follow the pairing, which still needs the old value.
    s->has_previous = s->stats.overflow == 0 && !s->records.empty();
    // Pairing left map pointing into previous_records, but substitute looks up in records.
    build_map(s, s->records);
}

void gte_interp_begin_replay(GteInterpSession* s, u32 fraction_q16) {
    if (!s || !budgeted_run()) return;
    s->recording = 0;
    s->replay_armed = 1;
    // Clears the taken marks, so one recording can be replayed several times, each with its own
    // fraction: 32768 gives 0.5.
    s->used.assign(s->records.size(), 0);
    s->alpha = std::min<u32>(fraction_q16, 65536) / 65536.0;
    s->stats.substituted = 0;
    activate(s);
}

void gte_interp_stop_replay(GteInterpSession* s) {
    if (!s) return;
    s->replay_armed = 0;
    deactivate_if_active(s);
}

void gte_interp_stats(const GteInterpSession* s, GteInterpStats* out) {
    if (out) *out = s ? s->stats : GteInterpStats{};
}

namespace {

// The hook's work once a session is active and the command is a transform;
// out of line so that the idle hook is two tests and no stack frame.
[[gnu::noinline]] int rtp_hook_active(GteInterpSession* s, CpuContext* ctx, u32 command) {
    const bool budget = budgeted_run();
    // The render pass ended with the replay still armed; disarming here keeps real frames on the
    // game's own matrices.
    if (!budget && s->replay_armed) {
        s->replay_armed = 0;
        deactivate_if_active(s);
        return 0;
    }
    const GteTransformRecord call = record_from(ctx, command);
    if (s->recording && !budget) {
        if (s->records.size() < s->capacity)
            s->records.push_back(call);
        else
            ++s->stats.overflow;
        return 0;
    }
    if (s->replay_armed && budget) return substitute(s, ctx, call);
    return 0;
}

}  // namespace

int gte_interp_rtp_hook(CpuContext* ctx, u32 command) {
    GteInterpSession* s = g.active;
    const u32 op = command & 0x3Fu;
    if (!s || (op != RTPS && op != RTPT)) return 0;
    return rtp_hook_active(s, ctx, command);
}
