// Host services: RAM writes split into bytes and words at the right places,
// VRAM uploads (texels land, the DMA direction is set only for big ones),
// texture banks (same pixels twice, different pixels, the 256 MiB total, the
// on-demand provider), packets inside host allocations with and without a
// parameter block, and the sixteen-allocation limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "mods/host_packets.h"
#include "mods/plugin_api.h"
#include "session_support.h"

using namespace KelvaneV4;

namespace modtest::host_services_test {
namespace {

class HostServices : public ModPluginTest {
protected:
    void TearDown() override {
        mem_arena_reset();
        ModPluginTest::TearDown();
    }
};

// The RAM stores of a write as the bus takes them: offset and value (a
// store's value is cut to its width before it is stored).
std::vector<std::pair<u32, u32>> g_ram_stores;
void note_ram_store(MemStoreStep step, u32 address, u32 value) {
    if (step == MemStoreStep::RamStore) g_ram_stores.emplace_back(address, value);
}

TEST_F(HostServices, RamWritesAlignWithBytesThenWordsThenBytes) {
    const u8 bytes[7] = {1, 2, 3, 4, 5, 6, 7};
    g_ram_stores.clear();
    mem_set_store_trace(note_ram_store);
    const int written = host_ram_write(0x80001001, bytes, 7);
    mem_set_store_trace(nullptr);
    ASSERT_EQ(written, 1);
    // Three bytes up to the word boundary, then one word: the 4-byte store at
    // 0x1004 holds bytes 4..7, the bytes 1..3 sit below it.
    EXPECT_EQ(g_ram_stores, (std::vector<std::pair<u32, u32>>{{0x1001, 1}, {0x1002, 2}, {0x1003, 3},
                                                               {0x1004, 0x07060504}}));
    EXPECT_EQ(mem_read32(0x80001000), 0x03020100u);
    EXPECT_EQ(mem_read32(0x80001004), 0x07060504u);
    EXPECT_EQ(mem_read8(0x80001008), 0u);
    struct Case {
        u32 address, length;
        const u8* data;
    };
    const u32 end = mem_ram_size();
    for (const Case& c : {Case{0xC0001000, 4, bytes}, Case{end, 1, bytes}, Case{0x80000000 + end - 3, 4, bytes},
                          Case{0x1000, 4, nullptr}, Case{0xFFFFFFFF, 1, bytes}})
        EXPECT_EQ(host_ram_write(c.address, c.data, c.length), 0) << std::hex << c.address;
    EXPECT_EQ(host_ram_write(0x80000000 + end - 4, bytes, 4), 1);
    EXPECT_EQ(host_ram_write(0x1000, nullptr, 0), 1);
}

TEST_F(HostServices, VramUploadsLandAndSetTheDmaDirectionOnlyAbove30Texels) {
    gpu_module_reset();
    const u32 block = host_alloc_register(64, 4);
    ASSERT_NE(block, 0u);
    for (u32 i = 0; i < 16; ++i) mem_host_write32(block + i * 4, (0x1000 + 2 * i + 1) << 16 | (0x1000 + 2 * i));
    const auto direction = [] { return (gpu_read_status() >> 29) & 3; };

    // The GPU's upload history counts the data words of each transfer; the
    // GP0 count adds the cache clear, the command and its two parameters.
    const auto upload_words = [](int i) {
        int x, y, w, h, words = -1;
        u32 fw0, fw1;
        return a0_history_entry(i, &x, &y, &w, &h, &fw0, &fw1, &words) ? words : -1;
    };
    u64 gp0 = gpu_gp0_write_count();
    ASSERT_EQ(host_vram_upload(100, 20, 3, 3, block), 1);
    const u16* vram = gpu_vram();
    for (u32 i = 0; i < 9; ++i) EXPECT_EQ(vram[(20 + i / 3) * 1024 + 100 + i % 3], 0x1000 + i) << i;
    EXPECT_EQ(vram[23 * 1024 + 100], 0u) << "the tenth texel of the last word is not drawn";
    EXPECT_EQ(upload_words(0), 5);
    EXPECT_EQ(gpu_gp0_write_count() - gp0, 4u + 5u);
    EXPECT_EQ(direction(), 0u);

    gp0 = gpu_gp0_write_count();
    ASSERT_EQ(host_vram_upload(200, 40, 8, 4, block), 1);
    for (u32 i = 0; i < 32; ++i) EXPECT_EQ(vram[(40 + i / 8) * 1024 + 200 + i % 8], 0x1000 + i) << i;
    EXPECT_EQ(upload_words(1), 16);
    EXPECT_EQ(gpu_gp0_write_count() - gp0, 4u + 16u);
    EXPECT_EQ(direction(), 2u) << "GP1 0x04000002 after the data";

    for (const auto& [x, y, w, h, a] : std::vector<std::tuple<u32, u32, u32, u32, u32>>{
             {1024, 0, 1, 1, block}, {0, 512, 1, 1, block}, {0, 0, 0, 1, block}, {0, 0, 1025, 1, block},
             {0, 0, 1, 513, block}, {0, 0, 1, 1, block + 2}, {0, 0, 64, 2, block} /* past the block */})
        EXPECT_EQ(host_vram_upload(x, y, w, h, a), 0) << x << " " << y << " " << w << "x" << h;
}

TEST_F(HostServices, TextureBanksKeepTheirFirstPixels) {
    const std::vector<u16> a(4 * 2, 0x1111), b(4 * 2, 0x2222);
    EXPECT_EQ(texture_bank_register(0x10005, 4, 2, a.data()), 1);
    EXPECT_EQ(texture_bank_register(5, 4, 2, a.data()), 1) << "same pixels again";
    EXPECT_EQ(texture_bank_register(5, 4, 2, b.data()), 0);
    EXPECT_EQ(texture_bank_register(5, 2, 4, a.data()), 0) << "another size";
    u32 w = 0, h = 0;
    const u16* pixels = texture_bank_lookup(5, &w, &h);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(std::vector<u16>(pixels, pixels + 8), a);
    EXPECT_EQ(w, 4u);
    EXPECT_EQ(h, 2u);
    for (const auto& [id, width, height] : std::vector<std::tuple<u32, u32, u32>>{
             {0x10000, 4, 2}, {6, 0, 2}, {6, 1025, 1}, {6, 1, 0}, {6, 1, 513}})
        EXPECT_EQ(texture_bank_register(id, width, height, a.data()), 0) << id << " " << width << "x" << height;
    EXPECT_EQ(texture_bank_register(6, 4, 2, nullptr), 0);
    EXPECT_EQ(texture_bank_lookup(0, &w, &h), nullptr);
}

TEST_F(HostServices, BanksStopAt256MiBInAll) {
    // A bank of 1024 x 512 texels takes 1 MiB: it fits exactly into the last
    // MiB, after which not one texel does.
    const std::vector<u16> full(1024 * 512, 0x7FFF);
    host_services_reset(0x10000000 - 0x100000);
    EXPECT_EQ(texture_bank_register(1, 1024, 512, full.data()), 1);
    EXPECT_EQ(texture_bank_register(2, 1, 1, full.data()), 0);
    host_services_reset(0x10000000 - 2);
    EXPECT_EQ(texture_bank_register(2, 2, 1, full.data()), 0);
    EXPECT_EQ(texture_bank_register(2, 1, 1, full.data()), 1);
    EXPECT_EQ(texture_bank_register(3, 1, 1, full.data()), 0);
    EXPECT_EQ(texture_bank_register(2, 1, 1, full.data()), 1) << "a bank already held still compares";
}

const u16* provider_registers(u32 id, u32*, u32*) {
    const u16 texel = 0x0421;
    texture_bank_register(id, 1, 1, &texel);
    return nullptr;
}
const u16* provider_answers(u32 id, u32* width, u32* height) {
    static const u16 texels[2] = {0x1111, 0x2222};
    *width = 2;
    *height = 1;
    return id == 9 ? texels : nullptr;
}
const u16* provider_declines(u32, u32*, u32*) { return nullptr; }

TEST_F(HostServices, AProviderMayRegisterAMissingBankOnDemand) {
    u32 w = 9, h = 9;
    texture_bank_set_provider(provider_declines);
    EXPECT_EQ(texture_bank_lookup(7, &w, &h), nullptr);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(h, 0u);
    texture_bank_set_provider(provider_registers);
    const u16* pixels = texture_bank_lookup(7, &w, &h);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(pixels[0], 0x0421);
    EXPECT_EQ(w, 1u);
    // A provider that answers with pixels has them kept as the bank.
    texture_bank_set_provider(provider_answers);
    pixels = texture_bank_lookup(9, &w, &h);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(pixels[1], 0x2222);
    EXPECT_EQ(w, 2u);
    texture_bank_set_provider(nullptr);
    EXPECT_NE(texture_bank_lookup(0x10009, &w, &h), nullptr) << "the low 16 bits name the slot";
}

TEST_F(HostServices, PacketsNameABankInsideAnAllocationAndCarryAValidParameterBlock) {
    u32 words[9] = {0x34808080, 0, 0, 0x12000000, 0, 0, 0x03000000, 0, 0};
    const u32 small = host_alloc_register(40, 4);
    const u32 big = host_alloc_register(80, 4);
    ASSERT_NE(small, 0u);
    ASSERT_NE(big, 0u);
    // A packet at the very end of the 40-byte allocation: a bank, no block.
    EXPECT_EQ(host_packet_texture_bank(small + 4, words, 9), 0x0312);
    EXPECT_EQ(host_packet_texture_bank(small + 8, words, 9), 0) << "one word past the allocation";
    EXPECT_EQ(host_packet_texture_bank(small, words, 8), 0);
    words[0] = 0x38808080;
    EXPECT_EQ(host_packet_texture_bank(small, words, 9), 0) << "not a textured triangle";
    float weights[3], xy[6];
    EXPECT_EQ(host_packet_params(small + 4, weights, xy), 0);

    const auto block = [&](float first) {
        u32 values[10] = {0x48545031};
        const float f[9] = {first, 0.5f, 0.25f, -2048.0f, 2048.0f, 0, 1, 2, 3};
        std::memcpy(values + 1, f, sizeof f);
        for (u32 i = 0; i < 10; ++i) mem_host_write32(big + 36 + i * 4, values[i]);
        return host_packet_params(big, weights, xy);
    };
    EXPECT_EQ(block(1.0f), 1);
    EXPECT_EQ(weights[0], 1.0f);
    EXPECT_EQ(xy[0], -2048.0f);
    EXPECT_EQ(xy[5], 3.0f);
    for (const float bad : {0.0f, 1.5f, -0.5f, std::nanf(""), INFINITY}) EXPECT_EQ(block(bad), 0) << bad;
    mem_host_write32(big + 36 + 16, 0x45001000);  // 2049.0f in the first position
    EXPECT_EQ(host_packet_params(big, weights, xy), 0);
    mem_host_write32(big + 36, 0x31505448);  // the tag in the other byte order
    EXPECT_EQ(host_packet_params(big, weights, xy), 0);
}

TEST_F(HostServices, SixteenAllocationsAtMost) {
    EXPECT_EQ(host_alloc_register(39, 4), 0u);
    for (int i = 0; i < 16; ++i) ASSERT_NE(host_alloc_register(40, 4), 0u) << i;
    EXPECT_EQ(host_alloc_register(40, 4), 0u);
}

TEST(HostServicesPgxp, OnlyEnabledHostServicesWithValueZeroAndModes013) {
    host_services_set_enabled(1);
    EXPECT_TRUE(host_services_pgxp_mode(1, 0, 3));
    EXPECT_FALSE(host_services_pgxp_mode(1, 0, 2));
    EXPECT_FALSE(host_services_pgxp_mode(1, 1, 0));
    EXPECT_FALSE(host_services_pgxp_mode(0, 0, 0));
    host_services_set_enabled(0);
    EXPECT_FALSE(host_services_pgxp_mode(1, 0, 1));
    host_services_reset();
}

}  // namespace
}  // namespace modtest::host_services_test
