// The GL renderer's decisions that need no GPU: the start-up scale, the
// memory budget, the dirty-rectangle list, and the context steps and swap
// interval against the scripted host double.
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/gl_scale.h"
#include "platform/host_window_double.h"

#include <gtest/gtest.h>

#include <vector>

namespace gl_renderer_test {
namespace {

// Exercises, without a GPU, how rectangles are cut to VRAM and joined, how a requested scale
// becomes a final one, and how a renderer start-up fails. The rectangle and scale tests are mostly
// tables whose rows carry an input and the whole expected outcome. The dirty list and the renderer
// state are globals that outlive a test, so the fixtures put back what their tests change. The
// context tests run the real start-up code against a scripted host, then read back the calls it
// recorded.
constexpr u64 kMiB = 1024ull * 1024ull;
constexpr u64 k2GiB = 2048 * kMiB;

// The union rule of the VRAM unions, applied in order to an empty union.
TEST(GlDirtyRectUnion, ClampsToVramAndLeavesOutWhatNothingRemainsOf) {
    struct Step {
        int x0, y0, x1, y1;
        int ux0, uy0, ux1, uy1;  // the union after the step (1024, 512, -1, -1: empty)
    };
    // The rows build on each other because one union is carried through the whole table. In the
    // second row the end column clamps to 1023 while the start stays at 1100, so nothing remains
    // and the union is still empty.
    const Step steps[] = {
        {5, 6, 4, 20, 1024, 512, -1, -1},        // ends before it starts: left out
        {1100, 10, 1200, 20, 1024, 512, -1, -1},  // starts beyond column 1023
        {-5, -7, 3, 2, 0, 0, 3, 2},               // starts clamped to 0
        {900, 500, 1500, 900, 0, 0, 1023, 511},   // ends clamped to 1023 and 511
        {10, 10, 20, 20, 0, 0, 1023, 511},
    };
    // A new rectangle is empty: its start lies past VRAM and its end is -1, so the first real
    // rectangle replaces both by plain minimum and maximum.
    GlGrowRect u;
    for (const Step& s : steps) {
        gl_dirty_rect_union(&u, s.x0, s.y0, s.x1, s.y1);
        EXPECT_EQ(u.x0, s.ux0) << s.x0 << "," << s.y0;
        EXPECT_EQ(u.y0, s.uy0) << s.x0 << "," << s.y0;
        EXPECT_EQ(u.x1, s.ux1) << s.x0 << "," << s.y0;
        EXPECT_EQ(u.y1, s.uy1) << s.x0 << "," << s.y0;
    }
    GlGrowRect grown;
    grown.grow(1000, 500, 1100, 600);  // the same rule
    EXPECT_EQ(grown.x1, 1023);
    EXPECT_EQ(grown.y1, 511);
    // Two rectangles that do not touch still give one box: columns 20-25 and 30-31 become 20-31,
    // including the columns between them.
    GlGrowRect small;
    gl_dirty_rect_union(&small, 30, 40, 31, 40);
    gl_dirty_rect_union(&small, 20, 45, 25, 50);
    EXPECT_EQ(small.x0, 20);
    EXPECT_EQ(small.y0, 40);
    EXPECT_EQ(small.x1, 31);
    EXPECT_EQ(small.y1, 50);
}

TEST(GlScale, ChoiceWithinTextureLimitBudgetAndWindowRule) {
    // Window rule 0 keeps full VRAM at the scale, 1 forces windows, and -1 leaves the choice to
    // the function. With windows, the VRAM target stays at 1x and only the windows take the scale.
    struct Case {
        const char* name;
        int requested, max_dim;
        u64 budget;
        int window_rule;
        int scale, target_scale;
        bool window;
        int reasons;
    };
    // VRAM is 1024 columns wide, so a 16384 limit allows 16x, and a window of 512 rows reaches 32x
    // under the same limit. The reasons are separate bits: asking for 48 reports budget and
    // ceiling too, although the texture limit alone already brings it to 16. A limit or budget of
    // 0 means no limit.
    const Case cases[] = {
        {"one", 1, 16384, k2GiB, -1, 1, 1, false, 0},
        {"zero runs at one", 0, 16384, k2GiB, -1, 1, 1, false, 0},
        {"48 without windows: 16, texture, budget (32 x 32 x 4 MiB) and ceiling", 48, 16384, k2GiB, 0, 16, 16,
         false, GL_CLAMP_TEXTURE | GL_CLAMP_BUDGET | GL_CLAMP_CEILING},
        {"48 with windows: VRAM 1x, windows 32x", 48, 16384, k2GiB, -1, 32, 1, true, GL_CLAMP_TEXTURE},
        {"8 in 64 MiB: 4 (4 x 4 x 4 MiB fits, 5 x 5 x 4 does not)", 8, 16384, 64 * kMiB, 0, 4, 4, false,
         GL_CLAMP_BUDGET},
        {"8 under a 4096 limit: 4", 8, 4096, k2GiB, 0, 4, 4, false, GL_CLAMP_TEXTURE},
        {"8 under a 4096 limit with windows: windows at 8x", 8, 4096, k2GiB, -1, 8, 1, true, 0},
        {"16 under 8192 with windows: windows at 16x", 16, 8192, k2GiB, -1, 16, 1, true, 0},
        {"2 without limits stays full", 2, 0, 0, -1, 2, 2, false, 0},
        {"forced window mode", 2, 16384, k2GiB, 1, 2, 1, true, 0},
    };
    for (const Case& c : cases) {
        const GlScaleChoice got = gl_choose_scale(c.requested, c.max_dim, c.budget, c.window_rule);
        EXPECT_EQ(got.scale, c.scale) << c.name;
        EXPECT_EQ(got.target_scale, c.target_scale) << c.name;
        EXPECT_EQ(got.window_mode, c.window) << c.name;
        EXPECT_EQ(got.reasons, c.reasons) << c.name;
    }
}

// A plain "0" is a valid number and must stay distinct from unusable text: it gives 0, while null,
// empty, signed, spaced or suffixed text gives the 2 GiB default.
TEST(GlScale, BudgetTakesOnlyDigits) {
    EXPECT_EQ(gl_budget_from_env("64"), 64 * kMiB);
    EXPECT_EQ(gl_budget_from_env("0"), 0u);
    for (const char* other : {"64MB", "-5", "+64", "", " 64"}) EXPECT_EQ(gl_budget_from_env(other), k2GiB) << other;
    EXPECT_EQ(gl_budget_from_env(nullptr), k2GiB);
}

// Empties the global dirty list before and after each test, so no rectangle leaks into or out of
// it.
class GlDirtyList : public ::testing::Test {
protected:
    void SetUp() override { vram_dirty_list.count = 0; }
    void TearDown() override { vram_dirty_list.count = 0; }
    // Copies only the entries below the count, in list order, so comparisons also check the order.
    static std::vector<std::vector<int>> entries() {
        std::vector<std::vector<int>> out;
        for (int i = 0; i < vram_dirty_list.count; ++i) {
            const VramDirtyRect& r = vram_dirty_list.rects[i];
            out.push_back({r.x0, r.y0, r.x1, r.y1});
        }
        return out;
    }
};

TEST_F(GlDirtyList, ClampsMergesAndDropsEmptyRectangles) {
    using Rects = std::vector<std::vector<int>>;
    struct Case {
        const char* name;
        Rects marks;
        Rects want;
    };
    // Corners are inclusive, so a rectangle ending at column 9 touches one starting at 10 and they
    // merge. Starting at 11 leaves column 10 unmarked, and both entries stay.
    const Case cases[] = {
        {"far corner clamped", {{0, 0, 2000, 900}}, {{0, 0, 1023, 511}}},
        {"inverted changes nothing", {{10, 5, 9, 5}}, {}},
        {"touching columns merge", {{0, 3, 9, 7}, {10, 3, 19, 7}}, {{0, 3, 19, 7}}},
        {"a gap keeps two", {{0, 3, 9, 7}, {11, 3, 19, 7}}, {{0, 3, 9, 7}, {11, 3, 19, 7}}},
        {"touching rows merge", {{4, 0, 8, 9}, {4, 10, 8, 12}}, {{4, 0, 8, 12}}},
        {"inside an entry", {{0, 0, 100, 100}, {5, 5, 6, 6}}, {{0, 0, 100, 100}}},
        {"containing an entry", {{5, 5, 6, 6}, {0, 0, 100, 100}}, {{0, 0, 100, 100}}},
        // A start outside VRAM is cut to it, never kept for the upload to read.
        {"negative start clamped", {{-8, -2, 3, 4}}, {{0, 0, 3, 4}}},
        {"start beyond the last column dropped", {{1030, 0, 1040, 3}}, {}},
        {"start beyond the last row dropped", {{0, 520, 5, 530}}, {}},
    };
    for (const Case& c : cases) {
        vram_dirty_list.count = 0;
        for (const auto& m : c.marks) gl_mark_dirty_rect(m[0], m[1], m[2], m[3]);
        EXPECT_EQ(entries(), c.want) << c.name;
    }
}

// Sixteen entries fill the list. The next one collapses everything into a single box, here from
// the first rectangle's corner (0, 0) to the last one's (901, 401).
TEST_F(GlDirtyList, SeventeenthRectangleWithoutTheRendererLeavesOneBoundingBox) {
    ASSERT_EQ(gl_renderer_active, 0);
    // Each rectangle is two columns by one row, and the next starts four columns right and two
    // rows down, so none touch and none merge.
    for (int i = 0; i < 16; ++i) gl_mark_dirty_rect(i * 4, i * 2, i * 4 + 1, i * 2);
    ASSERT_EQ(vram_dirty_list.count, 16);
    gl_mark_dirty_rect(900, 400, 901, 401);
    EXPECT_EQ(entries(), (std::vector<std::vector<int>>{{0, 0, 901, 401}}));
}

// Runs the renderer's start-up against the host double with a hidden window, and restores the swap
// interval, failure flag and window pointer that a failed start leaves in the global state.
class GlContextDouble : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host_video_init());
        window_ = host_create_window("gl", 640, 480, HOST_WINDOW_OPENGL | HOST_WINDOW_HIDDEN);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        set_swap_interval(1);
        // Cleared after the interval is set back, so anything that call adds to the counter goes
        // too.
        gl_r.swap_interval_changes = 0;
        gl_start_failed = 0;  // a failed start-up withdraws the backend table
        gl_r.window = nullptr;  // and keeps the window it was given, which the double destroys
    }
    // As a member, the double is in place before SetUp runs and stays until after TearDown.
    HostWindowDoubleScope host;
    HostWindow* window_ = nullptr;
};

// The double answers no entry point: the context is made, the interval is
// applied, and the start-up then fails to the software renderer.
TEST_F(GlContextDouble, AdaptiveIntervalRefusedBecomesOneAndMissingEntryPointsFail) {
    host->refused_swap_intervals = {-1};
    set_swap_interval(-1);  // no context yet: stored only
    EXPECT_EQ(gl_r.swap_interval, -1);
    // With no context the getter answers -2, whatever interval is stored for later.
    EXPECT_EQ(get_swap_interval(), -2);
    EXPECT_TRUE(host->swap_interval_calls.empty());

    testing::internal::CaptureStdout();
    EXPECT_EQ(gl_renderer_init(window_), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The stored -1 is tried once the context exists; the host refuses it, and 1 is applied and
    // stored instead.
    EXPECT_EQ(host->swap_interval_calls, (std::vector<int>{-1, 1}));
    EXPECT_EQ(host->swap_interval, 1);
    EXPECT_EQ(gl_r.swap_interval, 1);
    EXPECT_NE(out.find("kelvane: OpenGL context created (?)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kelvane: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(host->current_context, nullptr);  // released and destroyed
    EXPECT_EQ(get_swap_interval(), -2);
}

TEST_F(GlContextDouble, ContextFailureAndSharedContexts) {
    host->gl_context_fails = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(gl_renderer_init(window_), 0);
    // The whole output is compared, so a failed context must print this line and nothing else.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kelvane: GL context creation failed (Could not create GL context)\n");

    host->gl_context_fails = false;
    ASSERT_NE(host_gl_create_context(window_), nullptr);
    ASSERT_NE(host_gl_create_shared_context(window_), nullptr);
    ASSERT_NE(host_gl_create_context(window_), nullptr);
    // One entry per context made, 1 for a shared one. The failed attempt above left no entry.
    EXPECT_EQ(host->shared_contexts, (std::vector<int>{0, 1, 0}));
}

}  // namespace
}  // namespace gl_renderer_test
