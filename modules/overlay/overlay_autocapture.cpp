// The autocapture trigger: once a frame it samples how much code ran in the
// interpreter and, when there was much of it, has the periodic writer capture
// the whole RAM, then starts a compile run on that capture.
#include "modules/autocompile_backend.h"
#include "modules/overlay/overlay_capture.h"
#include "modules/overlay/overlay_loader.h"
#include "modules/overlay_runtime.h"

#include "core/interp/exec_maps.h"
#include "media/cdrom.h"
#include "platform/time.h"
#include "shell/frame/frame.h"

#include <algorithm>

namespace {

// Each service call walks down a ladder of steps and stops at the first that applies: collect a
// finished write, retry a failed one, start the compile run for a written capture, or sample the
// interpreter's counters and perhaps start a new capture. All state sits in one Trigger. The
// nonzero result of a successful write serves as the capture's hash: it waits in pending_hash and
// moves to last_compiled_hash once a run has started. The gate records where the last call stopped
// and is only reported, so no step depends on it.
enum Gate : u32 { GATE_NONE, GATE_WRITE_JOIN, GATE_WRITE_RETRY, GATE_PROVIDER_PENDING, GATE_DISABLED,
                  GATE_WRITE_BUSY, GATE_INTERVAL };

constexpr u64 kSampleFrames = 120;
constexpr u64 kSampleMs = 2000;
constexpr u64 kPressureDispatches = 128;
constexpr u64 kPressureInstructions = 100000;
constexpr u64 kBackoffFrames = 300;
constexpr u64 kBackoffMs = 5000;

struct Trigger {
    bool enabled = false;
    u32 gate = GATE_NONE;
    u64 last_sample_frame = 0;
    u64 last_sample_ms = 0;
    bool sampled = false;
    u64 previous_dispatches = 0;
    u64 previous_instructions = 0;
    u64 last_pressure = 0;
    u64 last_instruction_pressure = 0;
    u64 next_capture_frame = 0;
    u64 next_capture_ms = 0;
    // Zero means that no capture waits for a compile run.
    u64 pending_hash = 0;
    u64 next_start_frame = 0;
    u32 start_failures = 0;
    u64 last_compiled_hash = 0;
    s32 registered_at_last_compile = -1;
    u32 multiplier = 1;
    u32 futile_skips = 0;
    u32 triggers = 0;
};

Trigger t;
OverlayAutocaptureHooks g_hooks{};

u64 frame_now() { return g_hooks.frame ? g_hooks.frame() : frame_counter; }
u64 clock_ms() { return g_hooks.now_ms ? g_hooks.now_ms() : psx_host_ms(); }
bool disc_loading() { return g_hooks.disc_loading ? g_hooks.disc_loading() != 0 : cdrom_load_active() != 0; }
const AutocompileBackendOps* backend() { return g_hooks.backend ? g_hooks.backend : overlay_autocompile_backend(); }
bool provider_busy(const AutocompileBackendOps* ops) { return ops && ops->busy && ops->busy(); }
// Six frames per failure so far, at most 60: the third failure waits 18 frames, the tenth and
// later ones 60.
u64 retry_delay(u32 count) { return std::min<u64>(6ull * count, 60); }

}  // namespace

const char* overlay_gate(u32 code) {
    switch (code) {
        case GATE_WRITE_JOIN: return "write-join";
        case GATE_WRITE_RETRY: return "write-retry";
        case GATE_PROVIDER_PENDING: return "provider-pending";
        case GATE_DISABLED: return "disabled";
        case GATE_WRITE_BUSY: return "write-busy";
        case GATE_INTERVAL: return "interval";
        default: return "none";
    }
}

void overlay_autocapture_try_compile(const AutocompileBackendOps* ops, u64 frame) {
    // A return here leaves pending_hash set, so the service comes back through its step 3 on the
    // next call and no capture is lost while a run is busy.
    if (t.pending_hash == 0 || frame < t.next_start_frame || provider_busy(ops)) return;
    const s32 registered = overlay_registered_count();
    // The module count is compared as well as the hash, because the same capture is worth another
    // run once the set of registered modules has changed.
    if (t.pending_hash == t.last_compiled_hash && registered == t.registered_at_last_compile) {
        // Nothing new can come of a run on the same capture with the same
        // modules: wait longer before capturing again.
        ++t.futile_skips;
        if (t.multiplier <= 64) t.multiplier *= 2;  // 1, 2, 4 ... 128, then 128 stays
        // The first futile skip doubles the multiplier to 2, giving 600 frames or 10 seconds,
        // whichever passes first.
        t.next_capture_frame = frame + t.multiplier * kBackoffFrames;
        t.next_capture_ms = clock_ms() + t.multiplier * kBackoffMs;
    } else {
        // A start that fails keeps the hash and tries again after 6 frames, then 12 and so on. The
        // multiplier and the last compiled hash change only after a run has really started.
        if (!ops || !ops->start || !ops->start()) {
            ++t.start_failures;
            t.next_start_frame = frame + retry_delay(t.start_failures);
            return;
        }
        t.multiplier = 1;
        t.last_compiled_hash = t.pending_hash;
        ++t.triggers;
        t.registered_at_last_compile = registered;
    }
    t.pending_hash = 0;
    t.next_start_frame = 0;
    t.start_failures = 0;
}

void overlay_capture_service() {
    const u64 f = frame_now();
    // 1. The periodic writer has finished: collect its result.
    if (overlay_capture_periodic_state() == 2) {
        t.gate = GATE_WRITE_JOIN;
        // The join comes before the result is read, so the writer is done with the snapshot by
        // then.
        overlay_capture_periodic_join();
        OverlayCaptureSnapshot* s = overlay_capture_periodic_pending();
        if (!s) return;
        if (s->write_result != 0) {
            // After the take this function owns the snapshot: its result is copied first and it is
            // freed below, on the only path that takes it.
            overlay_capture_periodic_take();
            t.pending_hash = s->write_result;
            t.next_start_frame = f;
            t.start_failures = 0;
            overlay_autocapture_try_compile(backend(), f);
            overlay_capture_snapshot_free(s);
            return;
        }
        // A nonzero attempts count is also what sends later calls into step 2. The first failure
        // makes it 1 and sets the retry 6 frames ahead.
        ++s->attempts;
        s->next_retry_frame = f + retry_delay(s->attempts);
        return;
    }
    // 2. A snapshot whose write failed waits for another (one being written
    // for the first time lets the service go on to "write-busy").
    OverlayCaptureSnapshot* s = overlay_capture_periodic_pending();
    if (s && s->attempts > 0) {
        t.gate = GATE_WRITE_RETRY;
        if (overlay_capture_periodic_state() != 0 || f < s->next_retry_frame) return;
        // A restart that is refused counts as a further attempt, so the wait grows here too.
        if (!overlay_capture_periodic_restart()) {
            ++s->attempts;
            s->next_retry_frame = f + retry_delay(s->attempts);
        }
        return;
    }
    // 3. A written capture waits for its compile run.
    if (t.pending_hash != 0) {
        t.gate = GATE_PROVIDER_PENDING;
        overlay_autocapture_try_compile(backend(), f);
        return;
    }
    // 4. Switched off, not armed, or the writer busy.
    if (!t.enabled || !overlay_capture_armed()) {
        t.gate = GATE_DISABLED;
        return;
    }
    if (overlay_capture_periodic_state() != 0) {
        t.gate = GATE_WRITE_BUSY;
        return;
    }
    // 5-6. One sample per 120 frames or 2 seconds.
    const u64 now = clock_ms();
    // Both limits must still be unreached to skip, so a slow frame rate samples by the clock and a
    // fast one by the frame count.
    if (f - t.last_sample_frame < kSampleFrames && now - t.last_sample_ms < kSampleMs) {
        t.gate = GATE_INTERVAL;
        return;
    }
    t.last_sample_frame = f;
    t.last_sample_ms = now;
    t.sampled = true;
    t.gate = GATE_NONE;
    const u64 dispatches = interp_exec_maps.dirty_dispatches, instructions = interp_exec_maps.dirty_instructions;
    // The counters are running totals, so pressure is the growth since the last sample. From 1,000
    // to 1,100 dispatches gives 100, under 128, and then only the instruction count can justify a
    // capture. The baselines move on at each sample, so light work does not add up over several of
    // them.
    t.last_pressure = dispatches - t.previous_dispatches;
    t.last_instruction_pressure = instructions - t.previous_instructions;
    t.previous_dispatches = dispatches;
    t.previous_instructions = instructions;
    // 7. Little interpreted work, a disc load, or a run in progress: no capture.
    if (t.last_pressure < kPressureDispatches && t.last_instruction_pressure < kPressureInstructions) return;
    if (disc_loading() || provider_busy(backend())) return;
    // 8. The back-off: either its frame or its time must have come.
    if (f < t.next_capture_frame && now < t.next_capture_ms) return;
    // The plain back-off is set before the writer starts and so holds even when the start fails. A
    // futile skip later replaces it with the longer one.
    t.next_capture_frame = f + kBackoffFrames;
    t.next_capture_ms = now + kBackoffMs;
    // 9. The evidence now belongs to the snapshot.
    if (overlay_capture_start_periodic()) interp_exec_maps_clear_evidence();
}

void overlay_autocapture_set_enabled(bool enabled) { t.enabled = enabled; }

void overlay_autocapture_stats(bool* enabled, u32* triggers, u64* last_pressure) {
    if (enabled) *enabled = t.enabled;
    if (triggers) *triggers = t.triggers;
    if (last_pressure) *last_pressure = t.last_pressure;
}

u64 overlay_autocapture_insns_pressure() { return t.last_instruction_pressure; }

void overlay_autocapture_skips(u32* multiplier, u32* futile_skips) {
    if (multiplier) *multiplier = t.multiplier;
    if (futile_skips) *futile_skips = t.futile_skips;
}

const char* overlay_autocapture_gate_name() { return overlay_gate(t.gate); }

// Zero stands both for "no sample yet" and for a clock that has not moved past the last sample.
u64 overlay_autocapture_since_sample() {
    if (!t.sampled) return 0;
    const u64 now = clock_ms();
    return now > t.last_sample_ms ? now - t.last_sample_ms : 0;
}

void overlay_capture_writer_state(bool* armed, int* writer_state, bool* pending_snapshot, u32* attempts,
                                  bool* pending_hash, u32* start_failures) {
    const OverlayCaptureSnapshot* s = overlay_capture_periodic_pending();
    if (armed) *armed = overlay_capture_armed();
    if (writer_state) *writer_state = overlay_capture_periodic_state();
    if (pending_snapshot) *pending_snapshot = s != nullptr;
    if (attempts) *attempts = s ? s->attempts : 0;
    if (pending_hash) *pending_hash = t.pending_hash != 0;
    if (start_failures) *start_failures = t.start_failures;
}

void overlay_autocapture_set_hooks_for_tests(const OverlayAutocaptureHooks* hooks) {
    g_hooks = hooks ? *hooks : OverlayAutocaptureHooks{};
}

// The whole Trigger goes back to its defaults, so the autocapture is off afterwards until it is
// enabled again.
void overlay_autocapture_reset() {
    t = Trigger{};
    g_hooks = OverlayAutocaptureHooks{};
}
