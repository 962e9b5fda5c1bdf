/*
 * Builds each message as one complete line in memory and then hands it to the stream's file
 * descriptor. The printf-style entry points format first and end in log_line, which adds the
 * prefix and the missing newline.
 */
#include "diag/log.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

void write_all(int fd, const char* data, size_t size) {
    // write may accept fewer bytes than asked, so the rest is sent again; an error drops what is
    // left.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

void log_line(LogStream stream, const char* prefix, std::string_view text) {
    std::string line;
    line.reserve((prefix ? std::char_traits<char>::length(prefix) : 0) + text.size() + 1);
    if (prefix) line += prefix;
    line += text;
    if (line.empty() || line.back() != '\n') line += '\n';
    FILE* f = stream == LogStream::Out ? stdout : stderr;
    std::fflush(f);  // keep order with anything already buffered on that stream
    write_all(fileno(f), line.data(), line.size());
}

void log_vprintf(LogStream stream, const char* prefix, const char* fmt, va_list args) {
    char small[512];
    va_list copy;
    // Formatting consumes a va_list, so the first try uses a copy and args stays fresh for the
    // second pass.
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return;
    // 511 characters still fit beside the NUL; 512 take the heap path.
    if (static_cast<size_t>(n) < sizeof small) {
        log_line(stream, prefix, std::string_view(small, static_cast<size_t>(n)));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, args);
    big.resize(static_cast<size_t>(n));
    log_line(stream, prefix, big);
}

void log_printf(LogStream stream, const char* prefix, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_vprintf(stream, prefix, fmt, args);
    va_end(args);
}
