// The present thread: buffer swaps off the render thread. The render thread
// draws each frame into one of 2 to 4 off-screen slots, fences it and hands
// it over; the present thread waits for the fence on the GPU, shows the slot
// and returns a fence that guards the slot's reuse. This part knows slots,
// fences and three callbacks, not GL (gl/present/present_slots.cpp is the GL side).
#pragma once

#include "kelvane/types.h"

#include <cstddef>

using PresentFence = u64;  // opaque; 0 is none

struct PresentThreadConfig {
    s32 slot_count;  // 2, 3 or 4
    // acquire 1: make the present context current (nonzero on success); 0 releases it.
    int (*make_current)(void* ctx, int acquire);
    // Shows a slot after waiting for its fence; answers the fence after which
    // the slot may be drawn again.
    PresentFence (*present_slot)(void* ctx, int slot, PresentFence fence);
    void (*delete_fence)(void* ctx, PresentFence fence);  // may be empty
    void* ctx;
};

struct PresentThreadStats {
    u64 submits, presents, waits, wait_ns, swap_ns_total, swap_ns_max;
    s32 slots, queued_high;
};

// 1 when the thread runs with its context current.
int present_thread_start(const PresentThreadConfig* config);
// Stops the thread after the queued slots are shown, and joins it.
void present_thread_stop();
int present_thread_running();
// The slot the render thread draws into; -1 when the thread does not run.
int present_thread_current_slot();
// Queues the current slot with `fence`, waits for a free slot and makes it
// current; answers it (-1 when not running). The slot's fence from its last
// presentation goes to *out_old_fence (the caller waits on it and deletes
// it) or, without that pointer, is deleted here.
int present_thread_submit(PresentFence fence, PresentFence* out_old_fence, u64* out_wait_ns);
// Waits until nothing is queued or being presented.
void present_thread_wait_idle();
void present_thread_stats(PresentThreadStats* out);

// The GL side (gl/present/present_slots.cpp).
// The request and slot count, given before threaded mode starts (slots 2..4).
// (present_thread_configure is declared in gl/gl_frame.h.)
int present_thread_active();
// The slot count the next start will use.
int present_thread_configured_slots();
// The "present_thread" member of the render-thread JSON.
int present_thread_json(char* buf, size_t size);
// At threaded start: the shared context and the thread, when requested.
void present_thread_gl_start();
// Stops the thread and frees the slot objects and the shared context.
void present_thread_shutdown();
int present_has_bezel();
// The current slot's framebuffer, made or remade at the window's size; 0
// when the present thread has no current slot.
unsigned present_slot_framebuffer();
// The size of a slot's surface (0 x 0 before it is made).
void present_slot_size(int slot, int* w, int* h);
// Shows the frame generation set aside, if one is pending.
void present_pending_frame();
// The render thread's hand-off cost: smoothed seconds and the running
// total in ns.
double present_cost_seconds();
u64 present_cost_total_ns();

// The callbacks the GL side gives the thread.
int present_slot_context(void* ctx, int acquire);
PresentFence present_slot_draw(void* ctx, int slot, PresentFence fence);
void present_slot_delete_fence(void* ctx, PresentFence fence);
// Test seam: called on the present thread with its context current, phase 0
// before a slot is drawn into the window and phase 1 after, before the swap
// (null: none).
void present_slot_set_draw_hook_for_tests(void (*hook)(void* ctx, int phase), void* ctx);
