// The machine's counters and the run report as the watchdog's thread test
// sees them when it is built alone under ThreadSanitizer (scripts/tsan.sh):
// the watchdog, handlers, stack sampler and writer are the real ones; the
// machine around them reads as idle.
#include "compiled/runtime_cells.h"
#include "core/clock/timers.h"
#include "core/cpu/exception.h"
#include "core/cpu/faults.h"
#include "core/cpu/segment_miss_table.h"
#include "core/cpu/vblank.h"
#include "core/cpu/irq.h"
#include "core/cpu/irq_query.h"
#include "core/memory/io.h"
#include "diag/crash/crash.h"
#include "diag/crash/crash_internal.h"
#include "diag/crash/crash_watchdog.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/rings/dbg_recorders.h"
#include "diag/server/dbg_server.h"
#include "diag/crash/dump_writer.h"
#include "diag/rings/frame_diag.h"
#include "gpu/gpu_diag.h"
#include "gpu/mdec.h"
#include "input/sio_diag.h"
#include "kelvane/abi.h"
#include "platform/process.h"
#include "shell/frame/frame.h"
#include "shell/frame/pacing.h"
#include "shell/present/present.h"

// Constant answers for the machine state that the watchdog's code reads: plain counters return
// zero, records come back value-initialised and the queries with out-parameters fill them with
// zeros. No function here writes the globals, so repeated samples read the same values. Control
// goes on into real crash code only through crash_reset_for_tests and the DumpWriter calls.
u64 frame_counter = 0;

// No child process is bound to the program in these tests.
void process_kill_bound_groups() {}
GuestClock guest_clock{};
extern "C" {
// These names need C linkage to agree with callers that use the unmangled symbols.
u32 last_store_pc = 0;
u32 current_func = 0;
RaTripwireRecord cpu_ra_tripwire(void) { return {}; }
}

// Every out-parameter is written, so a caller may pass uninitialised variables; the chains are
// split by pointee type.
void cpu_irq_stats(u64* total_checks, u32* checks_since_vblank, s32* in_exception, s32* cooldown_left,
                   u64* exception_entries, u64* reentry_blocks) {
    *total_checks = *exception_entries = *reentry_blocks = 0;
    *checks_since_vblank = 0;
    *in_exception = *cooldown_left = 0;
}
void sio_timing_info(s32* pending, s32* countdown, u16* stat, u16* ctrl, s32* busy) {
    *pending = *countdown = *busy = 0;
    *stat = *ctrl = 0;
}
u32 irq_stat() { return 0; }
BailCounters dispatch_bail_counters() { return {}; }
// The u64 gets its own assignment because the other five pointers are to u32.
void dispatch_bail_top(u32* a, u32* b, u32* c, u32* d, u64* e, u32* f) {
    *a = *b = *c = *d = *f = 0;
    *e = 0;
}
ExceptionStatus cpu_exception_status() { return {}; }
u64 clock_vblank_raises() { return 0; }
u64 irq_vblank_ack_count() { return 0; }
u32 present_slow_count() { return 0; }
u32 irq_mask() { return 0; }
u32 memcard_max_state() { return 0; }
u32 sio_tx_writes() { return 0; }
TimerPeek timer_peek(u32) { return {}; }
u64 dbg_tcp_send_stall_ms() { return 0; }
u64 dbg_tcp_clients_dropped() { return 0; }
// Null stands for no attached context.
CpuContext* dbg_cpu_context() { return nullptr; }
int mdec_active_within(u32) { return 0; }
u64 gpu_gp0_write_count() { return 0; }
u64 dbg_bioscall_main_flow_total() { return 0; }
bool present_vsync_disabled() { return false; }
// An empty array keeps the surrounding JSON well formed; writing nothing would leave a member
// without a value.
void dbg_write_frame_history_json(DumpWriter& out, int) { out.put("[]"); }
void dbg_write_ring_json(DumpWriter& out, int) { out.put("[]"); }

// The zero length goes with the null pointer, telling the caller there are no bytes to read.
const u8* crash_peek_bytes(u32, u32* length) {
    *length = 0;
    return nullptr;
}
// On false the target is left unwritten, so it has no meaning to the caller.
bool crash_jal_target(u32, u32*) { return false; }
void crash_write_report(const char*, const CrashException*) {}
void crash_report_prepare() {}
// CrashFolder calls this before and after each test, in TearDown while the test folder still
// exists. The report functions above keep no state, so only the handlers and the watchdog need
// resetting.
void crash_reset_for_tests() {
    crash_handlers_reset_for_tests();
    crash_watchdog_reset_for_tests();
}
