/*
 * Gathers text in the caller's buffer and hands it to the descriptor only when room runs out or
 * flush is called, so the owner must flush at the end. The first failed write latches, and later
 * output is dropped.
 */
#include "diag/crash/dump_writer.h"

#include "platform/crash.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void DumpWriter::put(const char* text) { put(text, std::strlen(text)); }

void DumpWriter::put(const char* data, size_t size) {
    while (size > 0) {
        if (used_ == capacity_ && !flush()) return;
        const size_t n = size < capacity_ - used_ ? size : capacity_ - used_;
        std::memcpy(buffer_ + used_, data, n);
        used_ += n;
        data += n;
        size -= n;
    }
}

void DumpWriter::printf(const char* format, ...) {
    if (capacity_ - used_ < 1024) flush();
    va_list args;
    va_start(args, format);
    const size_t room = capacity_ - used_;
    const int n = std::vsnprintf(buffer_ + used_, room, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < room) {
        used_ += static_cast<size_t>(n);
        return;
    }
    // Longer than the room left: flush and format again into the whole buffer.
    if (!flush()) return;
    va_start(args, format);
    const int m = std::vsnprintf(buffer_, capacity_, format, args);
    va_end(args);
    // vsnprintf returns the full length wanted but stores at most capacity_ - 1 characters and a
    // NUL, so a 5000-character piece in a 4096-byte buffer counts as 4095.
    if (m > 0) used_ = static_cast<size_t>(m) < capacity_ ? static_cast<size_t>(m) : capacity_ - 1;
}

bool DumpWriter::flush() {
    if (failed_) {
        used_ = 0;
        return false;
    }
    if (used_ > 0 && (fd_ < 0 || !crash_platform_write_all(fd_, buffer_, used_))) failed_ = true;
    used_ = 0;
    return !failed_;
}
