// The snapshot visitors: one field walk gives the saved bytes, the load back
// and the size, each integer in its own width, little-endian.
#include <gtest/gtest.h>

#include <vector>

#include "core/snapshot_io.h"

namespace {

struct Sample {
    u8 a;
    u16 b;
    u32 c;
    u64 d;
    s8 e;
    s16 f;
    s32 g;
    s64 h;
    u16 pair[2];
    u8 raw[3];
};

template <class Io>
constexpr void fields(Io& io, Sample& s) {
    io.u8v(s.a);
    io.u16v(s.b);
    io.u32v(s.c);
    io.u64v(s.d);
    io.s8v(s.e);
    io.s16v(s.f);
    io.s32v(s.g);
    io.s64v(s.h);
    io.array(s.pair);
    io.reserved(2);
    io.bytes(s.raw, 3);
}

constexpr std::size_t walked_size() {
    snap::Sizer n;
    Sample s{};
    fields(n, s);
    return n.size();
}
static_assert(walked_size() == 39);

TEST(SnapshotIo, OneWalkSavesLoadsAndSizes) {
    Sample s{0x12, 0x3456, 0x789ABCDEu, 0x0102030405060708ull, -2, -3, -4, -5, {0xAABB, 0xCCDD}, {7, 8, 9}};
    std::vector<u8> out(walked_size() + 1, 0xEE);
    snap::Writer w(out.data());
    fields(w, s);
    const std::vector<u8> want = {
        0x12,                                            // u8
        0x56, 0x34,                                      // u16
        0xDE, 0xBC, 0x9A, 0x78,                          // u32
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // u64
        0xFE,                                            // s8 -2
        0xFD, 0xFF,                                      // s16 -3
        0xFC, 0xFF, 0xFF, 0xFF,                          // s32 -4
        0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // s64 -5
        0xBB, 0xAA, 0xDD, 0xCC,                          // array of u16
        0x00, 0x00,                                      // reserved
        7,    8,    9,                                   // raw bytes
        0xEE,                                            // untouched
    };
    EXPECT_EQ(out, want);

    Sample back{};
    out[34] = 0x55;  // reserved bytes are skipped on load
    snap::Reader r(out.data());
    fields(r, back);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(back.a, s.a);
    EXPECT_EQ(back.b, s.b);
    EXPECT_EQ(back.c, s.c);
    EXPECT_EQ(back.d, s.d);
    EXPECT_EQ(back.e, s.e);
    EXPECT_EQ(back.f, s.f);
    EXPECT_EQ(back.g, s.g);
    EXPECT_EQ(back.h, s.h);
    EXPECT_EQ(back.pair[0], s.pair[0]);
    EXPECT_EQ(back.pair[1], s.pair[1]);
    EXPECT_EQ(std::vector<u8>(back.raw, back.raw + 3), (std::vector<u8>{7, 8, 9}));
    r.refuse();
    EXPECT_FALSE(r.ok());
}

}  // namespace
