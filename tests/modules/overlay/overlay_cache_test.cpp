// The overlay module cache: file names and segment directories, the ABI
// stamp, the index capacity, the hash-mismatch report and the inventory.
#include "modules/overlay/overlay_loader.h"
#include "modules/overlay/overlay_support.h"
#include "platform/dynlib.h"
#include "shell/scoped_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace overlay_cache_test {

namespace fs = std::filesystem;
using namespace overlay_support;

// Checks how shared libraries found in a cache tree become index entries. The tests put files into
// a scratch tree, have them indexed either by naming one directory or by starting the runtime on
// the tree's root, then read back the entry count, the entries and the last message. The index
// outlives a single test, so the fixture empties it on both sides; within a test, a second start
// needs its own reset first. The name parser needs none of this and is tested without the fixture.
class OverlayCache : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        overlay_loader_reset();
    }
    void TearDown() override { overlay_loader_reset(); }
    // The game id is also a path component: the runtime looks below root/GAME, so files meant to
    // be found or noticed must lie there.
    void init() { overlay_runtime_init(cache.root().c_str(), "GAME", 0); }
    ScratchCache cache;
};

TEST(OverlayCacheNames, FileNameGrammar) {
    const struct {
        const char* name;
        bool ok;
        u32 base, word;
    } cases[] = {
        {"0001A000_00000000.so", true, 0x1A000, 0},
        {"0001a000_DEADbeef.so", true, 0x1A000, 0xDEADBEEF},
        {"0001A000_00000001_12345678.so", true, 0x1A000, 1},
        {"0001G000_00000000.so", false, 0, 0},
        {"0001A000-00000000.so", false, 0, 0},
        {"0001A000_00000000.SO", false, 0, 0},
        {"0001A000_000000000.so", false, 0, 0},
        {"0001A000_00000000.dll", false, 0, 0},
        {"0001A000_00000001-12345678.so", false, 0, 0},
    };
    // Hex digits count in either case but the suffix must be lower-case. An optional third field
    // is accepted without reaching the outputs: 0001A000_00000001_12345678.so yields base 0x1A000
    // and word 1.
    for (const auto& c : cases) {
        u32 base = 0, word = 0;
        EXPECT_EQ(overlay_dll_name_parse(c.name, &base, &word), c.ok) << c.name;
        // The outputs are compared for accepted names only; what a rejected name leaves in them is
        // not part of the contract tested here.
        if (c.ok) {
            EXPECT_EQ(base, c.base) << c.name;
            EXPECT_EQ(word, c.word) << c.name;
        }
    }
    EXPECT_STREQ(overlay_arch_tag(), "linux-x64");
}

TEST_F(OverlayCache, SegmentFromTheParentDirectory) {
    const struct {
        const char* sub;
        u32 segment;
    } cases[] = {{"seg-kseg1", 0xA0000000u}, {"seg-KSEG1", 0xA0000000u}, {"seg-kseg0", 0x80000000u},
                 {"seg-kuseg", 0}};
    for (const auto& c : cases) {
        // Without the reset the second case would see the first one's entry as well, and entry 0
        // would belong to the wrong directory.
        overlay_loader_reset();
        const std::string dir = cache.root() + "/" + c.sub;
        fs::create_directories(dir);
        // An empty file is enough, which shows that indexing a directory takes segment and base
        // from the path and does not load the library.
        cache.write(dir + "/0001A000_00000000.so", "");
        overlay_cache_index_dir(dir, OVERLAY_FLAVOR_GCC);
        ASSERT_EQ(overlay_cache_count(), 1) << c.sub;
        EXPECT_EQ(overlay_cache_entry(0)->segment, c.segment) << c.sub;
        EXPECT_EQ(overlay_cache_entry(0)->region_base, 0x1A000u) << c.sub;
    }
}

TEST_F(OverlayCache, AFileIsIndexedOnce) {
    const std::string dir = cache.dir("gcc");
    cache.write(dir + "/0001A000_00000000.so", "");
    overlay_cache_index_dir(dir, OVERLAY_FLAVOR_GCC);
    // The second pass meets the same path again and must not add a second entry for it.
    overlay_cache_index_dir(dir, OVERLAY_FLAVOR_GCC);
    EXPECT_EQ(overlay_cache_count(), 1);
}

TEST_F(OverlayCache, StampOnlyForACleanDirectory) {
    put_code(kFnA);
    const std::string dir = cache.dir("gcc");
    const std::string stamp = dir + "/.abi_0002001e.ok";
    // The two modules have different bases so that the surviving entry can be identified: 0x1B000
    // is the stale one, 0x1A000 the good one.
    const std::string stale = cache.add(dir, "0001B000_00000000.so", fixture("abi_1f", "gcc"), {kFnA});
    cache.add(dir, "0001A000_00000000.so", fixture("good", "gcc"), {kFnA});
    init();
    EXPECT_FALSE(fs::exists(stamp));
    ASSERT_EQ(overlay_cache_count(), 1) << "the stale module left the index";
    EXPECT_EQ(overlay_cache_entry(0)->region_base, 0x1A000u);
    EXPECT_TRUE(fs::exists(stale)) << "nothing is deleted";

    // Rebuilt: the next start stamps the directory.
    fs::copy_file(fixture("good", "gcc"), stale, fs::copy_options::overwrite_existing);
    // Drops the first start's index, so the count of 2 below comes from a fresh scan of the
    // rebuilt file.
    overlay_loader_reset();
    init();
    EXPECT_TRUE(fs::exists(stamp));
    EXPECT_EQ(overlay_cache_count(), 2);
    EXPECT_FALSE(fs::exists(cache.root() + "/GAME/tcc")) << "a missing directory is not made or stamped";
}

TEST_F(OverlayCache, IndexFullAtThe4097thFile) {
    const std::string dir = cache.dir("gcc");
    char name[32];
    for (u32 i = 0; i < 4097; ++i) {
        // Every name is distinct, so none is dropped as a duplicate: i = 0 gives 00010000 and i =
        // 4096 gives 01010000, the one file too many.
        std::snprintf(name, sizeof name, "%08X_00000000.so", 0x10000u + i * 0x1000u);
        cache.write(dir + "/" + name, "");
    }
    overlay_cache_index_dir(dir, OVERLAY_FLAVOR_GCC);
    EXPECT_EQ(overlay_cache_count(), 4096);
    EXPECT_EQ(std::string(overlay_last_message()),
              kept_message("*** CACHE INDEX FULL (4096): further DLLs in " + dir +
                           " are being IGNORED \xE2\x80\x94 their regions will run interpreted. Raise CACHE_IDX_CAP."));
}

TEST_F(OverlayCache, HashMismatchNamesBothDirectories) {
    // Differs from the directory this build reads only in cg17 against cg18. Its file is reported
    // in the message but never indexed, hence the count of 0.
    const std::string other = cache.root() + "/GAME/gcc/linux-x64/cg17_0bea7895_gc00000000_f2";
    fs::create_directories(other);
    cache.write(other + "/0001A000_00000000.so", "");
    init();
    EXPECT_EQ(overlay_cache_count(), 0);
    const std::string expected =
        "*** OVERLAY CACHE HASH MISMATCH: this build reads gcc/cg18_0bea7895_gc00000000_f2 but shards exist under "
        "gcc/cg17_0bea7895_gc00000000_f2. The autocompile is writing to a DIFFERENT codegen/config hash than this "
        "runtime reads -> ALL overlays run INTERPRETED (slow). Fix overlay_autocompile_cmd's "
        "--recompiler/--runtime-include to match THIS build's framework.";
    EXPECT_EQ(std::string(overlay_last_message()), kept_message(expected));
}

TEST_F(OverlayCache, InventoryLines) {
    put_code(kFnA);
    put_code(kFnB);
    const std::string dir = cache.dir("gcc");
    const std::string path = cache.add(dir, "0001A000_00000000.so", fixture("good", "gcc"), {kFnA, kFnB});
    // The marker shares the module's stem: cutting the three characters of .so and appending
    // .resident gives 0001A000_00000000.resident.
    cache.write(path.substr(0, path.size() - 3) + ".resident", "xx kelvane bios resident shard v1\n");
    ScopedEnv env;
    // Must be set before the runtime starts, because the inventory is printed during that call.
    env.set("PSX_OVERLAY_CACHE_INVENTORY", "1");
    testing::internal::CaptureStderr();
    overlay_runtime_init(cache.root().c_str(), "GAME", 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("overlay cache scan: 1 shared library file(s) indexed [arch=linux-x64]\n"), std::string::npos)
        << err;
    // The function count of 2 matches the two code pieces, kFnA and kFnB, that the module was
    // added with.
    EXPECT_NE(err.find("  [0] 0001A000_00000000.so (region=0x0001A000, functions=2, BIOS-resident)\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(overlay_cache_entry(0)->resident);
}

}  // namespace overlay_cache_test
