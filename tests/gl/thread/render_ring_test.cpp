// The render command ring with fake callbacks (no GL): record layout and
// fillers, refusals, frame ends while the context is borrowed, ticks, the
// acquire log, and a stress run of random records, frame ends and context
// loans checked record by record. Also built under ThreadSanitizer
// (scripts/tsan.sh).
#include "gl/thread/render_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace render_ring_test {

// What the render thread saw of one record.
struct Seen {
    // The first five fields are copied from the record header; offset and checksum are worked out
    // in fake_execute.
    s16 op;
    s16 tag;
    u32 size;
    u32 payload_bytes;
    u32 seq;
    u64 offset;  // from the first record of the run (placed at offset 0)
    u32 checksum;
};

// FNV-1a over n bytes. With n = 0 nothing is read through p and the result is the starting value,
// so an empty payload still has a non-zero checksum.
u32 checksum_of(const u8* p, u32 n) {
    u32 h = 2166136261u;
    for (u32 i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// The fake renderer: records what runs, checks that one thread at a time
// holds the "context", and can be told to request a tick.
struct Fake {
    // Guards seen and base while the render thread runs; the counters below are atomics because
    // the callbacks change them without this lock.
    std::mutex lock;
    std::vector<Seen> seen;
    // Address of the first record executed, null until then. A test that starts the ring twice
    // must clear it, or offsets would be measured from the earlier run's first record.
    const u8* base = nullptr;
    bool checksums = true;
    // Threads holding the context now: each acquire adds one and each release takes one away, so
    // any value other than 0 or 1 is an error.
    std::atomic<int> holders{0};
    std::atomic<int> overlap{0};
    std::atomic<int> acquires_on_render{0};
    std::atomic<int> ticks{0};
    std::atomic<int> tick_answers_left{0};
};
// The callbacks ignore their context argument and reach the current test's Fake through this
// pointer, so it must stay set for as long as the worker can call them.
Fake* fake = nullptr;

constexpr s16 kOpRequestTick = 7;

void fake_execute(void*, const RenderCommandHeader* h, const void* payload) {
    Seen s{h->op, h->tag, h->size, h->payload_bytes, h->seq, 0, 0};
    // A deadline of the present moment is already due, so the tick need not wait for time to pass.
    if (h->op == kOpRequestTick) render_request_tick(render_clock_ns());
    std::lock_guard<std::mutex> hold(fake->lock);
    if (!fake->base) fake->base = reinterpret_cast<const u8*>(h);
    // Only sound while the first record has the lowest address, since the difference is cast to an
    // unsigned type. That holds when base is taken from the record at the start of the ring.
    s.offset = static_cast<u64>(reinterpret_cast<const u8*>(h) - fake->base);
    if (fake->checksums) s.checksum = checksum_of(static_cast<const u8*>(payload), h->payload_bytes);
    fake->seen.push_back(s);
}

void fake_make_current(void*, int acquire) {
    if (acquire) {
        // fetch_add returns the count before the add, so anything but 0 means that a thread took
        // the context before the last holder had released it.
        if (fake->holders.fetch_add(1) != 0) fake->overlap.fetch_add(1);
        if (render_thread_is_current()) fake->acquires_on_render.fetch_add(1);
    } else {
        fake->holders.fetch_sub(1);
    }
}

u64 fake_tick(void*, u64 now) {
    fake->ticks.fetch_add(1);
    // fetch_sub returns the value before the subtraction: starting from 2, the calls see 2, 1 and
    // 0, giving two deadlines 1 ms ahead and then 0 for none.
    return fake->tick_answers_left.fetch_sub(1) > 0 ? now + 1000000 : 0;
}

class RenderRing : public ::testing::Test {
protected:
    Fake f;
    // Runs before any worker starts. With holders left at 0, a release by this thread would make
    // it -1 and the next acquire would be counted as an overlap.
    void SetUp() override {
        fake = &f;
        f.holders = 1;  // the test thread starts with the context
    }
    // The worker stops first because its callbacks use the fake pointer, which is cleared last.
    // Zeroing the refusal count keeps a leftover refusal from reaching the next test.
    void TearDown() override {
        render_worker_stop();
        render_ring_refuse_reservations_for_tests(0);
        fake = nullptr;
    }
    static RenderWorkerConfig config(u64 bytes, int max_frames, RenderTickFn tick = nullptr) {
        return RenderWorkerConfig{bytes, max_frames, fake_execute, fake_make_current, nullptr, tick};
    }
    static int start(u64 bytes, int max_frames, RenderTickFn tick = nullptr) {
        const RenderWorkerConfig c = config(bytes, max_frames, tick);
        return render_worker_start(&c);
    }
    // Reserves, fills with a pattern and commits one record.
    static void put(s16 op, u32 payload_bytes, u8 fill = 0x5A) {
        u8* p = static_cast<u8*>(render_ring_reserve(op, 0, payload_bytes));
        // A failed assertion here returns from put only; the calling test carries on with the
        // failure recorded.
        ASSERT_NE(p, nullptr) << payload_bytes;
        std::memset(p, fill, payload_bytes);
        render_ring_commit();
    }
    // Returns a copy, so callers can index it without the lock. Drain the ring first, or records
    // still queued will be absent.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> hold(f.lock);
        return f.seen;
    }
};

TEST_F(RenderRing, RecordSizesFollowThePayload) {
    ASSERT_EQ(start(RENDER_RING_MIN_BYTES, 1), 1);
    struct Case {
        u32 payload;
        u32 size;
    };
    // A record is a 16-byte header plus the payload, rounded up to a multiple of 16: 17 gives 33
    // and so 48, 76 gives 92 and so 96.
    const Case cases[] = {{0, 16}, {1, 32}, {16, 32}, {17, 48}, {76, 96}};
    for (const Case& c : cases) put(9, c.payload);
    render_ring_drain();
    const std::vector<Seen> s = seen();
    ASSERT_EQ(s.size(), std::size(cases));
    u64 offset = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(s[i].size, cases[i].size) << cases[i].payload;
        EXPECT_EQ(s[i].payload_bytes, cases[i].payload);
        EXPECT_EQ(s[i].seq, i);
        EXPECT_EQ(s[i].offset, offset);
        // Records lie back to back, so the expected offsets are 0, 16, 48, 80 and 128.
        offset += s[i].size;
    }
}

TEST_F(RenderRing, FillersCoverExactlyTheBytesToTheEnd) {
    constexpr u64 kRing = RENDER_RING_MIN_BYTES;
    constexpr u32 kBlock = 0x10000 - 16;  // a 64 KiB record
    struct Case {
        const char* name;
        u32 last_payload;  // the record after 15 blocks
        u64 filler;        // bytes a filler must cover before the 48-byte record
    };
    // In the first case the sixteenth record takes 0x10000 - 32 bytes, leaving 32, too few for the
    // 48-byte record that follows. In the second it takes the full 0x10000 and leaves nothing.
    const Case cases[] = {
        {"a record that would cross the end goes to 0", 0x10000 - 48, 32},
        {"a record that ends exactly at the end needs no filler", kBlock, 0},
    };
    for (const Case& c : cases) {
        // Changed without the lock, which is fine only because no worker is running at this point.
        f.seen.clear();
        f.base = nullptr;
        ASSERT_EQ(start(kRing, 1), 1) << c.name;
        for (int i = 0; i < 15; ++i) put(9, kBlock);
        put(9, c.last_payload);
        put(10, 17);
        render_ring_drain();
        RenderThreadStats st{};
        render_worker_stats(&st);
        const std::vector<Seen> s = seen();
        ASSERT_EQ(s.size(), 17u) << c.name;
        EXPECT_EQ(s[16].offset, 0u) << c.name;
        EXPECT_EQ(s[16].size, 48u) << c.name;
        EXPECT_EQ(s[15].offset + s[15].size + c.filler, kRing) << c.name;
        // 15 blocks, the last record and the 48-byte one. A filler is neither counted here nor
        // passed to the execute callback.
        EXPECT_EQ(st.records, 17u) << c.name;
        EXPECT_EQ(st.bytes, kRing + 48) << c.name;  // the filler counts in bytes
        render_worker_stop();
    }
}

TEST_F(RenderRing, HalfTheRingIsTheLargestRecord) {
    // The 16 MiB payload below is never written, so hashing it would read meaningless bytes and
    // take time.
    f.checksums = false;
    ASSERT_EQ(start(0x2000000, 1), 1);
    // With its 16-byte header this record is exactly 0x1000000 bytes, half the ring. One more
    // payload byte would round up to 0x1000010.
    ASSERT_NE(render_ring_reserve(19, 0, 0x1000000 - 16), nullptr);
    render_ring_commit();
    EXPECT_EQ(render_ring_reserve(19, 0, 0x1000000 - 15), nullptr);
    EXPECT_EQ(render_ring_reserve(0, 0, 4), nullptr);  // op 0 is the ring's own
    render_ring_drain();
    RenderThreadStats st{};
    render_worker_stats(&st);
    // Only the record that was too large counts as oversize; the refusal of op 0 does not.
    EXPECT_EQ(st.oversize, 1u);
    EXPECT_EQ(st.records, 1u);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].size, 0x1000000u);
}

TEST_F(RenderRing, StartRefusesBadConfigurations) {
    RenderWorkerConfig c = config(RENDER_RING_MIN_BYTES, 1);
    EXPECT_EQ(render_worker_start(nullptr), 0);
    c.ring_bytes = RENDER_RING_MIN_BYTES / 2;
    EXPECT_EQ(render_worker_start(&c), 0);
    // Large enough this time, but not a power of two.
    c.ring_bytes = RENDER_RING_MIN_BYTES * 3;
    EXPECT_EQ(render_worker_start(&c), 0);
    // Starts again from a good configuration so that the missing callback is its only fault.
    c = config(RENDER_RING_MIN_BYTES, 1);
    c.execute = nullptr;
    EXPECT_EQ(render_worker_start(&c), 0);
    EXPECT_EQ(f.holders.load(), 1);  // the context never left
    EXPECT_EQ(render_ring_reserve(9, 0, 4), nullptr);  // stopped: nothing is taken
}

TEST_F(RenderRing, MaxFramesBelowOneIsOne) {
    for (int asked : {0, -3, 1}) {
        ASSERT_EQ(start(RENDER_RING_MIN_BYTES, asked), 1);
        RenderThreadStats st{};
        render_worker_stats(&st);
        EXPECT_EQ(st.max_frames, 1) << asked;
        render_worker_stop();
    }
}

TEST_F(RenderRing, AFrameEndWhileTheContextIsHeldCountsBothSides) {
    ASSERT_EQ(start(RENDER_RING_MIN_BYTES, 2), 1);
    put(9, 4);
    render_ring_end_frame();
    render_acquire_context("test_hold");
    EXPECT_EQ(render_context_held(), 1);
    const s64 in_flight = render_frames_in_flight();
    RenderThreadStats before{};
    render_worker_stats(&before);
    render_ring_end_frame();
    render_ring_drain();  // returns at once while held
    RenderThreadStats after{};
    render_worker_stats(&after);
    EXPECT_EQ(after.frames_produced, before.frames_produced + 1);
    // An exact step of one also shows that the frame queued before the loan was already consumed
    // when the acquire returned; otherwise it could be counted in between.
    EXPECT_EQ(after.frames_consumed, before.frames_consumed + 1);
    // A frame end during a loan changes only the frame counters and puts no record in the ring.
    EXPECT_EQ(after.records, before.records);
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(render_frames_in_flight(), in_flight);
    render_release_context();
    EXPECT_EQ(render_context_held(), 0);
    EXPECT_EQ(f.overlap.load(), 0);
}

TEST_F(RenderRing, AStopWhileHeldLeavesTheContextWithTheHolder) {
    ASSERT_EQ(start(RENDER_RING_MIN_BYTES, 1), 1);
    render_acquire_context("test_hold");
    // Read after the loan begins, so that takes from the start are left out and only one made
    // during the stop would show.
    const int render_takes = f.acquires_on_render.load();
    render_worker_stop();
    EXPECT_EQ(f.acquires_on_render.load(), render_takes);
    EXPECT_EQ(f.holders.load(), 1);
    EXPECT_EQ(f.overlap.load(), 0);
}

TEST_F(RenderRing, ATickThatAnswersZeroLeavesNoDeadline) {
    struct Case {
        int further_deadlines;  // the tick answers a deadline 1 ms on this many times
        int ticks;
    };
    // With two further deadlines the requested tick and the next one each answer a time, and the
    // third answers 0: three ticks in all.
    for (const Case c : {Case{0, 1}, Case{2, 3}}) {
        f.ticks = 0;
        f.tick_answers_left = c.further_deadlines;
        ASSERT_EQ(start(RENDER_RING_MIN_BYTES, 1, fake_tick), 1);
        put(kOpRequestTick, 0);
        render_ring_drain();
        // A loaded machine may run the ticks late, never early: wait for
        // them, then give a deadline left behind time to fire a further one.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (f.ticks.load() < c.ticks && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Forty times the 1 ms deadline step, so a deadline wrongly kept would have shown up as an
        // extra tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        EXPECT_EQ(f.ticks.load(), c.ticks) << c.further_deadlines;
        render_worker_stop();
    }
}

TEST_F(RenderRing, TheAcquireLogKeepsTheNewest64) {
    static const char* const kLabels[3] = {"first", "second", "third"};
    ASSERT_EQ(start(RENDER_RING_MIN_BYTES, 1), 1);
    RenderAcquireRecord out[100];
    EXPECT_EQ(render_recent_acquires(out, 100), 0);
    for (int i = 0; i < 3; ++i) {
        render_acquire_context(kLabels[i]);
        render_release_context();
    }
    ASSERT_EQ(render_recent_acquires(out, 100), 3);
    // The log is read newest first.
    EXPECT_STREQ(out[0].reason, "third");
    EXPECT_STREQ(out[2].reason, "first");
    render_acquire_context(nullptr);
    render_release_context();
    ASSERT_EQ(render_recent_acquires(out, 1), 1);
    EXPECT_STREQ(out[0].reason, "?");
    // Turn i ends a frame before it acquires, so its entry carries frame i + 1. The newest, i =
    // 69, has frame 70, and the oldest of the 64 kept, i = 6, has frame 7.
    for (int i = 0; i < 70; ++i) {
        render_ring_end_frame();
        render_acquire_context(kLabels[i % 3]);
        render_release_context();
    }
    ASSERT_EQ(render_recent_acquires(out, 100), 64);
    EXPECT_STREQ(out[0].reason, kLabels[69 % 3]);
    EXPECT_EQ(out[0].frame, 70u);
    EXPECT_EQ(out[63].frame, 7u);
    EXPECT_EQ(render_recent_acquires(out, 0), 0);
    RenderThreadStats st{};
    render_worker_stats(&st);
    // 3 labelled loans, 1 without a reason and 70 from the loop: the totals go on counting past
    // the 64 entries kept.
    EXPECT_EQ(st.acquires, 74u);
    EXPECT_EQ(st.releases, 74u);
}

TEST_F(RenderRing, ARefusedReservationIsCountedAndTheNextOneWorks) {
    ASSERT_EQ(start(RENDER_RING_MIN_BYTES, 1), 1);
    render_ring_refuse_reservations_for_tests(1);
    EXPECT_EQ(render_ring_reserve(9, 0, 4), nullptr);
    EXPECT_NE(render_ring_reserve(9, 0, 4), nullptr);
    // The refused call leaves the open reservation as it was, and the commit below still publishes
    // it.
    EXPECT_EQ(render_ring_reserve(9, 0, 4), nullptr);  // one open reservation at a time
    render_ring_commit();
    render_ring_commit();  // without a reservation: ignored
    render_ring_drain();
    EXPECT_EQ(seen().size(), 1u);
}

// Random payloads, frame ends and context loans: every record runs once, in
// order, with its payload intact, and no more than max_frames frames are
// ever queued.
TEST_F(RenderRing, StressEveryRecordRunsOnceInOrderIntact) {
    constexpr int kMaxFrames = 2;
    ASSERT_EQ(start(RENDER_RING_MIN_BYTES, kMaxFrames), 1);
    // A fixed seed makes the sequence of operations the same on every run; only the thread timing
    // varies.
    std::mt19937 rng(12345);
    std::vector<u32> sent;  // checksums in order
    std::vector<u32> sizes;
    u64 max_queued = 0;
    for (int i = 0; i < 6000; ++i) {
        const u32 pick = rng() % 100;
        if (pick < 4) {
            render_ring_end_frame();
            RenderThreadStats st{};
            render_worker_stats(&st);
            // Sampled straight after a frame end, when the queue of frames has just grown.
            max_queued = std::max<u64>(max_queued, st.frames_produced - st.frames_consumed);
        } else if (pick < 6) {
            render_acquire_context("stress");
            render_ring_end_frame();
            render_release_context();
        } else {
            // Of 100 picks, 4 end a frame, 2 lend the context, 2 send a large payload and 92 a
            // small one. The largest, 399999 bytes, stays under half the ring, so no reservation
            // is refused for size.
            const u32 n = pick < 8 ? 100000 + rng() % 300000 : rng() % 600;
            u8* p = static_cast<u8*>(render_ring_reserve(9, 0, n));
            ASSERT_NE(p, nullptr);
            for (u32 k = 0; k < n; ++k) p[k] = static_cast<u8>(rng());
            // Hashed before the commit, because afterwards the render thread may run the record
            // and the ring may reuse its bytes.
            sent.push_back(checksum_of(p, n));
            sizes.push_back(n);
            render_ring_commit();
        }
    }
    render_ring_drain();
    const std::vector<Seen> s = seen();
    // Equal counts rule out lost and repeated records; the loop then compares each one with what
    // was sent.
    ASSERT_EQ(s.size(), sent.size());
    for (size_t i = 0; i < s.size(); ++i) {
        ASSERT_EQ(s[i].payload_bytes, sizes[i]) << i;
        ASSERT_EQ(s[i].checksum, sent[i]) << i;
        if (i) ASSERT_GT(s[i].seq, s[i - 1].seq) << i;
    }
    EXPECT_LE(max_queued, static_cast<u64>(kMaxFrames));
    EXPECT_EQ(f.overlap.load(), 0);
    RenderThreadStats st{};
    render_worker_stats(&st);
    EXPECT_EQ(st.frames_produced, st.frames_consumed);
}

}  // namespace render_ring_test
