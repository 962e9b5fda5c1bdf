// Bounded fuzz of the saved-state loader: mutated sections are either refused
// untouched or applied whole, and leave a controller that keeps running
// without faults.
#include <gtest/gtest.h>

#include <random>

#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "media/cdrom/cdrom_test_support.h"
#include "snapshot_section.h"

using namespace cdrom_test;

namespace {

TEST(CdromStateFuzz, MutatedSectionsLoadWholeOrNotAtAll) {
    reset_world();
    cdrom_init(fixture("drive.cue").c_str());
    record_audio();
    command(0x02, {0x00, 0x02, 0x10});
    command(0x06);
    ASSERT_TRUE(wait_irq(2'000'000));
    const snapshot_section::Section section{
        [] {
            std::vector<u8> b(cdrom_state_size());
            cdrom_state_save(b.data());
            return b;
        },
        [](const std::vector<u8>& b) { return cdrom_state_load(b.data(), static_cast<u32>(b.size())); },
        [] { cdrom_init(fixture("drive.cue").c_str()); }};
    snapshot_section::expect_round_trip(section);
    const std::vector<u8> good = section.save();

    // Offsets of the counters, indices and countdowns, mutated more often.
    static constexpr size_t hot[] = {0,    1,    2,    4,    37,   57,   61,   2405, 2413, 4757, 4761,
                                     4795, 4803, 4807, 4811, 4815, 4819, 4821, 4828, 4832, 4836, 4840,
                                     4860, 4864, 4879, 4883, 4891, 4896, 4900, 4925, 4929};
    const int accepted = snapshot_section::fuzz_loads(
        section, good, 2000, 12345,
        [](std::vector<u8>& bad, std::mt19937& rng) {
            const int flips = 1 + static_cast<int>(rng() % 6);
            for (int f = 0; f < flips; ++f) {
                const size_t at = (rng() & 1) ? hot[rng() % std::size(hot)] + rng() % 4 : rng() % bad.size();
                bad[at] = static_cast<u8>(rng());
            }
        },
        [] {  // the guest pokes the ports and time runs on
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
        });
    EXPECT_GT(accepted, 300);
    cdrom_reset_all();
}

}  // namespace
