// The render thread's executor on a ring with a held-back render thread (no
// GL): stale presents alternate between skipped and shown, and ids without
// a command are consumed without effect; the texture-pack session's readers
// and setters park the render thread before they touch the session.
#include "gl/gl_internal.h"
#include "gl/gl_frame.h"
#include "gl/present/present_queue.h"
#include "gl/present/present_thread.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "gl/hd_textures.h"
#include "textures/hd_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace render_execute_test {

std::atomic<bool> gate_open{false};
std::atomic<int> executed{0};

// The real executor, held back before the first record until the gate opens.
void gated_execute(void* ctx, const RenderCommandHeader* h, const void* payload) {
    while (!gate_open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    render_execute_command(ctx, h, payload);
    executed.fetch_add(1);
}
void no_context(void*, int) {}

class RenderExecute : public ::testing::Test {
protected:
    std::vector<u16> vram_main = std::vector<u16>(1024 * 512, 0);
    std::vector<u16> shadow = std::vector<u16>(1024 * 512, 0);
    void SetUp() override {
        gate_open = false;
        executed = 0;
        const RenderWorkerConfig c{RENDER_RING_MIN_BYTES, 8, gated_execute, no_context, nullptr, nullptr};
        ASSERT_EQ(render_worker_start(&c), 1);
        render_thread_attach_for_tests(vram_main.data(), shadow.data());
    }
    void TearDown() override {
        gate_open = true;
        render_worker_stop();
        render_thread_detach_for_tests();
    }
    static void put(s16 op, std::vector<s32> words, s16 tag = 0) {
        void* p = render_ring_reserve(op, tag, static_cast<u32>(words.size() * 4));
        ASSERT_NE(p, nullptr);
        std::memcpy(p, words.data(), words.size() * 4);
        render_ring_commit();
    }
};

// Six frames queued before the render thread runs: while it is two or more
// frames behind, every other present is skipped.
TEST_F(RenderExecute, StalePresentsAlternateBetweenSkippedAndShown) {
    const u64 stale_before = render_presents_stale();
    const s32 args[6] = {0, 0, 320, 240, 0, 0};
    for (int frame = 0; frame < 6; ++frame) {
        ASSERT_EQ(present_queue_with_images(RENDER_CMD_PRESENT_OVERSIZE, 6, args), 1);
        render_ring_end_frame();
    }
    gate_open = true;
    render_ring_drain();
    // In flight at the six presents: 5, 4, 3, 2, 1, 0 -> skip, show, skip, show, show, show.
    EXPECT_EQ(render_presents_stale() - stale_before, 2u);
}

TEST_F(RenderExecute, IdsWithoutACommandAreConsumedWithoutEffect) {
    const GlDrawState before = gl_state;
    for (s16 op : {s16{35}, s16{42}, s16{999}}) put(op, {1, 2, 3, 4, 5, 6}, RENDER_TAG_WIDE);
    gate_open = true;
    render_ring_drain();
    EXPECT_EQ(executed.load(), 3);
    EXPECT_EQ(std::memcmp(&before, &gl_state, sizeof before), 0);
    EXPECT_EQ(gl_prim_wide.prim_wide, 0);
}

// Each operation runs with the ring drained and the context on the calling
// thread, under its own name in the acquire log.
TEST_F(RenderExecute, TextureSessionOperationsParkTheRenderThreadFirst) {
    const struct {
        const char* label;
        void (*run)();
    } cases[] = {
        {"hd_diag", [] { HdDiag d; hd_diag(&d); }},
        {"hd_set_dump", [] { hd_set_dump(0); }},
        {"set_hd_texture_mode", [] { set_hd_texture_mode(0); }},
        {"clear_hd_texture_cache", [] { clear_hd_texture_cache(); }},
    };
    for (const auto& c : cases) {
        gate_open = false;
        executed = 0;
        put(999, {1});
        std::thread opener([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            gate_open = true;
        });
        c.run();
        const int ran = executed.load();
        opener.join();
        EXPECT_EQ(ran, 1) << c.label << ": the queued record ran first";
        RenderAcquireRecord last{};
        ASSERT_EQ(render_recent_acquires(&last, 1), 1) << c.label;
        EXPECT_STREQ(last.reason, c.label);
        render_release_context();
    }
}

TEST(PresentThreadSettings, SlotCountsAreKeptWithinTwoToFour) {
    const int cases[][2] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {9, 4}};
    for (const auto& c : cases) {
        present_thread_configure(true, c[0]);
        EXPECT_EQ(present_thread_configured_slots(), c[1]) << c[0];
    }
    present_thread_configure(false, 3);
}

}  // namespace render_execute_test
