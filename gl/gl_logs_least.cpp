// Least form of the GL renderer's diagnostic figures: the timing queries are
// not kept yet; every reader finds nothing (the two logs are the present stage's,
// gl/present/present_settings.cpp). The renderer's diagnostics work replaces this file.
#include "gl/gl_logs.h"

void perf_aggregate(int, PerfAggregate* out) {
    if (out) *out = PerfAggregate{};
}
