// The BIOS backend registry: registration order and limit, lookups, selection
// and the forwarding entries.
#include "compiled/runtime_cells.h"
#include "core/cpu/bios_hle.h"
#include "modules/bios_backend.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// These tests drive the registry with fake modules, most of which carry nothing but an image
// record. Each test starts from a reset with a one-entry built-in list and ends with a reset to
// null, so no registration reaches the next test. The built-in list points at an array inside the
// fixture, which a test can refill before it resets again. Forwarding is observed through the
// recording functions, which leave their arguments in globals that the test reads afterwards.
struct FakeModules {
    std::array<psx_bios_image, 12> images{};
    std::array<CompiledModule, 12> modules{};
    FakeModules() {
        for (size_t i = 0; i < images.size(); ++i) {
            images[i].image_id = i == 0 ? "OPENBIOS" : "LIBRARY";
            images[i].built_in = i == 0 ? 1 : 0;
            // The values differ per module: module 1 gets 0x1001, the CRC-32 the selection test
            // expects back.
            images[i].crc32 = static_cast<u32>(0x1000 + i);
            // The pointer leads into this same object, so a copied FakeModules would still refer
            // to the original's images.
            modules[i].image = &images[i];
        }
    }
};

FakeModules g_fake;
CpuContext* g_seen_ctx = nullptr;
u32 g_seen_pc = 0, g_seen_ret = 0;

void record_dispatch(CpuContext* ctx, u32 pc) {
    g_seen_ctx = ctx;
    g_seen_pc = pc;
}
void record_call(CpuContext* ctx, u32 pc, u32 ret) {
    g_seen_ctx = ctx;
    g_seen_pc = pc;
    g_seen_ret = ret;
}

class BiosBackend : public ::testing::Test {
protected:
    void SetUp() override {
        builtin_[0] = &g_fake.modules[0];
        list_ = {builtin_, 1};
        bios_backend_reset(&list_);
    }
    void TearDown() override { bios_backend_reset(nullptr); }
    // Nine places, one more than the registry holds, so that a test can offer a list that is too
    // long.
    const CompiledModule* builtin_[9] = {};
    BuiltinBiosModuleList list_{};
};

TEST_F(BiosBackend, FirstQueryRegistersTheBuiltInOnce) {
    EXPECT_EQ(bios_backend_first_builtin(), &g_fake.modules[0]);
    EXPECT_EQ(bios_backend_count(), 1u);
    // Registering a module already present succeeds without taking a second slot.
    EXPECT_EQ(bios_backend_register(&g_fake.modules[0]), 1);
    EXPECT_EQ(bios_backend_count(), 1u);
    // The built-in alone does not count as a module here; the next test gets 1 once others are
    // registered.
    EXPECT_EQ(bios_backend_any_module(), 0);
}

TEST_F(BiosBackend, HoldsEightModulesAndStillAcceptsOnePresent) {
    // Seven modules plus the built-in from SetUp make eight.
    for (int i = 1; i <= 7; ++i) EXPECT_EQ(bios_backend_register(&g_fake.modules[i]), 1) << i;
    EXPECT_EQ(bios_backend_count(), 8u);
    EXPECT_EQ(bios_backend_register(&g_fake.modules[8]), 0);
    // A full registry still answers 1 for a module it holds; only the new one above is refused.
    EXPECT_EQ(bios_backend_register(&g_fake.modules[3]), 1);
    EXPECT_EQ(bios_backend_count(), 8u);
    EXPECT_EQ(bios_backend_any_module(), 1);
    EXPECT_EQ(bios_backend_slot(7), &g_fake.modules[7]);
}

TEST_F(BiosBackend, RefusesNullModulesAndModulesWithoutImage) {
    CompiledModule no_image{};
    EXPECT_EQ(bios_backend_register(nullptr), 0);
    EXPECT_EQ(bios_backend_register(&no_image), 0);
    EXPECT_EQ(bios_backend_select(nullptr), 0);
    EXPECT_EQ(bios_backend_select(&no_image), 0);
}

TEST_F(BiosBackend, BuiltInListSkipsNullEntriesAndStopsAtEight) {
    for (int i = 0; i < 9; ++i) builtin_[i] = &g_fake.modules[i];
    builtin_[1] = nullptr;
    list_ = {builtin_, 9};
    bios_backend_reset(&list_);
    EXPECT_EQ(bios_backend_count(), 7u);  // the first eight entries, one of them null
    // The null entry leaves no gap: list entry 2 moves up to slot 1.
    EXPECT_EQ(bios_backend_slot(1), &g_fake.modules[2]);
}

TEST_F(BiosBackend, FindsByExactName) {
    EXPECT_EQ(bios_backend_find("OPENBIOS"), &g_fake.modules[0]);
    EXPECT_EQ(bios_backend_find("openbios"), nullptr);
    EXPECT_EQ(bios_backend_find(nullptr), nullptr);
}

TEST_F(BiosBackend, ForwardingBeforeSelectionLeavesTheContextAlone) {
    CpuContext ctx{};
    ctx.pc = 0x1234;
    // The global may still hold a context from another test, so it is cleared before the check for
    // null.
    g_seen_ctx = nullptr;
    bios_backend_dispatch(&ctx, 0xBFC00000u);
    bios_backend_call(&ctx, 0xBFC00000u, 0x80010000u);
    EXPECT_EQ(g_seen_ctx, nullptr);
    EXPECT_EQ(ctx.pc, 0x1234u);
}

TEST_F(BiosBackend, SelectionPublishesTheRecordAndForwards) {
    // A copy, so the shared fake keeps its empty handlers. Its image pointer still leads to
    // images[1].
    CompiledModule m = g_fake.modules[1];
    const KernelEntry entries[2] = {{0x540, 0x540, 0x6F8}, {0x548, 0x540, 0x6F8}};
    m.kernel_entries = entries;
    m.kernel_entry_count = 2;
    m.dispatch = record_dispatch;
    m.call = record_call;
    // Both switches go on first; otherwise the two zeros below would not show that selecting a
    // module turns them off.
    bios_hle_configure(1, 1);
    ASSERT_EQ(bios_backend_select(&m), 1);
    EXPECT_EQ(bios_hle_kernel_calls_on(), 0);
    EXPECT_EQ(bios_hle_boot_skip_on(), 0);
    EXPECT_EQ(bios_selected_crc32(), 0x1001u);
    u32 count = 0;
    EXPECT_EQ(bios_backend_kernel_entries(&count), entries);
    EXPECT_EQ(count, 2u);
    CpuContext ctx{};
    bios_backend_call(&ctx, 0x540, 0xBFC00118u);
    EXPECT_EQ(g_seen_pc, 0x540u);
    EXPECT_EQ(g_seen_ret, 0xBFC00118u);
    // A refused selection keeps the previous module.
    EXPECT_EQ(bios_backend_select(nullptr), 0);
    bios_backend_dispatch(&ctx, 0xBFC00000u);
    EXPECT_EQ(g_seen_pc, 0xBFC00000u);
    EXPECT_EQ(g_seen_ctx, &ctx);
}

}  // namespace
