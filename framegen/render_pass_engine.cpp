// The render-pass engine: whether a pass may run now, and one pass from
// begin to verification (see render_pass_engine.h); with the watchdog, the
// device-read trap and the fault accounting that switches passes off.
#include "framegen/render_pass_engine.h"

#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/cpu/budget.h"
#include "core/cpu/exception.h"
#include "core/gte/gte_view.h"
#include "core/interp/lockstep.h"
#include "core/memory/access_counts.h"
#include "core/memory/bus.h"
#include "diag/log.h"
#include "framegen/render_pass.h"
#include "framegen/render_pass_internal.h"
#include "gpu/ws.h"
#include "modules/overlay/overlay_nesting.h"
#include "platform/host_window.h"
#include "shell/frame/fmv.h"
#include "shell/netplay/netplay.h"
#include "shell/osd/osd.h"
#include "shell/savestate/selfcheck.h"

#include <cstdlib>
#include <cstring>

namespace {

// The one engine state, also reached through render_pass_state(). render_pass_watchdog_fired and
// render_pass_device_read run in the middle of a pass and tell render_pass_execute what happened
// through its flags, so the flags must outlive the jump out of the callback.
RenderPassEngineState s;

constexpr u64 WATCHDOG_DEFAULT = 8000000;
constexpr u64 WATCHDOG_LOWEST = 1000;
constexpr u32 FAULT_LIMIT = 8;
constexpr u64 MESSAGE_LIMIT = 4;
constexpr u64 VERIFY_MESSAGE_LIMIT = 8;

// Cached switches (-1 unread).
struct Switches {
    int verify = -1;
    // 0 stands for unread; it cannot clash with a real budget, because accepted values start at
    // 1000.
    u64 watchdog = 0;
};
Switches sw;

u32 backend_unavailable(u32 kind) {
    const RenderPassBackend& b = render_pass_backend();
    u32 (*query)() = kind == RENDER_PASS_LOCAL_VIEW ? b.local_view_unavailable
                     : kind == RENDER_PASS_STEREO_EYE ? b.stereo_unavailable
                                                      : b.pass_unavailable;
    // A backend without this entry answers not set up, so the pass is already refused at the
    // status check. 0 from the query means ready.
    return query ? query() : RENDER_PASS_NOT_SET_UP;
}

// Opens the pass on the backend. A missing entry counts as a refused begin. Local views are given
// neither the plan nor the reuse hint.
int backend_begin(int eye, const RenderPassRequest& r, bool planned, bool reuse) {
    const RenderPassBackend& b = render_pass_backend();
    if (eye >= 0) return b.stereo_begin ? b.stereo_begin(r.x, r.y, r.w, r.h, reuse) : 0;
    if (eye == RENDER_PASS_EYE_LOCAL_VIEW) return b.local_view_begin ? b.local_view_begin(r.x, r.y, r.w, r.h) : 0;
    return b.pass_begin ? b.pass_begin(r.x, r.y, r.w, r.h, planned, static_cast<int>(s.planned_frames), reuse) : 0;
}

// The backend's record of the last begin, into the current result.
void copy_begin_diag() {
    const RenderPassBackend& b = render_pass_backend();
    if (b.begin_diag) b.begin_diag(&s.current.gl);
}

// Only the difference between two readings is used, so a backend without a counter reads 0 both
// times and no leak is reported.
u64 backend_leaks() {
    const RenderPassBackend& b = render_pass_backend();
    return b.pass_leaks ? b.pass_leaks() : 0;
}

// Messages name where the guest was: its pc, the function it runs, its return
// address and the last store.
void log_where(const char* what) {
    const CpuContext* ctx = s.message_ctx;
    KV_LOG(LOG_PREFIX_MAIN, "render pass %s pc=0x%08X function=0x%08X ra=0x%08X last_store=0x%08X", what, ctx->pc,
           current_func, ctx->gpr[31], last_store_pc);
}

[[noreturn]] void leave_callback() {
    // Disarmed before the jump: once run_escapable has returned, its escape point is no longer
    // valid to jump to.
    s.escape_armed = false;
    _longjmp(s.escape, 1);
}

// The callback behind the escape point: 1 drew, 0 did not, -1 left early.
// Nothing between the escape point and the jump holds a resource.
int run_escapable(CpuContext* ctx, RenderPassCallback callback, void* user, u32 alpha) {
    // _setjmp gives 0 when the point is set and 1 when leave_callback jumps back, so the second
    // return skips the callback.
    if (_setjmp(s.escape) != 0) return -1;
    s.message_ctx = ctx;
    s.escape_armed = true;
    const int drew = callback(ctx, user, alpha);
    s.escape_armed = false;
    // Folding to 0 or 1 keeps the callback's own value apart from an early exit: a callback that
    // returns -1 counts as drawn, not as escaped.
    return drew != 0;
}

bool args_ok(const CpuContext* ctx, const RenderPassRequest* r, RenderPassCallback callback, int eye) {
    // The null checks must come first, since the rest reads through r. A struct_size above 16 is
    // accepted. For a plain pass alpha 32768 is halfway and passes, while 0 and 65536 are refused;
    // other eye values skip that check.
    if (!ctx || !r || !callback || r->struct_size < sizeof(RenderPassRequest) || r->w == 0 || r->h == 0) return false;
    return eye != RENDER_PASS_EYE_PLAIN || (r->alpha_q16 >= 1 && r->alpha_q16 <= 65535);
}

}  // namespace

RenderPassEngineState& render_pass_state() { return s; }

u64 render_pass_guest_cycles() { return clock_now(); }
u64 render_pass_guest_stores() { return mem_store_counter; }

void render_pass_run_pending_cycle_hook() {
    if (overlay_pending_cycle_hook) overlay_pending_cycle_hook(0, 0);
}

u64 render_pass_ticks() { return host_get_performance_counter(); }

double render_pass_ms_per_tick() {
    if (s.ms_per_tick <= 0) {
        const u64 frequency = host_get_performance_frequency();
        // At 10,000,000 ticks a second this is 0.0001, so 25,000 ticks read as 2.5 ms. A frequency
        // of 0 leaves 0: the timings then show 0 and the next call asks again.
        s.ms_per_tick = frequency ? 1000.0 / static_cast<double>(frequency) : 0;
    }
    return s.ms_per_tick;
}

// Copies the whole current result, so the attempt, cycle and rectangle have to be filled in before
// the call. Only the reason's pointer is kept, so its text must stay valid for as long as the
// statistics can be read.
void render_pass_fail(const char* reason, u32 status) {
    s.current.reason = reason;
    s.current.status = status;
    s.stats.last_failure = s.current;
}

// The first matching test decides, so a disabled engine answers disabled even during a movie. In a
// netplay session plain and stereo passes need the override; outside one, local views are not
// available at all.
u32 render_pass_status(u32 kind) {
    if (s.disabled) return RENDER_PASS_DISABLED;
    if (netplay_session_active()) {
        if (kind != RENDER_PASS_LOCAL_VIEW && !s.override_on) return RENDER_PASS_NOT_NOW;
    } else if (kind == RENDER_PASS_LOCAL_VIEW) {
        return RENDER_PASS_NOT_NOW;
    }
    if (netplay_resimulating() || selfcheck_replaying() || rewind_menu_open() || lockstep_active ||
        lockstep_trace_mode != 0)
        return RENDER_PASS_NOT_NOW;
    if (shell_fmv_playing()) return RENDER_PASS_BLOCKED;
    if (kind == RENDER_PASS_LOCAL_VIEW && netplay_blocks_render_pass()) return RENDER_PASS_BLOCKED;
    if (const u32 backend = backend_unavailable(kind)) return backend;
    // s.busy also stops a callback from starting a pass inside its own pass, which matters because
    // there is a single escape point and a single budget.
    if (s.busy || guest_clock.budget_mode || cpu_in_exception() || dma_gpu_list_active()) return RENDER_PASS_BUSY;
    return RENDER_PASS_READY;
}

u32 render_pass_status_pass() { return render_pass_status(RENDER_PASS_PLAIN); }
u32 render_pass_status_local_view() { return render_pass_status(RENDER_PASS_LOCAL_VIEW); }
u32 render_pass_status_stereo() {
    // pair_busy is tested here and not in render_pass_status, so render_pass_execute can still run
    // the eyes while a pair is marked busy.
    return s.pair_busy ? RENDER_PASS_BUSY : render_pass_status(RENDER_PASS_STEREO_EYE);
}

int render_pass_running() { return s.busy ? 1 : 0; }

int render_pass_set_override(int on) {
    s.override_on = on != 0;
    return 1;
}
int render_pass_override() { return s.override_on ? 1 : 0; }
int render_pass_local_view_running() { return s.local_view_running ? 1 : 0; }

int render_pass_verify_enabled() {
    if (sw.verify < 0) sw.verify = env_rule_apply(EnvRule::OnUnlessEmptyOrLeadingZero,
                                                  env_raw("PSX_RENDER_PASS_VERIFY")) ? 1 : 0;
    return sw.verify;
}

u64 render_pass_watchdog_cycles() {
    if (sw.watchdog) return sw.watchdog;
    // The default is stored first, so rejected text falls back to it. The whole text must be a
    // number: 5000 is taken, while 5000x, 999 and 8000000 all leave the default.
    sw.watchdog = WATCHDOG_DEFAULT;
    const auto raw = env_raw("PSX_RENDER_PASS_WATCHDOG");
    if (raw && !raw->empty()) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(raw->c_str(), &end, 10);
        if (end && *end == '\0' && v >= WATCHDOG_LOWEST && v < WATCHDOG_DEFAULT) {
            sw.watchdog = v;
            KV_LOG(LOG_PREFIX_MAIN, "render pass watchdog lowered to %llu guest cycles (PSX_RENDER_PASS_WATCHDOG)", v);
        }
    }
    return sw.watchdog;
}

int render_pass_watchdog_fired(u64) {
    // Counting, flagging and logging come before leave_callback, which does not return. The flag
    // later lets render_pass_execute name the fault.
    ++s.stats.watchdog;
    s.watchdog_fired = true;
    if (s.stats.watchdog <= MESSAGE_LIMIT && s.message_ctx) log_where("watchdog");
    if (s.escape_armed) leave_callback();
    return 0;
}

int render_pass_device_read(u32 address, u32 width) {
    if (!guest_clock.render_pass_active) return 1;
    // Each mask drops the offset inside a register block, so the comparison covers the block:
    // 0x1F801044 masked with ~31 gives 0x1F801040 and is trapped. The CD-ROM test spans 4 bytes,
    // MDEC 8 and the SPU 1024.
    const bool uncheckpointed = (address & ~31u) == 0x1F801040u ||   // SIO0
                                (address & ~3u) == 0x1F801800u ||    // CD-ROM
                                (address & ~7u) == 0x1F801820u ||    // MDEC
                                (address & ~1023u) == 0x1F801C00u;   // SPU
    if (!uncheckpointed) return 1;
    // This flag makes the pass unclean even when no escape point is armed and the callback goes on
    // to report a drawn picture.
    s.device_read = true;
    ++s.stats.device_reads;
    s.stats.last_device_read = address;
    s.stats.last_device_read_width = width;
    if (s.stats.device_reads <= MESSAGE_LIMIT && s.message_ctx) {
        const CpuContext* ctx = s.message_ctx;
        KV_LOG(LOG_PREFIX_MAIN,
               "render pass device read=0x%08X pc=0x%08X function=0x%08X ra=0x%08X last_store=0x%08X", address,
               ctx->pc, current_func, ctx->gpr[31], last_store_pc);
    }
    render_pass_fail("device_read", s.current.status);
    if (s.escape_armed) leave_callback();
    return 0;
}

void render_pass_fault(const char* text) {
    ++s.stats.aborted;
    if (s.stats.aborted <= MESSAGE_LIMIT) {
        const bool detail = s.nesting[0] != '\0';
        KV_LOG(LOG_PREFIX_MAIN, "render pass rolled back (%s%s%s)", text, detail ? "; restored skipped exits: " : "",
               detail ? s.nesting : "");
    }
    s.nesting[0] = '\0';
    // Leaks are added by the backend's count, not once per pass: 5 leaks, 2 watchdog firings and 1
    // device read make 8 and switch passes off.
    if (s.stats.vram_leaks + s.stats.watchdog + s.stats.device_reads >= FAULT_LIMIT && !s.disabled) {
        s.disabled = true;
        KV_LOG(LOG_PREFIX_MAIN, "render passes disabled for this session after %u faults", FAULT_LIMIT);
    }
}

int render_pass_end_backend(int eye, u32 alpha_q16, int ok) {
    const RenderPassBackend& b = render_pass_backend();
    if (eye >= 0) return b.stereo_end ? b.stereo_end(eye, ok) : 0;
    if (eye == RENDER_PASS_EYE_LOCAL_VIEW) return b.local_view_end ? b.local_view_end(ok) : 0;
    // The plain end reports no result, so closing always counts as a success here; for the other
    // kinds a missing end entry counts as a failure.
    if (b.pass_end) b.pass_end(alpha_q16, ok);
    return 1;
}

int render_pass_execute(CpuContext* ctx, const RenderPassRequest* request, RenderPassCallback callback, void* user,
                        int eye) {
    const u32 kind = render_pass_kind_of_eye(eye);
    // The record is started and numbered before any check, so refused attempts are numbered and
    // reported too.
    s.current = RenderPassResult{};
    s.current.attempt = ++s.stats.pass_attempts;
    s.current.plan = s.plan_seq;
    s.current.guest_cycle = render_pass_guest_cycles();
    if (request) {
        s.current.struct_size = request->struct_size;
        // The remaining fields are read only when the caller's size covers them; a shorter request
        // leaves them 0 in the record.
        if (request->struct_size >= sizeof(RenderPassRequest)) {
            s.current.alpha_q16 = request->alpha_q16;
            s.current.x = request->x;
            s.current.y = request->y;
            s.current.w = request->w;
            s.current.h = request->h;
        }
    }
    if (!args_ok(ctx, request, callback, eye)) {
        ++s.stats.argument_refused;
        render_pass_fail("arguments", render_pass_status(kind));
        return 0;
    }
    if (const u32 status = render_pass_status(kind)) {
        ++s.stats.status_refused;
        render_pass_fail("status", status);
        return 0;
    }
    // From here on the copy is used, so a callback that changes the caller's request cannot affect
    // how the pass is closed.
    const RenderPassRequest r = *request;
    const bool verify = render_pass_verify_enabled() != 0;

    // Begin on the backend.
    render_pass_run_pending_cycle_hook();
    // Read again because the cycle hook has just run and the clock may have moved since the first
    // reading.
    s.current.guest_cycle = render_pass_guest_cycles();
    const double ms_per_tick = render_pass_ms_per_tick();
    const u64 t0 = render_pass_ticks();
    const bool planned = eye == RENDER_PASS_EYE_PLAIN && s.plan_valid;
    // Reuse needs the guest to stand exactly where the last pass left it. If that pass ended at
    // cycle 1000 with 50 stores, another at 1000 and 50 under the same plan may reuse; a single
    // further store makes it 51 and rules reuse out.
    const bool reuse = kind != RENDER_PASS_LOCAL_VIEW && !planned && s.reuse && s.end_valid &&
                       s.end_plan_seq == s.plan_seq && s.end_cycle == render_pass_guest_cycles() &&
                       s.end_stores == render_pass_guest_stores();
    if (!backend_begin(eye, r, planned, reuse)) {
        copy_begin_diag();
        ++s.stats.begin_refused;
        // The backend's own reason is preferred; gl_begin stands in when it gave none.
        render_pass_fail(s.current.gl.reason ? s.current.gl.reason : "gl_begin", backend_unavailable(kind));
        return 0;
    }
    // A plan serves one begun pass. A refused begin returns above and leaves it valid for another
    // try.
    s.plan_valid = false;
    const u64 leaks_before = backend_leaks();

    // Checkpoint and run.
    if (!render_pass_checkpoint(ctx)) {
        copy_begin_diag();
        ++s.stats.checkpoint_refused;
        // The status is taken while the backend pass is still open. That pass must then be closed
        // with ok 0, because its begin succeeded; the machine needs no restore.
        const u32 status = render_pass_status(kind);
        render_pass_end_backend(eye, 0, 0);
        render_pass_fail(s.checkpoint_reason ? s.checkpoint_reason : "checkpoint", status);
        return 0;
    }
    const u64 hash_before = verify ? render_pass_state_hash(ctx) : 0;
    const u64 t1 = render_pass_ticks();
    s.busy = true;
    s.device_read = false;
    const u64 cycles_at_start = render_pass_guest_cycles();
    // The stereo arrays hold two eyes, so a higher eye number runs without being recorded.
    if (eye >= 0 && eye < 2) {
        s.stereo.eye_cycles[eye] = cycles_at_start;
        s.stereo.eye_hashes[eye] = hash_before;
    }
    clock_budget_begin(&s.budget, render_pass_watchdog_cycles(), render_pass_watchdog_fired);
    if (kind == RENDER_PASS_LOCAL_VIEW) {
        s.local_view_running = true;
        gpu_ws_set_local_view_pass(true);
    }
    bool ok = false;
    const int ran = run_escapable(ctx, callback, user, r.alpha_q16);
    if (ran >= 0) {
        ok = ran == 1;
        if (!ok) ++s.stats.discarded;
        // Unbalanced nesting is counted for all kinds, but only a stereo eye loses its picture
        // over it.
        if (verify && !render_pass_nesting_balanced()) {
            ++s.stats.verify_mismatch;
            KV_LOG(LOG_PREFIX_MAIN, "RENDER PASS VERIFY mismatch (host nesting not balanced after the pass)");
            if (eye >= 0) ok = false;
        }
    } else {
        // After an early exit the callback's remaining code never ran, so the host counters it
        // would have wound back are checked here. The text is copied because render_pass_fault
        // clears s.nesting.
        render_pass_run_pending_cycle_hook();
        if (render_pass_nesting_check(0)) ++s.stats.nesting_repairs;
        std::memcpy(s.abort_detail, s.nesting, sizeof s.abort_detail);
        ok = false;
    }
    // Measured before render_pass_restore puts the clock back, as are the view offsets below.
    s.stats.guest_cycles_last = render_pass_guest_cycles() - cycles_at_start;
    if (eye >= 0 && eye < 2) {
        s32 x = 0, y = 0, z = 0;
        gte_view_offset(&x, &y, &z);
        s.stereo.eye_view[eye][0] = x;
        s.stereo.eye_view[eye][1] = y;
        s.stereo.eye_view[eye][2] = z;
    }
    const u64 t2 = render_pass_ticks();
    s.message_ctx = nullptr;
    const u64 leaks_after = backend_leaks();

    // End on the backend, then put the machine back.
    const bool clean = leaks_after == leaks_before && !s.device_read && ok;
    if (leaks_after != leaks_before) s.stats.vram_leaks += leaks_after - leaks_before;
    int result = render_pass_end_backend(eye, clean ? r.alpha_q16 : 0, clean ? 1 : 0);
    result = clean && result != 0;
    if (eye >= 0 && clean && !result) s.stereo.last_failure = "eye_capture";
    const u64 t3 = render_pass_ticks();
    s.local_view_running = false;
    if (kind == RENDER_PASS_LOCAL_VIEW) gpu_ws_set_local_view_pass(false);
    // s.busy is cleared only after the restore and the end of the budget, so until then a status
    // query cannot answer ready.
    render_pass_restore(ctx);
    clock_budget_end(&s.budget);
    s.busy = false;
    // Only a local view whose picture was kept forbids reuse for the next pass. The cycle and
    // store counts are read after the restore, since that is the position the next pass is
    // compared with.
    s.reuse = !result || kind != RENDER_PASS_LOCAL_VIEW;
    s.end_plan_seq = s.plan_seq;
    s.end_cycle = render_pass_guest_cycles();
    s.end_stores = render_pass_guest_stores();
    s.end_valid = true;
    const u64 t4 = render_pass_ticks();

    // The begin time includes the checkpoint and the first hash. The closing verification falls
    // after t4, so it shows only in the whole-pass time.
    s.stats.avg_begin_ms = render_pass_ema(s.stats.avg_begin_ms, static_cast<double>(t1 - t0) * ms_per_tick);
    s.stats.avg_guest_ms = render_pass_ema(s.stats.avg_guest_ms, static_cast<double>(t2 - t1) * ms_per_tick);
    s.stats.avg_end_ms = render_pass_ema(s.stats.avg_end_ms, static_cast<double>(t3 - t2) * ms_per_tick);
    s.stats.avg_restore_ms = render_pass_ema(s.stats.avg_restore_ms, static_cast<double>(t4 - t3) * ms_per_tick);

    if (verify) {
        const u64 hash_after = render_pass_state_hash(ctx);
        ++s.stats.verify_checks;
        const RenderPassBackend& b = render_pass_backend();
        const bool vram_ok = !b.pass_verify_vram || b.pass_verify_vram();
        // A mismatch fails a stereo eye, while other kinds keep their result and are only counted.
        // The message limit shares its counter with the nesting mismatches above.
        if (hash_after != hash_before || !vram_ok) {
            ++s.stats.verify_mismatch;
            if (eye >= 0) {
                s.stereo.last_failure = "restore_verify";
                result = 0;
            }
            if (s.stats.verify_mismatch <= VERIFY_MESSAGE_LIMIT)
                KV_LOG(LOG_PREFIX_MAIN, "RENDER PASS VERIFY mismatch (state %016llx -> %016llx)",
                       static_cast<unsigned long long>(hash_before), static_cast<unsigned long long>(hash_after));
        }
    }
    const u64 t5 = render_pass_ticks();
    s.stats.last_pass_ms = static_cast<double>(t5 - t0) * ms_per_tick;
    s.stats.avg_pass_ms = render_pass_ema(s.stats.avg_pass_ms, s.stats.last_pass_ms);

    const RenderPassBackend& b = render_pass_backend();
    // The cost is handed over in raw ticks, not milliseconds, and for discarded passes as well.
    if (eye == RENDER_PASS_EYE_PLAIN && b.note_cost) b.note_cost(static_cast<double>(t5 - t0));
    // A kept local view leaves here: it counts in local_views, not in passes.
    if (eye == RENDER_PASS_EYE_LOCAL_VIEW && result) {
        ++s.stats.local_views;
        netplay_render_pass_hook();
        s.watchdog_fired = false;
        return 1;
    }
    // At most one fault is reported per pass, with leaks ahead of the watchdog and device reads. A
    // callback that merely drew nothing matches none of them and is no fault.
    if (result) {
        ++s.stats.passes;
    } else if (leaks_after != leaks_before) {
        render_pass_fault("VRAM write outside the pass rect");
    } else if (s.watchdog_fired) {
        render_pass_fault("guest-cycle watchdog");
    } else if (s.device_read) {
        render_pass_fault("read from an uncheckpointed device");
    }
    s.watchdog_fired = false;
    if (eye == RENDER_PASS_EYE_PLAIN && b.service_presents) b.service_presents();
    return result;
}

void render_pass_stats_copy(RenderPassStats* out) {
    if (!out) return;
    *out = s.stats;
    // The refusal counts live with the memory code and are fetched at each copy. abort_detail
    // points into the engine state, so its text changes with the next early exit.
    out->dropped_spu = mem_render_pass_refusals(RENDER_PASS_DROP_SPU);
    out->dropped_cd = mem_render_pass_refusals(RENDER_PASS_DROP_CD);
    out->dropped_timer = mem_render_pass_refusals(RENDER_PASS_DROP_TIMER);
    out->dropped_dma = mem_render_pass_refusals(RENDER_PASS_DROP_DMA);
    out->dropped_gpu = mem_render_pass_refusals(RENDER_PASS_DROP_GPU);
    out->dropped_other = mem_render_pass_refusals(RENDER_PASS_DROP_OTHER);
    out->disabled = s.disabled ? 1 : 0;
    out->watchdog_fired = s.watchdog_fired ? 1 : 0;
    out->failure_reason = s.stats.last_failure.reason;
    out->abort_detail = s.abort_detail[0] ? s.abort_detail : nullptr;
}

void render_pass_module_reset() {
    // Replacing the state first is what switches passes on again, since render_pass_reset leaves
    // the disabled flag alone.
    s = RenderPassEngineState{};
    sw = Switches{};
    render_pass_reset();
}

void render_pass_reset() {
    const double ms_per_tick = s.ms_per_tick;
    s.stats = RenderPassStats{};
    mem_render_pass_refusals_reset();
    s.current = RenderPassResult{};
    s.override_on = false;
    s.plan_valid = false;
    s.device_read = false;
    // With both flags cleared, no pass can reuse until another one has run to its end.
    s.reuse = false;
    s.end_valid = false;
    s.abort_detail[0] = '\0';
    s.nesting[0] = '\0';
    s.ms_per_tick = ms_per_tick;
    render_pass_stereo_clear();
    const RenderPassBackend& b = render_pass_backend();
    if (b.stereo_reset) b.stereo_reset();
    if (b.set_flip_shown) b.set_flip_shown(0);
}
