// The renderer's half of a render pass as the engine reaches it. The GL
// backend's pass operations, the plain-pass planner and the stereo capture
// fill their slots as they come; an empty slot is skipped, and without the
// availability slots every pass is refused as "not set up".
#include "framegen/render_pass_backend.h"

namespace {

const RenderPassBackend kRendererBackend{};

const RenderPassBackend* current = &kRendererBackend;

}  // namespace

const RenderPassBackend& render_pass_backend() { return *current; }

void render_pass_set_backend(const RenderPassBackend* backend) { current = backend ? backend : &kRendererBackend; }
