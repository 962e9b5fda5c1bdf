// Least form of the plain-pass diagnostics and stereo capture as the
// diagnostics see them: no pair is ever kept, so every counter stays 0. The
// planner's presents and stereo capture replace this file.
#include "framegen/render_pass_diag.h"

#include <cstring>

namespace {

struct Least {
    int stereo_count = 0;
};
Least s;

}  // namespace

void pass_diag(PassDiag* out) {
    if (out) *out = PassDiag{};
}
void pass_cost_stats(PassPlanStats* out) {
    if (out) *out = PassPlanStats{};
}

int stereo_capture_records(StereoCaptureRecord*, int) { return 0; }
void stereo_diag(StereoPublished* out) {
    if (out) *out = StereoPublished{};
}
void stereo_dump_arm(const char*, int count) { s.stereo_count = count; }

void render_pass_diag_reset() { s = Least{}; }
