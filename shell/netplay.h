// The netplay facade.
#pragma once

#include "kelvane/abi.h"

int netplay_session_active();
int netplay_resimulating();
// The netplay hook of the safe point; does nothing in this system.
void netplay_safe_point_hook(CpuContext* ctx, u32 pc);
