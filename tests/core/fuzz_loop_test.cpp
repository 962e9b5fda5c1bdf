// The fuzz loops' watchdog: a round that hangs is a finding with its round.
#include "fuzz_loop.h"
#include "shell/scoped_env.h"

#include <gtest/gtest-spi.h>

#include <chrono>
#include <thread>

namespace fuzz_loop_test {

TEST(FuzzLoopWatchdog, ARoundThatSleepsPastTheBoundFailsTheLoopWithItsRoundAndSeed) {
    ScopedEnv env;  // the suite's rounds and seed, also under scripts/fuzz.sh
    env.unset("KELVANE_FUZZ_SECONDS");
    env.unset("KELVANE_FUZZ_SEED");
    env.unset("KELVANE_FUZZ_ROUND_SECONDS");
    uint64_t rounds = 0;
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
        {
            FuzzLoop loop(6, 77);
            loop.set_round_bound(std::chrono::milliseconds(100));
            while (loop.next()) {
                ++rounds;
                if (loop.round() == 2) std::this_thread::sleep_for(std::chrono::milliseconds(600));
            }
        },
        "fuzz round 2 of 6, seed 77: the round ran longer than 0.1 s");
    EXPECT_EQ(rounds, 3u) << "the loop ends with the round that overran";
}

}  // namespace fuzz_loop_test
