// A small buffered writer over a file descriptor for the crash reports and
// freeze dumps: it formats into a caller's static buffer and writes it out
// with write(), so it can run on the watchdog thread and in a signal handler
// alike (no stdio stream, no heap).
#pragma once

#include <cstddef>

class DumpWriter {
public:
    DumpWriter(int fd, char* buffer, size_t capacity) : fd_(fd), buffer_(buffer), capacity_(capacity) {}
    DumpWriter(const DumpWriter&) = delete;
    DumpWriter& operator=(const DumpWriter&) = delete;

    void put(const char* text);
    void put(const char* data, size_t size);
    void putc(char c) { put(&c, 1); }
    // Formats one piece; a piece longer than the buffer is cut to it.
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes what is buffered; false once any write failed.
    bool flush();
    bool failed() const { return failed_; }

private:
    int fd_;
    char* buffer_;
    size_t capacity_;
    size_t used_ = 0;
    bool failed_ = false;
};
