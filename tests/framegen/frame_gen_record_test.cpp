// Recording on synthetic ring streams: records built by hand from the ring's
// payload layouts and fed to the recorder in order, as the render thread
// does before executing each; the vertex hint's bytes caught from a ring
// run by a fake render thread.
#include "framegen/frame_gen_list.h"
#include "framegen/frame_gen_record.h"
#include "framegen/frame_gen_render.h"
#include "framegen/frame_gen_settings.h"
#include "framegen/frame_gen_stats.h"
#include "framegen/framegen.h"
#include "gl/gl_internal.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace frame_gen_record_test {

// FNV-1a over bytes, written here apart from the recorder's hash.
u32 fnv_bytes(std::initializer_list<u32> words, u32 h = 0x811C9DC5u) {
    for (u32 w : words)
        for (int b = 0; b < 4; ++b) h = (h ^ ((w >> (8 * b)) & 0xFF)) * 16777619u;
    return h;
}

class FrameGenRecording : public ::testing::Test {
protected:
    void SetUp() override {
        frame_gen_record_reset_for_tests();
        frame_gen_settings_reset_for_tests();
        frame_gen_plan() = FrameGenPlan{};
        gl_state = GlDrawState{};
        frame_gen_recording_reset();
    }
    void TearDown() override {
        frame_gen_set_alloc_limit_for_tests(0);
        frame_gen_record_reset_for_tests();
        frame_gen_settings_reset_for_tests();
        frame_gen_plan() = FrameGenPlan{};
        gl_state = GlDrawState{};
    }

    // One record: header and payload words, as the ring hands them over;
    // then the part of its execution the recorder reads back (the drawing
    // area).
    static void feed_bytes(s16 op, const void* payload, u32 bytes, s16 tag = 0) {
        RenderCommandHeader h{};
        h.op = op;
        h.tag = tag;
        h.payload_bytes = bytes;
        h.size = (bytes + 31) & ~15u;
        frame_gen_record_command(&h, payload);
        if (op == RENDER_CMD_SET_DRAW_AREA) {
            s32 a[4];
            std::memcpy(a, payload, sizeof a);
            gl_state.draw_left = a[0];
            gl_state.draw_top = a[1];
            gl_state.draw_right = a[2];
            gl_state.draw_bottom = a[3];
        }
    }
    static void feed(s16 op, std::initializer_list<s32> words, s16 tag = 0) {
        const std::vector<s32> w(words);
        feed_bytes(op, w.data(), static_cast<u32>(w.size() * 4), tag);
    }
    static void area(s32 l, s32 t, s32 r, s32 b) { feed(RENDER_CMD_SET_DRAW_AREA, {l, t, r, b}); }
    static void flat(s32 x0, s32 y0, s32 x1, s32 y1, s32 x2, s32 y2, s32 colour = 0x1F) {
        feed(RENDER_CMD_DRAW_FLAT_TRIANGLE, {x0, y0, x1, y1, x2, y2, colour});
    }
    static void hint(std::initializer_list<s32> xy, u32 key_base = 100) {
        FrameGenVertexHint v{};
        for (int k = 0; k < 3; ++k) {
            v.keys[k] = key_base + k;
            v.h[k] = 300;
            for (int c = 0; c < 3; ++c) v.xyz[3 * k + c] = 1000 * (k + 1) + c;
        }
        int i = 0;
        for (s32 c : xy) v.xy[i++] = c;
        feed_bytes(RENDER_CMD_FRAME_GEN_VERTICES, &v, sizeof v);
    }
    static FrameGenRecordedFrame& in_progress() { return *frame_gen_record(frame_gen_pool().recording); }
    static const FrameGenPrimitive& last_primitive() { return frame_gen_primitives()[frame_gen_primitive_count() - 1]; }
};

TEST_F(FrameGenRecording, RecordsExactlyTheDrawingCommandsAsAlignedEntries) {
    const std::vector<u8> zeros(sizeof(RenderProjectedPayload), 0);
    std::vector<int> recorded;
    for (int op = 1; op <= RENDER_CMD_LAST; ++op) {
        const s32 before = in_progress().count;
        feed_bytes(static_cast<s16>(op), zeros.data(), static_cast<u32>(zeros.size()));
        if (in_progress().count != before) recorded.push_back(op);
    }
    // Copies, pokes, uploads, presents, frame ends, hints and the other
    // non-drawing commands stay out.
    const std::vector<int> drawing = {1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                      20, 21, 23, 24, 25, 26, 27, 28, 33, 39, 41};
    EXPECT_EQ(recorded, drawing);
    u64 mask = 0;
    for (int op : drawing) mask |= u64{1} << op;
    EXPECT_EQ(mask, 0x2821fb3fefeull);

    // An entry: id, tag, payload bytes, the payload padded to four bytes.
    frame_gen_recording_reset();
    const u8 six[6] = {1, 2, 3, 4, 5, 6};
    feed_bytes(RENDER_CMD_SET_TEXTURE_WINDOW, six, 6, 0x0102);
    feed(RENDER_CMD_SET_DITHER, {1});
    const FrameGenRecordedFrame& r = in_progress();
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(r.offsets[0], 0u);
    EXPECT_EQ(r.offsets[1], 16u);
    EXPECT_EQ(r.used, 28u);
    const u8 expected[28] = {3, 0, 2, 1, 6, 0, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 41, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(r.bytes, expected, sizeof expected), 0);
    EXPECT_EQ(r.capacity, 1u << 20);
    EXPECT_EQ(r.offsets_capacity, 8192);
}

struct HintCase {
    const char* name;
    s32 dx, dy;     // how far the triangle's third vertex lies from the hint's
    bool rect_between;
    bool taken;
};

TEST_F(FrameGenRecording, AHintIsTakenOnlyWithinOneAndAHalfPixels) {
    const HintCase cases[] = {
        {"exact", 0, 0, false, true},
        {"a rectangle between keeps it pending", 0, 0, true, true},
        {"one pixel off", 1, -1, false, true},
        {"two pixels off in x", 2, 0, false, false},
        {"two pixels off in y", 0, -2, false, false},
    };
    for (const HintCase& c : cases) {
        SCOPED_TRACE(c.name);
        hint({10, 20, 30, 40, 50, 60});
        if (c.rect_between) feed(RENDER_CMD_DRAW_RECT, {0, 0, 8, 8, 0x7FFF});
        flat(10, 20, 30, 40, 50 + c.dx, 60 + c.dy);
        const FrameGenPrimitive& p = last_primitive();
        if (c.taken) {
            EXPECT_EQ(p.keys[0], 100u);
            EXPECT_EQ(p.keys[2], 102u);
            EXPECT_EQ(p.xyz[4], 2001.0f);
            EXPECT_EQ(p.h[1], 300.0f);
        } else {
            EXPECT_EQ(p.keys[0], 0u);
            EXPECT_EQ(p.xyz[4], 0.0f);
            EXPECT_EQ(p.h[1], 0.0f);
        }
        // Taken or not, the hint is used up by the triangle.
        flat(10, 20, 30, 40, 50, 60);
        EXPECT_EQ(last_primitive().keys[0], 0u);
    }
    // A fractional precise position is measured the same way.
    hint({10, 20, 30, 40, 50, 60});
    feed(RENDER_CMD_SET_PRECISE_VERTICES, {1, 11 << 16 | 0x8000, 20 << 16, 30 << 16, 40 << 16, 50 << 16, 60 << 16});
    flat(0, 0, 0, 0, 0, 0);
    EXPECT_EQ(last_primitive().keys[1], 101u);
    EXPECT_EQ(frame_gen_stats().src_triangles.load(), 6u);
}

TEST_F(FrameGenRecording, PrecisePositionsServeTheNextTriangleOnly) {
    feed(RENDER_CMD_SET_PRECISE_VERTICES,
         {1, 10 * 65536 + 16384, 20 * 65536 + 32768, -3 * 65536, 7 * 65536 + 1, 100 << 16, 0x7FFF0000});
    feed(RENDER_CMD_DRAW_TEXTURED_TRIANGLE, {1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0, 0, 0, 0});
    const FrameGenPrimitive& p = last_primitive();
    EXPECT_EQ(p.sx[0], 10.25f);
    EXPECT_EQ(p.sy[0], 20.5f);
    EXPECT_EQ(p.sx[1], -3.0f);
    EXPECT_EQ(p.sy[1], static_cast<float>(7.0 + 1.0 / 65536));
    EXPECT_EQ(p.sy[2], 32767.0f);
    feed(RENDER_CMD_DRAW_SHADED_TRIANGLE, {1, 2, 0xFF, 3, 4, 0xFF, 5, 6, 0xFF});
    EXPECT_EQ(last_primitive().sx[0], 1.0f);
    EXPECT_EQ(last_primitive().sy[2], 6.0f);
    // Switched off, the values are not used.
    feed(RENDER_CMD_SET_PRECISE_VERTICES, {0, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20});
    flat(7, 8, 9, 10, 11, 12);
    EXPECT_EQ(last_primitive().sx[0], 7.0f);
}

TEST_F(FrameGenRecording, IdentityHashesTheTrianglesLookNotItsPlace) {
    // Textured shaded: the texture coordinates, id, CLUT, page and raw flag.
    feed(RENDER_CMD_DRAW_TEXTURED_SHADED_TRIANGLE,
         {1, 2, 3, 4, 0x111, 5, 6, 7, 8, 0x222, 9, 10, 11, 12, 0x333, 0x3F, 0x1F0, 0x1D, 1});
    EXPECT_EQ(last_primitive().identity, fnv_bytes({3 | 4 << 16, 7 | 8 << 16, 11 | 12 << 16, 12, 0x3F, 0x1F0, 0x1D, 1}));
    feed(RENDER_CMD_DRAW_TEXTURED_TRIANGLE, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x3F, 0x1F0, 0x1D});
    EXPECT_EQ(last_primitive().identity, fnv_bytes({3 | 4 << 16, 7 | 8 << 16, 11 | 12 << 16, 11, 0x3F, 0x1F0, 0x1D}));
    feed(RENDER_CMD_DRAW_SHADED_TRIANGLE, {1, 2, 0xFF, 3, 4, 0xFF00, 5, 6, 0xFF0000});
    EXPECT_EQ(last_primitive().identity, fnv_bytes({10}));

    // Projected oversize: the 16ths of the double texture coordinates, then
    // 28 and the words at bytes 192..207; its positions are the doubles.
    RenderProjectedPayload big{};
    const double uv[3][2] = {{1.5, 2.25}, {-0.5, 3.0}, {1e300, -1e300}};
    for (int k = 0; k < 3; ++k) {
        big.records[k][0] = 10.75 + k;
        big.records[k][1] = 20.25 + k;
        big.records[k][3] = uv[k][0];
        big.records[k][4] = uv[k][1];
    }
    big.texpage = 0x1D;
    big.clut_x = 0x3F;
    big.clut_y = 0x1F0;
    big.raw = 1;
    feed_bytes(RENDER_CMD_PROJECTED_OVERSIZE, &big, sizeof big);
    const u32 saturated = 0x7FFFFFFFu | (0x80000000u << 16);
    EXPECT_EQ(last_primitive().identity,
              fnv_bytes({24 | 36u << 16, 0xFFFFFFF8u | (48u << 16), saturated, 28, 0x1D, 0x3F, 0x1F0, 1}));
    EXPECT_EQ(last_primitive().sx[2], 12.75f);
    EXPECT_EQ(last_primitive().sy[0], 20.25f);

    // Two flat triangles apart from their position share the identity; the
    // colour is part of it.
    flat(0, 0, 10, 0, 0, 10, 0x1F);
    const u32 first = last_primitive().identity;
    flat(50, 50, 60, 50, 50, 60, 0x1F);
    EXPECT_EQ(last_primitive().identity, first);
    EXPECT_EQ(first, fnv_bytes({9, 0x1F}));
    flat(50, 50, 60, 50, 50, 60, 0x3E0);
    EXPECT_NE(last_primitive().identity, first);
}

TEST_F(FrameGenRecording, ADrawIntoAnotherDisplaySlotClosesTheRecord) {
    frame_gen_display_note({0, 0, 320, 240});
    frame_gen_display_note({0, 256, 320, 240});
    area(0, 0, 319, 239);
    flat(0, 0, 10, 0, 0, 10);  // lands in slot 0, none was current: the record starts over with it (command 0)
    area(400, 0, 500, 100);    // 1: outside the displayed area
    flat(5, 5, 6, 5, 5, 6);    // 2: no projection (in no slot: still this record)
    area(100, 50, 319, 239);   // 3
    flat(120, 60, 130, 60, 120, 70);  // 4: projection 1
    flat(200, 60, 210, 60, 200, 70);  // 5: projection 2, same area
    const FrameGenPool before = frame_gen_pool();
    EXPECT_EQ(frame_gen_current_display_slot(), 0);
    EXPECT_EQ(in_progress().count, 6);

    area(0, 256, 319, 495);        // 6
    flat(1, 300, 2, 300, 1, 301);  // lands in slot 1: the record closes first
    const FrameGenPool after = frame_gen_pool();
    EXPECT_EQ(after.last, before.recording);
    EXPECT_EQ(after.previous, before.last);
    EXPECT_EQ(after.recording, 0);
    EXPECT_EQ(frame_gen_current_display_slot(), 1);

    const FrameGenRecordedFrame& r = *frame_gen_record(after.last);
    EXPECT_EQ(r.valid, 1);
    EXPECT_EQ(r.count, 7);
    EXPECT_EQ(r.display[0], 0);
    EXPECT_EQ(r.display[3], 240);
    ASSERT_EQ(r.projections.count, 3u);
    const s32 map[7] = {0, -1, -1, -1, 1, 2, -1};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(r.command_map[i], map[i]) << i;
    const FrameGenProjection& p1 = r.projections.items[1];
    EXPECT_EQ(p1.command_index, 4u);
    EXPECT_EQ(p1.area[0], 100.0f);
    EXPECT_EQ(p1.area[3], 239.0f);
    EXPECT_EQ(p1.sx[1], 130.0f);
    // Same look, same area: same keys; another area: another primitive key.
    const FrameGenProjection& p2 = r.projections.items[2];
    const FrameGenProjection& p0 = r.projections.items[0];
    EXPECT_EQ(p1.primitive_key, p2.primitive_key);
    EXPECT_EQ(p1.view_key, p2.view_key);
    EXPECT_NE(p0.primitive_key, p1.primitive_key);
    EXPECT_NE(p0.view_key, p1.view_key);
    EXPECT_EQ(p1.view_key, fnv_bytes({100, 50, 319, 239}));
    EXPECT_EQ(p1.primitive_key, fnv_bytes({100, 50, 319, 239}, fnv_bytes({9, 0x1F})));

    // The new record holds the triangle that closed the old one, positions
    // relative to nothing yet; at its close they become relative to slot 1.
    EXPECT_EQ(in_progress().count, 1);
    EXPECT_EQ(in_progress().state[13], 256);  // the drawing area's top when recording began
    frame_gen_record_frame();
    const FrameGenRecordedFrame& second = *frame_gen_record(0);
    ASSERT_EQ(second.projections.count, 1u);
    EXPECT_EQ(second.projections.items[0].sy[0], 44.0f);
    EXPECT_EQ(second.projections.items[0].area[1], 0.0f);
}

TEST_F(FrameGenRecording, DrawsOutsideEveryDisplaySlotStayInTheRecordInProgress) {
    frame_gen_display_note({0, 0, 320, 240});
    area(512, 0, 831, 239);
    for (int i = 0; i < 5; ++i) flat(600, 10, 610, 10, 600, 20);
    feed(RENDER_CMD_FILL, {700, 100, 16, 16, 0});
    EXPECT_EQ(frame_gen_current_display_slot(), -1);
    EXPECT_EQ(frame_gen_pool().recording, 2);
    EXPECT_EQ(in_progress().count, 7);
    // A fill into the slot starts the record over (no slot was current).
    feed(RENDER_CMD_FILL, {0, 0, 320, 240, 0});
    EXPECT_EQ(frame_gen_current_display_slot(), 0);
    EXPECT_EQ(frame_gen_pool().recording, 2);
    EXPECT_EQ(in_progress().count, 1);
    EXPECT_EQ(frame_gen_primitive_count(), 0);
}

TEST_F(FrameGenRecording, DisplaySlotsFollowThePresents) {
    frame_gen_display_note({0, 0, 320, 240});
    frame_gen_display_note({0, 0, 320, 240});     // the same: stays
    frame_gen_display_note({0, 0, 368, 240});     // same place: new size
    frame_gen_display_note({0, 256, 320, 240});
    frame_gen_display_note({320, 0, 320, 240});
    frame_gen_display_note({320, 256, 320, 240});
    FrameGenDisplaySlot s[4];
    ASSERT_EQ(frame_gen_display_slots(s), 4);
    EXPECT_EQ(s[0].width, 368);
    frame_gen_set_current_display_slot(2);
    frame_gen_display_note({640, 0, 320, 240});  // a fifth: the oldest drops out
    ASSERT_EQ(frame_gen_display_slots(s), 4);
    EXPECT_EQ(s[0].y, 256);
    EXPECT_EQ(s[3].x, 640);
    EXPECT_EQ(frame_gen_current_display_slot(), -1);
}

TEST_F(FrameGenRecording, ThePoolKeepsTheLastTwoAndThePlansRecords) {
    struct PickCase {
        int last, previous;
        s32 held[2];
        bool plan;
        int expected;
    } const cases[] = {
        {1, 0, {0, 0}, false, 2}, {2, 1, {0, 0}, false, 0}, {0, 2, {1, 3}, true, -1},
        {0, 2, {1, 3}, false, 1}, {3, 0, {3, 0}, true, 1},  {3, 1, {0, 2}, true, -1},
    };
    for (const PickCase& c : cases)
        EXPECT_EQ(frame_gen_pick_record(c.last, c.previous, c.plan ? c.held : nullptr), c.expected)
            << c.last << " " << c.previous;

    // A plan holding the last two leaves the pool its other two records.
    FrameGenPlan& plan = frame_gen_plan();
    plan.planned = 1;
    plan.older_record = 1;
    plan.newer_record = 2;
    plan.count = 2;
    plan.next_index = 2;
    frame_gen_record_frame();  // recording 2 -> last 2, previous 1, next 0
    EXPECT_EQ(frame_gen_pool().recording, 0);
    frame_gen_record_frame();  // last 0, previous 2: 1 and 3 free but 1 held
    EXPECT_EQ(frame_gen_pool().recording, 3);
    EXPECT_EQ(plan.planned, 1);
    // Last 3, previous 0, plan 1 and 2: all four taken, the plan ends first.
    frame_gen_record_frame();
    EXPECT_EQ(plan.planned, 0);
    EXPECT_EQ(frame_gen_stats().flushed.load(), 1u);
    const FrameGenPool p = frame_gen_pool();
    EXPECT_EQ(p.last, 3);
    EXPECT_EQ(p.previous, 0);
    EXPECT_EQ(p.recording, 1);
}

TEST_F(FrameGenRecording, AGrowthFailureLeavesTheCommandOutOrTheRecordInvalid) {
    frame_gen_display_note({0, 0, 320, 240});
    area(0, 0, 319, 239);
    // No room for the first byte array: nothing is recorded, the hint stays.
    frame_gen_record_reset_for_tests();
    frame_gen_set_alloc_limit_for_tests(4096);
    hint({0, 0, 10, 0, 0, 10});
    flat(0, 0, 10, 0, 0, 10);
    EXPECT_EQ(in_progress().count, 0);
    EXPECT_EQ(frame_gen_primitive_count(), 0);
    frame_gen_set_alloc_limit_for_tests(0);
    flat(0, 0, 10, 0, 0, 10);
    EXPECT_EQ(last_primitive().keys[0], 100u);

    // The close cannot grow the command map, or then the projection list:
    // the record closes invalid.
    struct CloseCase {
        const char* name;
        u64 limit;
    } const cases[] = {{"map", 8192 * 4 - 1}, {"projections", 8192 * 4}};
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        frame_gen_record_reset_for_tests();
        frame_gen_display_note({0, 0, 320, 240});
        frame_gen_set_current_display_slot(0);
        flat(0, 0, 10, 0, 0, 10);
        frame_gen_set_alloc_limit_for_tests(c.limit);
        frame_gen_record_frame();
        frame_gen_set_alloc_limit_for_tests(0);
        const FrameGenRecordedFrame& r = *frame_gen_record(frame_gen_pool().last);
        EXPECT_EQ(r.valid, 0);
        EXPECT_EQ(r.count, 1);
    }
}

TEST_F(FrameGenRecording, ADiscardAndAResetLeaveNoRecordValid) {
    frame_gen_display_note({0, 0, 320, 240});
    frame_gen_set_current_display_slot(0);
    flat(0, 0, 10, 0, 0, 10);
    frame_gen_flip_flags()->discard = 1;
    frame_gen_record_frame();
    EXPECT_EQ(frame_gen_record(frame_gen_pool().last)->valid, 0);
    EXPECT_EQ(frame_gen_flip_flags()->discard, 0);
    frame_gen_record_frame();
    EXPECT_EQ(frame_gen_record(frame_gen_pool().last)->valid, 1);
    frame_gen_flip_flags()->previous_flip_seen = 1;
    frame_gen_recording_reset();
    for (int i = 0; i < FRAME_GEN_RECORDS; ++i) EXPECT_EQ(frame_gen_record(i)->valid, 0);
    EXPECT_EQ(frame_gen_flip_flags()->previous_flip_seen, 0);
    EXPECT_EQ(frame_gen_current_display_slot(), -1);
}

// ---- the hint's trip through the ring ----

std::mutex caught_lock;
std::vector<std::pair<RenderCommandHeader, std::vector<u8>>> caught;

void catch_record(void*, const RenderCommandHeader* h, const void* payload) {
    const u8* p = static_cast<const u8*>(payload);
    std::lock_guard<std::mutex> hold(caught_lock);
    caught.push_back({*h, std::vector<u8>(p, p + h->payload_bytes)});
}
void no_context(void*, int) {}

TEST(FrameGenVertexHints, ReachTheRingAsCommand38WithTheTablesLayout) {
    std::vector<u16> vram(1024 * 512), shadow(1024 * 512);
    caught.clear();
    const RenderWorkerConfig c{RENDER_RING_MIN_BYTES, 1, catch_record, no_context, nullptr, nullptr};
    ASSERT_EQ(render_worker_start(&c), 1);
    render_thread_attach_for_tests(vram.data(), shadow.data());
    frame_gen_settings_reset_for_tests();

    const u32 keys[3] = {0x11223344, 0, 7};
    const s32 xyz_words[9] = {-1, 2, 300, 4, -5, 600, 7, 8, -900};
    u8 xyz[36];
    std::memcpy(xyz, xyz_words, sizeof xyz);
    const u32 h[3] = {300, 301, 0xFFFFFFFF};
    const s32 xs[3] = {10, -20, 30}, ys[3] = {40, 50, -60};
    frame_gen_note_precise_vertices(keys, xyz, h, xs, ys);  // generation off: nothing
    frame_gen_settings().enabled = 1;
    frame_gen_note_precise_vertices(keys, xyz, h, xs, ys);
    render_ring_refuse_reservations_for_tests(1);
    frame_gen_note_precise_vertices(keys, xyz, h, xs, ys);  // refused: nothing
    render_ring_drain();

    render_worker_stop();
    render_thread_detach_for_tests();
    render_ring_refuse_reservations_for_tests(0);
    frame_gen_settings_reset_for_tests();

    ASSERT_EQ(caught.size(), 1u);
    EXPECT_EQ(caught[0].first.op, 38);
    EXPECT_EQ(caught[0].first.tag, 0);
    const u8 golden[84] = {
        0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 7, 0, 0, 0,                                    // keys
        10, 0, 0, 0, 40, 0, 0, 0, 0xEC, 0xFF, 0xFF, 0xFF, 50, 0, 0, 0,                     // x0 y0 x1 y1
        30, 0, 0, 0, 0xC4, 0xFF, 0xFF, 0xFF,                                               // x2 y2
        0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0x2C, 1, 0, 0, 4, 0, 0, 0, 0xFB, 0xFF, 0xFF, 0xFF,  // XYZ
        0x58, 2, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 0x7C, 0xFC, 0xFF, 0xFF,                     //
        0x2C, 1, 0, 0, 0x2D, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};                             // H
    EXPECT_EQ(caught[0].second, std::vector<u8>(golden, golden + 84));
}

}  // namespace frame_gen_record_test
