// The runners that call the render-pass engine, the services a pass callback
// uses while it runs, and the setters that forward to the renderer side.
#include "framegen/render_pass_runners.h"

#include "core/clock/clock.h"
#include "core/cpu/vblank.h"
#include "core/gte/gte_view.h"
#include "core/interp/dispatch_miss.h"
#include "framegen/render_pass_internal.h"
#include "mods/plugin_api.h"
#include "shell/shell_service.h"

#include <cstring>

namespace {

// The size of the alpha array render_pass_multiview_run keeps on its stack. It goes to the planner
// as the capacity, so one frame asks for at most 16 plain passes.
constexpr u32 MULTIVIEW_PHASES = 16;
constexpr u32 PLAN_MAX_FRAMES = 8;
constexpr u32 STEREO_MAX_FRAMES = 8;
constexpr u32 SHED_LIMIT = 29;  // every 30th pair runs while pairs are over budget
constexpr double GUEST_CYCLES_PER_MS = 33868.8;
constexpr double STEREO_BUDGET_SHARE = 0.8;
constexpr u32 INTERPOLATION_FROM_FLIPS = 1;
constexpr u32 BLEND_HOLD = 1;
constexpr u32 BLEND_PASSES = 2;

// The eye transform as words (76 bytes).
constexpr u32 EYE_WORDS = 19;
constexpr u32 EYE_ROTATION = 1;
constexpr u32 EYE_TRANSLATION = 10;
constexpr u32 EYE_MODE = 13;
constexpr u32 EYE_LIMIT = 14;
constexpr u32 EYE_SCALE = 15;

// True while a pass has its guest-cycle budget armed. The callback services below test it first,
// so a call made outside a pass changes nothing.
bool budget_armed() { return guest_clock.render_pass_active != 0; }

// Decimal digits only; anything else is rate 0.
u32 parse_rate(const char* text) {
    if (!text[0]) return 0;
    u32 rate = 0;
    for (const char* p = text; *p; ++p) {
        // The limit is tested before the digit is added: 100000000 may still take one more digit,
        // giving at most 1000000009, which fits in 32 bits. A further digit makes the whole text
        // rate 0.
        if (*p < '0' || *p > '9' || rate > 100000000u) return 0;
        rate = rate * 10 + static_cast<u32>(*p - '0');
    }
    return rate;
}

// Carries the caller's callback, its user pointer and the eye index through the engine's single
// user pointer. It lives on the stack of render_pass_run_stereo, which is enough because it is
// used only during that eye's render_pass_execute call.
struct EyeCall {
    RenderPassEyeCallback callback;
    void* user;
    u32 eye;
};

// Adapts the engine's callback form to the eye form: the engine's last argument is dropped and the
// eye index from EyeCall takes its place.
int eye_callback(CpuContext* ctx, void* user, u32) {
    const EyeCall* call = static_cast<const EyeCall*>(user);
    return call->callback(ctx, call->user, call->eye);
}

// For a stereo request alpha_q16 is not a phase but the number of guest frames the pair may take,
// hence the 1..8 range. The rectangle must be non-empty and end within 1024 x 512.
bool stereo_args_ok(const CpuContext* ctx, const RenderPassRequest* r, RenderPassEyeCallback callback) {
    return ctx && r && callback && r->struct_size >= sizeof(RenderPassRequest) && r->w != 0 && r->h != 0 &&
           r->alpha_q16 >= 1 && r->alpha_q16 <= STEREO_MAX_FRAMES && r->x + r->w <= 1024 && r->y + r->h < 513;
}

// The common end of a pair that started and did not publish. It records the attempt, eye and
// reason, notes the last published pair as the one retained, drops staged eyes and clears
// pair_busy, without which later pairs would be turned away.
int stereo_failed(RenderPassEngineState& e, int eye) {
    StereoStats& st = e.stereo;
    ++st.failed;
    st.last_failed_attempt = st.attempts;
    st.last_failed_eye = eye;
    st.last_failed_reason = st.last_failure;
    st.retained_pair_id = st.last_pair_id;
    const RenderPassBackend& b = render_pass_backend();
    if (b.stereo_stage_reset) b.stereo_stage_reset();
    e.pair_busy = false;
    return 0;
}

}  // namespace

void render_pass_stereo_clear() {
    RenderPassEngineState& e = render_pass_state();
    e.stereo = StereoStats{};
    // Eye indexes start at 0, so -1 stands for no eye.
    e.stereo.last_eye = -1;
    e.stereo.last_failed_eye = -1;
    e.pair_busy = false;
    e.shed_run = 0;
}

void stereo_stats_copy(StereoStats* out) {
    if (!out) return;
    *out = render_pass_state().stereo;
    // The status is asked for at the time of the copy instead of being taken from the stored
    // record.
    out->status = render_pass_status_stereo();
}

u32 render_pass_plan(u32 frames, u32 frame_offset, u32* out_alphas, u32 capacity) {
    RenderPassEngineState& e = render_pass_state();
    // Cleared before the checks, so a refused or empty plan cannot leave the previous plan marked
    // valid.
    e.plan_valid = false;
    if (frame_offset > PLAN_MAX_FRAMES || frames < 1 || frames > PLAN_MAX_FRAMES || !out_alphas || capacity == 0 ||
        render_pass_status(RENDER_PASS_PLAIN) != RENDER_PASS_READY)
        return 0;
    const RenderPassBackend& b = render_pass_backend();
    u32 candidates = 0;
    const u32 n = b.plan ? b.plan(frames, frame_offset, out_alphas, capacity, &candidates) : 0;
    // Candidates are counted even when none is planned. With 3 candidates and 2 written, wanted
    // rises by 3 and planned by 2; with 3 and 0, the call counts as refused; with 0 and 0, neither
    // plans nor refused changes.
    e.stats.wanted += candidates;
    if (n > 0) {
        ++e.stats.plans;
        e.stats.planned += n;
        ++e.plan_seq;
        e.plan_valid = true;
        e.planned_frames = frames;
    } else if (candidates > 0) {
        ++e.stats.refused;
    }
    return n;
}

int render_pass_run_plain(CpuContext* ctx, const RenderPassRequest* request, RenderPassCallback callback, void* user) {
    return render_pass_execute(ctx, request, callback, user, RENDER_PASS_EYE_PLAIN);
}

// The rate stays 0 when a name is null, the option cannot be read, or its value is "display" or
// not a plain number. The setters run in order and stop at the first failure; settings already
// made stay.
int render_pass_multiview_set(const char* package_id, const char* feature_id, const char* key, int flip_shown) {
    u32 rate = 0;
    if (package_id && feature_id && key) {
        char value[16] = {};
        if (mod_plan_option_value(package_id, feature_id, key, value, sizeof value) && std::strcmp(value, "display"))
            rate = parse_rate(value);
    }
    // Back to not seen yet, so the next render_pass_multiview_run sees a change and sets the blend
    // for the status it finds.
    render_pass_state().multiview_unavailable = -1;
    int ok = shell_set_interpolation_source(INTERPOLATION_FROM_FLIPS);
    if (ok) ok = render_pass_set_flip_shown(static_cast<u32>(flip_shown));
    if (ok) ok = shell_set_interpolation_blend(BLEND_PASSES);
    if (ok) ok = shell_set_interpolation_rate(rate);
    return ok ? 1 : 0;
}

// The blend follows the engine status and is set only when that status changes. This comes before
// the argument checks, so even a call with a bad request keeps the blend in step.
int render_pass_multiview_run(CpuContext* ctx, const RenderPassMultiviewRequest* request, RenderPassCallback callback,
                              void* user) {
    RenderPassEngineState& e = render_pass_state();
    const u32 status = render_pass_status(RENDER_PASS_PLAIN);
    const int unavailable = status == RENDER_PASS_REFUSED || status == RENDER_PASS_DISABLED;
    if (unavailable != e.multiview_unavailable) {
        e.multiview_unavailable = unavailable;
        shell_set_interpolation_blend(unavailable ? BLEND_HOLD : BLEND_PASSES);
    }
    if (!ctx || !request || !callback || request->struct_size < sizeof(RenderPassMultiviewRequest) ||
        request->frames == 0 || request->w == 0 || request->h == 0)
        return 0;
    u32 alphas[MULTIVIEW_PHASES];
    // The planner answers 0 unless plain passes are ready, so the loop below then runs no pass.
    const u32 n = render_pass_plan(request->frames, request->frame_offset, alphas, MULTIVIEW_PHASES);
    int succeeded = 0;
    for (u32 i = 0; i < n; ++i) {
        const RenderPassRequest pass{sizeof(RenderPassRequest), alphas[i], request->x, request->y, request->w,
                                     request->h};
        succeeded += render_pass_run_plain(ctx, &pass, callback, user);
    }
    return succeeded;
}

// Runs one local view. Bad arguments are counted and recorded here, before the engine is entered;
// other failures are left to render_pass_execute.
int render_pass_run(CpuContext* ctx, const RenderPassRequest* request, RenderPassCallback callback, void* user) {
    RenderPassEngineState& e = render_pass_state();
    ++e.stats.local_attempts;
    if (!request || request->struct_size < sizeof(RenderPassRequest) || request->x + request->w > 1024 ||
        request->y + request->h > 512) {
        ++e.stats.argument_refused;
        // render_pass_fail copies the current attempt into last_failure, so the record is emptied
        // first to keep an earlier pass's figures out of it.
        e.current = RenderPassResult{};
        if (request) e.current.struct_size = request->struct_size;
        render_pass_fail("arguments", render_pass_status(RENDER_PASS_LOCAL_VIEW));
        return 0;
    }
    RenderPassRequest local = *request;
    // A local view has no phase between frames, so the caller's value is replaced in a copy and
    // the request itself stays untouched.
    local.alpha_q16 = 0;
    return render_pass_execute(ctx, &local, callback, user, RENDER_PASS_EYE_LOCAL_VIEW);
}

// Runs the left and then the right eye from the same guest state and publishes only if both agree.
// A 0 can mean busy, refused, shed or failed; the counters in StereoStats tell the last three
// apart, while a busy call is not counted at all.
int render_pass_run_stereo(CpuContext* ctx, const RenderPassRequest* request, RenderPassEyeCallback callback,
                           void* user) {
    RenderPassEngineState& e = render_pass_state();
    StereoStats& st = e.stereo;
    if (e.pair_busy) return 0;
    // The attempt number also serves as the pair id on publishing, so ids rise but skip attempts
    // that were refused, shed or failed.
    ++st.attempts;
    st.last_eye = -1;
    if (!stereo_args_ok(ctx, request, callback)) {
        ++st.refused;
        st.last_failure = "arguments";
        return 0;
    }
    if (render_pass_status(RENDER_PASS_STEREO_EYE) != RENDER_PASS_READY) {
        ++st.refused;
        st.last_failure = "status";
        return 0;
    }
    // The time allowed is 80% of the guest frames requested. If a vblank took 564480 cycles, 2
    // frames would be 564480 * 2 / 33868.8 = 33.3 ms, leaving about 26.7 ms.
    const double budget_ms = static_cast<double>(clock_vblank_cycles()) * request->alpha_q16 / GUEST_CYCLES_PER_MS *
                             STEREO_BUDGET_SHARE;
    // Over budget, 29 calls in a row are shed and the 30th runs. That run is needed because the
    // average changes only when a pair runs; without it, shedding would not end.
    if (st.avg_pair_ms > budget_ms) {
        if (++e.shed_run <= SHED_LIMIT) {
            ++st.shed;
            return 0;
        }
    }
    e.shed_run = 0;

    // The pending hook runs before the cycle and store counts are read, so what it does to them
    // belongs to the baseline and not to a change between the eyes.
    render_pass_run_pending_cycle_hook();
    const u64 cycles = render_pass_guest_cycles();
    const u64 stores = render_pass_guest_stores();
    const u64 mismatches = e.stats.verify_mismatch;
    const u64 aborted = e.stats.aborted;
    st.last_failure = nullptr;
    std::memset(st.eye_cycles, 0, sizeof st.eye_cycles);
    std::memset(st.eye_hashes, 0, sizeof st.eye_hashes);
    const RenderPassBackend& b = render_pass_backend();
    // Forgets eyes left from an earlier pair, so a publish can only join two eyes captured in this
    // one.
    if (b.stereo_stage_reset) b.stereo_stage_reset();
    e.pair_busy = true;
    ++e.plan_seq;
    const u64 start = render_pass_ticks();

    bool ok = true;
    for (u32 eye = 0; eye < 2 && ok; ++eye) {
        st.last_eye = static_cast<s32>(eye);
        // Both eyes must start from the same guest state. If the first pass or anything after it
        // moved either counter, the second eye would show another moment, so the pair is given up.
        if (render_pass_guest_cycles() != cycles || render_pass_guest_stores() != stores) {
            st.last_failure = "checkpoint_changed";
            ok = false;
            break;
        }
        const RenderPassRequest pass{sizeof(RenderPassRequest), 0, request->x, request->y, request->w, request->h};
        EyeCall call{callback, user, eye};
        if (!render_pass_execute(ctx, &pass, eye_callback, &call, static_cast<int>(eye))) {
            // A reason already recorded during the pass is kept. Otherwise a rise in the abort
            // count since the pair began tells an abort from a refusal or a discarded pass.
            if (!st.last_failure)
                st.last_failure = e.stats.aborted == aborted ? "eye_refused_or_discarded" : "eye_abort";
            ok = false;
        }
    }
    // Two successful passes can still disagree. The pair fails if a verify mismatch was counted or
    // the eyes used different cycle counts; the hashes are compared only while verifying is
    // enabled.
    if (ok && (e.stats.verify_mismatch != mismatches || st.eye_cycles[0] != st.eye_cycles[1] ||
               (render_pass_verify_enabled() && st.eye_hashes[0] != st.eye_hashes[1]))) {
        if (!st.last_failure) st.last_failure = "eye_checkpoint_mismatch";
        ok = false;
    }
    // Failed pairs are timed too and enter the average that decides on shedding. With an average
    // of 20 ms, a 30 ms pair gives 0.1 * 30 + 0.9 * 20 = 21 ms.
    st.last_pair_ms = static_cast<double>(render_pass_ticks() - start) * render_pass_ms_per_tick();
    st.avg_pair_ms = render_pass_ema(st.avg_pair_ms, st.last_pair_ms);

    if (ok) {
        s32 view[2][3];
        for (int i = 0; i < 2; ++i)
            for (int k = 0; k < 3; ++k) view[i][k] = static_cast<s32>(st.eye_view[i][k]);
        // Without a publish hook in the backend the pair counts as failed, even though both eyes
        // ran.
        if (b.stereo_publish && b.stereo_publish(st.attempts, cycles, view)) {
            ++st.pairs;
            st.last_pair_id = st.attempts;
            st.last_guest_cycle = cycles;
            e.pair_busy = false;
            return 1;
        }
        st.last_failure = "pair_publish";
    }
    return stereo_failed(e, st.last_eye);
}

int render_pass_set_view_offset(s32 x, s32 y, s32 flags) {
    if (!budget_armed()) return 0;
    gte_set_view_offset(x, y, flags);
    return 1;
}

// Copies the transform into words, checks them and only then installs it, so a refused transform
// leaves the GTE view state as it was. The copy takes all 76 bytes before the size word is looked
// at, so the caller must supply them all.
int render_pass_set_eye_transform(const void* transform) {
    if (!budget_armed() || !transform) return 0;
    s32 w[EYE_WORDS];
    std::memcpy(w, transform, sizeof w);
    if (static_cast<u32>(w[0]) < sizeof w) return 0;
    const u32 mode = static_cast<u32>(w[EYE_MODE]);
    // The unsigned casts turn negative values into large ones, so one comparison refuses both ends
    // of the range.
    if (mode > 1 || static_cast<u32>(w[EYE_LIMIT]) > 65535) return 0;
    for (u32 i = 0; i < 9; ++i)
        if (w[EYE_ROTATION + i] < -4096 || w[EYE_ROTATION + i] > 4096) return 0;
    for (u32 i = 0; i < 3; ++i)
        if (w[EYE_TRANSLATION + i] < -65536 || w[EYE_TRANSLATION + i] > 65536) return 0;
    // The two scale words must be positive in mode 1 only; in mode 0 they are not checked.
    if (mode == 1 && (w[EYE_SCALE] <= 0 || w[EYE_SCALE + 1] <= 0)) return 0;
    GteViewState view;
    static_assert(sizeof view == sizeof w, "the eye transform is the GTE view state");
    std::memcpy(&view, w, sizeof view);
    gte_restore_view_state(&view);
    return 1;
}

int render_pass_run_span(CpuContext* ctx, u32 start_pc, u32 stop_pc) {
    if (!budget_armed() || !ctx) return 0;
    RenderPassEngineState& e = render_pass_state();
    // Register 31 is the MIPS return address, so the guest routine's own return lands on stop_pc
    // and ends the run. The old value is not put back here.
    ctx->gpr[31] = stop_pc;
    if (cpu_run_guest_call(ctx, start_pc, stop_pc, RENDER_PASS_SPAN_INSTRUCTIONS)) {
        ++e.stats.spans;
        return 1;
    }
    ++e.stats.span_failures;
    return 0;
}

// Answers 1 for a valid value even when the backend has no hook for it, unlike the presentation
// setter below, which then answers 0.
int render_pass_set_flip_shown(u32 v) {
    if (v > 1) return 0;
    const RenderPassBackend& b = render_pass_backend();
    if (b.set_flip_shown) b.set_flip_shown(v == 1);
    return 1;
}

int render_pass_set_stereo_presentation(u32 mode) {
    if (mode >= 2) return 0;
    const RenderPassBackend& b = render_pass_backend();
    return b.stereo_set_presentation ? b.stereo_set_presentation(static_cast<int>(mode)) : 0;
}
