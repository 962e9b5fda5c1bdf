// System calls and the guest faults that compiled code and the interpreter
// hand to the runtime.
#include "core/cpu/faults.h"

#include "compiled/service_trace.h"
#include "config/env_switch.h"
#include "core/cpu/exception.h"
#include "core/cpu/fatal.h"
#include "core/cpu/threads.h"
#include "core/memory/bus.h"
#include "diag/crash/crash.h"
#include "diag/rings/dispatch_tail.h"
#include "diag/rings/unknown_dispatch.h"
#include "modules/bios_backend.h"
#include "modules/overlay_runtime.h"
#include "shell/frame/frame.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// With SR's BEV bit clear the general exception vector lies in RAM, where the guest kernel
// installs its handler; with it set the ROM vector is used.
constexpr u32 EXCEPTION_STUB = 0x80000080u;
constexpr u32 BEV_VECTOR = 0xBFC00180u;
constexpr u32 SR_BEV = 1u << 22;
// Exception code 8, placed where Cause keeps it (bits 2 to 6), so the value is 0x20.
constexpr u32 EXC_SYSCALL = 8u << 2;
// The ported title's callback table, printed with address errors.
constexpr u32 CALLBACK_TABLE = 0x800DFEE0u;
// Lies 0x2C bytes past CALLBACK_TABLE, directly after the eleven words that the address-error
// report prints.
constexpr u32 CALLBACK_MASK = 0x800DFF0Cu;

struct FaultState {
    u32 address_errors;
    u64 sentinel_arrivals_outside;
    RaTripwireRecord ra_tripwire;
};
FaultState f{};

bool fail_fast_unknown_dispatch() {
    static const EnvFlag flag{"PSX_FAIL_FAST_UNKNOWN_DISPATCH", EnvRule::DefaultOn};
    return flag.on();
}

// Sign-extends a 16-bit immediate: 0xFFFC becomes 0xFFFFFFFC, so adding it as u32 wraps round to a
// subtraction of 4.
u32 sx16(u32 v) { return static_cast<u32>(static_cast<s32>(static_cast<s16>(v & 0xFFFF))); }
u32 op_of(u32 w) { return w >> 26; }
u32 rs_of(u32 w) { return (w >> 21) & 31; }
u32 rt_of(u32 w) { return (w >> 16) & 31; }
u32 rd_of(u32 w) { return (w >> 11) & 31; }
bool is_jr(u32 w, u32 rs) { return op_of(w) == 0 && (w & 0x3F) == 8 && rs_of(w) == rs; }

// A store opcode (SB, SH, SWL, SW, SWR, SWC2).
bool is_store_instruction(u32 w) {
    const u32 op = op_of(w);
    return (op >= 0x28 && op <= 0x2E) || op == 0x3A;
}

// Follows a short trampoline at a target without code; true when ctx->pc
// now holds where it leads.
bool follow_trampoline(CpuContext* ctx, u32 target) {
    // These reads take guest words as instructions, so target must be word-aligned;
    // cpu_unknown_dispatch turns misaligned targets away first.
    auto rd32 = [ctx](u32 a) { return ctx->mem.read32(a); };
    const u32 w0 = rd32(target), w1 = rd32(target + 4), w2 = rd32(target + 8);
    if (op_of(w0) == 0 && (w0 & 0x3F) == 8) {
        ctx->pc = ctx->gpr[rs_of(w0)];
        return true;
    }
    // J carries a word index for the current 256 MB region: 0x08004000 found at 0x80001000 leads
    // to 0x80010000.
    if (op_of(w0) == 2) {
        ctx->pc = (target & 0xF0000000u) | ((w0 & 0x3FFFFFFu) << 2);
        return true;
    }
    // Load a small address, jump to it, and load another constant in the delay slot. The delay
    // slot has to be applied here because the jump itself is never executed; BIOS call stubs pass
    // their function number this way. Register 0 is left out since it must stay zero.
    if (op_of(w0) == 9 && rs_of(w0) == 0 && is_jr(w1, rt_of(w0))) {
        ctx->pc = sx16(w0);
        if (op_of(w2) == 9 && rs_of(w2) == 0 && rt_of(w2) != 0) ctx->gpr[rt_of(w2)] = sx16(w2);
        return true;
    }
    if (op_of(w0) == 0x0F) {
        const u32 rt = rt_of(w0);
        // The shift pushes the opcode and register fields out, leaving the LUI immediate in the
        // upper half.
        const u32 hi = w0 << 16;
        u32 value;
        // ORI fills in the low half, ADDIU adds it signed. With an upper half of 0x8005 and a low
        // half of 0x9000, ORI gives 0x80059000 but ADDIU gives 0x80049000.
        if (op_of(w1) == 0x0D && rs_of(w1) == rt && rt_of(w1) == rt)
            value = hi | (w1 & 0xFFFF);
        else if (op_of(w1) == 0x09 && rs_of(w1) == rt && rt_of(w1) == rt)
            value = hi + sx16(w1);
        else
            return false;
        if (is_jr(w2, rt)) {
            ctx->pc = value;
            return true;
        }
        // Otherwise the address may be the base of a jump table: scale an index by 4, add the
        // base, load the entry, jump to it. All four steps must match, and through the same
        // register, before the table is read.
        const u32 w3 = rd32(target + 12), w4 = rd32(target + 16), w5 = rd32(target + 20);
        const bool sll = op_of(w2) == 0 && (w2 & 0x3F) == 0 && ((w2 >> 6) & 31) == 2;
        const u32 rd2 = rd_of(w2), rt2 = rt_of(w2);
        // The addition may name its operands in either order, but its result must land in the base
        // register that the load then uses.
        const bool add = op_of(w3) == 0 && ((w3 & 0x3F) == 0x20 || (w3 & 0x3F) == 0x21) && rd_of(w3) == rt &&
                         ((rs_of(w3) == rt && rt_of(w3) == rd2) || (rs_of(w3) == rd2 && rt_of(w3) == rt));
        const bool lw = op_of(w4) == 0x23 && rs_of(w4) == rt && rt_of(w4) == rt;
        // A NOP may stand between the load and the jump, because the R3000 delivers a loaded value
        // one instruction late.
        const bool jr = is_jr(w5, rt) || (w5 == 0 && is_jr(rd32(target + 24), rt));
        if (sll && add && lw && jr) {
            // With a base of 0x80010000, a load offset of 0x20 and an index of 3, the entry is
            // read from 0x8001002C.
            ctx->pc = rd32(value + sx16(w4) + ctx->gpr[rt2] * 4);
            return true;
        }
    }
    // Nothing in ctx has been changed on this path, so the caller still reports the original
    // state.
    return false;
}

void misaligned_target_report(CpuContext* ctx, u32 target, u32 key) {
    constexpr size_t LIMIT = 16383;
    std::string m;
    char line[256];
    auto add = [&m](const char* text) { m += text; };
    std::snprintf(line, sizeof line,
                  "DISPATCH FATAL: misaligned target 0x%08X\n  aligned form: 0x%08X\n  physical:     0x%08X\n"
                  "  cpu->pc:      0x%08X\n  $ra:          0x%08X\n  $t9:          0x%08X\n",
                  target, target & ~3u, key, ctx->pc, ctx->gpr[31], ctx->gpr[25]);
    add(line);
    std::snprintf(line, sizeof line,
                  "  $v0:          0x%08X\n  $a0:          0x%08X\n  $a1:          0x%08X\n  $a2:          0x%08X\n"
                  "  $a3:          0x%08X\n",
                  ctx->gpr[2], ctx->gpr[4], ctx->gpr[5], ctx->gpr[6], ctx->gpr[7]);
    add(line);
    std::snprintf(line, sizeof line, "  COP0_EPC:     0x%08X\n  COP0_SR:      0x%08X\n  COP0_Cause:   0x%08X\n",
                  ctx->cop0[CPU_COP0_EPC], ctx->cop0[CPU_COP0_SR], ctx->cop0[CPU_COP0_CAUSE]);
    add(line);
    const u64 total = dbg_dispatch_tail_total();
    // Only the newest 32 entries are shown: with a total of 100, entries 68 to 99 are printed as 0
    // to 31.
    const u64 shown = total < 32 ? total : 32;
    std::snprintf(line, sizeof line, "\n  dispatch_tail (last %d of %llu):\n", static_cast<int>(shown),
                  static_cast<unsigned long long>(total));
    add(line);
    for (u64 i = total - shown; i < total && m.size() < 16336; ++i) {
        std::snprintf(line, sizeof line, "    [%3d] 0x%08X\n", static_cast<int>(i - (total - shown)),
                      dbg_dispatch_tail_at(static_cast<u16>(i)));
        add(line);
    }
    const u8* ram = mem_ram_base();
    const u32 size = mem_ram_size();
    // Looks for both the exact value and its aligned form, such as 0x80012346 and 0x80012344, to
    // show where in RAM the bad pointer may have been loaded from.
    for (const u32 value : {target, target & ~3u}) {
        std::snprintf(line, sizeof line, "\n  RAM scan for 0x%08X:\n", value);
        add(line);
        int found = 0;
        // Visits aligned words only and stops at 16 hits per value; the size check keeps a common
        // value from filling the report.
        for (u32 off = 0; off + 4 <= size && found < 16 && m.size() <= 16319; off += 4) {
            u32 w;
            std::memcpy(&w, ram + off, 4);
            if (w != value) continue;
            std::snprintf(line, sizeof line, "    RAM[0x%08X] = 0x%08X\n", 0x80000000u + off, w);
            add(line);
            ++found;
        }
        if (found == 0) add("    (not found in live PSX RAM)\n");
    }
    if (m.size() > LIMIT) m.resize(LIMIT);
    // Goes to stderr and is flushed before cpu_fatal, which normally halts.
    std::fputs(m.c_str(), stderr);
    std::fflush(stderr);
    cpu_fatal(m.c_str());
}

}  // namespace

extern "C" {

int cpu_syscall(CpuContext* ctx) {
    SERVICE_NOTE("cpu_syscall", 1, ctx->pc, 0, 0, 0, 0);
    u32& sr = ctx->cop0[CPU_COP0_SR];
    const u32 a0 = ctx->gpr[4];
    switch (a0) {
        case 1:
            // The old interrupt-enable bit must reach v0 before it is cleared, so that the guest
            // can tell whether interrupts were on.
            ctx->gpr[2] = sr & 1u;
            sr &= ~1u;
            ctx->pc = 0;
            return 0;
        case 2:
            // Sets the current interrupt enable (bit 0) and the mask bit of the hardware interrupt
            // line (bit 10); an interrupt needs both.
            sr |= 0x401u;
            ctx->pc = 0;
            return 0;
        // a1 selects the thread, and the scheduler's result decides whether the caller continues
        // at a stored pc.
        case 3: return static_cast<int>(sched_change_thread(ctx, ctx->gpr[5]));
        default: break;
    }
    if (overlay_shadow_note_exception()) return 1;  // a shadow run's native pass unwinds
    // A zero word at the RAM vector is taken to mean that no handler is installed. The pc is
    // cleared for the case where cpu_fatalf returns.
    if (ctx->mem.read32(EXCEPTION_STUB) == 0) {
        cpu_fatalf(127, "SYSCALL %u with no handler @ PC=0x%08X", a0, ctx->pc);
        ctx->pc = 0;
        return 0;
    }
    ctx->cop0[CPU_COP0_EPC] = ctx->pc;
    // Replaces only the exception code; the pending-interrupt bits and the rest of Cause are kept.
    ctx->cop0[CPU_COP0_CAUSE] = (ctx->cop0[CPU_COP0_CAUSE] & ~0x7Cu) | EXC_SYSCALL;
    // Pushes SR's three-level stack of mode and interrupt-enable pairs, as the hardware does on
    // exception entry. Low bits 0x05 become 0x14: the current pair is now zero, which masks
    // interrupts until an RFE shifts the pairs back.
    sr = (sr & ~0x3Fu) | ((sr & 0xFu) << 2);
    bios_backend_dispatch(ctx, (sr & SR_BEV) ? BEV_VECTOR : EXCEPTION_STUB);
    return 1;
}

void cpu_break(CpuContext*, u32 code, u32 pc) {
    SERVICE_NOTE("cpu_break", 2, code, pc, 0, 0, 0);
    cpu_fatalf(127, "BREAK @ PC=0x%08X, code=0x%05X", pc, code);
}

void cpu_overflow(CpuContext* ctx) {
    SERVICE_NOTE("cpu_overflow", 1, ctx->pc, 0, 0, 0, 0);
    cpu_fatalf(127, "OVERFLOW @ PC=0x%08X", ctx->pc);
}

void cpu_address_error(CpuContext* ctx, u32 address, u32 pc) {
    SERVICE_NOTE("cpu_address_error", 2, address, pc, 0, 0, 0);
    ++f.address_errors;
    // The instruction is read again to tell a store error (ADES) from a load error (ADEL); masking
    // pc keeps this read aligned even if pc itself is the bad address.
    const bool store = is_store_instruction(ctx->mem.read32(pc & ~3u));
    char m[1024];
    int n = std::snprintf(m, sizeof m,
                          "%s: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X (hit #%d)\n"
                          "  Callback table at 0x800DFEE0:",
                          store ? "ADES" : "ADEL", address, pc, ctx->gpr[31], ctx->gpr[2], ctx->gpr[4], ctx->gpr[25],
                          static_cast<int>(f.address_errors));
    // snprintf returns the length it wanted to write, so n can pass the end of m. The check on n
    // stops the loop before sizeof m - n could wrap to a huge size.
    for (u32 i = 0; i <= 10 && n > 0 && static_cast<size_t>(n) < sizeof m; ++i)
        n += std::snprintf(m + n, sizeof m - n, " [%u]=0x%08X", i, ctx->mem.read32(CALLBACK_TABLE + 4 * i));
    if (n > 0 && static_cast<size_t>(n) < sizeof m)
        std::snprintf(m + n, sizeof m - n, "\n  Mask=0x%08X s0=0x%08X s1=0x%08X s2=0x%08X",
                      ctx->mem.read32(CALLBACK_MASK), ctx->gpr[16], ctx->gpr[17], ctx->gpr[18]);
    cpu_fatal(m);
}

// The order of the tests matters: the sentinel and zero are no real code addresses, and misaligned
// targets must be gone before follow_trampoline reads words. Only a target that fails every test
// is recorded as unknown.
void cpu_unknown_dispatch(CpuContext* ctx, u32 target, u32 key) {
    SERVICE_NOTE("cpu_unknown_dispatch", 2, target, key, 0, 0, 0);
    if (target == EXCEPTION_SENTINEL) {
        if (cpu_in_exception()) {
            ctx->pc = 0;
            // Does not return: it leaves the innermost delivery, so ctx->pc has to be cleared
            // beforehand.
            cpu_exception_escape();
        }
        ++f.sentinel_arrivals_outside;
    }
    if (target == 0 || key == 0x00000E10u) {
        ctx->pc = 0;
        return;
    }
    if (target & 3) {
        misaligned_target_report(ctx, target, key);
        ctx->pc = 0;
        return;
    }
    // ctx->pc already holds the destination, so a followed trampoline is neither recorded nor
    // fatal.
    if (follow_trampoline(ctx, target)) return;
    dbg_unknown_dispatch_record(target, key, ctx->gpr[31], ctx->gpr[4], ctx->gpr[5]);
    // With the switch off the miss stays in the diagnostics ring and the guest goes on with pc 0.
    if (!fail_fast_unknown_dispatch()) {
        ctx->pc = 0;
        return;
    }
    // Under the service recorder the fatal path only notes itself; so does this.
    if (!service_trace_on) crash_write_report("fail_fast_unknown_dispatch");
    cpu_fatalf(2047,
               "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X \xE2\x80\x94 see "
               "psx_last_run_report.json\n(recompiler discovery gap: if addr is BIOS ROM, seed it \xE2\x80\x94 "
               "recompiler/seeds/ \xE2\x80\x94 and regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log "
               "instead)\n",
               target, key, ctx->gpr[31], ctx->gpr[4], ctx->gpr[5]);
    // Reached only when cpu_fatalf returns, as it does under the service recorder.
    ctx->pc = 0;
}

void cpu_capture_first_anomaly(CpuContext* ctx, u32 prev_ra, u32 pc, u32 site) {
    if (f.ra_tripwire.latched || prev_ra == 1 || ctx->gpr[31] != 1) return;
    // The initializer is positional, so its values must keep the field order of RaTripwireRecord;
    // the leading 1 sets latched and blocks later captures.
    f.ra_tripwire = RaTripwireRecord{1,  site, pc, prev_ra, static_cast<u32>(frame_counter),
                                     cpu_in_exception() ? 1u : 0u, ctx->gpr[29]};
}

RaTripwireRecord cpu_ra_tripwire(void) { return f.ra_tripwire; }

}  // extern "C"

u32 cpu_address_error_count() { return f.address_errors; }
// Clears the trip-wire along with the counters, so the next return address of 1 can latch again.
void cpu_faults_reset() { f = FaultState{}; }
