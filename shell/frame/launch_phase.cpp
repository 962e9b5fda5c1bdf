// The launch-phase ring (see launch_phase.h).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "shell/frame/launch_phase.h"

namespace {

// Times nested steps and keeps the newest finished ones in one process-wide ring. Opening a scope
// takes an id under the ring's lock and makes the scope its thread's current one; ending it
// restores the parent and copies the record into the ring, which readers copy out under the same
// lock. Scopes on a thread must end in reverse order of opening, because each end puts its own
// parent back.
struct LaunchRing {
    std::mutex lock;
    LaunchPhaseRecord slots[LAUNCH_PHASE_RING_SIZE];
    u64 count = 0;
    u64 next_scope_id = 0;
};

LaunchRing& ring() {
    static LaunchRing r;
    return r;
}

// Per thread, so a scope opened on a worker never takes one from another thread as its parent.
thread_local const LaunchPhaseScope* current_scope = nullptr;

u64 now_us() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Copies at most 63 bytes; true when the text was cut.
bool copy_label(char (&dest)[LAUNCH_PHASE_LABEL_SIZE], std::string_view text) {
    const std::size_t n = std::min(text.size(), LAUNCH_PHASE_LABEL_SIZE - 1);
    if (n) std::memcpy(dest, text.data(), n);
    dest[n] = 0;
    return text.size() >= LAUNCH_PHASE_LABEL_SIZE;
}

}  // namespace

LaunchPhaseScope::LaunchPhaseScope(u32 stage, std::string_view package, std::string_view feature) {
    parent_ = current_scope;
    {
        std::lock_guard guard(ring().lock);
        // Incrementing first makes the first id 1, which leaves 0 free for "no parent".
        record_.scope_id = ++ring().next_scope_id;
    }
    record_.parent_id = parent_ ? parent_->record_.scope_id : 0;
    record_.stage = stage;
    const bool cut_package = copy_label(record_.package, package);
    const bool cut_feature = copy_label(record_.feature, feature);
    record_.labels_truncated = (cut_package || cut_feature) ? 1 : 0;
    record_.start_us = now_us();
    current_scope = this;
}

LaunchPhaseScope::~LaunchPhaseScope() { launch_phase_scope_end(*this); }

void launch_phase_scope_end(LaunchPhaseScope& scope) {
    if (scope.ended_) return;
    scope.ended_ = true;
    scope.record_.duration_us = now_us() - scope.record_.start_us;
    current_scope = scope.parent_;
    LaunchRing& r = ring();
    std::lock_guard guard(r.lock);
    LaunchPhaseRecord& slot = r.slots[r.count % LAUNCH_PHASE_RING_SIZE];
    slot = scope.record_;
    // The count is also the write position: record 257 goes to slot 256 % 256 = 0, over the
    // oldest.
    slot.sequence = ++r.count;
}

std::size_t mod_launch_timings_read(LaunchPhaseRecord* out, std::size_t max, u64* total, u64* dropped) {
    LaunchRing& r = ring();
    std::lock_guard guard(r.lock);
    if (total) *total = r.count;
    if (dropped) *dropped = r.count > LAUNCH_PHASE_RING_SIZE ? r.count - LAUNCH_PHASE_RING_SIZE : 0;
    const std::size_t n = static_cast<std::size_t>(std::min<u64>({max, LAUNCH_PHASE_RING_SIZE, r.count}));
    if (!out) return n;
    // With 300 records and n = 10 this reads slots 290 % 256 = 34 to 43.
    for (std::size_t i = 0; i < n; ++i) out[i] = r.slots[(r.count - n + i) % LAUNCH_PHASE_RING_SIZE];
    return n;
}

const char* mod_launch_phase_name(u32 stage) {
    static constexpr const char* names[] = {
        "provider_commit", "runtime_commit", "commit", "disc_hash", "prepare_resources", "media_provider",
        "resolve", "overlay_verify", "derived_disc", "save_state", "build_disc_index", "overlay_worker",
        "overlay_join", "plugin_activation", "plugin_callback", "provider_netplay_commit"};
    return stage < 16 ? names[stage] : "unknown";
}
