/* The geometry coprocessor as compiled code reaches it. */
#ifndef KELVANE_CORE_GTE_GTE_H
#define KELVANE_CORE_GTE_GTE_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

void gte_command(CpuContext* ctx, u32 command);
u32 gte_read_data(CpuContext* ctx, u32 reg);
u32 gte_read_ctrl(CpuContext* ctx, u32 reg);
void gte_write_data(CpuContext* ctx, u32 reg, u32 value);
void gte_write_ctrl(CpuContext* ctx, u32 reg, u32 value);

#ifdef __cplusplus
}
#endif

#endif
