// The host layer's performance counter for the ThreadSanitizer build of the
// render ring and the present thread, which links no window layer.
#include "platform/host_window.h"

#include <chrono>

u64 host_get_performance_counter() {
    return static_cast<u64>(std::chrono::steady_clock::now().time_since_epoch().count());
}
u64 host_get_performance_frequency() {
    using period = std::chrono::steady_clock::period;
    return static_cast<u64>(period::den / period::num);
}
