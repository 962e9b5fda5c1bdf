/*
 * Keeps noted service calls in memory, in call order, and formats them as text.
 */
#include "compiled/service_trace.h"

#include "core/clock/timing_calls.h"
#include "core/cpu/safe_point_cells.h"

#include <cstdio>

namespace {

struct TraceState {
    std::vector<ServiceCall> calls;
};

TraceState t;

}  // namespace

extern "C" {
int service_trace_on = 0;

void service_trace_note(const char* name, int argc, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4) {
    t.calls.push_back(ServiceCall{name, {a0, a1, a2, a3, a4}, argc});
}
}

void service_trace_record(bool on) {
    // Stopping empties the record too, so read the calls before switching off.
    t.calls.clear();
    service_trace_on = on ? 1 : 0;
    safe_point_rare_refresh();
    clock_direct_refresh();
}

const std::vector<ServiceCall>& service_trace_calls() { return t.calls; }

std::string service_trace_format(const ServiceCall& call) {
    std::string s = call.name + "(";
    // The longest piece, ",0xFFFFFFFF", takes 12 bytes with its terminator.
    char buf[16];
    // argc must not exceed 5, the size of arg.
    for (int i = 0; i < call.argc; ++i) {
        std::snprintf(buf, sizeof buf, "%s0x%X", i ? "," : "", call.arg[i]);
        s += buf;
    }
    return s + ")";
}
