// The session record shared by the session and its tracking hooks.
#pragma once

#include "textures/hd_named.h"
#include "textures/hd_upload_tracker.h"

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

struct HdRecentUpload {
    u16 x = 0, y = 0, w = 0, h = 0;
    bool operator==(const HdRecentUpload&) const = default;
};

struct HdTextureSession {
    std::string path;
    HdUploadTracker* tracker = nullptr;
    HdNamedPack* named = nullptr;
    u8 replacements = 0, dumping = 0, dump_failed = 0, copy_pending = 0;
    std::string last_error;
    std::deque<std::string> messages;
    std::vector<HdRecentUpload> recent;
    // Composed replacement images, newest last.
    std::vector<std::shared_ptr<Composition>> compositions;
    u64 composition_bytes = 0, lru_clock = 0;
    u64 draw_queries = 0, matched_draws = 0, ready_draws = 0, applied_draws = 0, composition_hits = 0,
        composition_builds = 0, composition_pixels = 0, gl_uploads = 0, gl_evictions = 0;
};

struct HdModule {
    HdTextureSession* session = nullptr;
    u16* vram = nullptr;
    bool replay = false;
    u64 composition_identity = 0;
    std::atomic<u64> generation{1};
};
HdModule& hd_module();

// Forgets all tracking of the current session (GL replacement cache, copy
// pending, tracker uploads, dump sources); the recent uploads stay.
void hd_full_tracking_reset();
