// The decoded-image cache of hash-named packs: requests queue one decode on
// the pack worker and are polled, a byte budget with least-recently-used
// eviction, held images outliving their eviction, and files that never
// decode. Also run under ThreadSanitizer (scripts/tsan.sh).
#include "hd_named_fixture.h"

#include <chrono>
#include <thread>

namespace hd_named_images_test {

using namespace hd_fixture;
using namespace hd_named_fixture;

// Polls (bounded) until the request answers something other than 0.
int settled(HdNamedPack* pack, u64 entry) {
    // Stays 0 when 20000 polls a millisecond apart bring no answer, so a stuck decode fails the
    // caller's comparison instead of hanging the run.
    int result = 0;
    for (int i = 0; i < 20000 && (result = hd_image_request(pack, entry)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return result;
}

// Keeps the pack worker busy on a dump job stalled at the PNG lock, so that
// decode requests stay queued.
class StalledWorker {
public:
    // png_ is constructed before this body runs, so the PNG lock is already held when the job is
    // queued and the job cannot get past its file write.
    StalledWorker(HdNamedPack* pack, const fs::path& target) {
        auto image = std::make_shared<Image>();
        image->width = image->height = 1;
        image->pixels.assign(4, 0);
        HdPackWorker& w = pack->worker;
        std::unique_lock<std::mutex> hold(w.lock);
        hd_pack_worker_start_locked(pack);
        w.jobs.push_back(DumpJob{target, image});
        ++w.job_count;
        // The job goes straight into the queue, so the counters are kept by hand: one job, and the
        // 4 bytes of its single RGBA pixel.
        w.queued_bytes += 4;
        w.wake.notify_all();
        // Waiting gives up the worker lock, which lets the worker take the job. Returning only
        // once busy is set means that decode requests made after construction find the worker
        // occupied.
        w.wake.wait(hold, [&] { return w.busy != 0; });
    }
    void release() { png_.release(); }

private:
    PngLockHolder png_;
};

class HdImageCacheTest : public ::testing::Test {
protected:
    fs::path replacements() const { return dir_ / "pack" / "replacements"; }
    // A C16 texupload name; k keeps names apart.
    static std::string name(u32 k) {
        // The name claims 16 x 16 texels whatever size the written image has; only the hash
        // varies, so k = 1 gives 0x1001.
        HdReplacementKey key;
        key.kind = 0;
        key.mode = 2;
        key.texture_hash = 0x1000 + k;
        key.source_width = key.source_height = 16;
        key.w = key.h = 16;
        return hd_replacement_name_string(&key);
    }
    // Writing the same k into two folders gives two files with one name, which is how a test makes
    // an ambiguous entry.
    void write(u32 k, const Bytes& bytes, const std::string& ext = ".png", const std::string& folder = "") {
        fs::create_directories(replacements() / folder);
        write_bytes(replacements() / folder / (name(k) + ext), bytes);
    }
    // Loads the pack; the entry number of each name k.
    void open(const std::string& config = "") {
        pack_.reset(load_pack(dir_ / "pack", config));
        ASSERT_TRUE(pack_.pack);
    }
    // Entry numbers are the list index plus one, which leaves 0 free to mean no entry. Keys are
    // compared through their formatted names.
    u64 entry(u32 k) const {
        for (size_t i = 0; i < pack_->entries.size(); ++i)
            if (hd_replacement_name_string(&pack_->entries[i].key) == name(k)) return i + 1;
        ADD_FAILURE() << "no entry " << k;
        return 0;
    }
    size_t queued() const {
        // The worker thread changes this queue too, so its size is read under the worker's lock.
        std::lock_guard<std::mutex> hold(pack_->worker.lock);
        return pack_->worker.decode_requests.size();
    }
    HdPackStats stats() const {
        HdPackStats s;
        hd_pack_stats(pack_.pack, &s);
        return s;
    }

    // Declared before pack_ so that it is destroyed after it: freeing the pack finalises it while
    // the folder is still there.
    ScratchDir dir_;
    PackHolder pack_;
};

TEST_F(HdImageCacheTest, TheFirstRequestQueuesOneDecodeAndLaterOnesPoll) {
    const Bytes rgba = rgba_ramp(16, 8);
    write(1, png_rgba(rgba, 16, 8));
    open();
    const u64 e = entry(1);
    HdImageRef ref;
    {
        // The stall lasts to the end of this block. Until then the decode cannot start, so the
        // answers of 0 and the queue length do not depend on timing.
        StalledWorker stall(pack_.pack, dir_ / "stall.png");
        EXPECT_EQ(hd_image_request(pack_.pack, e), 0);
        EXPECT_EQ(hd_image_request(pack_.pack, e), 0);
        EXPECT_EQ(queued(), 1u) << "repeats queue nothing";
        EXPECT_EQ(hd_image_acquire(pack_.pack, e, &ref), 0);
        EXPECT_EQ(ref.pixels, nullptr);
    }
    EXPECT_EQ(settled(pack_.pack, e), 1);
    ASSERT_EQ(hd_image_acquire(pack_.pack, e, &ref), 1);
    EXPECT_EQ(ref.width, 16u);
    EXPECT_EQ(ref.height, 8u);
    // 16 pixels of 4 bytes each, with no padding between rows, which is why the whole image
    // compares as one run of bytes.
    EXPECT_EQ(ref.row_bytes, 64u);
    EXPECT_EQ(Bytes(ref.pixels, ref.pixels + rgba.size()), rgba);
    // Releasing clears the reference, so a second release, like one of a null pointer, does
    // nothing.
    hd_image_release(&ref);
    EXPECT_EQ(ref.pixels, nullptr);
    hd_image_release(&ref);
    hd_image_release(nullptr);
    const HdPackStats s = stats();
    EXPECT_EQ(s.decoded_images, 1u);
    EXPECT_EQ(s.decoded_bytes, rgba.size());
    // Entry 0, entries past the list and a missing pack cannot be decoded.
    EXPECT_EQ(hd_image_request(pack_.pack, 0), -1);
    // Numbers start at 1, so the size itself is still a valid entry and size + 1 is the first one
    // past the list.
    EXPECT_EQ(hd_image_request(pack_.pack, pack_->entries.size() + 1), -1);
    EXPECT_EQ(hd_image_request(nullptr, e), -1);
    EXPECT_EQ(hd_image_acquire(pack_.pack, e, nullptr), -1);
}

TEST_F(HdImageCacheTest, ABudgetOfZeroDecodesNothing) {
    write(1, png_rgba(rgba_ramp(4, 4), 4, 4));
    open("MaxReplacementCacheVRAMUsage: 0\n");
    EXPECT_EQ(hd_image_request(pack_.pack, entry(1)), -1);
    EXPECT_EQ(queued(), 0u);
}

TEST_F(HdImageCacheTest, AFullSizeImageFitsTheDefaultBudgetOnlyByEvictingTheRest) {
    write(1, png_rgba(rgba_ramp(8, 8), 8, 8));
    // Grey on disk but RGBA once decoded: 4096 x 4096 x 4 is 0x4000000 bytes, the whole default
    // budget. The 256 bytes of the first image therefore have to go.
    write(2, png_grey(Bytes(size_t{4096} * 4096, 0x5A), 4096, 4096));
    // One row more than the full-size image, 16,384 bytes over the budget.
    write(3, png_header_only(4096, 4097));
    open();
    ASSERT_EQ(settled(pack_.pack, entry(1)), 1);
    ASSERT_EQ(settled(pack_.pack, entry(2)), 1);
    HdPackStats s = stats();
    EXPECT_EQ(s.decoded_bytes, u64{0x4000000});
    EXPECT_EQ(s.decode_evictions, 1u) << "the small image made room";
    EXPECT_EQ(hd_image_request(pack_.pack, entry(1)), 0) << "evicted: asked afresh";
    // Larger than the whole budget: failed.
    EXPECT_EQ(settled(pack_.pack, entry(3)), -1);
    HdImageRef ref;
    EXPECT_EQ(hd_image_acquire(pack_.pack, entry(3), &ref), -1);
}

TEST_F(HdImageCacheTest, AnAcquiredImageOutlivesItsEviction) {
    const Bytes first = rgba_ramp(16, 16);
    write(1, png_rgba(first, 16, 16));
    write(2, png_rgba(rgba_ramp(16, 16), 16, 16));
    open();
    // 16 x 16 x 4 = 1024 bytes, room for exactly one of the two images, so decoding the second
    // must evict the first.
    hd_image_cache_set_budget(pack_.pack, first.size());
    ASSERT_EQ(settled(pack_.pack, entry(1)), 1);
    HdImageRef held;
    ASSERT_EQ(hd_image_acquire(pack_.pack, entry(1), &held), 1);
    ASSERT_EQ(settled(pack_.pack, entry(2)), 1);
    EXPECT_EQ(stats().decode_evictions, 1u);
    HdImageRef gone;
    EXPECT_EQ(hd_image_acquire(pack_.pack, entry(1), &gone), 0) << "its node is gone";
    // The reference keeps the pixels alive by itself; the cache has already dropped its node for
    // them.
    EXPECT_EQ(Bytes(held.pixels, held.pixels + first.size()), first);
    hd_image_release(&held);
    // Shrinking the budget evicts what no longer fits.
    hd_image_cache_set_budget(pack_.pack, 0);
    EXPECT_EQ(stats().decoded_bytes, 0u);
}

TEST_F(HdImageCacheTest, AnAmbiguousEntryIsNeverDecoded) {
    write(1, png_rgba(rgba_ramp(4, 4), 4, 4), ".png", "a");
    write(1, png_rgba(rgba_ramp(4, 4), 4, 4), ".png", "b");
    open();
    const u64 calls = hd_stb_decode_calls();
    EXPECT_EQ(hd_image_request(pack_.pack, entry(1)), -1);
    EXPECT_EQ(queued(), 0u);
    // Gives the worker time to run a decode that should not have been queued, so that the
    // unchanged call count means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(hd_stb_decode_calls(), calls);
}

TEST_F(HdImageCacheTest, TheThirtyThirdRequestWhileThirtyTwoWaitIsNotQueued) {
    for (u32 k = 0; k < 33; ++k) write(k, png_rgba(rgba_ramp(2, 2), 2, 2));
    open();
    StalledWorker stall(pack_.pack, dir_ / "stall.png");
    for (u32 k = 0; k < 32; ++k) ASSERT_EQ(hd_image_request(pack_.pack, entry(k)), 0);
    // A full queue also answers 0, the same as a queued request, so the caller just keeps polling.
    // Only the queue and the node list show the difference.
    EXPECT_EQ(hd_image_request(pack_.pack, entry(32)), 0);
    EXPECT_EQ(queued(), 32u);
    {
        std::lock_guard<std::mutex> hold(pack_->worker.lock);
        // A node left behind here would make later polls look like repeats of a pending request,
        // and the image would never be queued.
        EXPECT_EQ(pack_->worker.cache.nodes.count(entry(32)), 0u);
    }
    stall.release();
    EXPECT_EQ(settled(pack_.pack, entry(0)), 1);
    EXPECT_EQ(settled(pack_.pack, entry(32)), 1) << "asked again once there is room";
}

TEST_F(HdImageCacheTest, FilesThatDoNotDecodeFailTheirEntry) {
    const Bytes good = png_rgba(rgba_ramp(16, 16), 16, 16);
    // Half of a valid PNG: the header is intact and the pixel data breaks off.
    write(1, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)));
    write(2, webp_animated(8, 8), ".webp");
    // This would decode to only 360,000 bytes, far below the default budget, so it is the width of
    // 9000 that fails it and not the memory.
    write(3, png_grey(Bytes(9000 * 10, 1), 9000, 10));
    write(4, Bytes{});
    open();
    for (u32 k = 1; k <= 4; ++k) {
        EXPECT_EQ(settled(pack_.pack, entry(k)), -1) << k;
        HdImageRef ref;
        EXPECT_EQ(hd_image_acquire(pack_.pack, entry(k), &ref), -1) << k;
        // One request without polling is enough, because a failure is remembered and does not
        // queue the file again.
        EXPECT_EQ(hd_image_request(pack_.pack, entry(k)), -1) << "failed entries stay failed";
    }
    EXPECT_EQ(stats().decoded_images, 0u);
}

}  // namespace hd_named_images_test
