// A BIOS backend whose "compiled code" is a C++ function per test: the
// dispatcher calls the script with the pc, the script sets the next pc (0 =
// return) and may call the runtime's services, like compiled code does. The
// dispatcher runs the exception-return check after every step, as the real
// one does. Scripts must not own objects with destructors (escapes jump over
// them).
#pragma once

#include "kelvane/abi.h"

using GuestScript = void (*)(CpuContext* ctx, u32 pc);

// Selects the scripted backend with `script` as its code.
void scripted_backend_install(GuestScript script);
// Dispatcher activations and steps so far.
u32 scripted_backend_steps();

// Guest kernel structures: a process control block at 0x80000200 pointing at
// the current TCB, and a TCB array at 0x80001000 of `count` blocks whose
// status words are set to in use.
constexpr u32 TEST_PCB = 0x80000200u;
constexpr u32 TEST_TCB_BASE = 0x80001000u;
void install_tcbs(CpuContext* ctx, u32 count, u32 current_index);
constexpr u32 test_tcb(u32 i) { return TEST_TCB_BASE + 0xC0 * i; }
