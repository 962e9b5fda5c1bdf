// The plug-in interface under random arguments: host services (RAM, SPU RAM
// and VRAM copies, allocations, texture banks, packets) and the disc
// extension (appended sectors, layout tracks and their reads) are each
// refused or done, and the sanitizer sees nothing touched out of bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "fuzz_loop.h"
#include "gpu/gpu.h"
#include "media/spu.h"
#include "mods/host_packets.h"
#include "mods/mod_disc.h"
#include "mods/plugin_api.h"
#include "session_support.h"

namespace fs = std::filesystem;
using namespace KelvaneV4;

namespace modtest::plugin_fuzz_test {
namespace {

// Adds clean GPU, SPU, arena and RAM state around the base fixture, because the random calls write
// into all of them and that must not leak into other tests.
class PluginFuzz : public ModPluginTest {
protected:
    void SetUp() override {
        ModPluginTest::SetUp();
        gpu_module_reset();
        spu_init();
    }
    void TearDown() override {
        // The scope was given a pointer to a plug-in in the session's plan, so it has to end
        // before the base class tears down.
        scope_.reset();
        mem_arena_reset();
        std::fill(mem_ram_base(), mem_ram_base() + MEM_RAM_STORAGE, 0);
        gpu_module_reset();
        spu_init();
        ModPluginTest::TearDown();
    }
    std::unique_ptr<ModHookContextScope> scope_;
};

// A guest address near one of the edges that matter.
u32 edge_address(std::mt19937& rng) {
    // The offset runs from -32 to 31, so accesses start on both sides of each edge. Unsigned
    // arithmetic wraps: edge 0 with offset -32 gives 0xFFFFFFE0.
    static constexpr u32 kEdges[] = {0x0,        0x80000000, 0x801FFFF0, 0x80200000, 0x807FFFF0, 0x80800000,
                                     0x80800040, 0x9F000000, 0xA01FFFFC, 0xBFFFFFFC, 0xC0000000, 0xFFFFFFF0};
    const u32 base = kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])];
    return base + static_cast<u32>(rng() % 64) - 32;
}

// Mixes four kinds of value: tiny ones, ones around the limit, arbitrary 32-bit ones and ones from
// 0 to the limit. For a limit of 1024 the second kind gives 1022 to 1025, so both the last
// accepted values and the first ones beyond are likely to come up.
u32 small_or_edge(std::mt19937& rng, u32 limit) {
    switch (rng() % 4) {
        case 0: return rng() % 8;
        case 1: return limit - 2 + rng() % 4;
        case 2: return rng();
        default: return rng() % (limit + 1);
    }
}

TEST_F(PluginFuzz, RandomHostServiceAndDiscCallsAreRefusedOrDone) {
    const fs::path bin = scratch_.write("disc.bin", "");
    // Room for 3000 raw sectors of 2352 bytes. The second track starts at 20 seconds, which at 75
    // sectors a second is sector 1500, halfway through the file.
    fs::resize_file(bin, u64{3000} * 2352);
    const fs::path cue = scratch_.write("disc.cue", "FILE disc.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                                                    " TRACK 02 AUDIO\n  INDEX 01 00:20:00\n");
    ModPlan plan = empty_plan();
    plan.plugins.push_back(plan_plugin("fuzztest.a"));
    ModPlanResource r;
    r.package_id = "pkg";
    r.feature_id = "f";
    r.resource_id = "data";
    r.sha256 = "x";
    // Eight sectors make 18816 bytes, a little less than the 20000 that bounds the random offsets
    // below, so some of them start past the end.
    std::vector<u8> data(8 * 2352, 0);
    r.donor_data = std::make_shared<const std::vector<u8>>(data);
    plan.resources.push_back(r);
    install(plan);
    session().disc_path = cue;
    session().disc_hooks_on = true;
    // Points into the plan that the session holds, not the local one, so it must come after
    // install.
    scope_ = std::make_unique<ModHookContextScope>(&session().active_plan.plugins[0], nullptr);

    // Either answer passes, as random arguments may be valid or not; any other value is a failure.
    const auto done = [](int result) { return result == 0 || result == 1; };
    FuzzLoop loop(200, 6601);
    std::mt19937 rng(loop.seed());
    std::vector<u8> bytes(0x10000);
    while (loop.next()) {
        for (u8& b : bytes) b = static_cast<u8>(rng());
        // On in about three rounds of four, so calls are tried both during activation and outside
        // it.
        session().activation_in_progress = rng() % 4 != 0;
        // Two thirds of the lengths are below 256; the rest use the whole 64 KiB buffer, which
        // from many of the edge addresses runs across a boundary.
        const u32 length = rng() % 3 ? rng() % 256 : static_cast<u32>(bytes.size());
        EXPECT_TRUE(done(host_ram_write(edge_address(rng), bytes.data(), length)));
        EXPECT_TRUE(done(host_cd_dma_write(edge_address(rng), bytes.data(), length & ~3u, -1)));
        EXPECT_TRUE(done(host_spu_upload(small_or_edge(rng, 0x80000), edge_address(rng), rng() % 2 ? rng() % 512 : rng(),
                                         static_cast<int>(rng() % 2))));
        EXPECT_TRUE(done(host_vram_upload(small_or_edge(rng, 1024), small_or_edge(rng, 512), small_or_edge(rng, 64),
                                          small_or_edge(rng, 32), edge_address(rng))));
        const u32 block = host_alloc_register(rng() % 128, 1u << (rng() % 4));
        (void)block;
        // The remainders cap the picture at 1099 by 599, so the pixel buffer stays small while
        // zero and oversized dimensions still occur.
        const u32 width = small_or_edge(rng, 64) % 1100, height = small_or_edge(rng, 32) % 600;
        std::vector<u16> pixels(static_cast<size_t>(std::max<u32>(width, 1)) * std::max<u32>(height, 1), 0x1234);
        EXPECT_TRUE(done(texture_bank_register(rng(), width, height, pixels.data())));
        u32 w = 0, h = 0;
        texture_bank_lookup(rng(), &w, &h);
        u32 words[9];
        for (u32& word : words) word = rng();
        words[0] = (0x34u + rng() % 4) << 24;
        const u32 packet = rng() % 2 ? 0x80800000u + rng() % 2048 : edge_address(rng);
        // The count goes from 0 to 9 and so never exceeds the nine words in the array.
        host_packet_texture_bank(packet, words, static_cast<int>(rng() % 10));
        float weights[3], xy[6];
        EXPECT_TRUE(done(host_packet_params(packet, weights, xy)));

        u32 first = 0;
        // Half of the offsets are full 64-bit values, to catch sums of offset and length that
        // overflow.
        EXPECT_TRUE(done(mod_disc_add_data_sectors("data", rng() % 2 ? rng() % 20000 : (u64{rng()} << 32 | rng()),
                                                   small_or_edge(rng, 8), &first)));
        ModDiscTrackSpec specs[3];
        for (ModDiscTrackSpec& s : specs)
            s = rng() % 2 ? ModDiscTrackSpec{"data", rng() % 20000, small_or_edge(rng, 8), static_cast<u32>(rng() % 2)}
                          : ModDiscTrackSpec{nullptr, 0, static_cast<u32>(rng() % 3 ? 0 : rng() % 4),
                                             static_cast<u32>(rng() % 4)};
        u32 firsts[3], counts[3];
        // One to three specs, never more than the arrays hold.
        EXPECT_TRUE(done(mod_disc_add_audio_tracks(specs, 1 + rng() % 3, firsts, counts)));
        const size_t size = rng() % 2 ? 2352 : rng() % 2400;
        // Exactly as long as the size passed on, so that a write past it is caught by the
        // sanitizer; a size of 0 still gets one byte and a valid pointer.
        std::vector<u8> sector(std::max<size_t>(size, 1));
        // Half of the sectors lie near the end of the 3000-sector image, 2990 to 3189, where
        // appended ones are to be expected; the others range from 140 to 3639.
        const u32 lba = rng() % 2 ? 2990 + rng() % 200 : 140 + rng() % 3500;
        EXPECT_TRUE(done(mod_disc_read_added_sector(lba, static_cast<int>(rng() % 2), sector.data(), size)));
        u32 redirect = 0;
        const int audio = mod_disc_read_added_audio(lba, sector.data(), size, &redirect);
        EXPECT_TRUE(audio >= 0 && audio <= 2);
        // Each round can add tracks, so the list is emptied once it passes 90 entries and does not
        // grow for the whole run.
        if (session().added_tracks.size() > 90) session().added_tracks.clear();
    }
}

}  // namespace
}  // namespace modtest::plugin_fuzz_test
