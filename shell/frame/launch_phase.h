// Launch phases: scoped timings of the steps that prepare a game's launch
// (mod preparation, plan resolution, overlay start-up), appended to a
// 256-record ring that the diagnostics read. A scope is opened on the stack
// of the timed code and ended once, also when that code leaves by an
// exception (the destructor ends a scope that was not ended).
#pragma once

#include <cstddef>
#include <string_view>

#include "kelvane/types.h"

enum LaunchPhaseStage : u32 {
    LAUNCH_PHASE_PROVIDER_COMMIT = 0,
    LAUNCH_PHASE_RUNTIME_COMMIT = 1,
    LAUNCH_PHASE_COMMIT = 2,
    LAUNCH_PHASE_DISC_HASH = 3,
    LAUNCH_PHASE_PREPARE_RESOURCES = 4,
    LAUNCH_PHASE_MEDIA_PROVIDER = 5,
    LAUNCH_PHASE_RESOLVE = 6,
    LAUNCH_PHASE_OVERLAY_VERIFY = 7,
    LAUNCH_PHASE_DERIVED_DISC = 8,
    LAUNCH_PHASE_SAVE_STATE = 9,
    LAUNCH_PHASE_BUILD_DISC_INDEX = 10,
    LAUNCH_PHASE_OVERLAY_WORKER = 11,
    LAUNCH_PHASE_OVERLAY_JOIN = 12,
    LAUNCH_PHASE_PLUGIN_ACTIVATION = 13,
    LAUNCH_PHASE_PLUGIN_CALLBACK = 14,
    LAUNCH_PHASE_PROVIDER_NETPLAY_COMMIT = 15,
};

inline constexpr std::size_t LAUNCH_PHASE_RING_SIZE = 256;
inline constexpr std::size_t LAUNCH_PHASE_LABEL_SIZE = 64;  // 63 bytes and the terminating zero

struct LaunchPhaseRecord {
    u64 sequence = 0;  // records appended so far, this one included
    u64 scope_id = 0;
    u64 parent_id = 0;  // 0: no enclosing scope on this thread
    u64 start_us = 0;
    u64 duration_us = 0;
    u32 stage = 0;
    u32 ok = 0;
    u8 labels_truncated = 0;
    char package[LAUNCH_PHASE_LABEL_SIZE] = {};
    char feature[LAUNCH_PHASE_LABEL_SIZE] = {};
};

class LaunchPhaseScope {
public:
    explicit LaunchPhaseScope(u32 stage, std::string_view package = {}, std::string_view feature = {});
    ~LaunchPhaseScope();
    LaunchPhaseScope(const LaunchPhaseScope&) = delete;
    LaunchPhaseScope& operator=(const LaunchPhaseScope&) = delete;

    void set_ok(bool ok) { record_.ok = ok ? 1 : 0; }

private:
    friend void launch_phase_scope_end(LaunchPhaseScope& scope);
    LaunchPhaseRecord record_;
    const LaunchPhaseScope* parent_ = nullptr;
    bool ended_ = false;
};

// Computes the duration, makes the enclosing scope current again and appends
// the record; a second call does nothing.
void launch_phase_scope_end(LaunchPhaseScope& scope);

// The n = min(max, 256, total) newest records, oldest first; total and
// dropped (records no longer held) when given.
std::size_t mod_launch_timings_read(LaunchPhaseRecord* out, std::size_t max, u64* total, u64* dropped);
const char* mod_launch_phase_name(u32 stage);
