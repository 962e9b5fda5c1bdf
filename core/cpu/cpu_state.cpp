// The published CPU context as devices see it.
#include "core/cpu/cpu_state.h"

#include "kelvane/abi.h"

namespace {

const CpuContext* published = nullptr;

}  // namespace

void cpu_publish_context(const CpuContext* ctx) { published = ctx; }

const u32* cpu_published_gprs() { return published ? published->gpr : nullptr; }
