// Replacement images decode on worker threads while the draws go on with the
// game's own textures, so a replaced scene pictured at a fixed frame depends
// on how fast the workers ran. Guest runs on the renderer of the emulation
// thread call this from their frame hook: it waits until every image the
// draws so far have requested, in either pack layout, is decoded or has
// failed. Every later frame then draws as if decoding took no time. False
// when the limit passes first.
#pragma once

#include "textures/hd_named_state.h"
#include "textures/hd_session_state.h"
#include "textures/hd_upload_tracker.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace hd_decode_wait {

inline bool decodes_pending() {
    const HdTextureSession* s = hd_module().session;
    if (!s) return false;
    if (HdUploadTracker* t = s->tracker) {
        std::lock_guard lock(t->cache_lock);
        for (const auto& [key, entry] : t->entries)
            if (entry.state < 2) return true;
    }
    if (const HdNamedPack* pack = s->named) {
        std::lock_guard lock(pack->worker.lock);
        for (const auto& [entry, node] : pack->worker.cache.nodes)
            if (node.state == ImageCacheNode::Queued || node.state == ImageCacheNode::Decoding) return true;
    }
    return false;
}

inline bool wait_for_requested_decodes(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (decodes_pending()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace hd_decode_wait
