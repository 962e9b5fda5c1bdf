// The decoded-image cache of upload-hash packs and its worker thread:
// requests, failures, the byte budget with LRU eviction, held images, and the
// header check before decoding. These tests also run under ThreadSanitizer
// (scripts/test.sh).
#include "hd_fixture.h"

#include "textures/hd_image.h"
#include "textures/hd_upload_tracker.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace hd_upload_decode_test {

using namespace hd_fixture;
namespace fs = std::filesystem;

class HdDecode : public ::testing::Test {
protected:
    void TearDown() override { hd_upload_tracker_free(tracker_); }

    // A replacement for key (crc, 0) whose image is `bytes`, written to a file.
    void add(u32 crc, const Bytes& bytes) {
        const fs::path path = dir_ / (std::to_string(crc) + ".png");
        write_bytes(path, bytes);
        add_path(crc, path.string());
    }
    void add_path(u32 crc, const std::string& path) {
        tracker_->replacements[u64{crc} << 32] = HdUploadReplacement{crc, 0, path, "", 0};
    }
    u32 state(u32 crc) {
        std::lock_guard lock(tracker_->cache_lock);
        const auto it = tracker_->entries.find(u64{crc} << 32);
        return it == tracker_->entries.end() ? 99 : it->second.state;
    }
    // Waits until the worker has finished the key; its request result then.
    int settle(u32 crc) {
        for (int i = 0; i < 20000; ++i) {
            const u32 s = state(crc);
            if (s == 2 || s == 3) return hd_upload_decode_request(tracker_, crc, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "the worker never finished key " << crc;
        return -2;
    }

    ScratchDir dir_;
    HdUploadTracker* tracker_ = hd_upload_tracker_create();
};

TEST_F(HdDecode, RequestsDecodeOnceAndFetchesHoldTheImage) {
    const Bytes ramp = rgba_ramp(8, 4);
    add(1, png_rgba(ramp, 8, 4));
    EXPECT_EQ(hd_upload_decode_request(tracker_, 9, 9), -1) << "no such replacement";
    const u64 decodes = hd_stb_decode_calls();
    EXPECT_EQ(hd_upload_decode_request(tracker_, 1, 0), 0);
    // The worker may have finished already: the second request finds the
    // decode pending (0) or done (1), and never queues it again.
    const int second = hd_upload_decode_request(tracker_, 1, 0);
    EXPECT_TRUE(second == 0 || second == 1) << second;
    EXPECT_EQ(settle(1), 1);
    EXPECT_EQ(hd_stb_decode_calls(), decodes + 1) << "two requests, one decode";
    HdUploadImageRef ref;
    ASSERT_EQ(hd_upload_decode_fetch(tracker_, 1, 0, &ref), 1);
    EXPECT_EQ(ref.width, 8u);
    EXPECT_EQ(ref.height, 4u);
    EXPECT_EQ(ref.row_bytes, 32u);
    EXPECT_EQ(Bytes(ref.pixels, ref.pixels + ramp.size()), ramp);
    hd_upload_image_release(&ref);
    EXPECT_EQ(ref.pixels, nullptr);
    EXPECT_EQ(hd_upload_decode_fetch(tracker_, 2, 0, &ref), 0);
    EXPECT_EQ(hd_upload_decode_fetch(nullptr, 1, 0, &ref), -1);

    tracker_->replacements[u64{1} << 32].ambiguous = 1;
    EXPECT_EQ(hd_upload_decode_request(tracker_, 1, 0), -1) << "an ambiguous key is never decoded";
}

TEST_F(HdDecode, BrokenFilesFailOnce) {
    add(1, {});
    add(2, Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
    add_path(3, (dir_ / "missing.png").string());
    {
        std::ofstream big(dir_ / "big.png", std::ios::binary);
        big.write("\x89PNG", 4);
    }
    fs::resize_file(dir_ / "big.png", kHdImageMaxEncodedBytes + 1);  // sparse: cheap
    add_path(4, (dir_ / "big.png").string());
    for (u32 crc : {1u, 2u, 3u, 4u}) {
        EXPECT_EQ(hd_upload_decode_request(tracker_, crc, 0), 0) << crc;
        EXPECT_EQ(settle(crc), -1) << crc;
        HdUploadImageRef ref;
        EXPECT_EQ(hd_upload_decode_fetch(tracker_, crc, 0, &ref), -1) << crc;
    }
}

TEST_F(HdDecode, OversizedHeadersAreRefusedWithoutDecoding) {
    add(1, png_header_only(20000, 20000));  // about 1 MB would decode to GBs
    add(2, png_header_only(4097, 4096));    // one column above the 64 MiB budget
    const u64 decodes = hd_stb_decode_calls();
    for (u32 crc : {1u, 2u}) {
        hd_upload_decode_request(tracker_, crc, 0);
        EXPECT_EQ(settle(crc), -1);
    }
    EXPECT_EQ(hd_stb_decode_calls(), decodes);
}

TEST_F(HdDecode, AFullQueueTakesNoMoreKeys) {
    for (u32 crc = 1; crc <= 33; ++crc) add(crc, png_rgba(rgba_ramp(2, 2), 2, 2));
    {
        // Hold the worker back: the queue only fills.
        std::lock_guard lock(tracker_->cache_lock);
        tracker_->worker_started = 1;
    }
    for (u32 crc = 1; crc <= 32; ++crc) EXPECT_EQ(hd_upload_decode_request(tracker_, crc, 0), 0);
    EXPECT_EQ(hd_upload_decode_request(tracker_, 33, 0), 0);
    EXPECT_EQ(state(33), 99u) << "no entry for the 33rd key";
    tracker_->worker = std::thread(hd_upload_decode_worker, tracker_);
    for (u32 crc = 1; crc <= 32; ++crc) EXPECT_EQ(settle(crc), 1);
    EXPECT_EQ(hd_upload_decode_request(tracker_, 33, 0), 0);
    EXPECT_EQ(settle(33), 1) << "queued once the queue drained";
}

TEST_F(HdDecode, BudgetEvictsTheLeastRecentlyUsed) {
    const Bytes small = png_rgba(rgba_ramp(16, 16), 16, 16);
    add(1, small);
    add(2, small);
    add(3, png_grey(Bytes(size_t(4096) * 4096, 0x40), 4096, 4096));  // exactly 64 MiB of RGBA
    for (u32 crc : {1u, 2u}) {
        hd_upload_decode_request(tracker_, crc, 0);
        ASSERT_EQ(settle(crc), 1);
    }
    HdUploadImageRef held;
    ASSERT_EQ(hd_upload_decode_fetch(tracker_, 1, 0, &held), 1);
    const Bytes before(held.pixels, held.pixels + 16 * 16 * 4);

    hd_upload_decode_request(tracker_, 3, 0);
    ASSERT_EQ(settle(3), 1);
    EXPECT_EQ(state(1), 99u) << "evicted to make room";
    EXPECT_EQ(state(2), 99u);
    EXPECT_EQ(tracker_->used, u64{0x4000000});
    EXPECT_EQ(Bytes(held.pixels, held.pixels + before.size()), before) << "a held image outlives its eviction";
    hd_upload_image_release(&held);

    // With a smaller budget the stamps decide: 1 was used after 2.
    hd_upload_decode_set_budget(tracker_, 16 * 16 * 4 * 2);
    EXPECT_EQ(tracker_->used, 0u);
    for (u32 crc : {2u, 1u}) {
        hd_upload_decode_request(tracker_, crc, 0);
        ASSERT_EQ(settle(crc), 1);
    }
    add(4, small);
    hd_upload_decode_request(tracker_, 4, 0);
    ASSERT_EQ(settle(4), 1);
    EXPECT_EQ(state(2), 99u) << "the oldest stamp goes first";
    EXPECT_EQ(state(1), 2u);
}

TEST_F(HdDecode, TeardownWithQueuedKeysEnds) {
    for (u32 crc = 1; crc <= 8; ++crc) add(crc, png_rgba(rgba_ramp(64, 64), 64, 64));
    for (u32 crc = 1; crc <= 8; ++crc) hd_upload_decode_request(tracker_, crc, 0);
    hd_upload_tracker_free(tracker_);
    tracker_ = nullptr;
    HdUploadTracker* idle = hd_upload_tracker_create();
    hd_upload_tracker_free(idle);  // never had a worker: nothing to join
}

}  // namespace hd_upload_decode_test
