/*
 * Looks up environment variables, remembers their raw text and turns it into booleans, integers or
 * doubles. The text sits in one mutex-guarded map that env_raw fills on first demand, so a later
 * change of the environment stays unseen until env_cache_reset. EnvFlag adds a per-switch cell
 * stamped with the cache generation and comes back here only when that stamp is out of date.
 */
#include "config/env_switch.h"

#include "compiled/runtime_cells.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

// An absent variable is stored as nullopt, so absence is cached too. std::less<> lets find take
// the C string without building a std::string.
struct Cache {
    std::mutex lock;
    std::map<std::string, std::optional<std::string>, std::less<>> values;
};

// Built on first use, so a switch read during another file's static initialisation still finds a
// constructed map.
Cache& cache() {
    static Cache c;
    return c;
}

}  // namespace

// Bumped by env_cache_reset so every EnvFlag re-reads its variable.
std::atomic<uint32_t> env_generation{1};

std::optional<std::string> env_read_uncached(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// The lock spans lookup and insertion, so threads asking together read the variable once. The copy
// returned outlives a later clear.
std::optional<std::string> env_raw(const char* name) {
    Cache& c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.values.find(name);
    if (it == c.values.end()) it = c.values.emplace(name, env_read_uncached(name)).first;
    return it->second;
}

bool env_present(const char* name) { return env_raw(name).has_value(); }

// The rules part on odd values: "00" is on for DefaultOff and OnUnlessExactlyZero but off for
// DefaultOn, and an empty value is on for DefaultOn but off for DefaultOff.
bool env_rule_apply(EnvRule rule, const std::optional<std::string>& raw) {
    switch (rule) {
        case EnvRule::DefaultOff:
            return raw && !raw->empty() && *raw != "0";
        case EnvRule::DefaultOn:
            return !raw || raw->empty() || (*raw)[0] != '0';
        case EnvRule::OnUnlessExactlyZero:
            return !raw || *raw != "0";
        case EnvRule::OnUnlessEmptyOrLeadingZero:
            return raw && !raw->empty() && (*raw)[0] != '0';
        case EnvRule::OnForTrueWord: {
            if (!raw) return false;
            const size_t begin = raw->find_first_not_of(" \t\n\v\f\r");
            if (begin == std::string::npos) return false;
            const size_t end = raw->find_last_not_of(" \t\n\v\f\r");
            std::string word = raw->substr(begin, end - begin + 1);
            for (char& c : word)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            return word == "1" || word == "on" || word == "yes" || word == "true";
        }
        case EnvRule::ExactlyOne:
            return raw && *raw == "1";
    }
    return false;
}

bool EnvFlag::read() const {
    // Loaded before the variable: a reset in between leaves an old stamp in the cell, and the next
    // on() reads again. In generation 1 the cell becomes 3 for on and 2 for off.
    const uint32_t gen = env_generation.load(std::memory_order_relaxed);
    const uint32_t cell = (gen << 1) | (env_rule_apply(rule_, env_raw(name_)) ? 1u : 0u);
    cell_.store(cell, std::memory_order_relaxed);
    return (cell & 1u) != 0;
}

int64_t env_int(const char* name, int64_t fallback) {
    auto raw = env_raw(name);
    if (!raw || raw->empty()) return fallback;
    char* end = nullptr;
    // Base 0 reads "0x10" as 16 and "010" as 8. Text after the number is ignored, so "12ab" gives
    // 12, and a value out of range is clamped to the limits of long long.
    long long v = std::strtoll(raw->c_str(), &end, 0);
    if (end == raw->c_str()) return fallback;
    return v;
}

double env_double(const char* name, double fallback) {
    auto raw = env_raw(name);
    if (!raw || raw->empty()) return fallback;
    char* end = nullptr;
    double v = std::strtod(raw->c_str(), &end);
    // Nothing was converted, which is how text that is no number gets the fallback; "1.5x" still
    // gives 1.5.
    if (end == raw->c_str()) return fallback;
    return v;
}

void env_cache_reset() {
    Cache& c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    c.values.clear();
    // Bumping before taking the lock would let a flag stamp a value from the old map with the new
    // generation and keep it.
    env_generation.fetch_add(1, std::memory_order_relaxed);
    // The dispatcher reads its trace switch again at the next dispatch.
    dispatch_rare.by.env = 1;
}
