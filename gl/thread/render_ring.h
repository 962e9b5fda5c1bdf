// The render command ring: the OpenGL backend's work, carried as records from
// the emulation thread (the one producer) to the render thread (the one
// consumer), and the loan of the GL context to a thread that must call GL
// itself. The meaning of the records is the render thread's (render_thread.h).
#pragma once

#include "kelvane/types.h"

// The 16-byte head of every record. Records start at multiples of 16 and
// never cross the end of the buffer.
struct RenderCommandHeader {
    u32 size;           // the whole record: (payload_bytes + 31) with the low four bits cleared
    s16 op;             // RenderCommandId; 0 only for fillers and frame markers
    s16 tag;            // bit 15 on frame markers; primitive flags in bits 0..3
    u32 payload_bytes;  // as reserved
    u32 seq;            // sequence number of the record (0 in fillers)
};
static_assert(sizeof(RenderCommandHeader) == 16, "the record head is 16 bytes");

inline constexpr u16 RENDER_TAG_FRAME_END = 0x8000;
inline constexpr u64 RENDER_RING_MIN_BYTES = 0x100000;  // 1 MiB

using RenderExecuteFn = void (*)(void* ctx, const RenderCommandHeader* header, const void* payload);
// acquire 1 makes the GL context current on the calling thread, 0 releases it.
using RenderMakeCurrentFn = void (*)(void* ctx, int acquire);
// Runs at a deadline; answers the next deadline in ns, 0 for none.
using RenderTickFn = u64 (*)(void* ctx, u64 now_ns);

struct RenderWorkerConfig {
    u64 ring_bytes;  // a power of two, at least 1 MiB
    s32 max_frames;  // frame markers queued ahead of the render thread (below 2: 1)
    RenderExecuteFn execute;
    RenderMakeCurrentFn make_current;
    void* ctx;
    RenderTickFn tick;  // may be empty
};

struct RenderThreadStats {
    u64 records, bytes, frames_produced, frames_consumed, acquires, releases, oversize;
    u64 backpressure_waits, ring_full_waits, backpressure_ns, ring_full_ns, acquire_ns;
    u64 render_busy_ns, render_idle_ns, ring_high_water;
    s32 max_frames, running, held;
};

// One loan of the context: the frame count then, the wait, the borrower's
// label (a static string; "?" when none was given).
struct RenderAcquireRecord {
    u64 frame;
    u64 wait_ns;
    const char* reason;
};

// 1 when the render thread runs; 0 when refused or failed (the context then
// stays with the calling thread).
int render_worker_start(const RenderWorkerConfig* config);
// Drains, stops and joins the render thread; the calling thread ends up
// holding the GL context. The statistics stay readable until the next start.
void render_worker_stop();
int render_worker_running();
// 1 on the render thread while its loop runs.
int render_thread_is_current();
// 1 while another thread holds the context borrowed from the render thread.
int render_context_held();

// Producer side (the emulation thread): reserve, fill the payload, commit.
// Null when the worker does not run, op is 0, a reservation is open or the
// record is larger than half the ring (counted in `oversize`); the caller
// then performs the operation itself.
void* render_ring_reserve(s16 op, s16 tag, u32 payload_bytes);
void render_ring_commit();
// Once per guest frame: a frame marker, then back-pressure.
void render_ring_end_frame();
// Waits until every record committed before the call has run.
void render_ring_drain();
// Drains the ring and moves the context to the calling thread; `label`
// names the borrower in the acquire log.
void render_acquire_context(const char* label);
void render_release_context();
// On the render thread only: a tick no later than `deadline_ns`.
void render_request_tick(u64 deadline_ns);

s64 render_frames_in_flight();
void render_worker_stats(RenderThreadStats* out);
// Newest first, at most 64 and at most `max`.
int render_recent_acquires(RenderAcquireRecord* out, int max);
u64 render_idle_ns();
u64 render_producer_stalls();
// The host's performance counter in ns.
u64 render_clock_ns();

// Test seam: the next `count` reservations are refused as if too large.
void render_ring_refuse_reservations_for_tests(int count);
