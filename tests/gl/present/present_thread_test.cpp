// The present thread's slot queue with fake callbacks (no GL): start and
// stop, the wait for a free slot, the fences, and the stop that shows what
// is queued. Also built under ThreadSanitizer (scripts/tsan.sh).
#include "gl/present/present_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace present_thread_test {

struct FakePresenter {
    std::atomic<int> context_ok{1};
    std::atomic<int> acquired{0}, released{0};
    std::atomic<int> present_ms{0};
    std::atomic<int> started{0};  // presents begun
    void (*present_until)(int index) = nullptr;  // holds a present until the test's condition
    std::mutex lock;
    std::vector<int> shown;                  // slots in the order shown
    std::vector<PresentFence> fences_in;     // the fence each present received
    std::vector<PresentFence> fences_made;   // the fences presents returned
    std::vector<PresentFence> fences_deleted;
    PresentFence next_fence = 100;
};
FakePresenter* fp = nullptr;

int fake_context(void*, int acquire) {
    if (!acquire) {
        fp->released.fetch_add(1);
        return 1;
    }
    fp->acquired.fetch_add(1);
    return fp->context_ok.load();
}

PresentFence fake_present(void*, int slot, PresentFence fence) {
    const int index = fp->started.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(fp->present_ms.load()));
    if (fp->present_until) fp->present_until(index);
    std::lock_guard<std::mutex> hold(fp->lock);
    fp->shown.push_back(slot);
    fp->fences_in.push_back(fence);
    fp->fences_made.push_back(fp->next_fence);
    return fp->next_fence++;
}

void fake_delete(void*, PresentFence fence) {
    std::lock_guard<std::mutex> hold(fp->lock);
    fp->fences_deleted.push_back(fence);
}

class PresentThread : public ::testing::Test {
protected:
    FakePresenter f;
    void SetUp() override { fp = &f; }
    void TearDown() override {
        present_thread_stop();
        fp = nullptr;
    }
    static int start(int slots) {
        const PresentThreadConfig c{slots, fake_context, fake_present, fake_delete, nullptr};
        return present_thread_start(&c);
    }
};

TEST_F(PresentThread, StartRefusesAndTheCurrentSlotIsMinusOneWhileStopped) {
    EXPECT_EQ(present_thread_current_slot(), -1);
    EXPECT_EQ(present_thread_submit(5, nullptr, nullptr), -1);
    for (int slots : {1, 5}) EXPECT_EQ(start(slots), 0) << slots;
    const PresentThreadConfig missing{3, fake_context, nullptr, fake_delete, nullptr};
    EXPECT_EQ(present_thread_start(&missing), 0);
    f.context_ok = 0;
    EXPECT_EQ(start(3), 0);  // the context cannot be made current
    EXPECT_EQ(present_thread_running(), 0);
    EXPECT_EQ(present_thread_current_slot(), -1);
    f.context_ok = 1;
    ASSERT_EQ(start(3), 1);
    EXPECT_EQ(present_thread_current_slot(), 0);
    EXPECT_EQ(start(3), 0);  // already running
    present_thread_stop();
    EXPECT_EQ(present_thread_current_slot(), -1);
    EXPECT_EQ(f.released.load(), 1);
}

TEST_F(PresentThread, SlotsCycleAndOldFencesComeBackToTheCaller) {
    ASSERT_EQ(start(3), 1);
    std::vector<int> chosen;
    std::vector<PresentFence> old_fences;
    for (int i = 0; i < 6; ++i) {
        PresentFence old = 0;
        chosen.push_back(present_thread_submit(static_cast<PresentFence>(i + 1), &old, nullptr));
        old_fences.push_back(old);
        present_thread_wait_idle();
    }
    EXPECT_EQ(chosen, (std::vector<int>{1, 2, 0, 1, 2, 0}));
    // Slots 1, 2, 0 were drawn again after being shown once: their fences return.
    EXPECT_EQ(old_fences, (std::vector<PresentFence>{0, 0, 100, 101, 102, 103}));
    present_thread_stop();
    EXPECT_EQ(f.shown, (std::vector<int>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(f.fences_in, (std::vector<PresentFence>{1, 2, 3, 4, 5, 6}));
    PresentThreadStats st{};
    present_thread_stats(&st);
    EXPECT_EQ(st.submits, 6u);
    EXPECT_EQ(st.presents, 6u);
    EXPECT_EQ(st.slots, 3);
    EXPECT_EQ(st.waits, 0u);
}

// Two slots and a present slower than the render thread's frames: from the
// second frame on, every submission waits for the slot being shown. The fake
// present lasts until the next submission is waiting (or every frame is in),
// so a loaded machine cannot let a present end before the game comes back.
TEST_F(PresentThread, TwoSlotsAndASlowPresentMakeSubmissionsWait) {
    constexpr int kFrames = 5;
    f.present_until = [](int index) {
        PresentThreadStats st{};
        for (int spin = 0; spin < 5000; ++spin) {
            present_thread_stats(&st);
            if (st.waits >= static_cast<u64>(index + 1) || st.submits >= static_cast<u64>(kFrames)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    ASSERT_EQ(start(2), 1);
    u64 waited_total = 0;
    for (int i = 0; i < kFrames; ++i) {
        u64 waited = 0;
        present_thread_submit(0, nullptr, &waited);
        waited_total += waited;
        // The present thread takes each frame off the queue before the next
        // one comes, so the queue never holds two.
        for (int spin = 0; f.started.load() <= i && spin < 5000; ++spin)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PresentThreadStats st{};
    present_thread_stats(&st);
    EXPECT_EQ(st.waits, 4u);
    EXPECT_GT(st.wait_ns, 0u);
    EXPECT_EQ(st.wait_ns, waited_total);
    EXPECT_EQ(st.queued_high, 1);
}

TEST_F(PresentThread, AStopShowsWhatIsQueuedAndDeletesEveryFence) {
    f.present_ms = 10;
    ASSERT_EQ(start(4), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(present_thread_submit(static_cast<PresentFence>(i + 1), nullptr, nullptr), i + 1);
    present_thread_stop();
    EXPECT_EQ(f.shown, (std::vector<int>{0, 1, 2}));
    std::vector<PresentFence> deleted = f.fences_deleted;
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, f.fences_made);
    EXPECT_EQ(present_thread_current_slot(), -1);
}

}  // namespace present_thread_test
