// Least form of the render-pass machinery and stereo capture as the
// diagnostics see them: no pass or pair ever runs, so every counter stays 0;
// the dump and refusal settings are kept. The render-pass and
// frame-generation work replaces this file.
#include "framegen/render_pass_diag.h"

#include <cstring>

namespace {

struct Least {
    int dump_count = 0;
    int refuse = 0;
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
u64 pass_journaled() { return 0; }
void pass_image_textures(u64* textures, u64* bytes) {
    if (textures) *textures = 0;
    if (bytes) *bytes = 0;
}
u32 render_pass_status_pass() { return s.refuse ? 1u : 0u; }
u32 render_pass_status_local_view() { return 0; }
u32 render_pass_status_stereo() { return 0; }
u64 pass_backups_reused() { return 0; }
void pass_cost_stats(PassPlanStats* out) {
    if (out) *out = PassPlanStats{};
}
void pass_dump_arm(const char*, int count) { s.dump_count = count > 0 ? count : 0; }
int pass_dump_armed() { return s.dump_count; }
void pass_force_refuse(int on) { s.refuse = on ? 1 : 0; }

int stereo_capture_records(StereoCaptureRecord*, int) { return 0; }
void stereo_stats_copy(StereoStats* out) {
    if (out) *out = StereoStats{};
}
void stereo_diag(StereoPublished* out) {
    if (out) *out = StereoPublished{};
}
void stereo_dump_arm(const char*, int count) { s.stereo_count = count; }

void render_pass_diag_reset() { s = Least{}; }
