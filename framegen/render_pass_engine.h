// The render-pass engine: re-runs a piece of the game's drawing code (a host
// callback that calls guest code) on a checkpointed machine so that the GPU
// draws an extra picture into a rectangle of VRAM, then rolls the whole
// machine back so that the game never sees the extra run. The pass runs under
// a guest-cycle watchdog, with reads of uncheckpointed devices trapped and
// stores filtered; faults leave the callback through an escape point.
// Everything here runs on the emulation thread.
#pragma once

#include "framegen/render_pass_backend.h"
#include "kelvane/abi.h"
#include "kelvane/types.h"

// What a pass draws.
enum RenderPassKind : u32 {
    RENDER_PASS_PLAIN = 0,       // an in-between frame at a phase of the frame interval
    RENDER_PASS_STEREO_EYE = 1,  // one eye of a stereo pair
    RENDER_PASS_LOCAL_VIEW = 2,  // one player's own view
};

// The eye argument of render_pass_execute: 0 or more is a stereo eye; any
// other negative value is a plain pass without the phase check.
constexpr int RENDER_PASS_EYE_PLAIN = -1;
constexpr int RENDER_PASS_EYE_LOCAL_VIEW = -2;

// render_pass_status answers.
enum : u32 {
    RENDER_PASS_READY = 0,
    RENDER_PASS_NOT_SET_UP = 1,  // the backend's own codes 1 and 2
    RENDER_PASS_REFUSED = 2,
    RENDER_PASS_DISABLED = 3,    // switched off after faults
    RENDER_PASS_NOT_NOW = 4,     // netplay, replay, rewind, lockstep
    RENDER_PASS_BLOCKED = 5,     // a movie plays, or netplay forbids local views
    RENDER_PASS_BUSY = 6,
};

// The caller's request (16 bytes, little-endian).
struct RenderPassRequest {
    u32 struct_size;  // at least 16
    u32 alpha_q16;    // phase, 16.16 fraction of the frame interval (1..65535 for a plain pass)
    u16 x, y, w, h;   // the pass rectangle in VRAM pixels
};
static_assert(sizeof(RenderPassRequest) == 16, "RenderPassRequest is 16 bytes");

// Runs guest code (normally through render_pass_run_span); non-zero when it
// drew the picture.
using RenderPassCallback = int (*)(CpuContext* ctx, void* user, u32 alpha_q16);

// Runs one pass; 1 when it ran and its picture is valid.
int render_pass_execute(CpuContext* ctx, const RenderPassRequest* request, RenderPassCallback callback, void* user,
                        int eye);
// The kind a status query uses for an eye argument.
constexpr u32 render_pass_kind_of_eye(int eye) {
    return eye >= 0 ? RENDER_PASS_STEREO_EYE : eye == RENDER_PASS_EYE_LOCAL_VIEW ? RENDER_PASS_LOCAL_VIEW
                                                                                  : RENDER_PASS_PLAIN;
}
u32 render_pass_status(u32 kind);

// Start-up: statistics, counters, flags and the stereo pair state cleared.
// Passes switched off after faults stay off.
void render_pass_reset();
// Everything back to its start, passes on again and the switches unread
// (tests).
void render_pass_module_reset();
int render_pass_set_override(int on);
int render_pass_override();
// A local-view pass runs (from arming its budget until its restore).
int render_pass_local_view_running();
// PSX_RENDER_PASS_VERIFY, read once.
int render_pass_verify_enabled();
// The watchdog budget in guest cycles: 8,000,000, or a lower
// PSX_RENDER_PASS_WATCHDOG (1000..7,999,999), read once.
u64 render_pass_watchdog_cycles();
// The clock's budget callback: counts the firing and leaves the callback.
int render_pass_watchdog_fired(u64 limit);

// The machine's state as a pass must leave it (see render_pass_checkpoint.cpp).
u64 render_pass_state_hash(const CpuContext* ctx);
// 1 with the machine checkpointed; 0 with a reason and nothing changed.
int render_pass_checkpoint(CpuContext* ctx);
void render_pass_restore(CpuContext* ctx);
// Fills the nesting text with the host counters that differ from the
// checkpoint; non-zero when any did.
int render_pass_nesting_check(s32 checkpointed_cycle_deferral);
int render_pass_nesting_balanced();
// Counts and reports a fault; switches passes off at the eighth.
void render_pass_fault(const char* text);
// Closes the pass on the backend kind the eye names.
int render_pass_end_backend(int eye, u32 alpha_q16, int ok);
