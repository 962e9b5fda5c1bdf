// Decoded-image cache of upload-hash packs: requests from the drawing thread,
// one worker thread that reads and decodes the files, LRU eviction under a
// byte budget.
#include "textures/hd_image.h"
#include "textures/hd_upload_tracker.h"

#include "platform/crash.h"
#include "platform/thread.h"

#include <cstdio>
#include <new>

// Decodes replacement files away from the drawing thread and keeps the results within a byte
// budget. A request queues a key, the worker reads and decodes the file without holding the lock,
// and a fetch hands out a shared reference to the result. An entry is in state 1 while being
// decoded, 2 when ready and 3 when it failed. The cache_lock guards the entries, queue, budget and
// use clock that both threads touch. Pixels are freed when the last reference to their image goes.
DecodedImage::~DecodedImage() { hd_stb_free(pixels); }

// Holds one shared reference on behalf of a fetched image, so its pixels survive eviction until
// hd_upload_image_release() deletes the holder.
struct HdUploadImageHolder {
    std::shared_ptr<const DecodedImage> image;
};

namespace {

// The upload checksum fills the high half: 0x12345678 with 0x9ABCDEF0 gives 0x123456789ABCDEF0. It
// must be widened first, as a 32-bit value cannot be shifted by 32.
u64 key_of(u32 upload_crc, u32 clut_crc) { return (u64{upload_crc} << 32) | clut_crc; }

// The whole file when it holds 1 to 64 MiB bytes, else empty.
std::vector<u8> read_file(const std::string& path) {
    std::vector<u8> data;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return data;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        // A failed ftell returns -1 and is refused by the lower bound, before the size is cast to
        // unsigned.
        if (size >= 1 && static_cast<u64>(size) <= kHdImageMaxEncodedBytes && std::fseek(f, 0, SEEK_SET) == 0) {
            data.resize(static_cast<size_t>(size));
            if (std::fread(data.data(), 1, data.size(), f) != data.size()) data.clear();
        }
    }
    std::fclose(f);
    return data;
}

// Decodes a replacement file: the header is checked against the limits and
// the budget first, so an oversized image is refused before stb_image
// allocates anything for it.
std::shared_ptr<const DecodedImage> decode_file(const std::string& path, u64 budget) {
    const std::vector<u8> data = read_file(path);
    if (data.empty()) return nullptr;
    HdImageInfo info;
    std::string why;
    if (!hd_image_inspect(data.data(), data.size(), static_cast<size_t>(budget), &info, &why)) return nullptr;
    int w = 0, h = 0;
    u8* pixels = hd_stb_load_rgba(data.data(), data.size(), &w, &h);
    if (!pixels) return nullptr;
    if (w <= 0 || h <= 0) {
        hd_stb_free(pixels);
        return nullptr;
    }
    try {
        return std::make_shared<const DecodedImage>(pixels, static_cast<u32>(w), static_cast<u32>(h));
    } catch (const std::bad_alloc&) {
        // No DecodedImage took ownership when the allocation failed, so the raw pixels are freed
        // here.
        hd_stb_free(pixels);
        return nullptr;
    }
}

}  // namespace

// Returns 1 when the image is ready, 0 while it is not yet available and -1 when there is nothing
// to wait for: no usable replacement, a failed decode, or a zero budget for an image not yet
// cached.
int hd_upload_decode_request(HdUploadTracker* t, u32 upload_crc, u32 clut_crc) {
    if (!t) return -1;
    const u64 key = key_of(upload_crc, clut_crc);
    const auto rep = t->replacements.find(key);
    if (rep == t->replacements.end() || rep->second.ambiguous) return -1;
    std::lock_guard lock(t->cache_lock);
    if (const auto it = t->entries.find(key); it != t->entries.end()) {
        if (it->second.state == 2) {
            it->second.use_stamp = ++t->use_clock;
            return 1;
        }
        // Eviction removes only ready entries, so a failed one stays and its file is not read
        // again on each draw.
        return it->second.state == 3 ? -1 : 0;
    }
    if (t->budget == 0) return -1;
    // With a full queue nothing is recorded and 0 is returned, so a later request for the same key
    // can still queue it.
    if (t->queue.size() < kHdDecodeQueueMax) {
        HdDecodeEntry entry;
        entry.key = key;
        // The path is copied into the entry so that the worker does not need the replacements
        // table, which is read above without the lock.
        entry.path = rep->second.path;
        t->entries.emplace(key, std::move(entry));
        t->queue.push_back(key);
        if (!t->worker_started) {
            // Without a worker the entry stays queued: the draw keeps the
            // game's texture.
            t->worker_started = 1;
            try {
                t->worker = std::thread(hd_upload_decode_worker, t);
            } catch (const std::system_error&) {
            }
        }
        t->queue_signal.notify_one();
    }
    return 0;
}

void hd_upload_decode_worker(HdUploadTracker* t) {
    crash_platform_thread_enter();
    thread_set_name("hd-decode");
    thread_set_background_priority();
    for (;;) {
        u64 key = 0, budget = 0;
        std::string path;
        {
            std::unique_lock lock(t->cache_lock);
            for (;;) {
                // Stop is tested before the queue, so requests still waiting at shutdown are
                // abandoned.
                if (t->stop) return;
                if (!t->queue.empty()) break;
                t->queue_signal.wait(lock);
            }
            key = t->queue.front();
            t->queue.pop_front();
            const auto it = t->entries.find(key);
            if (it == t->entries.end()) continue;
            it->second.state = 1;
            path = it->second.path;
            budget = t->budget;
        }
        std::shared_ptr<const DecodedImage> image = decode_file(path, budget);
        std::lock_guard lock(t->cache_lock);
        // The entry is looked up again by key because the lock was released during decoding. For
        // the same reason the size is compared with the current budget, not the copy taken
        // earlier.
        const auto it = t->entries.find(key);
        if (it == t->entries.end()) continue;
        const u64 size = image ? u64{image->width} * image->height * 4 : 0;
        if (image && size <= t->budget) {
            // This entry is still in state 1, so making room cannot evict it.
            hd_upload_decode_evict(t, size);
            if (t->used + size <= t->budget) {
                it->second.image = std::move(image);
                it->second.bytes = size;
                it->second.use_stamp = ++t->use_clock;
                it->second.state = 2;
                t->used += size;
                continue;
            }
        }
        it->second.state = 3;
    }
}

// The caller must hold cache_lock. Ready images are dropped by oldest use stamp until the needed
// bytes fit: with budget 100, used 80 and needed 30, dropping a 20-byte image leaves 60 + 30 = 90.
// It gives up when no ready image is left. A dropped entry vanishes entirely, so the next request
// queues it anew.
void hd_upload_decode_evict(HdUploadTracker* t, u64 needed) {
    while (t->used + needed > t->budget) {
        auto oldest = t->entries.end();
        for (auto it = t->entries.begin(); it != t->entries.end(); ++it)
            if (it->second.state == 2 && (oldest == t->entries.end() || it->second.use_stamp < oldest->second.use_stamp))
                oldest = it;
        if (oldest == t->entries.end()) return;
        t->used -= oldest->second.bytes;
        t->entries.erase(oldest);
    }
}

// Never queues anything: an unknown or unfinished key gives 0. The output is cleared first, so it
// holds no old pointers on any failure.
int hd_upload_decode_fetch(HdUploadTracker* t, u32 upload_crc, u32 clut_crc, HdUploadImageRef* out) {
    if (out) *out = HdUploadImageRef{};
    if (!t || !out) return -1;
    std::lock_guard lock(t->cache_lock);
    const auto it = t->entries.find(key_of(upload_crc, clut_crc));
    if (it == t->entries.end()) return 0;
    if (it->second.state == 3) return -1;
    if (it->second.state != 2 || !it->second.image) return 0;
    HdUploadImageHolder* holder = new (std::nothrow) HdUploadImageHolder{it->second.image};
    if (!holder) return -1;
    it->second.use_stamp = ++t->use_clock;
    const DecodedImage& image = *holder->image;
    out->pixels = image.pixels;
    out->width = image.width;
    out->height = image.height;
    out->row_bytes = image.width * 4;
    out->holder = holder;
    return 1;
}

void hd_upload_image_release(HdUploadImageRef* ref) {
    if (!ref) return;
    // Deleting a null holder does nothing, and the reference is cleared afterwards, so releasing
    // it twice frees the holder once.
    delete ref->holder;
    *ref = HdUploadImageRef{};
}

void hd_upload_decode_set_budget(HdUploadTracker* t, u64 bytes) {
    if (!t) return;
    std::lock_guard lock(t->cache_lock);
    t->budget = bytes;
    // A smaller budget applies at once; zero drops every ready image, and later requests for
    // uncached images are then refused.
    hd_upload_decode_evict(t, 0);
}

void hd_upload_tracker_teardown(HdUploadTracker* t) {
    if (!t) return;
    {
        std::lock_guard lock(t->cache_lock);
        // Set under the lock so the worker cannot test the flag, miss the signal and then wait
        // forever.
        t->stop = 1;
    }
    t->queue_signal.notify_all();
    // The join waits for a decode in progress; only then can the tables the worker uses be emptied
    // without the lock.
    if (t->worker.joinable()) t->worker.join();
    t->queue.clear();
    t->entries.clear();
    t->seq_index.clear();
    for (std::vector<u64>& cell : t->cells) cell.clear();
    t->uploads.clear();
    t->replaced_crcs.clear();
    t->replacements.clear();
    t->root.clear();
    t->replacement_dir.clear();
}
