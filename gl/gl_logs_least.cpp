// Least form of the GL renderer's diagnostic logs: the coherence log, the
// present log, the timing queries and the batch break-down are not kept yet,
// and the renderer has no render thread; every reader finds nothing. The
// render-thread and compositor work replaces this file.
#include "gl/gl_logs.h"

u64 coh_total() { return 0; }
int coh_get(u64, CohRecord*) { return 0; }
u64 pres_total() { return 0; }
int pres_get(u64, PresentLogEntry*) { return 0; }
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
