// The pure-C parts of the guest library, built for the host: fixed-point
// maths, ordering tables and the packet arena, GP0 packet builders, the
// memory-card file layout and pad decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "card.h"
#include "fixed.h"
#include "ot.h"
#include "pad.h"
#include "prim.h"
}

namespace {

TEST(GuestFixed, SineStaysWithinAUnitAndAQuarterOfTheTrueValueAtEveryAngle) {
    for (int32_t a = -FX_TURN; a < 2 * FX_TURN; ++a) {
        const double want = 4096.0 * std::sin(2.0 * M_PI * a / FX_TURN);
        ASSERT_LE(std::fabs(fx_sin(a) - want), 1.25) << "angle " << a;
        ASSERT_LE(std::fabs(fx_cos(a) - 4096.0 * std::cos(2.0 * M_PI * a / FX_TURN)), 1.25) << "angle " << a;
    }
    EXPECT_EQ(fx_sin(0), 0);
    EXPECT_EQ(fx_sin(1024), 4096);
    EXPECT_EQ(fx_sin(3072), -4096);
    EXPECT_EQ(fx_cos(2048), -4096);
}

TEST(GuestFixed, RotationsAreOrthonormalAndTurnTheRightWay) {
    const int32_t angles[][3] = {{0, 0, 0}, {100, 200, 300}, {1024, 0, 0}, {0, 1024, 0}, {3000, 1500, 700}};
    for (const auto& a : angles) {
        Matrix m;
        fx_rotation(&m, a[0], a[1], a[2]);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                int32_t dot = 0;
                for (int k = 0; k < 3; ++k) dot += m.m[r][k] * m.m[c][k];
                EXPECT_NEAR(dot >> 12, r == c ? 4096 : 0, 12) << a[0] << "," << a[1] << "," << a[2];
            }
    }
    // A quarter turn about Y takes +z (ahead) to +x (right).
    Matrix yaw;
    fx_rotation(&yaw, 0, 1024, 0);
    const LVec ahead = {0, 0, 1000};
    LVec out;
    fx_apply(&out, &yaw, &ahead);
    EXPECT_EQ(out.x, 1000);
    EXPECT_EQ(out.y, 0);
    EXPECT_EQ(out.z, 0);
    // Turning back undoes it.
    Matrix back, both;
    fx_rotation(&back, 0, -1024, 0);
    fx_mul_matrix(&both, &back, &yaw);
    EXPECT_EQ(both.m[0][0], 4096);
    EXPECT_EQ(both.m[0][2], 0);
    EXPECT_EQ(both.m[2][2], 4096);
}

// Host memory for a table and its packets, inside one 16 MiB window so the
// 24-bit links can be followed back to host pointers.
struct Window {
    uint32_t* words = static_cast<uint32_t*>(std::aligned_alloc(1 << 20, 1 << 20));
    ~Window() { std::free(words); }
    uint32_t* follow(uint32_t link) const {
        return reinterpret_cast<uint32_t*>((reinterpret_cast<uintptr_t>(words) & ~uintptr_t{0xFFFFFF}) | link);
    }
    // The packets in the order the DMA sends them: from the last entry on,
    // skipping the empty tags of the table itself. Each as (first word, size).
    std::vector<std::pair<uint32_t, uint32_t>> walk(uint32_t* ot, size_t length) const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        uint32_t link = ot_link(&ot[length - 1]);
        for (int guard = 0; link != OT_END && guard < 10000; ++guard) {
            const uint32_t* node = follow(link);
            if (node[0] >> 24) out.emplace_back(node[1], node[0] >> 24);
            link = node[0] & 0xFFFFFF;
        }
        return out;
    }
};

TEST(GuestOrderingTable, DrawsFarEntriesFirstAndEachEntryLastInFirstOut) {
    Window w;
    uint32_t* ot = w.words;
    const size_t length = 8;
    PacketArena arena;
    arena_init(&arena, w.words + 16, 1000);
    ot_clear(ot, length);
    EXPECT_EQ(ot[0], OT_END);
    EXPECT_TRUE(w.walk(ot, length).empty());

    struct Add {
        int32_t depth;
        uint32_t marker;
    } adds[] = {{3, 0xA}, {6, 0xB}, {3, 0xC}, {-5, 0xD}, {100, 0xE}, {0, 0xF}};
    for (const Add& a : adds) {
        uint32_t* p = arena_alloc(&arena, 2);
        ASSERT_NE(p, nullptr);
        p[1] = a.marker;
        p[2] = 0;
        ot_add(ot, length, a.depth, p, 2);
    }
    // 100 clamps to entry 7, -5 to entry 0; within entry 3 and entry 0 the
    // packet added last comes first.
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {0xE, 2}, {0xB, 2}, {0xC, 2}, {0xA, 2}, {0xF, 2}, {0xD, 2}};
    EXPECT_EQ(w.walk(ot, length), want);
}

TEST(GuestOrderingTable, ArenaRefusesWhatDoesNotFit) {
    uint32_t words[10];
    PacketArena arena;
    arena_init(&arena, words, 10);
    EXPECT_EQ(arena_alloc(&arena, 256), nullptr);  // larger than a tag can count
    uint32_t* a = arena_alloc(&arena, 4);
    EXPECT_EQ(a, words);
    EXPECT_EQ(arena_alloc(&arena, 5), nullptr);    // 6 words needed, 5 left
    EXPECT_EQ(arena_alloc(&arena, 4), words + 5);
    EXPECT_EQ(arena_alloc(&arena, 0), nullptr);
    arena_reset(&arena);
    EXPECT_EQ(arena_alloc(&arena, 9), words);
}

TEST(GuestPrims, FieldEncoders) {
    EXPECT_EQ(gp_tpage(640, 0, 2, 0), 10u | 2u << 7);
    EXPECT_EQ(gp_tpage(768, 256, 0, 2), 12u | 1u << 4 | 2u << 5);
    EXPECT_EQ(gp_clut(768, 256), 48u | 256u << 6);
    EXPECT_EQ(gp_xy(-3, 5), 0x0005FFFDu);
    EXPECT_EQ(gp_uv(63, 64), 0x403Fu);
    EXPECT_EQ(gp_rgb(1, 2, 3), 0x030201u);
    EXPECT_EQ(gp_rgb15(255, 0, 8), 0x041Fu);
}

TEST(GuestPrims, PacketsHoldTheCommandWordsTheGpuExpects) {
    const ScreenXY xy[4] = {gp_xy(1, 2), gp_xy(3, 4), gp_xy(5, 6), gp_xy(7, 8)};
    const uint32_t uv[4] = {0x0000, 0x003F, 0x3F3F, 0x3F00};
    uint32_t p[16] = {};
    ASSERT_EQ(prim_tex_tri(p, 0x808080, xy, uv, 0x1234, 0x0105), 7u);
    const uint32_t tri[] = {0x24808080, xy[0], 0x12340000, xy[1], 0x0105003F, xy[2], 0x3F3F};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(p[1 + i], tri[i]) << i;

    ASSERT_EQ(prim_tex_quad(p, 0x102030, xy, uv, 0, 0), 9u);
    EXPECT_EQ(p[1], 0x2C102030u);
    EXPECT_EQ(p[8], xy[3]);
    EXPECT_EQ(p[9], 0x3F00u);

    ASSERT_EQ(prim_flat_tri(p, 0xFF0000, xy), 4u);
    EXPECT_EQ(p[1], 0x20FF0000u);

    ASSERT_EQ(prim_sprite(p, gp_tpage(768, 0, 0, 0) | 0x600, 10, 20, 8, 10, 0x1008, 0x4030, 0x808080), 5u);
    EXPECT_EQ(p[1], 0xE100000Cu);  // bits 9-10 belong to GP0(E1h) only through the caller
    EXPECT_EQ(p[2], 0x64808080u);
    EXPECT_EQ(p[3], gp_xy(10, 20));
    EXPECT_EQ(p[4], 0x40301008u);
    EXPECT_EQ(p[5], 0x000A0008u);

    ASSERT_EQ(prim_tile(p, 0, 0, 320, 12, 0x202020, 1), 3u);
    EXPECT_EQ(p[1], 0x62202020u);
    ASSERT_EQ(prim_tile(p, 0, 0, 320, 12, 0x202020, 0), 3u);
    EXPECT_EQ(p[1], 0x60202020u);
    EXPECT_EQ(p[3], 0x000C0140u);
}

TEST(GuestCardFile, BuildsTheTitleIconAndDataFrames) {
    uint8_t file[3 * CARD_FRAME];
    const uint32_t data[2] = {0x43534948, 1234};
    card_build_file(file, "KELVANE DEMO", data, sizeof data);
    EXPECT_EQ(file[0], 'S');
    EXPECT_EQ(file[1], 'C');
    EXPECT_EQ(file[2], 0x11);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file + 4)), "KELVANE DEMO");
    EXPECT_EQ(file[0x60] | file[0x61] << 8, 0);  // colour 0 transparent
    // Icon row 1: pixel 0 transparent (low nibble), pixel 1 border (high nibble).
    EXPECT_EQ(file[CARD_FRAME + 8], 0x20);
    const uint8_t* frame = card_file_data(file);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(std::memcmp(frame, data, sizeof data), 0);
    EXPECT_EQ(frame[sizeof data], 0);

    file[2] = 0x14;  // not an icon mode the card manager accepts
    EXPECT_EQ(card_file_data(file), nullptr);
    file[2] = 0x11;
    file[0] = 'X';
    EXPECT_EQ(card_file_data(file), nullptr);

    // Data past one frame is cut, never written beyond the file.
    std::vector<uint8_t> big(300, 0xAB);
    uint8_t guarded[3 * CARD_FRAME + 4];
    std::memset(guarded, 0x55, sizeof guarded);
    card_build_file(guarded, "X", big.data(), big.size());
    EXPECT_EQ(guarded[3 * CARD_FRAME - 1], 0xAB);
    EXPECT_EQ(guarded[3 * CARD_FRAME], 0x55);
}

TEST(GuestPad, DecodesButtonsActiveHighAndIgnoresMissingPads) {
    struct Case {
        const char* name;
        uint8_t buffer[4];
        uint16_t want;
    } cases[] = {
        {"nothing held", {0x00, 0x41, 0xFF, 0xFF}, 0},
        {"start and cross", {0x00, 0x41, 0xF7, 0xBF}, PAD_START | PAD_CROSS},
        {"up and left", {0x00, 0x41, 0x6F, 0xFF}, PAD_UP | PAD_LEFT},
        {"no pad", {0xFF, 0x41, 0x00, 0x00}, 0},
        {"no data halfwords", {0x00, 0x40, 0x00, 0x00}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(pad_decode(c.buffer), c.want) << c.name;
}

}  // namespace
