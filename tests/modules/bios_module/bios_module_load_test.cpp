// The BIOS module loader against fixture libraries built by gcc and by tcc:
// each contract rule refused with its reason and the library closed again,
// the registry's limit, the reason buffer's edges, and a module that loads
// registered, logged and running through the registry.
#include "compiled/runtime_cells.h"
#include "core/cpu/bios_hle.h"
#include "core/memory/bus.h"
#include "mods/mod_hooks.h"
#include "modules/bios_backend.h"
#include "modules/bios_module_load.h"
#include "modules/overlay/overlay_host.h"
#include "shell/frame/frame.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <string>

namespace bios_module_load_test {

// Loads small fixture libraries by path and checks four things after each attempt: the returned
// module, the reason text, whether the library is still mapped, and how many modules the registry
// holds. The parameterized tests run once per compiler, whose name is the suffix of the library's
// file name. Each starts from a registry holding one fake built-in, so a count of 1 means that
// nothing was added. The plain tests at the end check the callback table and the file check
// without loading a library.
std::string fixture(const std::string& variant, const char* compiler) {
    return std::string(BIOS_FIXTURE_DIR) + "/" + variant + "_" + compiler + ".so";
}

// Whether the system still has the library mapped.
bool mapped(const std::string& path) {
    // RTLD_NOLOAD never loads anything: it gives a handle only if the library is already resident.
    // That handle adds a reference, which must be dropped again or the check itself would keep the
    // library mapped.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

struct FakeBackends {
    // Eight, the registry's limit: the first serves as the built-in and the other seven can fill
    // the remaining slots.
    std::array<psx_bios_image, 8> images{};
    std::array<CompiledModule, 8> modules{};
    FakeBackends() {
        for (size_t i = 0; i < images.size(); ++i) {
            images[i].image_id = i == 0 ? "OPENBIOS" : "OTHER";
            images[i].built_in = i == 0 ? 1 : 0;
            modules[i].image = &images[i];
        }
    }
};
FakeBackends g_backends;

class BiosModuleLoad : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        builtin_[0] = &g_backends.modules[0];
        list_ = {builtin_, 1};
        bios_backend_reset(&list_);
    }
    void TearDown() override { bios_backend_reset(nullptr); }
    // For example, "good" under the parameter "gcc" becomes good_gcc.so in the fixture folder.
    std::string path(const char* variant) const { return fixture(variant, GetParam()); }
    const CompiledModule* builtin_[1] = {};
    BuiltinBiosModuleList list_{};
};

TEST_P(BiosModuleLoad, RefusesEachBrokenContractAndClosesTheLibrary) {
    struct Case {
        const char* variant;
        const char* reason;
    };
    const Case cases[] = {
        {"three", "not a BIOS module (exports missing)"},
        {"abi_1", "ABI tag 00020001 != host 00020002"},
        {"refuse", "module init refused the callback tables"},
        {"no_call", "module descriptor incomplete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        // Starts with a text no reason uses, so a loader that wrote nothing would be noticed.
        char error[128] = "untouched";
        EXPECT_EQ(bios_module_load(path(c.variant).c_str(), error, sizeof error), nullptr);
        EXPECT_STREQ(error, c.reason);
        EXPECT_FALSE(mapped(path(c.variant)));
        EXPECT_EQ(bios_backend_count(), 1u);
    }
}

TEST_P(BiosModuleLoad, MissingFileAndUnloadableFileHaveTheirReasons) {
    char error[256] = {};
    // The suffix makes a path next to a real library at which no file is expected.
    EXPECT_EQ(bios_module_load((path("good") + ".absent").c_str(), error, sizeof error), nullptr);
    EXPECT_STREQ(error, "module file missing");
    EXPECT_EQ(bios_module_load("", error, sizeof error), nullptr);
    EXPECT_STREQ(error, "module file missing");
    // A regular file that is no library: the dynamic loader's own text.
    EXPECT_EQ(bios_module_load(BIOS_FIXTURE_SOURCE, error, sizeof error), nullptr);
    // Only the prefix is compared, since the rest comes from the dynamic loader and varies between
    // systems.
    EXPECT_EQ(std::string(error).rfind("dlopen failed (", 0), 0u) << error;
}

TEST_P(BiosModuleLoad, ReasonBufferOfOneGetsAnEmptyTextAndANullOneIsNeverWritten) {
    // The second byte is a guard: the loader is told the size is 1, so 'y' must survive.
    char one[2] = {'x', 'y'};
    EXPECT_EQ(bios_module_load(path("three").c_str(), one, 1), nullptr);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(one[1], 'y');
    // A null buffer with a size of 64: the pointer has to be checked as well as the size.
    EXPECT_EQ(bios_module_load(path("three").c_str(), nullptr, 64), nullptr);
    char zero[1] = {'z'};
    EXPECT_EQ(bios_module_load(path("three").c_str(), zero, 0), nullptr);
    EXPECT_EQ(zero[0], 'z');
}

TEST_P(BiosModuleLoad, EighthLibraryModuleFindsTheRegistryFull) {
    for (size_t i = 1; i < 8; ++i) ASSERT_EQ(bios_backend_register(&g_backends.modules[i]), 1);
    ASSERT_EQ(bios_backend_count(), 8u);
    char error[64] = {};
    // The variant "spare" is used by this test alone, so no earlier successful load can keep it
    // mapped and spoil the check below.
    EXPECT_EQ(bios_module_load(path("spare").c_str(), error, sizeof error), nullptr);
    EXPECT_STREQ(error, "backend registry full");
    EXPECT_FALSE(mapped(path("spare")));
    EXPECT_EQ(bios_backend_count(), 8u);
}

TEST_P(BiosModuleLoad, GoodModuleIsRegisteredNotSelectedAndRunsWhenSelected) {
    char error[64] = "untouched";
    testing::internal::CaptureStdout();
    const CompiledModule* m = bios_module_load(path("good").c_str(), error, sizeof error);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(m, nullptr) << error;
    // Success leaves the reason buffer as it was, so callers must go by the returned pointer and
    // not by the text.
    EXPECT_STREQ(error, "untouched");
    EXPECT_EQ(out, "psx_bios_module: loaded " + path("good") + " (FIXTURE, CRC 12345678)\n");
    EXPECT_STREQ(bios_module_last_message(), ("loaded " + path("good") + " (FIXTURE, CRC 12345678)").c_str());
    EXPECT_TRUE(mapped(path("good")));
    EXPECT_EQ(bios_backend_count(), 2u);
    EXPECT_EQ(bios_backend_slot(1), m);
    EXPECT_EQ(bios_backend_any_module(), 1);
    // Loading only registers; nothing runs through the registry until the select call further
    // down.
    EXPECT_EQ(bios_backend_selected(), nullptr);

    // The tables the module received: the host table and the callbacks.
    using SeenFn = const void* (*)(void);
    // A second handle to the library already loaded, needed to look up the two fixture functions
    // that return the table pointers the module was given.
    void* lib = dlopen(path("good").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    const auto* seen = static_cast<const BiosModuleCallbacks*>(
        reinterpret_cast<SeenFn>(dlsym(lib, "fixture_callbacks_seen"))());
    EXPECT_EQ(reinterpret_cast<SeenFn>(dlsym(lib, "fixture_host_seen"))(), overlay_host_table());
    // Drops only the extra reference. The table behind seen is still read below, which works as
    // long as the loader's own handle keeps the library mapped.
    dlclose(lib);
    BiosModuleCallbacks expected{};
    bios_module_fill_callbacks(&expected);
    // Compares the whole table byte for byte, so a difference in a single callback fails the test.
    EXPECT_EQ(std::memcmp(seen, &expected, sizeof expected), 0);

    ASSERT_EQ(bios_backend_select(m), 1);
    CpuContext ctx{};
    bios_backend_dispatch(&ctx, 0x100);
    bios_backend_call(&ctx, 0x200, 0x80010000u);
    // The sum is 0xB205 and contains the pc given to dispatch, while register 3 holds the return
    // address given to call, so both entries were reached.
    EXPECT_EQ(ctx.gpr[2], 0xB105u + 0x100);
    EXPECT_EQ(ctx.gpr[3], 0x80010000u);
    // Puts the global HLE switches back to off, because TearDown resets only the registry.
    bios_hle_configure(0, 0);
}

TEST_P(BiosModuleLoad, NullImageNameLoadsAndIsLoggedAsAQuestionMark) {
    testing::internal::CaptureStdout();
    // Also shows that a load can succeed with no reason buffer at all.
    const CompiledModule* m = bios_module_load(path("null_name").c_str(), nullptr, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->image->image_id, nullptr);
    EXPECT_NE(out.find(" (?, CRC 12345678)"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Compilers, BiosModuleLoad, ::testing::Values("gcc", "tcc"));

TEST(BiosModuleCallbacksTable, HoldsTheHostServicesAndCells) {
    BiosModuleCallbacks t{};
    bios_module_fill_callbacks(&t);
    // 192 bytes are 24 slots of 8 bytes.
    EXPECT_EQ(t.struct_size, 192u);
    EXPECT_EQ(t.dispatch_override, &dispatch_override);
    EXPECT_EQ(t.dispatch_depth, &dispatch_depth);
    EXPECT_EQ(t.static_hits, &static_hits);
    EXPECT_EQ(t.last_static_target, &last_func_addr);
    EXPECT_EQ(t.bail_flattened, &bail_flattened);
    EXPECT_EQ(t.ram_mask, &mem_ram_mask);
    EXPECT_EQ(t.frame_counter, &frame_counter);
    EXPECT_EQ(t.mod_hooks_active, &mod_hooks_active);
    // Every service slot is filled; the spare hook does nothing.
    const void* const* slots = reinterpret_cast<const void* const*>(&t);
    // Slot 0 holds struct_size and not a pointer, so the walk covers slots 1 to 23. The byte
    // offset in the message, such as 16 for slot 2, points to the field at fault.
    for (int i = 1; i < 24; ++i) EXPECT_NE(slots[i], nullptr) << "field " << i * 8;
    t.reserved_hook();
}

TEST(BiosModuleFilePresent, OnlyRegularFiles) {
    EXPECT_EQ(bios_module_file_present(nullptr), 0);
    EXPECT_EQ(bios_module_file_present(""), 0);
    // A folder exists but is not a regular file, so it counts as absent.
    EXPECT_EQ(bios_module_file_present(BIOS_FIXTURE_DIR), 0);
    EXPECT_EQ(bios_module_file_present(BIOS_FIXTURE_SOURCE), 1);
}

}  // namespace bios_module_load_test
