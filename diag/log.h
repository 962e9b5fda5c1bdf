// One-line messages with the system's prefixes, and rate-limit counters for
// messages that can repeat every frame.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string_view>

// The fixed prefixes. Area prefixes ("savestate: ", "cdrom: ", ...) are plain
// strings passed by their owners.
inline constexpr const char* LOG_PREFIX_MAIN = "kelvane: ";
inline constexpr const char* LOG_PREFIX_RUNTIME = "kelvane runtime: ";

enum class LogStream : uint8_t { Err, Out };

// Writes prefix + formatted text + '\n' as one write, so lines from several
// threads never interleave. A trailing newline in the text is not doubled.
void log_printf(LogStream stream, const char* prefix, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void log_vprintf(LogStream stream, const char* prefix, const char* fmt, va_list args);
void log_line(LogStream stream, const char* prefix, std::string_view text);

// Shorthands for the common case: standard error.
#define KV_LOG(prefix, ...) ::log_printf(LogStream::Err, prefix, __VA_ARGS__)

// Decides whether the n-th occurrence of a repeating message is printed.
// Each message owns one counter and its own rule.
class LogRateCounter {
public:
    // Counts one occurrence; true for the first and then every `period`-th
    // (period 600: occurrences 1, 601, 1201, ...).
    bool first_then_every(uint64_t period) {
        const uint64_t n = ++count_;
        return period == 0 ? n == 1 : (n - 1) % period == 0;
    }
    // Counts one occurrence; true for the first `limit` occurrences.
    bool first(uint64_t limit) { return ++count_ <= limit; }
    uint64_t count() const { return count_; }
    void reset() { count_ = 0; }

private:
    uint64_t count_ = 0;
};
