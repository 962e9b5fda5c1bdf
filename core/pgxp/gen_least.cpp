// Least form of the precision-geometry hooks: the shadow is never live on its
// own; while a test makes it live the hooks record their calls. The PGXP work
// replaces this file.
#include "compiled/service_trace.h"
#include "core/pgxp/pgxp_hooks.h"

extern "C" {
int pgxp_live = 0;

void pgxp_on_load(CpuContext*, u32 insn, u32 address, u32 value) {
    SERVICE_NOTE("pgxp_on_load", 3, insn, address, value, 0, 0);
}
void pgxp_on_store(CpuContext*, u32 insn, u32 address, u32 value) {
    SERVICE_NOTE("pgxp_on_store", 3, insn, address, value, 0, 0);
}
void pgxp_on_alu(CpuContext*, u32 insn, u32 result, u32 a, u32 b) {
    SERVICE_NOTE("pgxp_on_alu", 4, insn, result, a, b, 0);
}
void pgxp_on_muldiv(CpuContext*, u32 insn, u32 hi, u32 lo, u32 rs, u32 rt) {
    SERVICE_NOTE("pgxp_on_muldiv", 5, insn, hi, lo, rs, rt);
}
void pgxp_on_cop2(CpuContext*, u32 insn, u32 value, u32 address) {
    SERVICE_NOTE("pgxp_on_cop2", 3, insn, value, address, 0, 0);
}
void pgxp_note_sxy_store(u32 address, u32 gte_register) {
    SERVICE_NOTE("pgxp_note_sxy_store", 2, address, gte_register, 0, 0, 0);
}
}
