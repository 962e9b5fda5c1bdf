// The text translation's hook on every compiled dispatch.
#pragma once

#include "kelvane/abi.h"

void xlate_on_dispatch(CpuContext* ctx, u32 pc);
