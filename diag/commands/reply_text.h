// Helpers the command handlers share: a reply text built piece by piece and
// cut at its capacity (as a fixed buffer of that size would be), and the
// clamp every outside count goes through before it sizes anything.
#pragma once

#include "kelvane/types.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

inline long long dbg_clamp(long long v, long long lo, long long hi) { return v < lo ? lo : v > hi ? hi : v; }

struct ReplyText {
    std::string s;
    size_t cap;
    explicit ReplyText(size_t capacity) : cap(capacity) { s.reserve(std::min<size_t>(capacity, 1 << 20)); }
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char piece[1024];
        va_list args;
        va_start(args, fmt);
        const int n = std::vsnprintf(piece, sizeof piece, fmt, args);
        va_end(args);
        if (n <= 0) return;
        const size_t len = std::min<size_t>(static_cast<size_t>(n), sizeof piece - 1);
        if (s.size() + len >= cap) return;  // what a full buffer of cap bytes would drop
        s.append(piece, len);
    }
    size_t size() const { return s.size(); }
    const char* c_str() const { return s.c_str(); }
};

using ull = unsigned long long;
