// Loading overlay modules built by gcc and by tcc: the contract refusals,
// candidate registration, on-demand loading with validation against RAM,
// and native dispatch with its cycle-flush protocol.
#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/cpu/irq.h"
#include "core/cpu/safe_point.h"
#include "core/hash/hash.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "modules/bios_backend.h"
#include "modules/overlay/overlay_host.h"
#include "modules/overlay/overlay_loader.h"
#include "modules/overlay/overlay_support.h"
#include "modules/overlay_runtime.h"
#include "platform/dynlib.h"
#include "shell/scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace overlay_loader_test {

namespace fs = std::filesystem;
using namespace overlay_support;

// Each name serves both as the cache subdirectory and as the choice of fixture build. With two
// entries, 1 - i is the other compiler, which the nested-call test relies on.
const char* const kCompilers[] = {"gcc", "tcc"};

class OverlayLoader : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        // A small executable below the code under test, which is then
        // overlay code rather than static text.
        mem_configure_code_layout(0x80010000u, 0x1000, 0);
        overlay_loader_reset();
        // All four functions are put in place, so a test can list any of them in a manifest and
        // find matching code in RAM.
        for (u32 e : {kFnA, kFnB, kFnC, kFnD}) put_code(e);
    }
    // The loader, the BIOS backend and the safe-point hook are global. Some tests install their
    // own, and without this they would stay active in the tests that follow.
    void TearDown() override {
        overlay_loader_reset();
        bios_backend_reset(nullptr);
        cpu_safe_point_set_test_hook(nullptr);
    }
    // Kept out of SetUp because many tests must first fill the cache or set environment variables.
    // Tests that only call overlay_module_load do without it.
    void init() { overlay_runtime_init(cache.root().c_str(), "GAME", 0); }
    std::string message() const { return overlay_last_message(); }
    ScratchCache cache;
    TestCpu cpu;
};

TEST(OverlayHost, TableFilledOnceWithEverySlotButSeven) {
    const OverlayHostTable* t = overlay_host_table();
    // The copy is taken before the second call, so the comparison shows that asking again neither
    // moves the table nor changes a byte of it.
    const OverlayHostTable copy = *t;
    EXPECT_EQ(overlay_host_table(), t);
    EXPECT_EQ(std::memcmp(&copy, t, sizeof copy), 0);
    // Reads the table as a plain array of pointers, which holds only while every member is
    // pointer-sized. A member added or moved shifts the indexes below.
    const void* const* slots = reinterpret_cast<const void* const*>(t);
    for (int i = 0; i < 52; ++i) {
        // The seven in the test's name is this index and not a number of slots: slot 7 alone is
        // null.
        if (i == 7) EXPECT_EQ(slots[i], nullptr);
        else EXPECT_NE(slots[i], nullptr) << "slot " << i;
    }
}

TEST(OverlayHost, AddingNoCyclesChangesNothing) {
    reset_machine();
    guest_clock.deadline = 0;  // would run events at any commit
    const GuestClock before = guest_clock;
    overlay_add_cycles(0);
    // Compares the whole structure, so a change to the deadline would show as well as one to the
    // cycle count.
    EXPECT_EQ(std::memcmp(&before, &guest_clock, sizeof before), 0);
}

TEST(OverlayDynlib, ExportsOfGccAndTccModules) {
    for (const char* cc : kCompilers) {
        std::string error;
        DynlibHandle* h = dynlib_open(fixture("good", cc).c_str(), &error);
        ASSERT_NE(h, nullptr) << cc << ": " << error;
        std::vector<DynlibExport> exports;
        ASSERT_TRUE(dynlib_exports(h, &exports)) << cc;
        std::vector<std::string> names;
        for (const DynlibExport& x : exports) {
            names.push_back(x.name);
            // Listing the exports and looking one up by name are separate paths into the library;
            // both must arrive at the same address.
            EXPECT_EQ(x.address, dynlib_symbol(h, x.name.c_str())) << cc << " " << x.name;
        }
        for (const char* n : {"overlay_abi", "overlay_init", "overlay_flush_cycles", "func_8001A000", "func_8001A100",
                              "func_8001A200", "func_8001A300"})
            EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << cc << " " << n;
        EXPECT_EQ(std::find(names.begin(), names.end(), "memcpy"), names.end()) << "undefined symbols are not exports";
        dynlib_close(h);
    }
    std::string error;
    EXPECT_EQ(dynlib_open("no/such/module.so", &error), nullptr);
    EXPECT_NE(error.find("no/such/module.so"), std::string::npos) << error;
}

TEST_F(OverlayLoader, ContractRefusals) {
    const struct {
        const char* variant;
        // Empty means the manifest names no pair. The "pair" fixture carries 0x1234, as the alias
        // test shows, so the three pair cases cover a pair only in the module, one only in the
        // manifest, and two that differ.
        std::optional<u64> manifest_pair;
        // The ABI number must be equal, not merely high enough: 0x2001D and 0x2001F, one below and
        // one above the runtime's 0x2001E, are both refused.
        const char* message;  // %s: the module path
    } cases[] = {
        {"no_abi", {}, "ABI/flavor mismatch in %s: dll=0x0 runtime=0x2001E \xE2\x80\x94 rejecting without pathname deletion"},
        {"abi_1d", {}, "ABI/flavor mismatch in %s: dll=0x2001D runtime=0x2001E \xE2\x80\x94 rejecting without pathname deletion"},
        {"abi_1f", {}, "ABI/flavor mismatch in %s: dll=0x2001F runtime=0x2001E \xE2\x80\x94 rejecting without pathname deletion"},
        {"pair", {}, "DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)"},
        {"good", 0x1234u, "DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)"},
        {"pair", 0x1235u, "DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)"},
        {"no_init", {}, "no overlay_init in %s"},
        {"lower", {}, "manifest/export mismatch in %s: missing func_8001A000 -- rejecting whole DLL"},
        {"no_flush", {}, "no ABI-v11 cycle flush export in %s"},
    };
    for (const char* cc : kCompilers) {
        for (const auto& c : cases) {
            // Starting afresh for each case means that the message and the candidate count below
            // can only come from this load.
            overlay_loader_reset();
            const std::string dir = cache.root() + "/" + cc;
            fs::create_directories(dir);
            const std::string path =
                cache.add(dir, "0001A000_00000000.so", fixture(c.variant, cc), {kFnA, kFnB}, c.manifest_pair);
            // Zero stands for a refusal. It differs from -1, which the loader returns for a
            // duplicate of a module it already has.
            EXPECT_EQ(overlay_module_load(path.c_str(), nullptr), 0) << cc << " " << c.variant;
            char expected[512];
            std::snprintf(expected, sizeof expected, c.message, path.c_str());
            EXPECT_EQ(message(), kept_message(expected)) << cc << " " << c.variant;
            EXPECT_EQ(overlay_candidate_count(), 0);
            // A refused file stays on disk, as the messages say; the publisher may still be
            // writing the other half of the pair.
            EXPECT_TRUE(fs::exists(path));
        }
    }
}

TEST_F(OverlayLoader, ManifestWithoutAModuleFunctionIsRefusedWhole) {
    const std::string path = cache.add(cache.dir("gcc"), "0001A000_00000000.so", fixture("good", "gcc"),
                                       {kFnA, 0x8001A400});
    // kFnA alone would have been accepted. One listed function without an export refuses the
    // module, and kFnA is not registered either.
    EXPECT_EQ(overlay_module_load(path.c_str(), nullptr), 0);
    EXPECT_EQ(message(),
              kept_message("manifest/export mismatch in " + path + ": missing func_8001A400 -- rejecting whole DLL"));
}

TEST_F(OverlayLoader, ThreeManifestFunctionsOfFourExports) {
    for (const char* cc : kCompilers) {
        overlay_loader_reset();
        const std::string path =
            cache.add(cache.dir(cc), "0001A000_00000000.so", fixture("good", cc), {kFnA, kFnB, kFnC});
        // The result is the number of candidates registered. The fourth function is exported but
        // not in the manifest, so it is counted as unregistered and does not stop the load.
        EXPECT_EQ(overlay_module_load(path.c_str(), nullptr), 3) << cc;
        EXPECT_EQ(overlay_loader_counters().unregistered, 1u) << cc;
        EXPECT_EQ(overlay_loader_counters().registered_valid, 3u) << cc;
        EXPECT_EQ(message(), kept_message("loaded " + path + " -> 3 candidates (1 no-manifest)"));
    }
}

TEST_F(OverlayLoader, DuplicatePairIsAnAlias) {
    const std::string dir = cache.dir("gcc");
    const std::string a = cache.add(dir, "0001A000_00000000.so", fixture("pair", "gcc"), {kFnA}, 0x1234u);
    // A different file name with the same pair and the same function. The pair decides that it is
    // a duplicate, not the path.
    const std::string b = cache.add(dir, "0001A000_00000001.so", fixture("pair", "gcc"), {kFnA}, 0x1234u);
    EXPECT_EQ(overlay_module_load(a.c_str(), nullptr), 1);
    // The result is -1 and not 0, since the code is already available through the first module. No
    // second candidate is added.
    EXPECT_EQ(overlay_module_load(b.c_str(), nullptr), -1);
    EXPECT_EQ(overlay_loader_counters().pair_aliases, 1u);
    EXPECT_EQ(overlay_candidate_count(), 1);
    EXPECT_EQ(message(),
              kept_message("validated duplicate overlay pair in " + b + " -- reusing canonical candidate bundle"));
}

TEST_F(OverlayLoader, CandidateTableShortfall) {
    std::vector<u32> nine;
    for (u32 i = 0; i < 9; ++i) {
        nine.push_back(0x80030000u + i * 0x100u);
        put_code(nine.back());
    }
    const std::string dir = cache.dir("gcc");
    // The fixture exports functions at 0x8001A000 to 0x8001A300 and none of these nine. That the
    // refusal below speaks of space shows that the room in the table is checked before the
    // exports.
    const std::string big = cache.add(dir, "00030000_00000000.so", fixture("good", "gcc"), nine);
    const std::string four = cache.add(dir, "0001A000_00000000.so", fixture("good", "gcc"), {kFnA, kFnB, kFnC, kFnD});
    init();
    // Leaves 32768 - 32760 = 8 free slots for nine functions.
    overlay_set_candidate_count_for_tests(32760);
    EXPECT_EQ(overlay_module_load(big.c_str(), nullptr), 0);
    const std::string expected = "*** CANDIDATE TABLE SHORTFALL (32768): suppressing " + big +
                                 " (9 manifest candidates, 8 slots remain); native coverage is falling back to the "
                                 "interpreter";
    EXPECT_EQ(message(), kept_message(expected)) << "cut to the message buffer";
    // All nine are dropped, not only the one that does not fit: a module is registered whole or
    // not at all.
    EXPECT_EQ(overlay_loader_counters().dropped, 9u);
    // Now 32768 - 32764 = 4 slots are free, exactly what the module needs, so the limit itself is
    // still allowed.
    overlay_set_candidate_count_for_tests(32764);
    EXPECT_EQ(overlay_module_load(four.c_str(), nullptr), 4) << "as many free slots as functions";
}

// The loaded-module list holds 4096: the 4096th load goes in, the 4097th is
// refused with nothing registered.
TEST_F(OverlayLoader, LoadedModuleTableFull) {
    const std::string dir = cache.dir("gcc");
    const std::string a = cache.add(dir, "0001A000_00000000.so", fixture("good", "gcc"), {kFnA});
    const std::string b = cache.add(dir, "0001A000_00000001.so", fixture("good", "gcc"), {kFnB});
    init();
    // Sets the count to 4095 without loading that many files, which leaves room for one more
    // module.
    overlay_set_loaded_count_for_tests(OVERLAY_MAX_LOADED - 1);
    EXPECT_EQ(overlay_module_load(a.c_str(), nullptr), 1) << "the 4096th load";
    EXPECT_EQ(overlay_module_load(b.c_str(), nullptr), 0) << "the 4097th";
    EXPECT_EQ(message(), kept_message("*** LOADED-DLL TABLE FULL (4096): refusing " + b +
                                      " -- its region stays interpreted. Raise MAX_LOADED_DLLS."));
    // A chain of -1 means that no candidate exists for the address. Chains are looked up by
    // physical address, hence the mask.
    EXPECT_EQ(overlay_candidate_chain(kFnB & 0x1FFFFFFFu), -1);
}

TEST_F(OverlayLoader, GccHeadsTheChain) {
    const std::string t = cache.add(cache.dir("tcc"), "0001A000_00000000.so", fixture("good", "tcc"), {kFnA});
    const std::string g = cache.add(cache.dir("gcc"), "0001A000_00000000.so", fixture("good", "gcc"), {kFnA});
    // The tcc module is loaded first, yet the gcc candidate must come before it. Both compile the
    // same function, so they share one chain, linked through next by candidate index.
    ASSERT_EQ(overlay_module_load(t.c_str(), nullptr), 1);
    ASSERT_EQ(overlay_module_load(g.c_str(), nullptr), 1);
    const int head = overlay_candidate_chain(0x1A000);
    ASSERT_GE(head, 0);
    EXPECT_EQ(overlay_candidate(head)->flavor, OVERLAY_FLAVOR_GCC);
    EXPECT_EQ(overlay_candidate(overlay_candidate(head)->next)->flavor, OVERLAY_FLAVOR_TCC);
}

// The guest code is compiled, then RAM changes: the module registers stale
// and runs once the code is back, through a write and a restore.
TEST_F(OverlayLoader, ValidationFollowsRam) {
    // The manifest is written while RAM still holds the original code; the put_code after it is
    // what makes the module stale.
    cache.add(cache.dir("gcc"), "0001A000_00000000.so", fixture("good", "gcc"), {kFnA});
    put_code(kFnA, 0x24420000);  // addiu v0, v0, 0 everywhere but the return
    init();
    CpuContext& ctx = cpu.ctx;
    EXPECT_FALSE(overlay_run_native(&ctx, kFnA)) << "RAM does not hold the compiled code";
    // A mismatch keeps the module from being loaded at all, not just from being run.
    EXPECT_EQ(overlay_loader_counters().loads, 0u);

    // Stops 8 bytes short of the end, leaving the return jump and its delay slot, which put_code
    // had not changed. Zeros elsewhere bring back the code the manifest describes.
    for (u32 a = kFnA; a < kFnA + kFnBytes - 8; a += 4) ctx.mem.write32(a, 0);
    ctx.gpr[2] = 0;
    EXPECT_TRUE(overlay_run_native(&ctx, kFnA)) << "loaded on demand once RAM matches";
    // The function adds 1 to v0 on each native run, so this register tells how often it really
    // ran.
    EXPECT_EQ(ctx.gpr[2], 1u);
    EXPECT_EQ(overlay_loader_counters().loads, 1u);

    // Changing a single word of the function is enough to make the candidate stale.
    ctx.mem.write32(kFnA, 0x24420001);
    EXPECT_FALSE(overlay_run_native(&ctx, kFnA)) << "overwritten";
    ctx.mem.write32(kFnA, 0);
    EXPECT_TRUE(overlay_run_native(&ctx, kFnA)) << "restored byte for byte";
    // The refused call in between did not touch v0: it went from 1 to 2 over the two runs that
    // were accepted.
    EXPECT_EQ(ctx.gpr[2], 2u);
    EXPECT_GE(overlay_loader_counters().revalidations, 1u);
}

TEST_F(OverlayLoader, DelaySlotPastTheRangesFailsTheStructureCheck) {
    u32 starts[1] = {0x1A000}, lengths[1] = {kFnBytes};
    EXPECT_TRUE(overlay_code_structure_ok(starts, lengths, 1));
    lengths[0] = kFnBytes - 4;  // the jr's delay slot is outside
    EXPECT_FALSE(overlay_code_structure_ok(starts, lengths, 1));
    // The full length is put back first, so that the opcode written next is the only reason left
    // to fail.
    lengths[0] = kFnBytes;
    cpu.ctx.mem.write32(kFnA, 0x50000000);  // beql: never compiled
    EXPECT_FALSE(overlay_code_structure_ok(starts, lengths, 1));
}

TEST_F(OverlayLoader, CheckedRegionsKeepTheFirst256) {
    init();
    // Every address lies in a region of its own, 0x1000 apart. The last 44 of the 300 find the
    // list full, and the count must stay at its limit.
    for (u32 i = 0; i < 300; ++i) overlay_load_for_address(0x80000000u, 0x100000u + i * 0x1000u);
    EXPECT_EQ(overlay_checked_region_count(), 256);
}

TEST_F(OverlayLoader, NegativeCacheAndSegments) {
    init();
    CpuContext& ctx = cpu.ctx;
    const u32 gen = overlay_load_generation();
    const u64 fallbacks = overlay_loader_counters().fallbacks;
    // No module covers this address, so the first miss is remembered and later calls can be turned
    // away without another search.
    EXPECT_FALSE(overlay_run_native(&ctx, 0x1F801000));
    EXPECT_TRUE(overlay_negative_cached(0x1F801000));
    EXPECT_FALSE(overlay_run_native(&ctx, 0xC0001000));
    EXPECT_FALSE(overlay_negative_cached(0xC0001000)) << "KSEG2 is refused at once";
    // Both refusals count as fallbacks, whether or not the address went into the negative cache.
    EXPECT_EQ(overlay_loader_counters().fallbacks, fallbacks + 2);
    // Nothing was loaded, so the generation stands still.
    EXPECT_EQ(overlay_load_generation(), gen);
}

TEST_F(OverlayLoader, NativeSwitchOffCountsAWouldRun) {
    cache.add(cache.dir("gcc"), "0001A000_00000000.so", fixture("good", "gcc"), {kFnA});
    init();
    overlay_set_native_exec(false);
    EXPECT_FALSE(overlay_run_native(&cpu.ctx, kFnA));
    // The call got as far as finding a runnable candidate and stopped only at the switch. The
    // untouched v0 below confirms that the function did not run.
    EXPECT_EQ(overlay_loader_counters().would_run, 1u);
    EXPECT_EQ(cpu.ctx.gpr[2], 0u);
    EXPECT_FALSE(overlay_dispatch(&cpu.ctx, kFnA)) << "the interpreter's entry asks nothing";
}

TEST_F(OverlayLoader, ContinuationProbeRecordsTheOutcome) {
    cache.add(cache.dir("gcc"), "0001A000_00000000.so", fixture("good", "gcc"), {kFnA});
    init();
    overlay_cps_probe_arm(kFnA);
    ASSERT_TRUE(overlay_run_native(&cpu.ctx, kFnA));
    u32 address = 0, count = 0, chosen_address = 0;
    // The starting values differ from the expected ones, so a field that the read leaves alone is
    // noticed.
    s32 chosen = -1, ranges = 0, outcome = -1, containing = 0;
    overlay_cps_probe_read(&address, &count, &chosen_address, &chosen, &ranges, nullptr, &outcome, &containing);
    EXPECT_EQ(address, 0x1A000u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(chosen_address, 0x1A000u);
    EXPECT_EQ(chosen, 0);
    EXPECT_EQ(ranges, 1);
    EXPECT_EQ(outcome, 2) << "ran natively";
    EXPECT_EQ(containing, 1);
    // Added after a successful run, so the refusal that follows shows that the blocklist also
    // holds for a module already loaded and validated.
    overlay_native_block_add(kFnA);
    EXPECT_FALSE(overlay_run_native(&cpu.ctx, kFnA));
    overlay_cps_probe_read(nullptr, &count, nullptr, nullptr, nullptr, nullptr, &outcome, nullptr);
    // The probe stays armed and keeps counting; the outcome it reports is that of the latest call.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(outcome, 4) << "refused by the blocklist";
}

// In the continuation form an entry inside a distrusted function (it touched
// a device in a shadow run) is not run there; a module that compiled that
// entry on its own is loaded once and runs instead.
TEST_F(OverlayLoader, DistrustedContainingFunctionGivesWayToAnExactModule) {
    // Runs from the start of kFnA to the end of kFnB, 0x100 bytes plus one function, so that the
    // entry of kFnB lies inside the wide function.
    constexpr u32 kSpan = kFnB - kFnA + kFnBytes;
    const std::string wide = cache.dir("gcc") + "/0001A000_00000000.so";
    fs::copy_file(fixture("good", "gcc"), wide);
    char manifest[160];
    // Written by hand because one function must cover the whole span: the F line gives its entry
    // and checksum, the R line its start and length. The checksum is taken from RAM as it is now,
    // with the code of kFnB included.
    std::snprintf(manifest, sizeof manifest, "# kelvane overlay provenance hosted-v1\nF %08x %08x\nR %08x %x\n", kFnA,
                  crc32(mem_ram_base() + (kFnA & 0x1FFFFF), kSpan), kFnA, kSpan);
    cache.write(cache.dir("gcc") + "/0001A000_00000000.ranges", manifest);
    cache.add(cache.dir("gcc"), "0001A100_00000000.so", fixture("good", "gcc"), {kFnB});
    init();
    ASSERT_EQ(overlay_module_load(wide.c_str(), nullptr), 1);
    const int outer = overlay_candidate_chain(kFnA & 0x1FFFFFFF);
    ASSERT_GE(outer, 0);
    // cps_code_form is global, so its old value is kept and put back right after the run, before
    // the results are checked.
    const int saved_form = cps_code_form;
    cps_code_form = 1;
    // Confirms the starting point: at this moment only the wide function covers kFnB, and it would
    // be the one chosen.
    ASSERT_EQ(overlay_containing_candidate(0x80000000u, kFnB & 0x1FFFFFFF), outer);
    // Sets by hand the mark that a shadow run would leave, which is what makes the function
    // distrusted.
    overlay_candidate(outer)->device_touch = 1;

    const u64 loads = overlay_loader_counters().loads;
    cpu.ctx.gpr[4] = 0;  // func_8001A100 with a0 clear just returns
    cpu.ctx.pc = 0;
    const bool ran = overlay_run_native(&cpu.ctx, kFnB);
    cps_code_form = saved_form;
    EXPECT_TRUE(ran);
    // Exactly one more load: the module at 0x8001A100, which had been in the cache but not loaded
    // until this call needed it.
    EXPECT_EQ(overlay_loader_counters().loads, loads + 1);
    const int exact = overlay_candidate_chain(kFnB & 0x1FFFFFFF);
    ASSERT_GE(exact, 0);
    EXPECT_EQ(overlay_candidate(exact)->address, kFnB & 0x1FFFFFFF);
}

TEST_F(OverlayLoader, Blocklist) {
    cache.add(cache.dir("gcc"), "0001A000_00000000.so", fixture("good", "gcc"), {kFnA});
    init();
    EXPECT_EQ(overlay_native_block_add(0x8001A000), 1);
    // 0x8001A000 and 0xA001A000 are the cached and uncached views of the same memory, so the list
    // stays at one entry.
    EXPECT_EQ(overlay_native_block_add(0xA001A000), 1) << "listed once, by physical address";
    EXPECT_FALSE(overlay_run_native(&cpu.ctx, kFnA));
    EXPECT_EQ(overlay_native_block_hits(), 1u);
    // The result is the new length. Entries 2 to 64 fill the list, and one more gets -1.
    for (u32 i = 1; i < 64; ++i) EXPECT_EQ(overlay_native_block_add(0x100000 + i * 4), static_cast<int>(i + 1));
    EXPECT_EQ(overlay_native_block_add(0x200000), -1);
    u32 list[80];
    // There is room for two addresses, but the result is the length of the whole list, so a caller
    // can tell that some were left out.
    EXPECT_EQ(overlay_native_block_list(list, 2), 64);
    EXPECT_EQ(list[0], 0x1A000u);
}

// The fake BIOS backend runs guest calls from module code natively again.
u64 g_cycles_after_callee = 0;
int g_max_depth = 0, g_calls = 0, g_nest_to = 0;
// Receives the guest calls made by module code and runs the target natively again, so native
// frames pile up. The backend takes a plain function pointer, so the test steers it and reads
// results through the globals above.
void nested_native_call(CpuContext* ctx, u32 pc, u32) {
    ++g_calls;
    s32 depth;
    // Read before the target is entered, so it counts the callers that are already running.
    overlay_native_stack_info(&depth, nullptr);
    g_max_depth = std::max(g_max_depth, static_cast<int>(depth));
    // func_8001A100 calls the address in a0. Putting its own address there makes it call itself
    // once more; at call number g_nest_to a0 is left alone and the recursion ends.
    if (g_calls < g_nest_to) ctx->gpr[4] = pc;
    overlay_run_native(ctx, pc);
    // Overwritten at each return, so with a single callee it holds the clock as that callee left
    // it, before the caller counts its last cycles.
    g_cycles_after_callee = guest_clock.cycles;
}

// The caller (func_8001A100) counts 7 cycles, calls the callee
// (func_8001A000, 10 cycles, another module) and counts 3 more; each module
// keeps its own count until its flush.
TEST_F(OverlayLoader, NestedNativeCallsFlushTheCallersCycles) {
    // Static, so the addresses passed to the backend stay valid until TearDown resets it.
    static psx_bios_image image{};
    static const CompiledModule module{&image, nullptr, nested_native_call, nullptr, 0, nullptr, 0};
    ASSERT_TRUE(bios_backend_select(&module));
    // Two rounds, gcc calling tcc and then tcc calling gcc, since the flush must work across
    // either boundary.
    for (int caller = 0; caller < 2; ++caller) {
        const char* cc = kCompilers[caller];
        // A new cache directory for each round, so that the modules of the other round cannot be
        // found.
        ScratchCache local;
        overlay_loader_reset();
        local.add(local.dir(cc), "0001A000_00000000.so", fixture("good", cc), {kFnB});
        local.add(local.dir(kCompilers[1 - caller]), "0001A000_00000000.so", fixture("good", kCompilers[1 - caller]),
                  {kFnA});
        overlay_runtime_init(local.root().c_str(), "GAME", 0);
        CpuContext& ctx = cpu.ctx;
        ctx.gpr[4] = kFnA;
        g_calls = 0;
        g_nest_to = 0;
        const u64 start = guest_clock.cycles;
        ASSERT_TRUE(overlay_run_native(&ctx, kFnB)) << cc;
        // 7 + 10 = 17. If the caller's 7 were still held in its own module at this point, the
        // callee would start on a clock that runs behind, and this would read 10.
        EXPECT_EQ(g_cycles_after_callee, start + 17) << cc << ": the caller's 7 before the callee, its 10 after";
        EXPECT_EQ(guest_clock.cycles, start + 20) << cc << ": the caller's last 3 after it returned";

        // The 65th nested call runs but is not on the stack.
        ctx.gpr[4] = kFnB;
        g_calls = 0;
        g_nest_to = 70;
        g_max_depth = 0;
        ASSERT_TRUE(overlay_run_native(&ctx, kFnB)) << cc;
        EXPECT_EQ(g_calls, 70) << cc;
        EXPECT_EQ(g_max_depth, 64) << cc;
        s32 depth;
        overlay_native_stack_info(&depth, nullptr);
        // Calls beyond the 64 recorded ones must not take an entry off when they return, or the
        // depth would not come back to exactly zero.
        EXPECT_EQ(depth, 0) << cc;
    }
}

TEST_F(OverlayLoader, SelfStoringFunctionIsBlacklisted) {
    cache.add(cache.dir("gcc"), "0001A000_00000000.so", fixture("good", "gcc"), {kFnC});
    init();
    CpuContext& ctx = cpu.ctx;
    ctx.gpr[4] = 0;
    // a1 is the address the function stores to, here a word in its own code.
    ctx.gpr[5] = kFnC + 8;  // a word it does not reach again
    // The run that stores into its own code still finishes and counts as native. Only later calls
    // are refused.
    ASSERT_TRUE(overlay_run_native(&ctx, kFnC));
    EXPECT_EQ(message(), "blacklist self-mod entry 0x0001A200 (write 0x0001A208)");
    // State 2 marks the blacklisted candidate. It stays in the chain, so the address is still
    // known.
    EXPECT_EQ(overlay_candidate(overlay_candidate_chain(0x1A200))->state, 2);
    EXPECT_FALSE(overlay_run_native(&ctx, kFnC)) << "interpreted from now on";
}

TEST_F(OverlayLoader, EscapeHandsBackToTheInterpreter) {
    cache.add(cache.dir("gcc"), "0001A000_00000000.so", fixture("good", "gcc"), {kFnC});
    init();
    CpuContext& ctx = cpu.ctx;
    ctx.gpr[4] = 0x12345678;
    // This time the store goes well outside the function, so it is not treated as self-modifying.
    ctx.gpr[5] = 0x80100000;
    ctx.gpr[6] = 0x8001A210;
    // False here does not mean that nothing ran: the function left partway, and pc tells the
    // interpreter where to go on, at the address given in a2.
    EXPECT_FALSE(overlay_run_native(&ctx, kFnC));
    EXPECT_EQ(ctx.pc, 0x8001A210u);
    EXPECT_EQ(overlay_escape_state().count, 1u);
    // The request must be cleared once it is handed over, or the next native call would be taken
    // for an escape too.
    EXPECT_FALSE(overlay_escape_state().pending);
}

int g_deliveries = 0;
void count_delivery(CpuContext*, u32) { ++g_deliveries; }

TEST_F(OverlayLoader, InterruptPumps) {
    init();
    CpuContext& ctx = cpu.ctx;
    // Bit 0 enables interrupts and bit 10 unmasks the line on which the PlayStation's interrupt
    // controller reports. With either clear, no interrupt could be taken at all.
    ctx.cop0[CPU_COP0_SR] = 1u | (1u << 10);
    cpu_safe_point_set_test_hook(count_delivery);
    // Lets all eleven interrupt sources through, so that only the pump's own rules decide below.
    irq_set_mask(0x7FF);

    overlay_set_irq_ratelimit(true, 4);
    // With a period of 4, eight calls make two checks, and the other six are suppressed.
    for (int i = 0; i < 8; ++i) overlay_irq_pump(&ctx);
    u64 suppressed = 0;
    overlay_irq_ratelimit_state(nullptr, nullptr, &suppressed);
    EXPECT_EQ(suppressed, 6u) << "three of every four";
    overlay_set_irq_ratelimit(false, 0);

    ScopedEnv env;
    env.set("PSX_OVERLAY_IRQ_NO_CDROM", "1");
    // The switch is set first, then the loader is reset and started again, so that it comes up
    // with the switch in force.
    overlay_loader_reset();
    init();
    irq_set_stat(1u << IRQ_CDROM);
    g_deliveries = 0;
    overlay_irq_pump_at(&ctx, 0x80010000);
    EXPECT_EQ(overlay_loader_counters().pump_delivered, 0u) << "a lone CD-ROM interrupt";
    // The CD-ROM bit alone is held back, but it does not block another source that is pending with
    // it.
    irq_set_stat((1u << IRQ_CDROM) | (1u << IRQ_VBLANK));
    overlay_irq_pump_at(&ctx, 0x80010000);
    EXPECT_EQ(overlay_loader_counters().pump_delivered, 1u) << "with a VBlank";
    // The interrupt status is global; left set, it would still be pending for whatever runs next.
    irq_set_stat(0);
}

TEST_F(OverlayLoader, StartupSwitches) {
    const struct {
        const char* name;
        std::vector<std::pair<const char*, const char*>> vars;
        bool ratelimit;
        // Looked at only when the limit is on. 0 suppresses every check, 1 checks at each call,
        // which is also what a limit of "0" gives, and "0" for the suppress switch leaves it off.
        u32 period;
        const char* message;
    } cases[] = {
        {"blocklist", {{"PSX_NATIVE_BLOCK", "0x8001a000, 0x8001a000 0x1234"}}, false, 0,
         "PSX_NATIVE_BLOCK seeded 2 native-block entries from '0x8001a000, 0x8001a000 0x1234'"},
        {"suppress 0 and rate limit 0", {{"PSX_OVERLAY_IRQ_SUPPRESS", "0"}, {"PSX_OVERLAY_IRQ_RATELIMIT", "0"}}, true,
         1, "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 1 call(s)"},
        {"suppress wins", {{"PSX_OVERLAY_IRQ_SUPPRESS", "1"}, {"PSX_OVERLAY_IRQ_RATELIMIT", "8"}}, true, 0,
         "PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot"},
        {"native off", {{"PSX_OVERLAY_NATIVE_OFF", "1"}}, false, 0,
         "PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot"},
    };
    for (const auto& c : cases) {
        // One per case, so the variables of one case are gone in the next; otherwise the suppress
        // setting would still be on in the last one.
        ScopedEnv env;
        for (const auto& [k, v] : c.vars) env.set(k, v);
        overlay_loader_reset();
        init();
        bool on = false;
        // A value that no case expects, so a period that is never written shows up.
        u32 period = 99;
        overlay_irq_ratelimit_state(&on, &period, nullptr);
        EXPECT_EQ(on, c.ratelimit) << c.name;
        if (c.ratelimit) EXPECT_EQ(period, c.period) << c.name;
        EXPECT_EQ(message(), c.message) << c.name;
    }
    u32 list[4];
    ScopedEnv env;
    // Commas and blanks both separate the addresses, and the repeated one is dropped, so three
    // items leave two entries, held as physical addresses.
    env.set("PSX_NATIVE_BLOCK", "0x8001a000, 0x8001a000 0x1234");
    overlay_loader_reset();
    init();
    ASSERT_EQ(overlay_native_block_list(list, 4), 2);
    EXPECT_EQ(list[0], 0x1A000u);
    EXPECT_EQ(list[1], 0x1234u);
    env.set("PSX_OVERLAY_UNIT_DEFER", "");
    EXPECT_TRUE(overlay_unit_defer()) << "an empty value leaves deferral on";
}

TEST_F(OverlayLoader, RescanWhileFrozenDoesNothing) {
    init();
    const u32 gen = overlay_load_generation();
    // Added after the start, so the loader can learn of it only through a rescan.
    cache.add(cache.dir("gcc"), "0001A000_00000000.so", fixture("good", "gcc"), {kFnA});
    overlay_set_load_freeze(true);
    overlay_rescan_cache();
    EXPECT_EQ(overlay_load_generation(), gen);
    // The frozen rescan leaves even the list of cached files alone, so the refusal below is not
    // just a load held back.
    EXPECT_EQ(overlay_cache_count(), 0);
    EXPECT_FALSE(overlay_run_native(&cpu.ctx, kFnA)) << "no load while frozen";
    overlay_set_load_freeze(false);
    overlay_rescan_cache();
    // The generation moves by one for the rescan that took effect; the frozen one has left no
    // trace.
    EXPECT_EQ(overlay_load_generation(), gen + 1);
    EXPECT_EQ(overlay_cache_count(), 1);
}

}  // namespace overlay_loader_test
