// One byte layout for a snapshot section, walked by a saver, a loader and a
// sizer alike: a section describes its fields once as
//   template <class IO> void fields(IO& io, State& s) { io.u32v(s.a); io.s16v(s.b); io.bytes(s.c, n); }
// and the three visitors below give save, load and size from that one walk.
// Each integer is stored in its own width, little-endian. A field stored
// differently from how it is held (a relative cycle, a sentinel) converts
// around its call, loading back under `if constexpr (IO::loading)`.
#pragma once

#include "kelvane/types.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace snap {

// The typed field calls every visitor offers, each a fixed width; `Io`
// supplies value() for one integer of any width.
template <class Io>
class Fields {
public:
    constexpr void u8v(u8& v) { io().value(v); }
    constexpr void u16v(u16& v) { io().value(v); }
    constexpr void u32v(u32& v) { io().value(v); }
    constexpr void u64v(u64& v) { io().value(v); }
    constexpr void s8v(s8& v) { io().value(v); }
    constexpr void s16v(s16& v) { io().value(v); }
    constexpr void s32v(s32& v) { io().value(v); }
    constexpr void s64v(s64& v) { io().value(v); }
    // An array of integers, element by element.
    template <class T, std::size_t N>
    constexpr void array(T (&a)[N]) {
        for (T& e : a) io().value(e);
    }

private:
    constexpr Io& io() { return static_cast<Io&>(*this); }
};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Writes fields into a buffer that the caller sized with Sizer.
class Writer : public Fields<Writer> {
public:
    constexpr explicit Writer(u8* out) : p_(out) {}
    template <Integer T>
    constexpr void value(T& v) {
        const u64 u = static_cast<std::make_unsigned_t<T>>(v);
        for (std::size_t i = 0; i < sizeof(T); ++i) *p_++ = static_cast<u8>(u >> (8 * i));
    }
    void bytes(u8* b, std::size_t n) {
        if (n) std::memcpy(p_, b, n);
        p_ += n;
    }
    // Bytes the layout keeps free: written as zero, skipped on load.
    void reserved(std::size_t n) {
        if (n) std::memset(p_, 0, n);
        p_ += n;
    }
    static constexpr bool loading = false;

private:
    u8* p_;
};

// Reads fields from a buffer whose length the caller has already checked.
// A section's load transform that meets a value it cannot hold calls
// refuse(); the caller then drops what was read.
class Reader : public Fields<Reader> {
public:
    constexpr explicit Reader(const u8* in) : p_(in) {}
    template <Integer T>
    constexpr void value(T& v) {
        u64 u = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<u64>(*p_++) << (8 * i);
        v = static_cast<T>(static_cast<std::make_unsigned_t<T>>(u));
    }
    void bytes(u8* b, std::size_t n) {
        if (n) std::memcpy(b, p_, n);
        p_ += n;
    }
    void reserved(std::size_t n) { p_ += n; }
    constexpr void refuse() { ok_ = false; }
    constexpr bool ok() const { return ok_; }
    static constexpr bool loading = true;

private:
    const u8* p_;
    bool ok_ = true;
};

// Counts the bytes a walk would write.
class Sizer : public Fields<Sizer> {
public:
    template <Integer T>
    constexpr void value(T&) {
        n_ += sizeof(T);
    }
    constexpr void bytes(u8*, std::size_t n) { n_ += n; }
    constexpr void reserved(std::size_t n) { n_ += n; }
    constexpr std::size_t size() const { return n_; }
    static constexpr bool loading = false;

private:
    std::size_t n_ = 0;
};

inline u32 le32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

}  // namespace snap
