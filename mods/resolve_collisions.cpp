// Resolution, third stage: entries of different owners that disagree are
// dropped and reported (text and structured record); then the plan is either
// finished with its canonical text and id, or emptied.
#include <algorithm>
#include <map>
#include <optional>

#include "mods/package_files.h"
#include "mods/resolve_stages.h"

namespace KelvaneV4 {

namespace {

// A stretch of new bytes a write (or an overlay) puts at an address.
struct Change {
    u64 address;
    // Points into the write or overlay the change was taken from, so a Change must not outlive
    // that entry or any edit of its byte vectors.
    const u8* bytes;
    u64 length;
};

std::string owner(const std::string& package, const std::string& feature) { return package + "/" + feature; }

// The same text goes into two lists: the issues, which keep the plan from being finished, and the
// conflicts, which also name both owners. It is copied into the first and moved into the second,
// so the two steps cannot be swapped.
void collide(ModResolveRun& run, std::string text, std::string key, const std::string& dropped_package,
             const std::string& dropped_feature, const std::string& kept_package, const std::string& kept_feature) {
    run.plan.issues.push_back(text);
    run.plan.conflicts.push_back(
        {std::move(text), std::move(key), dropped_package, dropped_feature, kept_package, kept_feature});
}

// A collision at one byte: "<dropped> <how> <location> with <kept>".
void collide_at(ModResolveRun& run, const char* how, ModPatchTarget target, u64 address,
                const std::string& dropped_package, const std::string& dropped_feature,
                const std::string& kept_package, const std::string& kept_feature) {
    // The location serves twice, inside the sentence and as the key of the conflict record.
    const std::string location = plan_location_text(target, address);
    collide(run, owner(dropped_package, dropped_feature) + how + location + " with " + owner(kept_package, kept_feature),
            location, dropped_package, dropped_feature, kept_package, kept_feature);
}

// With pieces, only their bytes count as changed; the guarded bytes between them do not. Without
// pieces the whole replacement is one change.
std::vector<Change> changes_of(const ModPlanWrite& w) {
    if (w.pieces.empty()) return {{w.address, w.replacement.data(), w.replacement.size()}};
    std::vector<Change> out;
    for (const ModPlanPiece& p : w.pieces) out.push_back({w.address + p.offset, p.bytes.data(), p.bytes.size()});
    return out;
}

// Accepts two shapes: a replacement exactly as long as the guard, or non-empty pieces in ascending
// order that neither overlap nor leave the guard. The comparisons below index the guard by the
// address of a change and would read out of bounds without this.
bool well_formed(const ModPlanWrite& w) {
    if (w.expected.empty()) return false;
    if (w.pieces.empty()) return w.replacement.size() == w.expected.size();
    if (!w.replacement.empty()) return false;
    u64 end = 0;
    for (const ModPlanPiece& p : w.pieces) {
        // The offset is tested before the subtraction, which could wrap otherwise. With a guard of
        // 8 bytes, a piece of 3 bytes at offset 6 fails because only 2 bytes are left.
        if (p.bytes.empty() || p.offset < end || p.offset > w.expected.size() ||
            p.bytes.size() > w.expected.size() - p.offset)
            return false;
        end = p.offset + p.bytes.size();
    }
    return true;
}

// Owners are left out on purpose of the comparison: two packages may ask for one and the same
// write. The form counts, so a write in pieces is not the same as a whole replacement with equal
// effect.
bool same_write(const ModPlanWrite& a, const ModPlanWrite& b) {
    if (a.address != b.address || a.expected != b.expected || a.replacement != b.replacement) return false;
    return std::equal(a.pieces.begin(), a.pieces.end(), b.pieces.begin(), b.pieces.end(),
                      [](const ModPlanPiece& x, const ModPlanPiece& y) { return x.offset == y.offset && x.bytes == y.bytes; });
}

// The first address, scanning upward over the overlap of [a, a+la) and
// [b, b+lb), at which differs(address) holds.
template <typename Differs>
std::optional<u64> first_in_overlap(u64 a, u64 la, u64 b, u64 lb, Differs differs) {
    const u64 lo = std::max(a, b);
    // For 8 bytes at 0x100 and 8 bytes at 0x104 the scan covers 0x104 to 0x107. Ranges that do not
    // meet give lo >= hi, so the loop never runs and the result is empty.
    const u64 hi = std::min(a + la, b + lb);
    for (u64 x = lo; x < hi; ++x)
        if (differs(x)) return x;
    return std::nullopt;
}

// Both comparisons are strict, so ranges that only touch, such as [0, 4) and [4, 8), do not
// overlap.
bool ranges_overlap(u64 a, u64 la, u64 b, u64 lb) { return a < b + lb && b < a + la; }

// x must lie inside the guard of w; callers pass only addresses from an overlap with it.
u8 guard_byte(const ModPlanWrite& w, u64 x) { return w.expected[x - w.address]; }

// Empty when w may stand beside the accepted write a; else the issue text's
// location and whether it is a guard disagreement.
std::optional<std::pair<u64, bool>> write_conflict(const ModPlanWrite& w, const ModPlanWrite& a) {
    // Guards come first: two writes that expect different bytes at one address cannot both find
    // what they expect, whatever they would write there.
    if (auto x = first_in_overlap(w.address, w.expected.size(), a.address, a.expected.size(),
                                  [&](u64 at) { return guard_byte(w, at) != guard_byte(a, at); }))
        return std::make_pair(*x, true);
    // The guards agree wherever they overlap by now, so the new bytes decide. Two writes may
    // change the same address as long as they put the same byte there.
    for (const Change& ca : changes_of(a))
        for (const Change& cw : changes_of(w))
            if (auto x = first_in_overlap(ca.address, ca.length, cw.address, cw.length, [&](u64 at) {
                    return guard_byte(w, at) != guard_byte(a, at) ||
                           cw.bytes[at - cw.address] != ca.bytes[at - ca.address];
                }))
                return std::make_pair(*x, false);
    return std::nullopt;
}

// The first entry of a plug-in id stays. A repeat from the same package and feature is dropped
// silently; one from another owner is dropped with a collision.
void settle_plugins(ModResolveRun& run) {
    std::vector<ModPlanPlugin> kept;
    for (ModPlanPlugin& e : run.plan.plugins) {
        const auto k = std::find_if(kept.begin(), kept.end(),
                                    [&](const ModPlanPlugin& p) { return p.plugin_id == e.plugin_id; });
        if (k == kept.end()) {
            kept.push_back(std::move(e));
        } else if (k->package_id != e.package_id || k->feature_id != e.feature_id) {
            const std::string key = "plugin:" + e.plugin_id;
            collide(run, owner(e.package_id, e.feature_id) + " collides at " + key + " with " +
                             owner(k->package_id, k->feature_id),
                    key, e.package_id, e.feature_id, k->package_id, k->feature_id);
        }
    }
    // Accepted entries were moved out one by one, so the old list holds emptied entries and has to
    // be replaced as a whole.
    run.plan.plugins = std::move(kept);
}

// The writes of a list by target and guard start, so that the writes whose
// guards overlap a range are found without walking the whole list. Every
// outcome of a comparison needs the guards to overlap (a write's changes lie
// inside its guard), so only those are compared, in list order.
class WriteIndex {
public:
    // The position must be the write's index in the very list later given to overlapping(), which
    // looks the write up there again.
    void add(const ModPlanWrite& w, size_t position) {
        by_start_[static_cast<s32>(w.target)].emplace(w.address, position);
        // One maximum serves all targets. A long guard of another target only widens the search
        // and does not change its result.
        longest_ = std::max<u64>(longest_, w.expected.size());
    }
    // Positions, ascending, of the writes of the target whose guards overlap [address, address + length).
    std::vector<size_t> overlapping(const std::vector<ModPlanWrite>& list, ModPatchTarget target, u64 address,
                                    u64 length) const {
        std::vector<size_t> found;
        const auto it = by_start_.find(static_cast<s32>(target));
        if (it == by_start_.end() || length == 0) return found;
        // No guard is longer than longest_, so one starting earlier than this cannot reach the
        // address. With longest_ 8 and address 0x100 the search starts at 0xF9, whose 8 bytes end
        // exactly at 0x100; near zero the start is held at 0.
        const u64 first = address >= longest_ ? address - longest_ + 1 : 0;
        for (auto e = it->second.lower_bound(first); e != it->second.end() && e->first < address + length; ++e) {
            const ModPlanWrite& w = list[e->second];
            // The window is sized for the longest guard, so a shorter one inside it may still end
            // before the address.
            if (ranges_overlap(w.address, w.expected.size(), address, length)) found.push_back(e->second);
        }
        // The map yields writes by address, but callers take the first match as decisive, so list
        // order has to be restored.
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    std::map<s32, std::multimap<u64, size_t>> by_start_;
    u64 longest_ = 0;
};

void settle_writes(ModResolveRun& run) {
    std::vector<ModPlanWrite> kept;
    WriteIndex index;
    for (ModPlanWrite& w : run.plan.writes) {
        // A malformed write is neither kept nor indexed, so later writes are not compared with it.
        // Its issue alone is enough to empty the plan at the end.
        if (!well_formed(w)) {
            run.issue(owner(w.package_id, w.feature_id) + ": resolver emitted invalid write");
            continue;
        }
        bool accept = true;
        // The earliest accepted write that gives an outcome decides: an equal one drops w without
        // a report, a disagreeing one drops it with a single collision.
        for (const size_t k : index.overlapping(kept, w.target, w.address, w.expected.size())) {
            const ModPlanWrite& a = kept[k];
            if (same_write(w, a)) {
                accept = false;
                break;
            }
            if (const auto conflict = write_conflict(w, a)) {
                collide_at(run, conflict->second ? " has an incompatible guard at " : " collides at ", w.target,
                           conflict->first, w.package_id, w.feature_id, a.package_id, a.feature_id);
                accept = false;
                break;
            }
        }
        if (!accept) continue;
        // Indexing has to come before the move, since it reads the guard's size, and before the
        // push, so that the size of the list is the position w is about to take.
        index.add(w, kept.size());
        kept.push_back(std::move(w));
    }
    run.plan.writes = std::move(kept);
}

void settle_overlays(ModResolveRun& run) {
    // Expects writes that are already settled: positions in the index refer to this list, which
    // stays unchanged throughout.
    const std::vector<ModPlanWrite>& writes = run.plan.writes;
    WriteIndex index;
    for (size_t k = 0; k < writes.size(); ++k) index.add(writes[k], k);
    std::vector<ModPlanOverlay> kept;
    for (ModPlanOverlay& o : run.plan.overlays) {
        const u64 length = o.payload.size();
        auto payload_byte = [&](u64 at) { return o.payload[at - o.offset]; };
        bool accept = true;
        // The index finds writes by guard, but only their changed bytes are compared. An overlay
        // that covers guarded bytes the write leaves alone does not collide through them.
        for (const size_t k : index.overlapping(writes, o.target, o.offset, length)) {
            const ModPlanWrite& w = writes[k];
            std::optional<u64> at;
            for (const Change& c : changes_of(w)) {
                at = first_in_overlap(c.address, c.length, o.offset, length,
                                      [&](u64 x) { return c.bytes[x - c.address] != payload_byte(x); });
                if (at) break;
            }
            if (at) {
                collide_at(run, " collides at ", o.target, *at, o.package_id, o.feature_id, w.package_id, w.feature_id);
                accept = false;
                break;
            }
        }
        for (const ModPlanOverlay& a : kept) {
            // Once rejected, by a write or by an earlier overlay, the overlay is compared no
            // further, so it gives at most one collision.
            if (!accept) break;
            if (a.target != o.target) continue;
            // An exact repeat is dropped silently, whoever owns it. With the same bytes but
            // another expected digest both overlays stay, since the byte comparison below finds no
            // difference.
            if (a.offset == o.offset && a.payload == o.payload && a.expected_sha256 == o.expected_sha256) {
                accept = false;
                break;
            }
            const auto at = first_in_overlap(a.offset, a.payload.size(), o.offset, length, [&](u64 x) {
                return a.payload[x - a.offset] != payload_byte(x);
            });
            if (at) {
                collide_at(run, " collides at ", o.target, *at, o.package_id, o.feature_id, a.package_id, a.feature_id);
                accept = false;
            }
        }
        if (accept) kept.push_back(std::move(o));
    }
    run.plan.overlays = std::move(kept);
}

}  // namespace

void resolve_collisions_and_finish(ModResolveRun& run, const std::string& source_disc) {
    ModPlan& plan = run.plan;
    // Two or more providers are an issue even when they name the same disc; the text lists their
    // packages in plan order.
    if (plan.derived_discs.size() > 1) {
        std::string text = "more than one derived-disc provider is active: ";
        for (size_t i = 0; i < plan.derived_discs.size(); ++i)
            text += (i ? ", " : "") + plan.derived_discs[i].package_id;
        run.issue(std::move(text));
    }
    // The lists are settled even when an issue exists already, so that one run reports as much as
    // it can. Writes go before overlays, which are compared with the accepted writes.
    settle_plugins(run);
    settle_writes(run);
    settle_overlays(run);

    // Issues from every stage count here, not only the collisions just found.
    if (plan.issues.empty()) {
        const std::string text = plan_canonical_text(plan, run.effective, source_disc);
        // The id is the SHA-256 of the canonical text, so it depends on nothing that text leaves
        // out.
        plan.id = sha256_hex(std::span(reinterpret_cast<const u8*>(text.data()), text.size()));
        plan.selections = run.effective;
        plan.valid = true;
        return;
    }
    // Issues, conflicts and activations are left in place so that the caller can still tell why
    // the plan is empty.
    plan.packages.clear();
    plan.writes.clear();
    plan.overlays.clear();
    plan.derived_discs.clear();
    plan.plugins.clear();
    plan.resources.clear();
}

}  // namespace KelvaneV4
