// Least form of the GTE: registers are plain words and commands do nothing
// but record. The GTE work replaces this file.
#include "compiled/service_trace.h"
#include "core/gte/gte.h"

extern "C" {
void gte_command(CpuContext*, u32 command) { SERVICE_NOTE("gte_command", 1, command, 0, 0, 0, 0); }
u32 gte_read_data(CpuContext* ctx, u32 reg) { return ctx->gte_data[reg & 31]; }
u32 gte_read_ctrl(CpuContext* ctx, u32 reg) { return ctx->gte_ctrl[reg & 31]; }
void gte_write_data(CpuContext* ctx, u32 reg, u32 value) { ctx->gte_data[reg & 31] = value; }
void gte_write_ctrl(CpuContext* ctx, u32 reg, u32 value) { ctx->gte_ctrl[reg & 31] = value; }
}
