// The decoded-image cache of a hash-named pack: the draw path requests an
// entry's image, the pack worker reads and decodes the file in the
// background, and later requests hand out held references to the pixels.
// Decoded bytes are bounded by a budget with least-recently-used eviction.
#include "textures/hd_named_state.h"

#include <cstdio>
#include <new>
#include <system_error>

// Keeps decoded replacement images in memory under a byte budget. A request creates a node and
// queues it, the worker reads and decodes the file with the lock released, and an acquire then
// hands out the pixels with a holder. The holder shares ownership of the image, so eviction cannot
// free pixels a caller still uses, though they no longer count against the budget. Nodes, counters
// and the request queue are guarded by the worker's lock, and the least recently stamped ready
// image goes first.
struct HdImageHolder {
    std::shared_ptr<const Image> image;
};

namespace {

// When this many requests wait, further ones get 0 without being recorded, so the caller has to
// ask again.
constexpr size_t kMaxQueuedRequests = 32;
// Limits nodes in every state; failed ones hold no pixels and would otherwise pile up outside the
// byte budget.
constexpr size_t kMaxNodes = 512;

// The ready node requested or acquired longest ago (any finished node when
// failed ones may go too); end() when there is none.
auto oldest_node(HdImageCache& cache, bool failed_too) {
    auto best = cache.nodes.end();
    for (auto it = cache.nodes.begin(); it != cache.nodes.end(); ++it) {
        const u32 state = it->second.state;
        if (state != ImageCacheNode::Ready && !(failed_too && state == ImageCacheNode::Failed)) continue;
        if (best == cache.nodes.end() || it->second.stamp < best->second.stamp) best = it;
    }
    return best;
}

// Keeps bytes_held equal to the pixels of the images in the map; failed nodes have no image and
// change nothing. The lock must be held.
void evict(HdImageCache& cache, std::unordered_map<u64, ImageCacheNode>::iterator node) {
    if (node->second.image) cache.bytes_held -= node->second.image->pixels.size();
    cache.nodes.erase(node);
}

// Evicts ready images, oldest first, until bytes more fit; false when they
// cannot.
bool make_room(HdImageCache& cache, u64 bytes) {
    while (cache.bytes_held + bytes > cache.budget) {
        const auto node = oldest_node(cache, false);
        if (node == cache.nodes.end()) return false;
        evict(cache, node);
        ++cache.evictions;
    }
    return true;
}

// The whole file, 1 byte to 64 MiB; empty when it cannot be read.
std::vector<u8> read_file(const std::string& path) {
    std::vector<u8> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return bytes;
    // Stays -1 if seeking fails, so the range check below rejects the file.
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    if (size >= 1 && static_cast<u64>(size) <= kHdImageMaxEncodedBytes && std::fseek(file, 0, SEEK_SET) == 0) {
        bytes.resize(static_cast<size_t>(size));
        // A short read yields an empty result rather than a partly filled buffer.
        if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) bytes.clear();
    }
    std::fclose(file);
    return bytes;
}

}  // namespace

// Runs with the lock held on entry and on return, but opens it for the slow read and decode. Any
// failure marks the node Failed, which later requests report as -1 for as long as the node exists.
void hd_image_cache_decode(HdPackWorker* w, std::unique_lock<std::mutex>& hold, u64 entry) {
    HdImageCache& cache = w->cache;
    auto node = cache.nodes.find(entry);
    if (node == cache.nodes.end()) return;
    node->second.state = ImageCacheNode::Decoding;
    const std::string path = node->second.path;
    const u64 budget = cache.budget;
    hold.unlock();
    std::shared_ptr<Image> image;
    try {
        const std::vector<u8> bytes = read_file(path);
        image = std::make_shared<Image>();
        std::string message;
        if (bytes.empty() || !hd_image_decode(bytes.data(), bytes.size(), budget, image.get(), &message))
            image.reset();
    } catch (const std::bad_alloc&) {
        image.reset();
    }
    hold.lock();
    // Looked up again because the map may have changed while unlocked: an insertion can rehash it
    // and invalidate the old iterator.
    node = cache.nodes.find(entry);
    if (node == cache.nodes.end()) return;
    ImageCacheNode& n = node->second;
    const u64 bytes = image ? image->pixels.size() : 0;
    // Room is made under the budget valid now, not the copy used for decoding. The node itself
    // cannot be evicted here, since it is still Decoding and only Ready ones are candidates.
    if (!image || !make_room(cache, bytes)) {
        n.state = ImageCacheNode::Failed;
        return;
    }
    cache.bytes_held += bytes;
    n.image = std::move(image);
    n.state = ImageCacheNode::Ready;
    n.stamp = ++cache.clock;
    ++cache.decoded;
}

// Entry numbers start at 1, so entry 1 is entries[0] and 0 is refused. Returns 1 when the image is
// ready, 0 when it is pending or should be asked for again, and -1 when it is unavailable.
int hd_image_request(HdNamedPack* pack, u64 entry) {
    if (!pack || entry == 0 || entry > pack->entries.size()) return -1;
    const HdPackEntry& e = pack->entries[entry - 1];
    if (e.ambiguous) return -1;
    HdPackWorker& w = pack->worker;
    std::unique_lock<std::mutex> hold(w.lock);
    HdImageCache& cache = w.cache;
    if (const auto node = cache.nodes.find(entry); node != cache.nodes.end()) {
        // Asking alone refreshes the age, so an image requested regularly is evicted late even if
        // it is not acquired.
        node->second.stamp = ++cache.clock;
        switch (node->second.state) {
        case ImageCacheNode::Ready: return 1;
        case ImageCacheNode::Failed: return -1;
        default: return 0;
        }
    }
    if (cache.budget == 0) return -1;
    if (w.decode_requests.size() >= kMaxQueuedRequests) return 0;
    if (cache.nodes.size() >= kMaxNodes) {
        const auto node = oldest_node(cache, true);
        // With nothing but unfinished nodes there is no candidate, and the caller has to retry.
        if (node == cache.nodes.end()) return 0;
        evict(cache, node);
    }
    try {
        hd_pack_worker_start_locked(pack);
        ImageCacheNode node;
        node.entry = entry;
        node.path = e.path;
        cache.nodes.emplace(entry, std::move(node));
        try {
            w.decode_requests.push_back(entry);
        } catch (...) {
            // Without this rollback the node would stay pending with no request behind it, and
            // every later call would return 0.
            cache.nodes.erase(entry);
            throw;
        }
    } catch (const std::exception&) {
        // Out of memory, or no thread for the worker.
        return -1;
    }
    hold.unlock();
    w.wake.notify_one();
    return 0;
}

int hd_image_acquire(HdNamedPack* pack, u64 entry, HdImageRef* out) {
    // Emptied first, so each failure leaves a blank reference. One still held in out must be
    // released before, or its holder is lost.
    if (out) *out = HdImageRef{};
    if (!pack || !out) return -1;
    HdPackWorker& w = pack->worker;
    std::lock_guard<std::mutex> hold(w.lock);
    HdImageCache& cache = w.cache;
    const auto node = cache.nodes.find(entry);
    if (node == cache.nodes.end()) return 0;
    ImageCacheNode& n = node->second;
    if (n.state == ImageCacheNode::Failed) return -1;
    if (n.state != ImageCacheNode::Ready) return 0;
    // Running out of memory here counts as not ready yet, so the caller can simply try again.
    auto* holder = new (std::nothrow) HdImageHolder{n.image};
    if (!holder) return 0;
    out->pixels = n.image->pixels.data();
    out->width = n.image->width;
    out->height = n.image->height;
    out->row_bytes = n.image->width * 4;
    out->holder = holder;
    n.stamp = ++cache.clock;
    return 1;
}

// Takes no lock, as it touches only the caller's reference. Releasing an empty one does nothing,
// but a copied reference must be released through one copy only.
void hd_image_release(HdImageRef* ref) {
    if (!ref) return;
    delete ref->holder;
    *ref = HdImageRef{};
}

void hd_image_cache_set_budget(HdNamedPack* pack, u64 budget) {
    if (!pack) return;
    std::lock_guard<std::mutex> hold(pack->worker.lock);
    pack->worker.cache.budget = budget;
    // Applies a smaller budget at once instead of at the next decode.
    make_room(pack->worker.cache, 0);
}
