// One byte layout for a snapshot section, walked by a saver, a loader and a
// sizer alike: a section describes its fields once as
//   template <class IO> void fields(IO& io, State& s) { io.u32(s.a); io.bytes(s.b, n); }
// and the three visitors below give save, load and size from that one walk.
// Values are little-endian.
#pragma once

#include "kelvane/types.h"

#include <cstddef>
#include <cstring>

namespace snap {

// Writes fields into a buffer that the caller sized with Sizer.
class Writer {
public:
    explicit Writer(u8* out) : p_(out) {}
    void u8v(u8& v) { *p_++ = v; }
    void u32v(u32& v) {
        for (int i = 0; i < 4; ++i) *p_++ = static_cast<u8>(v >> (8 * i));
    }
    void u64v(u64& v) {
        for (int i = 0; i < 8; ++i) *p_++ = static_cast<u8>(v >> (8 * i));
    }
    void bytes(u8* b, std::size_t n) {
        if (n) std::memcpy(p_, b, n);
        p_ += n;
    }
    static constexpr bool loading = false;

private:
    u8* p_;
};

// Reads fields from a buffer whose length the caller has already checked.
class Reader {
public:
    explicit Reader(const u8* in) : p_(in) {}
    void u8v(u8& v) { v = *p_++; }
    void u32v(u32& v) {
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<u32>(*p_++) << (8 * i);
    }
    void u64v(u64& v) {
        v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<u64>(*p_++) << (8 * i);
    }
    void bytes(u8* b, std::size_t n) {
        if (n) std::memcpy(b, p_, n);
        p_ += n;
    }
    static constexpr bool loading = true;

private:
    const u8* p_;
};

// Counts the bytes a walk would write.
class Sizer {
public:
    void u8v(u8&) { n_ += 1; }
    void u32v(u32&) { n_ += 4; }
    void u64v(u64&) { n_ += 8; }
    void bytes(u8*, std::size_t n) { n_ += n; }
    std::size_t size() const { return n_; }
    static constexpr bool loading = false;

private:
    std::size_t n_ = 0;
};

inline u32 le32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

}  // namespace snap
