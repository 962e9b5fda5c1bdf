// The renderer's half of a render pass as the engine reaches it: the GL
// backend's pass operations, stereo capture and the plain-pass planner.
#include "framegen/render_pass_backend.h"

#include "framegen/pass_plan.h"
#include "framegen/stereo.h"
#include "gl/pass/render_pass_gl.h"

namespace {

// These wrappers give the GL functions the exact signatures the table's slots have, since a
// function pointer does not convert its target's return type.
u32 gl_pass_unavailable() { return static_cast<u32>(pass_unavailable()); }
u32 gl_local_view_unavailable() { return static_cast<u32>(local_view_unavailable()); }
u32 gl_stereo_unavailable() { return static_cast<u32>(stereo_unavailable()); }
u64 gl_pass_leaks() { return pass_leaks(); }

// Designated initialisers must follow the order of the struct's members, and a slot left out
// becomes null.
const RenderPassBackend kRendererBackend{
    .pass_unavailable = gl_pass_unavailable,
    .local_view_unavailable = gl_local_view_unavailable,
    .stereo_unavailable = gl_stereo_unavailable,
    .pass_begin = pass_begin,
    .pass_end = pass_end,
    .local_view_begin = local_view_begin,
    .local_view_end = local_view_end,
    .stereo_begin = stereo_begin,
    .stereo_end = stereo_end,
    .begin_diag = pass_begin_diag,
    .pass_leaks = gl_pass_leaks,
    .pass_verify_vram = pass_verify_vram,
    .set_flip_shown = pass_set_flip_shown,
    .plan = pass_plan,
    .note_cost = pass_note_cost,
    .service_presents = pass_service_presents,
    .stereo_reset = stereo_reset,
    .stereo_stage_reset = stereo_stage_reset,
    .stereo_publish = stereo_publish,
    .stereo_set_presentation = stereo_set_presentation,
};

// Points at a table from the start and is not set to null, so render_pass_backend can dereference
// it unchecked.
const RenderPassBackend* current = &kRendererBackend;

}  // namespace

const RenderPassBackend& render_pass_backend() { return *current; }

// Keeps the pointer and copies nothing: an installed table must stay alive until another one, or
// null, replaces it.
void render_pass_set_backend(const RenderPassBackend* backend) { current = backend ? backend : &kRendererBackend; }
