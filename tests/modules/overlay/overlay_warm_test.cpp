// Warm loads and publication: the warm-load thread against on-demand loads of
// the same module (the thread held back until the test lets it go), the
// switch that keeps it from starting, and publications checked on another
// thread and committed on this one.
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "modules/overlay/overlay_loader.h"
#include "modules/overlay/overlay_support.h"
#include "shell/scoped_env.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace overlay_warm_test {

namespace fs = std::filesystem;
using namespace overlay_support;

// Gives each test a fresh machine and loader and a cache holding one module for kFnA. Start-up is
// left to the test through init, so that it can set the environment or put more code in RAM first.
class OverlayWarm : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        overlay_loader_reset();
        // Has to come before cache.add below, which computes the manifest's CRC from this code.
        put_code(kFnA);
        // Pages 0x10000 to 0x1A000 hold code written at run time: kFnA's
        // region starts at 0x10000, the warm-load thread's region.
        const u32 dirty = 0x07FF0000u;
        // One bit stands for a 4 KiB page: bit 16 is 0x10000 and bit 26 is 0x1A000, the page that
        // holds kFnA.
        mem_load_dirty_bitmap(&dirty, 1);
        module = cache.add(cache.dir("gcc"), "00010000_00000000.so", fixture("good", "gcc"), {kFnA});
    }
    void TearDown() override { overlay_loader_reset(); }
    void init() { overlay_runtime_init(cache.root().c_str(), "GAME", 0); }
    // Moves the start time to zero so that the waiting thread goes at once, then polls until it
    // has ended. The states and counters read afterwards are final.
    static void let_the_thread_finish() {
        overlay_warm_set_start_for_tests(0);
        while (overlay_warm_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // RTLD_NOLOAD gives a handle only for an image that is already mapped. That handle counts as a
    // reference, so it is closed again; otherwise the probe itself would keep the image mapped.
    static bool still_mapped(const std::string& path) {
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h) dlclose(h);
        return h != nullptr;
    }
    // Destroyed with the fixture, after TearDown has reset the loader, so the files outlast the
    // loader's use of them.
    ScratchCache cache;
    std::string module;
};

TEST_F(OverlayWarm, SwitchOffStartsNoThread) {
    ScopedEnv env;
    // Set before init, since start-up is where the thread would be started.
    env.set("PSX_OVERLAY_IMAGE_WARM", "n");
    init();
    EXPECT_FALSE(overlay_warm_running());
    EXPECT_EQ(overlay_warm_state(0), OVERLAY_WARM_IDLE);
    s64 pending = -1;
    overlay_warm_counters(nullptr, &pending);
    EXPECT_EQ(pending, 0);
}

TEST_F(OverlayWarm, LoadedOnDemandBeforeTheThreadReachesIt) {
    init();
    ASSERT_TRUE(overlay_warm_running()) << "queued, waiting for its start time";
    EXPECT_EQ(overlay_warm_state(0), OVERLAY_WARM_QUEUED);
    // The address goes in without its segment bits: 0x8001A000 becomes 0x0001A000.
    ASSERT_TRUE(overlay_load_for_address(0x80000000u, kFnA & 0x1FFFFFFF));
    EXPECT_EQ(overlay_warm_state(0), OVERLAY_WARM_WITHDRAWN);
    let_the_thread_finish();
    EXPECT_EQ(overlay_warm_state(0), OVERLAY_WARM_WITHDRAWN) << "the thread left it alone";
    // Both start at values the test does not expect, so the zeros below must have been written by
    // the call.
    u64 loaded = 1;
    s64 pending = -1;
    overlay_warm_counters(&loaded, &pending);
    EXPECT_EQ(loaded, 0u);
    EXPECT_EQ(pending, 0);
}

// The reverse order of the test above: the thread maps the module first, then the on-demand load
// takes it over. The entry returns to idle, and the loader counts a single load.
TEST_F(OverlayWarm, WarmedModuleLoadedOnDemandKeepsOneLoad) {
    init();
    let_the_thread_finish();
    ASSERT_EQ(overlay_warm_state(0), OVERLAY_WARM_LOADED);
    u64 loaded = 0;
    overlay_warm_counters(&loaded, nullptr);
    EXPECT_EQ(loaded, 1u);
    ASSERT_TRUE(overlay_load_for_address(0x80000000u, kFnA & 0x1FFFFFFF));
    EXPECT_EQ(overlay_warm_state(0), OVERLAY_WARM_IDLE);
    EXPECT_EQ(overlay_loader_counters().loads, 1u);
    EXPECT_TRUE(still_mapped(module)) << "the loader's own load holds the image";
}

TEST_F(OverlayWarm, PublicationOutsideTheRootOrNotAModuleIsRefused) {
    ScopedEnv env;
    env.set("PSX_OVERLAY_IMAGE_WARM", "0");
    init();
    const fs::path outside = cache.root() + "_outside";
    fs::create_directories(outside);
    const fs::path stray = outside / "0001A000_00000000.so";
    fs::copy_file(fixture("good", "gcc"), stray, fs::copy_options::overwrite_existing);
    const fs::path link = fs::path(cache.dir("gcc")) / "0001B000_00000000.so";
    // The link has a well-formed name and lies in the right folder, so only its target can be the
    // reason for the refusal.
    fs::create_symlink(stray, link);
    EXPECT_EQ(overlay_publish_prepare(link.c_str()), nullptr) << "a link that leads outside the root";
    EXPECT_EQ(overlay_publish_prepare(stray.c_str()), nullptr);
    const fs::path odd = fs::path(cache.dir("gcc")) / "module.so";
    fs::copy_file(fixture("good", "gcc"), odd);
    EXPECT_EQ(overlay_publish_prepare(odd.c_str()), nullptr) << "not a module name";
    EXPECT_EQ(overlay_publish_prepare(""), nullptr);
    // This folder stands beside the root, not in it, so the cache's destructor would leave it
    // behind.
    fs::remove_all(outside);
}

TEST_F(OverlayWarm, PreparedOnAnotherThreadCommittedHere) {
    ScopedEnv env;
    env.set("PSX_OVERLAY_IMAGE_WARM", "0");
    put_code(kFnB);
    init();
    // Built after start-up: not in the index.
    const std::string fresh = cache.add(cache.dir("gcc"), "0001A000_00000000.so", fixture("good", "gcc"), {kFnB});
    OverlayPrepared* prepared = nullptr;
    std::thread publisher([&] { prepared = overlay_publish_prepare(fresh.c_str()); });
    // Joining before prepared is read makes the publisher's write visible here without a lock.
    publisher.join();
    ASSERT_NE(prepared, nullptr);
    EXPECT_EQ(overlay_publish_commit(prepared), 1) << "one candidate";
    EXPECT_GE(overlay_candidate_chain(kFnB & 0x1FFFFFFF), 0);

    // The same module again: refused, its image let go.
    OverlayPrepared* again = overlay_publish_prepare(fresh.c_str());
    // Preparing the same module a second time still succeeds. Only the commit turns it down,
    // adding no candidate and leaving the load count at one.
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(overlay_publish_commit(again), 0);
    EXPECT_EQ(overlay_loader_counters().loads, 1u);
    EXPECT_EQ(overlay_publish_commit(nullptr), 0);
}

}  // namespace overlay_warm_test
