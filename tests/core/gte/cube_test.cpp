// The cube program run in the interpreter: its RTPT, NCLIP and AVSZ3 results
// equal what the GTE's own functions give for the same model, and the model
// exercises what it should (culled faces, saturated corners).
#include "core/gte/gte.h"
#include "core/interp/exe_run.h"
#include "cube_model.h"
#include "cube_run.h"
#include "core/interp/interp_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include "fixture_missing.h"

#ifdef KELVANE_GTE_CUBE_EXE

namespace {

class GteCube : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        gte_reset();
    }
    void TearDown() override { gte_reset(); }
    // Returns void because ASSERT_* needs it; a failed one leaves this helper only.
    void run_interpreted() {
        std::string message;
        const PsxExeImage image = exe_load_file(KELVANE_GTE_CUBE_EXE, message);
        ASSERT_TRUE(image.valid) << message;
        ASSERT_TRUE(interp_exe_load(&cpu.ctx, image, 0x801FFF00u));
        // The limit bounds a program that never returns, which then fails the check on
        // run.returned.
        const InterpExeRun run = interp_exe_run(&cpu.ctx, 10000000);
        ASSERT_TRUE(run.returned);
        ASSERT_FALSE(run.aborted);
    }
};

TEST_F(GteCube, InterpretedResultsEqualTheGteFunctions) {
    const std::vector<u32> want = cube_expected_results();
    // Clears the GTE's shared state after the expected words are computed, so the interpreted run
    // starts afresh.
    gte_reset();
    run_interpreted();
    const std::vector<u32> got = cube_results_in_ram();
    // Equal sizes are required before the loop indexes both vectors.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "word " << i;
}

TEST_F(GteCube, ModelShowsBothWindingsAndSaturation) {
    const std::vector<u32> r = cube_expected_results();
    int front = 0, back = 0;
    u32 flags = 0;
    for (u32 t = 0; t < CUBE_TRIANGLES; ++t) {
        // Skips the magic and the count: triangle 1 starts at word 2 + 11 = 13. Word 6 is the
        // winding, 7 the depth and 8 RTPT's FLAG.
        const u32* w = &r[2 + t * CUBE_WORDS_PER_TRIANGLE];
        const s32 nclip = static_cast<s32>(w[6]);
        front += nclip > 0;
        back += nclip < 0;
        flags |= w[8];
        EXPECT_GT(w[7], 0u) << "every triangle has a depth";
    }
    // Six and six make up all twelve triangles, so none is seen edge-on with a winding of 0.
    EXPECT_EQ(front, 6) << "half the faces turn towards the camera";
    EXPECT_EQ(back, 6);
    EXPECT_NE(flags, 0u) << "some corner sets a FLAG bit";
}

}  // namespace

#else
// Stands in for both tests when the build provides no cube program.
FIXTURE_MISSING(GteCube, "the GTE cube program (KELVANE_GTE_CUBE_EXE)")
#endif
