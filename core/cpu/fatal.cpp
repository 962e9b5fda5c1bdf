/*
 * Formats a fatal message, writes it to the crash file and halts; while the service recorder is
 * on, the call is only noted and control returns to the caller.
 */
#include "core/cpu/fatal.h"

#include "compiled/service_trace.h"
#include "diag/crash/crash.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

void cpu_fatal(const char* message) {
    if (service_trace_on) {
        service_trace_note("cpu_fatal", 0, 0, 0, 0, 0, 0);
        return;
    }
    if (std::FILE* f = std::fopen(CPU_CRASH_FILE, "w")) {
        std::fputs(message, f);
        std::fputc('\n', f);
        std::fclose(f);
    }
    crash_fatal_halt(message);
}

void cpu_fatalf(u32 limit, const char* fmt, ...) {
    char small[1024];
    char* buf = small;
    std::vector<char> big;
    // The extra byte holds the terminator: a limit of 1023 still fits small, while 2047 needs 2048
    // bytes from big.
    if (limit + 1 > sizeof small) {
        big.resize(limit + 1);
        buf = big.data();
    }
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, limit + 1, fmt, args);
    va_end(args);
    cpu_fatal(buf);
}
