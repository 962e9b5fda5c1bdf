#include "core/cpu/irq.h"

#include "core/cpu/exception.h"
#include "diag/dbg_hooks.h"

namespace {

struct IrqState {
    u32 i_stat = 0;
    u32 i_mask = 0;
    u32* cause = nullptr;
};

IrqState s;

constexpr u32 kCauseIp2 = 1u << 10;

}  // namespace

void irq_update_cause() {
    if (!s.cause) return;
    const bool pending = (s.i_stat & s.i_mask & 0x7FFu) != 0;
    *s.cause = pending ? (*s.cause | kCauseIp2) : (*s.cause & ~kCauseIp2);
}

void irq_raise(int line, u32 detail) {
    s.i_stat |= 1u << (line & 31);
    irq_update_cause();
    dbg_devtrace_record(static_cast<u32>(line), detail);
}

void irq_set_cause_pointer(u32* cause) {
    s.cause = cause;
    irq_update_cause();
}

void irq_reset() {
    s.i_stat = 0;
    s.i_mask = 0;
    irq_update_cause();
    cpu_exception_reset();
}

u32 irq_stat() { return s.i_stat; }
u32 irq_mask() { return s.i_mask; }
void irq_set_stat(u32 value) { s.i_stat = value; }
void irq_set_mask(u32 value) { s.i_mask = value; }
