// Environment switches (PSX_, PS1_BRASKEL_, KELVANE_): each variable's presence
// and raw value are read once and cached; boolean switches keep a tri-state
// (unread, off, on). Switches whose value changes at run time bypass the cache
// through env_read_uncached.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

// How a raw value turns into on or off.
enum class EnvRule : uint8_t {
    // Default off: absent, empty or "0" is off; anything else is on.
    DefaultOff,
    // Default on: absent is on; a value beginning with '0' turns it off.
    DefaultOn,
    // Default on: only exactly "0" turns it off.
    OnUnlessExactlyZero,
    // Default off: on for any value that is non-empty and does not begin with '0'.
    OnUnlessEmptyOrLeadingZero,
    // Default off: on for "1", "on", "yes" or "true", trimmed, in any case.
    OnForTrueWord,
    // Default off: on only for exactly "1".
    ExactlyOne,
};

// The raw value, read once and cached; nullopt when the variable is absent.
std::optional<std::string> env_raw(const char* name);
bool env_present(const char* name);

// Applies a rule to a raw value (absent = nullopt). Pure; used by the cache.
bool env_rule_apply(EnvRule rule, const std::optional<std::string>& raw);

// A boolean switch with its own tri-state cell, cheap to test on hot paths:
//   static EnvFlag trace{"PSX_TRACE_FOO"};
//   if (trace.on()) ...
// The cache generation env_cache_reset bumps (starts at 1).
extern std::atomic<uint32_t> env_generation;

class EnvFlag {
public:
    constexpr explicit EnvFlag(const char* name, EnvRule rule = EnvRule::DefaultOff)
        : name_(name), rule_(rule) {}
    // Inline while the cell is current; the first test after a cache reset
    // reads the variable out of line.
    bool on() const {
        const uint32_t cell = cell_.load(std::memory_order_relaxed);
        if ((cell >> 1) == env_generation.load(std::memory_order_relaxed)) return (cell & 1u) != 0;
        return read();
    }
    const char* name() const { return name_; }

private:
    bool read() const;
    const char* name_;
    EnvRule rule_;
    // (cache generation << 1) | on; generation 0 means unread.
    mutable std::atomic<uint32_t> cell_{0};
};

// Numeric switch: the cached value parsed as a decimal, 0x-hex or 0-octal
// integer (strtoll base 0); `fallback` when absent, empty or not a number.
int64_t env_int(const char* name, int64_t fallback);
double env_double(const char* name, double fallback);

// Reads the variable now, bypassing the cache (for switches re-read at run time).
std::optional<std::string> env_read_uncached(const char* name);

// Forgets every cached value and tri-state (tests only).
void env_cache_reset();
