// The threaded backend table's records, caught by a fake render thread (no
// GL): payload bytes against the record layouts, the primitive tags, the
// emulation side's draw-area shadow, and the sync point a refused
// reservation takes instead of losing the operation.
#include "gl/thread/gl_threaded.h"
#include "gl/present/present_queue.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "shell/osd/osd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace render_records_test {

// Runs the threaded backend table against a worker whose execute callback only stores what it
// receives, so the tests can compare queued bytes without a GL context. A test calls table
// operations or queues a present on its own thread. The worker passes each record to the callback,
// which appends a copy to a shared list under a mutex. The fixture then drains the ring before it
// copies that list, so the comparison sees everything queued so far. The last test covers the
// other route, where an operation runs directly and leaves no record.
struct Record {
    s16 op;
    s16 tag;
    std::vector<u8> payload;
};

std::mutex records_lock;
std::vector<Record> records;

// Runs on the worker's thread, hence the lock. The payload is copied into a vector, so a kept
// record does not depend on the ring's memory.
void catch_record(void*, const RenderCommandHeader* h, const void* payload) {
    const u8* p = static_cast<const u8*>(payload);
    std::lock_guard<std::mutex> hold(records_lock);
    records.push_back({h->op, h->tag, std::vector<u8>(p, p + h->payload_bytes)});
}
void no_context(void*, int) {}

// Spells each word low byte first, so 0x112233 becomes 33 22 11 00.
std::vector<u8> bytes_of_words(std::initializer_list<u32> words) {
    std::vector<u8> out;
    for (u32 w : words)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(w >> (8 * i)));
    return out;
}

class RenderRecords : public ::testing::Test {
protected:
    std::vector<u16> vram_main = std::vector<u16>(1024 * 512, 0);
    std::vector<u16> shadow = std::vector<u16>(1024 * 512, 0);
    void SetUp() override {
        // Cleared without the lock, which is fine only because the worker has not started yet.
        records.clear();
        const RenderWorkerConfig c{RENDER_RING_MIN_BYTES * 8, 1, catch_record, no_context, nullptr, nullptr};
        ASSERT_EQ(render_worker_start(&c), 1);
        render_thread_attach_for_tests(vram_main.data(), shadow.data());
    }
    void TearDown() override {
        // The worker stops before the VRAM is detached, since both vectors die with the fixture.
        // Refusals are switched off again so they cannot reach the next test.
        render_worker_stop();
        render_thread_detach_for_tests();
        render_ring_refuse_reservations_for_tests(0);
        sw_attach_vram(nullptr);
    }
    // Drain first, then lock: holding the mutex while draining would deadlock with the callback,
    // which needs it to finish a record.
    static std::vector<Record> drained() {
        render_ring_drain();
        std::lock_guard<std::mutex> hold(records_lock);
        return records;
    }
};

TEST_F(RenderRecords, PayloadBytesFollowTheLayouts) {
    const RendererBackendOps& t = *gl_threaded_ops();
    t.draw_textured_shaded_triangle(1, 2, 3, 4, 0x112233, 5, 6, 7, 8, 0x445566, 9, 10, 11, 12, 0x778899, 0x3F, 0x1F0,
                                    0xFFFF, 1);
    const u16 pixels[6] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x8000};
    t.oversize_upload(100, 200, 3, 2, pixels);
    t.oversize_upload(0, 0, 0, 5, pixels);  // nothing to copy: the head alone
    const std::vector<Record> r = drained();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].op, RENDER_CMD_DRAW_TEXTURED_SHADED_TRIANGLE);
    EXPECT_EQ(r[0].tag, 0);
    EXPECT_EQ(r[0].payload, bytes_of_words({1, 2, 3, 4, 0x112233, 5, 6, 7, 8, 0x445566, 9, 10, 11, 12, 0x778899, 0x3F,
                                            0x1F0, 0xFFFF, 1}));
    // 19 arguments of 4 bytes each make 76.
    EXPECT_EQ(r[0].payload.size(), 76u);
    EXPECT_EQ(r[1].op, RENDER_CMD_OVERSIZE_UPLOAD);
    // Four head words, then 3 x 2 pixels of two bytes, low byte first: 16 + 12 = 28 bytes.
    std::vector<u8> upload = bytes_of_words({100, 200, 3, 2});
    for (u16 px : pixels) {
        upload.push_back(static_cast<u8>(px));
        upload.push_back(static_cast<u8>(px >> 8));
    }
    EXPECT_EQ(r[1].payload, upload);
    EXPECT_EQ(r[2].payload, bytes_of_words({0, 0, 0, 5}));
}

TEST_F(RenderRecords, ThePresentHeadCarriesTheArgumentsAndTheMenuImage) {
    const s32 args[6] = {0, 16, 320, 240, 1, 0};
    ASSERT_EQ(present_queue_with_images(RENDER_CMD_PRESENT_OVERSIZE, 6, args), 1);
    savestate_menu_set(true, 0);
    const u32* px = nullptr;
    int w = 0, h = 0;
    ASSERT_TRUE(savestate_menu_render(&px, &w, &h));
    // Only the first four arguments are passed, so the 1 in args[4] must not show up in the
    // record; the unused argument words are expected to be 0.
    ASSERT_EQ(present_queue_with_images(RENDER_CMD_PRESENT_OVERSIZE_WIDE, 4, args), 1);
    savestate_menu_set(false, 0);
    const std::vector<Record> r = drained();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].op, RENDER_CMD_PRESENT_OVERSIZE);
    // visible, flags, 4 widths, 4 heights, slide 0.0f, 8 arguments, count.
    EXPECT_EQ(r[0].payload, bytes_of_words({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 320, 240, 1, 0, 0, 0, 6}));
    EXPECT_EQ(r[1].op, RENDER_CMD_PRESENT_OVERSIZE_WIDE);
    // An assert, because the slice and the memcmp below would read past a shorter payload. The
    // head is 20 words, 80 bytes, followed by w x h pixels of 4 bytes.
    ASSERT_EQ(r[1].payload.size(), 80u + static_cast<size_t>(w) * h * 4);
    const std::vector<u8> head(r[1].payload.begin(), r[1].payload.begin() + 80);
    // The menu image takes the fourth width and the fourth height; the other three slots stay 0.
    EXPECT_EQ(head, bytes_of_words({1, 8, 0, 0, 0, static_cast<u32>(w), 0, 0, 0, static_cast<u32>(h), 0, 0, 16, 320,
                                    240, 0, 0, 0, 0, 4}));
    EXPECT_EQ(std::memcmp(r[1].payload.data() + 80, px, static_cast<size_t>(w) * h * 4), 0);
}

TEST_F(RenderRecords, PrimitiveTags) {
    struct Case {
        const char* name;
        int width, classification, hud, path, found;
        s16 tag;
    };
    // Expected tags: bit 0 is set once there is a wide width and classification is on. In HUD-tag
    // mode the low two bits of the path sit above bit 1: path 2 gives 1 + (2 << 2) = 9, and path 7
    // is cut to 3, giving 1 + (3 << 2) = 13. Otherwise a found packet tag adds 2.
    const Case cases[] = {
        {"no wide surface", 0, 1, 1, 2, 1, 0},
        {"classification off", 640, 0, 1, 2, 1, 0},
        {"HUD-tag mode, wide path 2", 640, 1, 1, 2, 0, 9},
        {"HUD-tag mode, wide path 7 keeps two bits", 640, 1, 1, 7, 0, 13},
        {"packet tag found", 640, 1, 0, 0, 1, 3},
        {"packet tag not found", 640, 1, 0, 0, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gl_primitive_tag(c.width, c.classification, c.hud, c.path, c.found), c.tag) << c.name;
}

TEST_F(RenderRecords, TheDrawAreaGetterAnswersBeforeTheRenderThreadRuns) {
    const RendererBackendOps& t = *gl_threaded_ops();
    t.set_draw_area(10, 20, 300, 200);
    int l = 0, top = 0, r = 0, b = 0;
    // The catching callback never applies a draw area, so these values can only come from the
    // emulation side. The single record below shows that the getter queued nothing.
    t.get_draw_area(&l, &top, &r, &b);
    EXPECT_EQ((std::vector<int>{l, top, r, b}), (std::vector<int>{10, 20, 300, 200}));
    EXPECT_EQ(drained().size(), 1u);
}

TEST_F(RenderRecords, ARefusedReservationTakesTheContextAndStillFills) {
    const RendererBackendOps& t = *gl_threaded_ops();
    render_ring_refuse_reservations_for_tests(1);
    t.fill(8, 4, 2, 2, 0x7C1F);
    EXPECT_EQ(render_context_held(), 1);
    RenderAcquireRecord log[1];
    ASSERT_EQ(render_recent_acquires(log, 1), 1);
    EXPECT_STREQ(log[0].reason, "fill");
    // The fill covers columns 8 to 9 of rows 4 to 5, with 1024 pixels to a row; these two checks
    // are its opposite corners. The callback draws nothing, so the pixels come from the direct
    // route.
    EXPECT_EQ(vram_main[4 * 1024 + 8], 0x7C1F);
    EXPECT_EQ(vram_main[5 * 1024 + 9], 0x7C1F);
    t.fill(0, 0, 1, 1, 0x1234);  // held: direct, no record
    EXPECT_EQ(vram_main[0], 0x1234);
    // Empty also proves that the refused fill was not queued later as well.
    EXPECT_TRUE(drained().empty());
}

}  // namespace render_records_test
