// Bounded fuzz of the saved-state loader: mutated sections are either refused
// untouched or leave a controller that keeps running without faults.
#include <gtest/gtest.h>

#include <random>

#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "media/cdrom/cdrom_test_support.h"
#include "fuzz_loop.h"

using namespace cdrom_test;

namespace {

TEST(CdromStateFuzz, MutatedSectionsNeverBreakTheController) {
    reset_world();
    cdrom_init(fixture("drive.cue").c_str());
    record_audio();
    command(0x02, {0x00, 0x02, 0x10});
    command(0x06);
    ASSERT_TRUE(wait_irq(2'000'000));
    std::vector<u8> good(cdrom_state_size());
    cdrom_state_save(good.data());

    // Offsets of the counters, indices and countdowns, mutated more often.
    const size_t hot[] = {0, 1, 2, 4, 37, 57, 61, 2405, 2413, 4757, 4761, 4795, 4803, 4807, 4811, 4815,
                          4819, 4821, 4828, 4832, 4836, 4840, 4860, 4864, 4879, 4883, 4891, 4896, 4900, 4925, 4929};
    FuzzLoop loop(2000, 12345);
    std::mt19937 rng(loop.seed());
    int accepted = 0;
    std::vector<u8> before(good.size()), after(good.size());
    while (loop.next()) {
        std::vector<u8> bad = good;
        const int flips = 1 + static_cast<int>(rng() % 6);
        for (int f = 0; f < flips; ++f) {
            const size_t at = (rng() & 1) ? hot[rng() % std::size(hot)] + rng() % 4 : rng() % bad.size();
            bad[at] = static_cast<u8>(rng());
        }
        cdrom_state_save(before.data());
        if (!cdrom_state_load(bad.data(), static_cast<u32>(bad.size()))) {
            cdrom_state_save(after.data());
            ASSERT_EQ(before, after);
            continue;
        }
        ++accepted;
        // The guest pokes the ports and time runs on.
        for (int i = 0; i < 8; ++i) {
            cdrom_read_register(kStatusPort + static_cast<u32>(i % 4));
            cdrom_dma_ready();
            cdrom_dma_read_word();
        }
        write_reg(kFlagPort, 0x1F, 1);
        run_for(60'000);
        CdromStateInfo info;
        cdrom_get_state(&info);
        char json[2048];
        cdrom_timing_json(json, sizeof json);
        cdrom_state_load(good.data(), static_cast<u32>(good.size()));
    }
    EXPECT_GT(accepted, 300);
    cdrom_reset_all();
}

}  // namespace
