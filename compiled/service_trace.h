// A recorder of the runtime services that compiled code and the BIOS
// dispatcher call. The service entry points of compiled code note each call
// here while recording is on; tests compare the sequence with the order the
// compiled-code contract requires.
#pragma once

#include "kelvane/types.h"

#ifdef __cplusplus
#include <string>
#include <vector>

struct ServiceCall {
    std::string name;
    u32 arg[5];
    int argc;
};

// Starts (clearing the record) or stops recording.
void service_trace_record(bool on);
const std::vector<ServiceCall>& service_trace_calls();
// "name(0x..,0x..)" lines, one per call.
std::string service_trace_format(const ServiceCall& call);

extern "C" {
#endif

// Nonzero while recording; the entry points test it before noting a call.
extern int service_trace_on;
void service_trace_note(const char* name, int argc, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4);

#ifdef __cplusplus
}
#endif

#define SERVICE_NOTE(name, argc, a0, a1, a2, a3, a4) \
    do { \
        if (service_trace_on) service_trace_note(name, argc, a0, a1, a2, a3, a4); \
    } while (0)
