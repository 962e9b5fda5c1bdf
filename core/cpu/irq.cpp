/*
 * Keeps the raised and enabled interrupt lines in cells that other units read directly, mirrors
 * their combined state into the guest's Cause word, and forces a full safe-point visit when
 * something may be deliverable.
 */
#include "core/cpu/irq.h"

#include "core/cpu/exception.h"
#include "core/cpu/irq_lines.h"
#include "core/cpu/safe_point_cells.h"
#include "diag/rings/dbg_hooks.h"

namespace {

struct IrqState {
    u32* cause = nullptr;
};

IrqState s;

constexpr u32 kCauseIp2 = 1u << 10;

}  // namespace

extern "C" {
IrqLines irq_lines = {0, 0};
}

namespace {

// A line raised and enabled, or a software interrupt bit up, may need the
// safe point's full visit.
void attend_if_raised() {
    if ((irq_lines.stat & irq_lines.mask) | (s.cause ? *s.cause & 0x300u : 0u)) safe_point_attention_force();
}

void set_cause_ip2() {
    // Lines raised before a Cause word is published are not lost: irq_set_cause_pointer recomputes
    // the bit from the cells.
    if (!s.cause) return;
    const bool pending = (irq_lines.stat & irq_lines.mask & 0x7FFu) != 0;
    *s.cause = pending ? (*s.cause | kCauseIp2) : (*s.cause & ~kCauseIp2);
}

}  // namespace

void irq_update_cause() {
    attend_if_raised();
    set_cause_ip2();
}

void irq_raise(int line, u32 detail) {
    const u32 bit = 1u << (line & 31);
    irq_lines.stat |= bit;
    if (bit & irq_lines.mask) safe_point_attention_force();  // an enabled line needs the full visit
    set_cause_ip2();
    dbg_devtrace_record(static_cast<u32>(line), detail);
}

void irq_set_cause_pointer(u32* cause) {
    s.cause = cause;
    irq_update_cause();
}

void irq_reset() {
    irq_lines.stat = 0;
    irq_lines.mask = 0;
    // Runs after both cells are zero, so a published Cause word loses IP2 here.
    irq_update_cause();
    cpu_exception_reset();
}

u32 irq_stat() { return irq_lines.stat; }
u32 irq_mask() { return irq_lines.mask; }
void irq_set_stat(u32 value) {
    irq_lines.stat = value;
    attend_if_raised();
}
void irq_set_mask(u32 value) {
    irq_lines.mask = value;
    attend_if_raised();
}
