// Least form of the plain-pass diagnostics as the diagnostics see them:
// every counter stays 0. The planner's presents replace this file.
#include "framegen/render_pass_diag.h"

void pass_diag(PassDiag* out) {
    if (out) *out = PassDiag{};
}
void pass_cost_stats(PassPlanStats* out) {
    if (out) *out = PassPlanStats{};
}

void render_pass_diag_reset() {}
