// Least form of the GL renderer's diagnostic figures: the timing queries and
// the batch break-down are not kept yet, and the renderer has no render
// thread; every reader finds nothing (the two logs are the present stage's,
// gl/present_settings.cpp). The render-thread work replaces this file.
#include "gl/gl_logs.h"

int render_thread_json(char* out, size_t size) {
    if (out && size) out[0] = '\0';
    return 0;
}
void perf_aggregate(int, PerfAggregate* out) {
    if (out) *out = PerfAggregate{};
}
double perf_prim_split() { return 0.0; }
void batch_diag(u64 out[9]) {
    for (int i = 0; i < 9; ++i) out[i] = 0;
}
int batch_sites(int, u32*, u64*, int) { return 0; }
