/* Generated code and loadable modules include the ABI header as C99: this
 * file is compiled as strict C99 (and by tcc), so the header's layout checks
 * run in C too. */
#include "kelvane/abi.h"

u32 abi_check_pc(const CpuContext* ctx) { return ctx->pc; }
s32 abi_check_depth(void) { return guest_clock.call_depth; }
