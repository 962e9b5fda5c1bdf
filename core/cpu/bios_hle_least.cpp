// Least form of the BIOS call hooks: the dispatch override stays empty. The
// BIOS event-call work replaces this file.
#include "core/cpu/bios_hle.h"

namespace {
struct BiosHleLeast {
    int kernel_calls = 0;
    int boot_skip = 0;
};
BiosHleLeast g_hle;
}  // namespace

extern "C" {
DispatchOverrideFn dispatch_override = nullptr;

void bios_hle_configure(int kernel_calls, int boot_skip) {
    g_hle.kernel_calls = kernel_calls;
    g_hle.boot_skip = boot_skip;
    if (!kernel_calls && !boot_skip) dispatch_override = nullptr;
}

int bios_hle_kernel_calls_on(void) { return g_hle.kernel_calls; }
int bios_hle_boot_skip_on(void) { return g_hle.boot_skip; }
}
