// The GTE register shadow: the screen FIFO's records and their mirror, the
// precise projection and its check, the precise NCLIP area, SWC2 stores and
// MVMVA results.
#include "pgxp_fixture.h"

#include <cmath>

namespace pgxp_test {
namespace gte_shadow {
namespace {

using GteShadow = PgxpTest;

// The casts keep negative coordinates inside their halves: vw(100, -4) is 0xFFFC0064. Without the
// mask, a negative x would overwrite y with its sign bits.
constexpr u32 vw(s32 x, s32 y) { return (static_cast<u32>(y) << 16) | (static_cast<u32>(x) & 0xFFFFu); }

TEST_F(GteShadow, PushesShiftTheFifoAndMirrorSxyp) {
    // Three pushes fill registers 12 to 14 with the oldest in 12. The middle one has depth 0 to
    // show that its record gets flags 3 instead of 7.
    pgxp_push_sxy(fx(1.5), fx(2.5), 100, vw(1, 2));
    pgxp_push_sxy(fx(3.5), fx(4.5), 0, vw(3, 4));
    pgxp_push_sxy(fx(5.5), fx(6.5), 300, vw(5, 6));
    EXPECT_EQ(gte_data(12).x, fx(1.5));
    EXPECT_EQ(gte_data(13).flags, 3) << "depth 0: no depth flag";
    EXPECT_EQ(gte_data(14).flags, 7);
    EXPECT_EQ(gte_data(15).y, fx(6.5)) << "SXYP mirrors SXY2";
    // This fourth push drops the record at 1.5 and moves the one at 3.5 into register 12, where
    // the MFC2 below finds it.
    pgxp_push_sxy(fx(1.0), fx(1.0), 0xFFFF, vw(1, 1));
    EXPECT_EQ(gte_data(14).z, 0xFFFF) << "a far depth stays positive";

    // MFC2 of SXY0 hands the register the first pushed record left.
    pgxp_on_cop2(nullptr, cop2_move(MFC2, 8, 12), vw(3, 4), 0);
    EXPECT_EQ(gpr(8).x, fx(3.5));

    PgxpStats s{};
    pgxp_stats_copy(&s);
    EXPECT_EQ(s.produced, 4u);
}

TEST_F(GteShadow, RegisterWritesAndTheSxyMirrorRule) {
    reg_from_word(8, vw(20, 30), fx(20.25), fx(30.75));
    // The slots start at 0.5, 1.5 and 2.5, so one shift of the FIFO can be recognised: 1.5 and 2.5
    // then stand in registers 12 and 13.
    for (u32 k = 0; k < 3; ++k) pgxp_set_sxy(k, vw(k, k), fx(k + 0.5), fx(k + 0.5), 0, true);

    // MTC2 to SXYP: the data write shifts the FIFO, then the move's record
    // lands in SXY2 and SXYP.
    pgxp_gte_data_written(15, vw(20, 30));
    pgxp_on_cop2(nullptr, cop2_move(MTC2, 8, 15), vw(20, 30), 0);
    EXPECT_EQ(gte_data(12).x, fx(1.5));
    EXPECT_EQ(gte_data(13).x, fx(2.5));
    EXPECT_EQ(gte_data(14).x, fx(20.25));
    EXPECT_EQ(gte_data(15).y, fx(30.75));

    // MTC2 of a plain value to SXY2: SXYP follows.
    alu(itype(ORI, 0, 9, 7), 7, 0, 7);
    pgxp_gte_data_written(14, 7);
    pgxp_on_cop2(nullptr, cop2_move(MTC2, 9, 14), 7, 0);
    EXPECT_EQ(gte_data(15).value, 7u);
    EXPECT_EQ(gte_data(15).x, fx(7.0)) << "ORI of 7 onto r0 gave an exact x";

    pgxp_suspend();
    // The value 99 occurs nowhere else in this test, so finding it in register 12 would mean that
    // the write got through the suspension.
    pgxp_gte_data_written(12, 99);
    EXPECT_NE(gte_data(12).value, 99u) << "ignored while suspended";
    pgxp_resume();
}

TEST_F(GteShadow, PreciseProjection) {
    // X sum 0x64400 (IR1 = 100.25 in 4.12), Z sum 0x100000 (SZ 256), H 256:
    // x = 100.25 * 256 / 256 pixels from OFX.
    s32 x = 0, y = 0;
    // The y sum -0x2000 is -2.0 in 4.12, and H / SZ is 1. The offset 10 << 16 adds ten pixels to
    // x, so the results are 110.25 and -2.
    ASSERT_TRUE(pgxp_precise_projection(0x64400, -0x2000, 0x100000, 12, 100, -2, 256, 256, 10 << 16, 0, 1, 1,
                                        &x, &y));
    EXPECT_EQ(x, fx(110.25));
    EXPECT_EQ(y, fx(-2.0));
    // The last two factors are numerator and denominator of the aspect: 100.25 * 3 / 4 = 75.1875,
    // now without an offset.
    ASSERT_TRUE(pgxp_precise_projection(0x64400, 0, 0x100000, 12, 100, 0, 256, 256, 0, 0, 3, 4, &x, &y));
    EXPECT_EQ(x, static_cast<s32>(std::floor(100.25 * 0.75 * 65536))) << "the aspect applies to x";

    // Each row breaks one condition. 0x10000000 >> 12 is 65536, more than SZ can hold; 512 is
    // exactly twice 256 and already refused; 0xFFF is just under 1.0 in 4.12.
    struct Refusal {
        const char* what;
        s64 z_sum;
        s32 sz;
        u32 h;
        s32 shift;
    } refusals[] = {
        {"saturated SZ", 0x10000000, 0xFFFF, 256, 12},
        {"H at twice SZ", 0x100000, 256, 512, 12},
        {"no sf shift", 0x100000, 256, 256, 0},
        {"depth below one", 0xFFF, 0, 256, 12},
    };
    for (const auto& r : refusals)
        EXPECT_FALSE(pgxp_precise_projection(0, 0, r.z_sum, r.shift, 0, 0, r.sz, r.h, 0, 0, 1, 1, &x, &y)) << r.what;
    // The sum gives 0x64400 >> 12 = 100 but IR1 is 99, so the sum no longer describes the
    // register.
    EXPECT_FALSE(pgxp_precise_projection(0x64400, 0, 0x100000, 12, 99, 0, 256, 256, 0, 0, 1, 1, &x, &y))
        << "IR1 saturated away from the sum";
}

TEST_F(GteShadow, ProjectionCheckWindow) {
    pgxp_set_preserve_projection(true);
    // Accepted though x is 3.9 and y 2.5 away from the integers; the next line is 5.1 away in x
    // and fails.
    EXPECT_TRUE(pgxp_check_projection(fx(103.9), fx(-6.5), vw(100, -4)));
    EXPECT_FALSE(pgxp_check_projection(fx(105.1), fx(50), vw(100, 50)));
    // Only 1.5 away, but 1023 is the limit of the coordinate, so the window does not apply, and
    // 1024 is not 1023.
    EXPECT_FALSE(pgxp_check_projection(fx(1024.5), fx(50), vw(1023, 50))) << "saturated: exact test";
    PgxpStats s{};
    pgxp_stats_copy(&s);
    EXPECT_EQ(s.ppp_produced, 1u);
    EXPECT_EQ(s.ppp_window_fallback, 2u);
}

TEST_F(GteShadow, PreciseNclipNeedsEveryVertex) {
    // Without this, a tolerance could refuse the fraction of 0.9 in the first vertex before any
    // area is computed.
    pgxp_set_tolerance(-1.0f);
    const u32 w[3] = {vw(0, 0), vw(10, 0), vw(0, 1)};
    // The integer corners span an area of 10, the precise ones only 10 * 0.1 + 0.5 * 0.9 = 1.45.
    // In 16.16 the products carry 32 fraction bits and so need s64.
    const s64 x[3] = {fx(0.0), fx(10.0), fx(0.5)}, y[3] = {fx(0.9), fx(0.0), fx(1.0)};
    for (u32 k = 0; k < 3; ++k) pgxp_set_sxy(k, w[k], static_cast<s32>(x[k]), static_cast<s32>(y[k]), 0, true);
    s64 area = 0;
    ASSERT_TRUE(pgxp_precise_nclip(w[0], w[1], w[2], &area));
    // The GTE's own form of the signed area, over the 16.16 positions.
    EXPECT_EQ(area, x[0] * (y[1] - y[2]) + x[1] * (y[2] - y[0]) + x[2] * (y[0] - y[1]));
    EXPECT_GT(area, 0);
    EXPECT_FALSE(pgxp_precise_nclip(w[0], w[1], vw(0, 2), &area)) << "a word that no longer matches";
    // 11.5 truncates to 11 while the word says 10; one such vertex is enough to refuse the whole
    // triangle.
    pgxp_set_sxy(1, w[1], fx(11.5), 0, 0, true);
    EXPECT_FALSE(pgxp_precise_nclip(w[0], w[1], w[2], &area)) << "a vertex off its integer";
    pgxp_alloc_shadow(0);
    pgxp_set_sxy(1, w[1], fx(10.0), 0, 0, true);
    EXPECT_FALSE(pgxp_precise_nclip(w[0], w[1], w[2], &area)) << "not live";
}

TEST_F(GteShadow, SwcStoresAndDisplacedStores) {
    pgxp_push_sxy(fx(40.5), fx(60.5), 90, vw(40, 60));
    pgxp_note_sxy_store(0x80000400, 14);
    View m = word_at(0x80000400);
    EXPECT_EQ(m.x, fx(40.5));
    EXPECT_EQ(m.z, 90);
    pgxp_note_sxy_store(0x80000404, 9);
    EXPECT_FALSE(word_at(0x80000404).current) << "only SXY registers";
    pgxp_pause();
    pgxp_note_sxy_store(0x80000408, 14);
    pgxp_unpause();
    EXPECT_FALSE(word_at(0x80000408).current) << "nothing while paused";

    // The stored word is 2048 to the right of the register's. Bits 0-10 agree, so the record moves
    // along, from 40.5 to 2088.5.
    EXPECT_TRUE(pgxp_store_sxy_moved(0x80000410, 14, vw(40, 60), vw(40 + 2048, 60)));
    m = word_at(0x80000410);
    EXPECT_EQ(m.value, vw(40 + 2048, 60));
    EXPECT_EQ(m.x, fx(40.5 + 2048));
    EXPECT_FALSE(pgxp_store_sxy_moved(0x80000410, 14, vw(40, 60), vw(41, 60))) << "bits 0-10 differ";
    EXPECT_FALSE(pgxp_store_sxy_moved(0x80000412, 14, vw(40, 60), vw(40, 60))) << "unaligned";

    PgxpPerspective p{};
    EXPECT_FALSE(pgxp_sxy_persp(2, vw(40, 60), &p)) << "depth tracking off";
    pgxp_set_depth_enabled(1);
    // Pushed again after depth tracking is switched on, since the switch starts a new generation.
    // The perspective values set next belong to this newest entry, and slot 3 mirrors it.
    pgxp_push_sxy(fx(40.5), fx(60.5), 90, vw(40, 60));
    const PgxpPerspective given{1.5f, 2.5f, 3.5f, 4.5f};
    pgxp_set_sxy_persp(&given);
    ASSERT_TRUE(pgxp_sxy_persp(3, vw(40, 60), &p));
    EXPECT_EQ(p.z, 3.5f);
    EXPECT_FALSE(pgxp_sxy_persp(4, vw(40, 60), &p));
}

TEST_F(GteShadow, DirectSlotAccess) {
    // Without the stamp the slot can still be read through pgxp_get_sxy, which reports it as
    // invalid, but pgxp_sxy_xy refuses it.
    pgxp_set_sxy(1, 5, fx(5.5), fx(6.5), 0, false);
    u32 v = 0;
    s32 x = 0;
    bool valid = true;
    ASSERT_TRUE(pgxp_get_sxy(1, &v, &x, nullptr, nullptr, &valid));
    EXPECT_FALSE(valid) << "written without a stamp";
    EXPECT_EQ(x, fx(5.5));
    EXPECT_FALSE(pgxp_sxy_xy(1, &x, nullptr));
    pgxp_set_sxy(1, 5, fx(5.5), fx(6.5), 0, true);
    EXPECT_TRUE(pgxp_sxy_xy(1, &x, nullptr));
    // The slot holds word 5. With the flag true the caller's 6 is compared and refused; with false
    // the word is ignored.
    EXPECT_FALSE(pgxp_sxy_xy_checked(1, 6, true, &x, nullptr));
    EXPECT_TRUE(pgxp_sxy_xy_checked(1, 6, false, &x, nullptr));
    EXPECT_FALSE(pgxp_get_sxy(4, &v, &x, nullptr, nullptr, &valid));
}

class GteShadowCpu : public PgxpTest {
protected:
    // CPU mode is set after the base SetUp, whose module reset would otherwise come after the
    // switch.
    void SetUp() override {
        PgxpTest::SetUp();
        pgxp_set_cpu_mode(true);
    }
    // An MVMVA of the rotation matrix (identity but for a precise RT11)
    // applied to V0 = (vx, 0, 0).
    static PgxpMvmvaInput identity_times(s16 vx, u32 cv, u32 shift) {
        // Builds the integer results that go with the input: for vx = 8 and shift 12 the sum
        // 0x8000 gives MAC1 = 8. With shift 0 the same sum exceeds 0x7FFF, so IR1 is clamped and
        // flag bit 24 is set.
        PgxpMvmvaInput in{};
        in.translation_sel = cv;
        in.shift = shift;
        in.matrix[0] = in.matrix[4] = in.matrix[8] = 0x1000;
        in.vector[0] = vx;
        const s64 sum = 0x1000ll * vx;
        in.mac[0] = static_cast<s32>(sum >> shift);
        in.ir[0] = in.mac[0] > 0x7FFF ? 0x7FFF : in.mac[0];
        if (in.mac[0] > 0x7FFF) in.flag |= 1u << 24;
        return in;
    }
    // RT11 = 0x1000 + 0.5 as a precise control record.
    static void precise_rt11() {
        reg_from_word(8, 0x1000, fx(4096.5), 0);
        pgxp_on_cop2(nullptr, cop2_move(CTC2, 8, 0), 0x1000, 0);
    }
    static double mac1_scalar(u32 integer) {
        // Takes MAC1 through general register 10, since scalar_of reads a CPU register. NaN means
        // that no precise value came along.
        pgxp_on_cop2(nullptr, cop2_move(MFC2, 10, 25), integer, 0);
        return scalar_of(10, integer);
    }
};

TEST_F(GteShadowCpu, MvmvaGivesPreciseResults) {
    precise_rt11();
    PgxpMvmvaInput in = identity_times(8, 3, 12);
    pgxp_gte_mvmva(&in);
    EXPECT_EQ(mac1_scalar(8), 4096.5 * 8 / 4096) << "8.0009765625";

    in = identity_times(1, 3, 0);
    pgxp_gte_mvmva(&in);
    EXPECT_EQ(mac1_scalar(0x1000), 4096.5) << "without sf nothing is divided";
    // The scalar travels apart from the position flags: the record shows no valid x, yet the value
    // above was precise.
    EXPECT_EQ(gte_data(25).flags, 0) << "MAC1's record is plain";
}

TEST_F(GteShadowCpu, FarColourTranslationLeavesSixPlainRecords) {
    precise_rt11();
    PgxpMvmvaInput in = identity_times(8, 2, 12);
    pgxp_gte_mvmva(&in);
    // IR1 to IR3 and MAC1 to MAC3. Their records are current, so the integers are known, but they
    // carry nothing precise.
    for (u32 r : {9u, 10u, 11u, 25u, 26u, 27u}) {
        EXPECT_TRUE(gte_data(r).current) << r;
        EXPECT_EQ(gte_data(r).flags, 0) << r;
    }
    EXPECT_TRUE(std::isnan(mac1_scalar(8)));
    in = identity_times(8, 3, 12);
    in.matrix_sel = 3;
    pgxp_gte_mvmva(&in);
    EXPECT_TRUE(std::isnan(mac1_scalar(8))) << "the reserved matrix";
}

TEST_F(GteShadowCpu, CommandStartDropsIrAndMacScalars) {
    precise_rt11();
    struct Case {
        u32 op;
        bool kept;
    } cases[] = {{0x06, true}, {0x12, true}, {0x2D, true}, {0x2E, true}, {0x28, false}, {0x01, false}};
    for (const auto& k : cases) {
        // The product is computed again for every row, because a command that drops the scalars
        // would leave the next row nothing to keep. The precise RT11 is set up only once.
        PgxpMvmvaInput in = identity_times(8, 3, 12);
        pgxp_gte_mvmva(&in);
        pgxp_gte_command_start(k.op);
        EXPECT_EQ(!std::isnan(mac1_scalar(8)), k.kept) << std::hex << k.op;
    }
}

}  // namespace
}  // namespace gte_shadow
}  // namespace pgxp_test
