// The guest runtime's algorithms, built for the host, against the host's own
// 64-bit arithmetic and C library.
#include "kelvane/types.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

extern "C" {
// C linkage does not encode parameter types, so these declarations must be kept in step by hand
// with the sources that rt_host.c includes.
u64 rt_host___udivdi3(u64, u64);
u64 rt_host___umoddi3(u64, u64);
s64 rt_host___divdi3(s64, s64);
s64 rt_host___moddi3(s64, s64);
u64 rt_host___udivmoddi4(u64, u64, u64*);
s64 rt_host___muldi3(s64, s64);
s64 rt_host___ashldi3(s64, int);
u64 rt_host___lshrdi3(u64, int);
s64 rt_host___ashrdi3(s64, int);
void* rt_host_memcpy(void*, const void*, size_t);
void* rt_host_memmove(void*, const void*, size_t);
void* rt_host_memset(void*, int, size_t);
int rt_host_memcmp(const void*, const void*, size_t);
size_t rt_host_strlen(const char*);
}

namespace {

// Operands of every bit length, from a fixed xorshift sequence.
struct Operands {
    // Xorshift never leaves zero, so the start value must not be zero. Being fixed, it repeats the
    // same operands on each run.
    u64 state = 0x9E3779B97F4A7C15ull;
    u64 next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Draws a length from 0 to 64 and keeps that many top bits of the scrambled state: a
        // length of 8 shifts by 56 and gives at most 255. Length 0 is handled apart, because
        // shifting a u64 by 64 is undefined.
        const int bits = static_cast<int>(state % 65);
        const u64 raw = state * 0x2545F4914F6CDD1Dull;
        return bits == 0 ? 0 : raw >> (64 - bits);
    }
};

// Values on both sides of the 32-bit word boundary and of the sign bit, where carries between
// halves and sign handling change. The zero also sends the edge test through division by zero.
constexpr u64 kEdges[] = {0,
                          1,
                          2,
                          3,
                          7,
                          0xFFFFFFFFull,
                          0x100000000ull,
                          0x100000001ull,
                          0x123456789ABCDEF0ull,
                          0x7FFFFFFFFFFFFFFFull,
                          0x8000000000000000ull,
                          0xFFFFFFFFFFFFFFFFull,
                          0xFFFFFFFF00000000ull,
                          0x00000000FFFFFFFEull};

// Checks one operand pair through the unsigned, signed and combined routines, the signed ones on
// the same bits. The two early returns keep the host from evaluating a division that C++ leaves
// undefined.
void check_division(u64 a, u64 b) {
    SCOPED_TRACE(testing::Message() << std::hex << a << " / " << b);
    const s64 sa = static_cast<s64>(a), sb = static_cast<s64>(b);
    if (b == 0) {
        // The R3000A's rule: unsigned quotient all ones, remainder the dividend.
        EXPECT_EQ(rt_host___udivdi3(a, 0), ~0ull);
        EXPECT_EQ(rt_host___umoddi3(a, 0), a);
        // The signed quotient depends on the dividend's sign: 7 / 0 gives -1 and -7 / 0 gives 1.
        EXPECT_EQ(rt_host___divdi3(sa, 0), sa < 0 ? 1 : -1);
        EXPECT_EQ(rt_host___moddi3(sa, 0), sa);
        return;
    }
    EXPECT_EQ(rt_host___udivdi3(a, b), a / b);
    EXPECT_EQ(rt_host___umoddi3(a, b), a % b);
    u64 rem = 0;
    // One call has to deliver both results, the quotient as its return value and the remainder
    // through the pointer.
    EXPECT_EQ(rt_host___udivmoddi4(a, b, &rem), a / b);
    EXPECT_EQ(rem, a % b);
    // The true quotient, 2^63, does not fit in an s64, so the expected values are written out
    // instead of computed by the host.
    if (sa == INT64_MIN && sb == -1) {
        EXPECT_EQ(rt_host___divdi3(sa, sb), INT64_MIN);  // wraps
        EXPECT_EQ(rt_host___moddi3(sa, sb), 0);
        return;
    }
    // The host truncates towards zero and gives the remainder the dividend's sign: -7 / 2 is -3
    // with remainder -1.
    EXPECT_EQ(rt_host___divdi3(sa, sb), sa / sb);
    EXPECT_EQ(rt_host___moddi3(sa, sb), sa % sb);
}

}  // namespace

TEST(GuestRuntime, DivisionMatchesTheHostOnEdgeOperands) {
    for (u64 a : kEdges) {
        for (u64 b : kEdges) {
            check_division(a, b);
            // Negation wraps on unsigned values, so 7 becomes 0xFFFFFFFFFFFFFFF9: a huge unsigned
            // divisor and -7 for the signed routines.
            check_division(a, -b);
            check_division(-a, b);
        }
    }
}

TEST(GuestRuntime, DivisionAndMultiplyMatchTheHostOnMixedBitLengths) {
    Operands ops;
    for (int i = 0; i < 20000; ++i) {
        const u64 a = ops.next(), b = ops.next();
        check_division(a, b);
        // The low 64 bits of a product are the same for signed and unsigned operands. The host
        // multiplies unsigned, where overflow wraps instead of being undefined.
        EXPECT_EQ(static_cast<u64>(rt_host___muldi3(static_cast<s64>(a), static_cast<s64>(b))), a * b);
        // Stops at the first bad pair, so that one fault does not print thousands of failures.
        if (HasFailure()) break;
    }
}

TEST(GuestRuntime, ShiftsCoverEveryCount) {
    for (u64 v : kEdges) {
        // 63 is the largest count the host can shift a 64-bit value by, so the comparison ends
        // there.
        for (int n = 0; n < 64; ++n) {
            SCOPED_TRACE(testing::Message() << std::hex << v << " by " << std::dec << n);
            EXPECT_EQ(static_cast<u64>(rt_host___ashldi3(static_cast<s64>(v), n)), v << n);
            EXPECT_EQ(rt_host___lshrdi3(v, n), v >> n);
            EXPECT_EQ(rt_host___ashrdi3(static_cast<s64>(v), n), static_cast<s64>(v) >> n);
        }
    }
}

TEST(GuestRuntime, CopyAndFillAtEveryAlignment) {
    u8 src[64], dst[64], expect[64];
    // 37 is odd, so the 64 bytes all differ and a byte copied from the wrong place shows up.
    for (int i = 0; i < 64; ++i) src[i] = static_cast<u8>(i * 37 + 1);
    for (size_t so = 0; so < 4; ++so) {
        for (size_t d_off = 0; d_off < 4; ++d_off) {
            for (size_t n = 0; n <= 24; ++n) {
                SCOPED_TRACE(testing::Message() << "src+" << so << " dst+" << d_off << " n=" << n);
                // Whole buffers are compared against this fill, so a write before or after the n
                // requested bytes fails too. The furthest write ends at 3 + 24 = 27, well inside
                // 64.
                std::memset(dst, 0xAA, sizeof dst);
                std::memcpy(expect, dst, sizeof dst);
                std::memcpy(expect + d_off, src + so, n);
                EXPECT_EQ(rt_host_memcpy(dst + d_off, src + so, n), dst + d_off);
                EXPECT_EQ(std::memcmp(dst, expect, sizeof dst), 0);

                std::memset(expect + d_off, 0x5C, n);
                EXPECT_EQ(rt_host_memset(dst + d_off, 0x15C, n), dst + d_off);  // value cut to a byte
                EXPECT_EQ(std::memcmp(dst, expect, sizeof dst), 0);
            }
        }
    }
}

TEST(GuestRuntime, MemmoveHandlesOverlapInBothDirections) {
    // A negative shift puts the destination below the source. With shift 3 and n = 5, bytes 16 to
    // 20 move to 19 to 23 and overlap in two. The extremes, 16 - 9 = 7 and 16 + 8 + 31 = 55, stay
    // inside the buffer.
    for (int shift : {-9, -4, -1, 1, 3, 4, 8}) {
        for (size_t n : {0u, 1u, 5u, 16u, 31u}) {
            SCOPED_TRACE(testing::Message() << "shift " << shift << " n=" << n);
            u8 buf[64], expect[64];
            for (int i = 0; i < 64; ++i) buf[i] = expect[i] = static_cast<u8>(i);
            const size_t from = 16, to = static_cast<size_t>(16 + shift);
            std::memmove(expect + to, expect + from, n);
            EXPECT_EQ(rt_host_memmove(buf + to, buf + from, n), buf + to);
            EXPECT_EQ(std::memcmp(buf, expect, sizeof buf), 0);
        }
    }
}

TEST(GuestRuntime, CompareAndLength) {
    struct Case {
        const char* a;
        const char* b;
        size_t n;
        int sign;
    } cases[] = {
        {"abc", "abc", 3, 0},     {"abc", "abd", 3, -1}, {"abd", "abc", 3, 1},
        {"abc", "abd", 2, 0},     {"", "", 0, 0},        {"\x80", "\x7F", 1, 1},  // bytes compare unsigned
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        const int r = rt_host_memcmp(c.a, c.b, c.n);
        // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 before
        // comparing.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
    EXPECT_EQ(rt_host_strlen(""), 0u);
    EXPECT_EQ(rt_host_strlen("hello, world"), 12u);
}
