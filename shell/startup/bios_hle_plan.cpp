// The BIOS high-level emulation plan (see bios_hle_plan.h).
#include "shell/startup/bios_hle_plan.h"

// Answers each requested shortcut with its on flag when the anchor exists and its unavailable flag
// when not.
BiosHlePlan* bios_hle_plan(BiosHlePlan* out, const BiosHleRequest* r) {
    *out = BiosHlePlan{};
    if (r->kernel_tier_requested) {
        if (r->has_deliver_event_anchor) out->kernel_tier_on = 1;
        else out->kernel_tier_unavailable = 1;
    }
    // A kernel tier request also asks for the boot skip unless the intro is kept, even when the
    // tier's own anchor is absent.
    const bool considered = r->boot_skip_requested || (r->kernel_tier_requested && !r->keep_intro);
    if (considered && r->entry_pc_known) {
        if (r->has_shell_entry_anchor) out->boot_skip_on = 1;
        else out->boot_skip_unavailable = 1;
    }
    return out;
}
