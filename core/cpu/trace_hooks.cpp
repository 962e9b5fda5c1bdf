// Trace hooks of the machine core (see trace_hooks.h).
#include "core/cpu/trace_hooks.h"

SioTraceListener sio_trace_listener = nullptr;

void sio_trace_set_listener(SioTraceListener listener) { sio_trace_listener = listener; }
