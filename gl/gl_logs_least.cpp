// Least form of the GL renderer's diagnostic figures: the timing queries and
// the batch break-down are not kept yet; every reader finds nothing (the two logs are the present stage's,
// gl/present_settings.cpp). The renderer's diagnostics work replaces this file.
#include "gl/gl_logs.h"

void perf_aggregate(int, PerfAggregate* out) {
    if (out) *out = PerfAggregate{};
}
void batch_diag(u64 out[9]) {
    for (int i = 0; i < 9; ++i) out[i] = 0;
}
int batch_sites(int, u32*, u64*, int) { return 0; }
