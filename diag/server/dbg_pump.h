// The request pump: diagnostics records (rings, counters, verification
// results) belong to the emulation thread and are read there. Another thread
// (the debug server's) posts a request and waits; the emulation thread runs
// it at its next dbg_server_pump.
#pragma once

#include <atomic>
#include <functional>

// Posts fn and waits until the emulation thread has run it, or until
// timeout_ms passed (false; the request is withdrawn unless it already runs,
// in which case the call waits for it to finish).
bool dbg_pump_call(const std::function<void()>& fn, int timeout_ms);
// Runs the pending requests; the emulation thread calls it through
// dbg_server_pump. Cheap when none is pending.
void dbg_pump_serve();
// Requests posted and not yet taken.
extern std::atomic<int> dbg_pump_pending;
inline bool dbg_pump_has_pending() { return dbg_pump_pending.load(std::memory_order_acquire) != 0; }
