// The request pump: another thread's request runs on the serving thread, the
// caller waits for it, and a request nobody serves is withdrawn on time.
#include "diag/server/dbg_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(DbgPump, RequestRunsOnTheServingThreadAndTheCallerSeesItsResult) {
    const std::thread::id server = std::this_thread::get_id();
    int counter = 41;  // owned by the serving thread
    std::atomic<bool> done{false};
    int seen = 0;
    bool ok = false;
    std::thread client([&] {
        ok = dbg_pump_call(
            [&] {
                EXPECT_EQ(std::this_thread::get_id(), server);
                seen = ++counter;
            },
            10000);
        done = true;
    });
    while (!done) {
        dbg_pump_serve();
        std::this_thread::yield();
    }
    client.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(seen, 42);
    EXPECT_EQ(counter, 42);
}

TEST(DbgPump, UnservedRequestIsWithdrawnAfterItsTimeout) {
    bool ran = false;
    EXPECT_FALSE(dbg_pump_call([&] { ran = true; }, 20));
    dbg_pump_serve();
    EXPECT_FALSE(ran) << "a withdrawn request never runs later";
}

}  // namespace
