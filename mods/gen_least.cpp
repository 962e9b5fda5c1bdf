// Least form of the mod runtime's guest-address hook: no plug-ins; a test may
// install an answer. The mod session work replaces this file.
#include "compiled/service_trace.h"
#include "mods/mod_hooks.h"

namespace {
ModGuestAddressTestHook g_hook = nullptr;
}

void mod_guest_address_set_test_hook(ModGuestAddressTestHook hook) { g_hook = hook; }

extern "C" {
int mod_hooks_active = 0;

int mod_guest_address_hook(CpuContext* ctx, u32 pc) {
    SERVICE_NOTE("mod_guest_address_hook", 1, pc, 0, 0, 0, 0);
    return g_hook ? g_hook(ctx, pc) : 0;
}
}
