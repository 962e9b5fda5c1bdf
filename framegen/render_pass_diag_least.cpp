// Least form of the render-pass machinery and stereo capture as the
// diagnostics see them: no pass or pair ever runs, so every counter stays 0
// (the status is the GL side's). The render-pass and
// frame-generation work replaces this file.
#include "framegen/render_pass_diag.h"

#include <cstring>

namespace {

struct Least {
    int stereo_count = 0;
};
Least s;

}  // namespace

void render_pass_stats_copy(RenderPassStats* out) {
    if (out) *out = RenderPassStats{};
}
void pass_diag(PassDiag* out) {
    if (out) *out = PassDiag{};
}
u32 render_pass_status_pass() { return static_cast<u32>(pass_unavailable()); }
u32 render_pass_status_local_view() { return 0; }
u32 render_pass_status_stereo() { return 0; }
void pass_cost_stats(PassPlanStats* out) {
    if (out) *out = PassPlanStats{};
}

int stereo_capture_records(StereoCaptureRecord*, int) { return 0; }
void stereo_stats_copy(StereoStats* out) {
    if (out) *out = StereoStats{};
}
void stereo_diag(StereoPublished* out) {
    if (out) *out = StereoPublished{};
}
void stereo_dump_arm(const char*, int count) { s.stereo_count = count; }

void render_pass_diag_reset() { s = Least{}; }
