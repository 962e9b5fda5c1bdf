// The warm-load thread and publication under ThreadSanitizer: the thread
// maps the first region's modules while this thread, as the emulation thread,
// loads them on demand and withdraws them; publishers check and map modules on
// their own threads while this thread commits them. The fixture module is
// built beside the program by scripts/tsan.sh; the loader around the warm
// file is the stub of warm_threads_tsan_stubs.cpp.
#include "modules/overlay/overlay_state.h"
#include "platform/dynlib.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace warm_threads_tsan {

namespace fs = std::filesystem;
using overlay_detail::loader;

constexpr int kModules = 8;

std::string fixture_module() { return (fs::read_symlink("/proc/self/exe").parent_path() / "overlay_fixture.so").string(); }

bool mapped(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

class WarmThreads : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("PSX_OVERLAY_IMAGE_WARM");
        root = fs::temp_directory_path() / ("warm_threads_tsan_" + std::to_string(::getpid()));
        dir = root / "GAME" / "gcc" / "linux-x64" / "cg18_0bea7895_gc00000000_f2";
        fs::create_directories(dir);
        overlay_detail::Loader& l = loader();
        std::snprintf(l.set.root, sizeof l.set.root, "%s", root.c_str());
        l.set.warm = true;
        l.initialised.store(true, std::memory_order_release);
    }
    void TearDown() override {
        overlay_detail::warm_reset();
        overlay_detail::Loader& l = loader();
        for (int i = 0; i < l.loaded_count; ++i) dynlib_close(l.handles[i]);
        l.loaded_count = 0;
        l.cache_count = 0;
        l.initialised.store(false, std::memory_order_release);
        fs::remove_all(root);
    }
    // A copy of the fixture under a module name of region base.
    std::string add(u32 region, u32 name) {
        char file[32];
        std::snprintf(file, sizeof file, "%08X_%08X.so", region, name);
        const fs::path path = dir / file;
        fs::copy_file(fixture_module(), path, fs::copy_options::overwrite_existing);
        return path.string();
    }
    // The first region's modules in the cache index, as a scan leaves them.
    std::vector<std::string> index_first_region() {
        std::vector<std::string> paths;
        overlay_detail::Loader& l = loader();
        for (int i = 0; i < kModules; ++i) {
            paths.push_back(add(0x10000u, static_cast<u32>(i)));
            OverlayCacheEntry& e = l.cache[i];
            e = OverlayCacheEntry{};
            e.region_base = 0x10000u;
            e.manifest_functions = 1 + i % 8;
            std::snprintf(e.path, sizeof e.path, "%s", paths.back().c_str());
        }
        l.cache_count = kModules;
        return paths;
    }
    static void wait_for_the_thread() {
        while (overlay_warm_running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The loader's own loads let go; afterwards nothing of paths may stay mapped.
    static void release_loader_loads() {
        overlay_detail::Loader& l = loader();
        for (int i = 0; i < l.loaded_count; ++i) dynlib_close(l.handles[i]);
        l.loaded_count = 0;
    }
    fs::path root, dir;
};

// Every round lets the thread go while this thread loads the even modules on
// demand (the loader's own load first, then the withdrawal), in an order that
// moves each round, so withdrawals land before, during and after the
// thread's load of the same module.
TEST_F(WarmThreads, OnDemandLoadsRaceTheThreadAndEveryImageIsLetGoOnce) {
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const std::vector<std::string> paths = index_first_region();
        overlay_warm_start();
        ASSERT_TRUE(overlay_warm_running());
        s64 pending = 0;
        overlay_warm_counters(nullptr, &pending);
        ASSERT_EQ(pending, kModules);
        overlay_warm_set_start_for_tests(0);
        for (int k = 0; k < kModules / 2; ++k) {
            const int i = 2 * ((k + round) % (kModules / 2));
            ASSERT_EQ(overlay_module_load(paths[i].c_str(), nullptr), 1);
            overlay_detail::warm_withdraw(i);
            if (round % 3 == 1) std::this_thread::yield();
            if (round % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(50 * k));
        }
        wait_for_the_thread();
        u64 loaded = 0;
        overlay_warm_counters(&loaded, &pending);
        EXPECT_EQ(pending, 0);
        for (int i = 0; i < kModules; ++i) {
            const int state = overlay_warm_state(i);
            if (i % 2)
                EXPECT_EQ(state, OVERLAY_WARM_LOADED) << i;
            else
                EXPECT_TRUE(state == OVERLAY_WARM_WITHDRAWN || state == OVERLAY_WARM_IDLE) << i << " " << state;
            EXPECT_TRUE(mapped(paths[i])) << i;
        }
        EXPECT_GE(loaded, static_cast<u64>(kModules / 2));
        EXPECT_LE(loaded, static_cast<u64>(kModules));
        // The loader's loads hold the even images; the thread holds the odd ones.
        release_loader_loads();
        for (int i = 0; i < kModules; i += 2) EXPECT_FALSE(mapped(paths[i])) << "the thread kept " << i;
        overlay_detail::warm_reset();
        for (int i = 1; i < kModules; i += 2) EXPECT_FALSE(mapped(paths[i])) << i;
        for (int i = 0; i < kModules; ++i) EXPECT_EQ(overlay_warm_state(i), OVERLAY_WARM_IDLE);
    }
}

TEST_F(WarmThreads, ResetStopsAThreadStillWaitingForItsStart) {
    const std::vector<std::string> paths = index_first_region();
    overlay_warm_start();
    ASSERT_TRUE(overlay_warm_running()) << "waiting out its start delay";
    const auto begun = std::chrono::steady_clock::now();
    overlay_detail::warm_reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
    EXPECT_FALSE(overlay_warm_running());
    u64 loaded = 1;
    s64 pending = -1;
    overlay_warm_counters(&loaded, &pending);
    EXPECT_EQ(loaded, 0u);
    EXPECT_EQ(pending, 0);
    for (int i = 0; i < kModules; ++i) {
        EXPECT_EQ(overlay_warm_state(i), OVERLAY_WARM_IDLE);
        EXPECT_FALSE(mapped(paths[i]));
    }
}

// Four publishers check and map two modules each while this thread commits
// whatever arrives; the cache root is canonicalised by whichever check comes
// first. The same modules published again are refused and let go.
TEST_F(WarmThreads, PublishersPrepareWhileTheEmulationThreadCommits) {
    loader().set.warm = false;
    std::vector<std::string> paths;
    for (int i = 0; i < kModules; ++i) paths.push_back(add(0x1A000u, static_cast<u32>(i)));
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        std::mutex lock;
        std::deque<OverlayPrepared*> queue;
        std::vector<std::thread> publishers;
        for (int t = 0; t < 4; ++t)
            publishers.emplace_back([&, t] {
                for (int i = t; i < kModules; i += 4) {
                    OverlayPrepared* p = overlay_publish_prepare(paths[i].c_str());
                    const std::lock_guard<std::mutex> hold(lock);
                    queue.push_back(p);
                }
            });
        int committed = 0, taken = 0;
        while (taken < kModules) {
            OverlayPrepared* p = nullptr;
            {
                const std::lock_guard<std::mutex> hold(lock);
                if (!queue.empty()) {
                    p = queue.front();
                    queue.pop_front();
                    ++taken;
                }
            }
            if (!p) {
                std::this_thread::yield();
                continue;
            }
            bool benign = false;
            committed += overlay_publish_commit(p, &benign);
            if (pass == 1) EXPECT_TRUE(benign) << "already loaded";
        }
        for (std::thread& t : publishers) t.join();
        EXPECT_EQ(committed, pass == 0 ? kModules : 0);
        EXPECT_EQ(loader().loaded_count, kModules);
    }
    release_loader_loads();
    for (const std::string& path : paths) EXPECT_FALSE(mapped(path)) << path;
}

}  // namespace warm_threads_tsan
