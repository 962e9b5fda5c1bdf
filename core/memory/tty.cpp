/*
 * Splits a character stream into printed lines while keeping the raw bytes, carriage returns
 * included, in a ring indexed by a running total.
 */
#include "core/memory/tty.h"

#include "diag/log.h"

#include <algorithm>

namespace {

constexpr u64 kHistory = 65536;
constexpr u32 kLineMax = 256;

struct TtyState {
    u8 history[kHistory];
    u64 total = 0;
    char line[kLineMax + 1];
    u32 length = 0;
};

TtyState t;

void print_line() {
    t.line[t.length] = '\0';
    log_printf(LogStream::Err, "tty: ", "%s", t.line);
    t.length = 0;
}

}  // namespace

void mem_tty_putc(int c) {
    const u8 ch = static_cast<u8>(c);
    t.history[t.total % kHistory] = ch;
    ++t.total;
    // A full line is flushed first, so a 257th character starts the next line.
    if (ch == '\n' || t.length >= kLineMax) {
        print_line();
        if (ch != '\n' && ch != '\r') t.line[t.length++] = static_cast<char>(ch);
        return;
    }
    if (ch == '\r') return;
    t.line[t.length++] = static_cast<char>(ch);
}

u64 mem_tty_history(u8* buf, u64 capacity, u64* total) {
    if (total) *total = t.total;
    const u64 n = std::min({capacity, t.total, kHistory});
    if (buf) {
        // With total 65540 and n 65536, copying starts at slot 4, the oldest byte kept.
        for (u64 i = 0; i < n; ++i) buf[i] = t.history[(t.total - n + i) % kHistory];
    }
    return n;
}

void mem_tty_reset() {
    t.total = 0;
    t.length = 0;
}
