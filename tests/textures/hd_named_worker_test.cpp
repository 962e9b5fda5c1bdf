// The pack worker and its dump files: written under a temporary name and
// moved into place without replacing anything, never left half written,
// back-pressure on the producer, and every queued job written before the
// pack goes. Also run under ThreadSanitizer (scripts/tsan.sh).
#include "hd_named_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace hd_named_worker_test {

using namespace hd_fixture;
using namespace hd_named_fixture;

// Waits (bounded) until done() holds.
template <typename F>
bool eventually(F done) {
    // Each failed check sleeps for at least 1 ms, so a slow machine gets five seconds or more
    // before the test gives up.
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

size_t partial_files(const fs::path& dir) {
    size_t n = 0;
    for (const std::string& name : files_in(dir)) n += name.ends_with(".tmp");
    return n;
}

class HdDumpFiles : public ::testing::Test {
protected:
    void SetUp() override { vram_.assign(kHdVramWords, 0); }
    // The failure switch is not tied to a pack, so a test that turned it on would otherwise make
    // the next test's writes fail too.
    void TearDown() override { hd_dump_fail_writes_for_tests(false); }

    // n dirty 16 x 16 15-bit sources of distinct texels; a checkpoint queues them.
    void make_sources(HdNamedPack* pack, int n, u16 salt = 0) {
        for (int i = 0; i < n; ++i) {
            // Sources lie side by side along the top of VRAM, so n can be at most 64 before x
            // reaches the 1024 halfword row end.
            const u32 x = static_cast<u32>(i) * 16;
            // Within a source c * 31 + r is unique because r stays below 16, and it ends at 480.
            // The step of 977 between sources is larger, so no two sources share a texel value: i
            // = 1, c = 2, r = 3 without salt gives 977 + 62 + 3 = 1042.
            for (u32 r = 0; r < 16; ++r)
                for (u32 c = 0; c < 16; ++c) vram_[r * 1024 + x + c] = static_cast<u16>(i * 977 + salt + c * 31 + r);
            SourceRef s = hd_source_create(pack, x, 0, 16, 16, vram_.data(), vram_.size(), 0);
            ASSERT_TRUE(s);
            HdTextureUse use;
            use.mode = 2;
            use.vram = vram_.data();
            use.vram_words = vram_.size();
            ASSERT_EQ(hd_source_add_palette_record(pack, s.get(), HdUseRect{x, 0, 16, 16}, &use, 0), 1);
        }
    }
    // The job being written is no longer part of job_count, so a busy worker adds one. Both fields
    // are read under the worker's lock; otherwise a job moving from the queue to the worker could
    // be counted twice or missed.
    u64 queued_jobs(HdNamedPack* pack) {
        std::lock_guard<std::mutex> hold(pack->worker.lock);
        return pack->worker.busy ? pack->worker.job_count + 1 : pack->worker.job_count;
    }

    ScratchDir dir_;
    std::vector<u16> vram_;
};

TEST_F(HdDumpFiles, AFileIsCompleteDecodesToItsPixelsAndNeverReplacesAnother) {
    Image image;
    image.width = 3;
    image.height = 2;
    // Several alpha values lie between 0 and 255, so a writer that dropped or premultiplied alpha
    // would fail the comparison below.
    image.pixels = {255, 0, 0, 255, 0, 255, 0, 143, 0, 0, 255, 0, 1, 2, 3, 4, 250, 251, 252, 253, 9, 8, 7, 6};
    const fs::path target = dir_ / "a" / "b" / "t.png";
    ASSERT_EQ(hd_dump_write_file(target, image), "");
    const Bytes bytes = read_bytes(target);
    ASSERT_GE(bytes.size(), 12u);
    // A PNG ends with the IEND chunk: a zero length, the name and its CRC. A file cut short would
    // lack these twelve bytes.
    const Bytes iend = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    EXPECT_EQ(Bytes(bytes.end() - 12, bytes.end()), iend);
    const Image back = decode_file(target);
    EXPECT_EQ(back.width, 3u);
    EXPECT_EQ(back.height, 2u);
    EXPECT_EQ(back.pixels, image.pixels);

    write_bytes(target, {'k', 'e', 'e', 'p'});
    EXPECT_EQ(hd_dump_write_file(target, image), "") << "an existing file is no error";
    EXPECT_EQ(read_bytes(target), (Bytes{'k', 'e', 'e', 'p'}));
    // The link points at nothing, so a check that follows links would report the name as free. The
    // name is taken all the same and must survive.
    fs::create_symlink(dir_ / "nowhere", dir_ / "a" / "b" / "link.png");
    EXPECT_EQ(hd_dump_write_file(dir_ / "a" / "b" / "link.png", image), "");
    EXPECT_TRUE(fs::is_symlink(dir_ / "a" / "b" / "link.png"));

    hd_dump_fail_writes_for_tests(true);
    EXPECT_EQ(hd_dump_write_file(dir_ / "a" / "b" / "fails.png", image), "cannot write texture dump PNG");
    // Comparing the whole set shows that neither fails.png nor a temporary file remains after the
    // failure.
    EXPECT_EQ(files_in(dir_ / "a" / "b"), (std::set<std::string>{"link.png", "t.png"}));
}

TEST_F(HdDumpFiles, TwoWorkersWriteUnderDifferentTemporaryNames) {
    // Both packs are loaded from one folder, so their workers share one dumps directory and could
    // collide there.
    PackHolder one(load_pack(dir_ / "pack", "DumpC16Textures: on\n"));
    PackHolder two(load_pack(dir_ / "pack", "DumpC16Textures: on\n"));
    make_sources(one.pack, 1, 1);
    make_sources(two.pack, 1, 2);
    const fs::path dumps = dir_ / "pack" / "dumps";
    {
        // Holding the PNG lock keeps both temporary files in existence together; without it one
        // worker could finish before the other started.
        PngLockHolder png;
        ASSERT_EQ(hd_dump_checkpoint(one.pack, nullptr, 0), 1);
        ASSERT_EQ(hd_dump_checkpoint(two.pack, nullptr, 0), 1);
        // Both workers made their temporary file and wait for the PNG lock.
        EXPECT_TRUE(eventually([&] { return partial_files(dumps) == 2; })) << files_in(dumps).size();
    }
    // Finalizing comes after the lock's scope because the workers need that lock to complete their
    // files.
    EXPECT_EQ(hd_dump_finalize(one.pack, nullptr, 0), 1);
    EXPECT_EQ(hd_dump_finalize(two.pack, nullptr, 0), 1);
    EXPECT_EQ(files_in(dumps).size(), 2u);
    EXPECT_EQ(partial_files(dumps), 0u);
}

TEST_F(HdDumpFiles, TheNinthJobWaitsAndDestroyingWritesEveryQueuedJob) {
    // A plain pointer, not a PackHolder, because the test destroys the pack itself.
    HdNamedPack* pack = load_pack(dir_ / "pack", "DumpC16Textures: on\n");
    make_sources(pack, 12);
    const fs::path dumps = dir_ / "pack" / "dumps";
    auto png = std::make_unique<PngLockHolder>();
    std::atomic<bool> produced{false};
    // The checkpoint blocks once the queue is full. Run on the test's own thread, it would never
    // reach the code that releases the lock.
    std::thread producer([&] {
        EXPECT_EQ(hd_dump_checkpoint(pack, nullptr, 0), 1);
        produced = true;
    });
    // One job taken by the blocked worker and eight queued; the ninth waits.
    EXPECT_TRUE(eventually([&] { return queued_jobs(pack) == 9; }));
    // Reaching nine is not enough: the pause gives the producer time to push a tenth job if
    // nothing held it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(queued_jobs(pack), 9u);
    EXPECT_FALSE(produced);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        png.reset();
    });
    // The producer still uses the pack, so it must end before the destroy. It can end because the
    // releaser frees the lock and the queue drains enough for the last three of twelve jobs.
    producer.join();
    // Destroying (no finalize) still writes what is queued.
    hd_named_pack_destroy(pack);
    releaser.join();
    EXPECT_EQ(files_in(dumps).size(), 12u);
    EXPECT_EQ(partial_files(dumps), 0u);
}

TEST_F(HdDumpFiles, AFailedWriteLeavesNoFileAndStopsDumping) {
    PackHolder pack(load_pack(dir_ / "pack", "DumpC16Textures: on\n"));
    make_sources(pack.pack, 2);
    hd_dump_fail_writes_for_tests(true);
    char message[128] = {};
    EXPECT_EQ(hd_dump_finalize(pack.pack, message, sizeof message), -1);
    EXPECT_STREQ(message, "cannot write texture dump PNG");
    // The failed job leaves nothing behind, and the second source yields no file either.
    EXPECT_TRUE(files_in(dir_ / "pack" / "dumps").empty());
}

}  // namespace hd_named_worker_test
