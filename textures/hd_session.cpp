// The HD texture session: opening, reloading and closing packs, the dumping
// switch, diagnostics and the save-state companion blob ("PHDR").
#include "textures/hd_session.h"

#include "gl/hd_textures.h"
#include "gl/thread/render_sync.h"
#include "textures/hd_path.h"
#include "textures/hd_session_state.h"
#include "textures/hd_track.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Keeps at most one open texture pack in a module-wide record and swaps it as a whole. A new
// session is built beside the old one, takes over its tracking when the same folder is opened
// again, and is installed only after each of those steps has succeeded, so a failed open leaves
// the old session in place. Opening and closing then raise a generation number. The save-state
// functions wrap the tracker's own data in a header that ties it to the VRAM contents and the
// pack.
constexpr u32 kBlobMagic = 0x52444850;  // "PHDR"
constexpr u32 kBlobVersion = 2;
constexpr size_t kBlobHeader = 16;

HdModule module_state;

void destroy(HdTextureSession* s) {
    if (!s) return;
    hd_upload_tracker_free(s->tracker);
    hd_named_pack_free(s->named);
    delete s;
}

// Installs the new session and destroys the old one.
void hd_session_destroy(HdTextureSession** slot, HdTextureSession* next) {
    // The slot is overwritten before the old session is freed, so the module record does not point
    // at a session that is being destroyed.
    HdTextureSession* old = *slot;
    *slot = next;
    destroy(old);
}

void bump_generation() { module_state.generation.fetch_add(1, std::memory_order_release); }

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Writes the low byte first whatever the host's byte order; kBlobMagic therefore lands as 50 48 44
// 52, which reads "PHDR" in the blob.
void put32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// The top byte is widened to u32 before the shift because a value of 0x80 or more would not fit a
// signed int after moving up 24 bits.
u32 get32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

// Steps of an open after the new session exists; false with *message set.
bool open_session(const std::string& folder, int replacements, int dumping, std::string* message) {
    HdModule& m = module_state;
    // The custom deleter frees the tracker and the named pack along with the record, so each early
    // return below drops a half-built session completely.
    std::unique_ptr<HdTextureSession, void (*)(HdTextureSession*)> next(new HdTextureSession(), destroy);
    next->path = folder;
    next->replacements = replacements != 0;
    next->dumping = dumping != 0;
    const fs::path p = fs::path(folder);
    const std::string last = p.filename().string();
    // These signs mark the folder as an upload-hash pack. They only decide whether a failed
    // tracker load ends the open: without them the failure is ignored and the folder is used as a
    // named pack alone.
    const bool detected = path_exists(p / "Hashes.ini") || path_exists(p.parent_path() / "Hashes.ini") ||
                          ends_with(last, "-texture-replacements");
    char buffer[256] = {};
    if (!hd_upload_pack_load(folder.c_str(), &next->tracker, buffer, sizeof buffer) && detected) {
        *message = buffer;
        return false;
    }
    if (!next->tracker) {
        // When the chosen folder is itself the replacement folder, its parent is the pack root:
        // for "pack/replacements" the two folders are made under "pack", not one level deeper.
        const fs::path root = hd_is_replacements_name(last) ? p.parent_path() : p;
        // A root that cannot hold them (a file) is reported by the loader.
        std::error_code ec;
        fs::create_directories(root / "replacements", ec);
        fs::create_directories(root / "dumps", ec);
    }
    // The named pack is loaded even when a tracker exists, because dump finalizing, dump resets
    // and the pack statistics go through it in both formats.
    if (!hd_named_pack_load(folder.c_str(), &next->named, buffer, sizeof buffer)) {
        *message = buffer;
        return false;
    }
    // The old session is still installed here, so a failure in this block returns with it in place
    // and only the new one is discarded.
    if (HdTextureSession* old = m.session) {
        clear_hd_texture_cache();
        if (hd_dump_finalize(old->named, buffer, sizeof buffer) < 0) {
            old->last_error = buffer;
            *message = buffer;
            return false;
        }
        // Tracking is carried over only for the same folder, and only if a switch was on; with
        // both off, hd_upload_tracking_wanted() returns 0 and the old tracking may not match VRAM.
        if ((old->replacements || old->dumping) && old->path == next->path) {
            if (!hd_dump_migrate(next->named, old->named)) {
                *message = "Could not preserve texture-upload tracking during reload.";
                return false;
            }
            if (old->tracker && next->tracker) {
                u8* block = nullptr;
                size_t size = 0;
                if (!hd_upload_tracker_save(old->tracker, &block, &size)) {
                    *message = "Could not save texture-upload tracking during reload.";
                    return false;
                }
                // The block is a heap copy owned by this function, so it is freed before the
                // result is examined and both outcomes release it.
                const int loaded = hd_upload_tracker_load(next->tracker, block, size);
                std::free(block);
                if (!loaded) {
                    *message = "Could not restore texture-upload tracking during reload.";
                    return false;
                }
                next->recent = old->recent;
            }
        }
    }
    // The mode is 1 if either switch is on: replacements give 1 directly, otherwise the dumping
    // flag supplies 0 or 1.
    set_hd_texture_mode(next->replacements ? 1 : next->dumping);
    clear_hd_texture_cache();
    hd_session_destroy(&m.session, next.release());
    // Raised after the new session is in the slot; the release order pairs with the acquire load
    // in hd_session_generation().
    bump_generation();

    HdTextureSession& s = *m.session;
    HdPackStats pack;
    hd_pack_stats(s.named, &pack);
    u64 count = pack.entry_count, ambiguous = pack.ambiguous_count;
    // With a tracker the printed replacement and ambiguous counts come from it, while the ignored
    // count is still the named pack's.
    if (s.tracker) {
        HdUploadTrackerStats stats;
        hd_upload_tracker_stats(s.tracker, &stats);
        count = stats.usable_replacements;
        ambiguous = stats.ambiguous_count;
    }
    std::printf("kelvane: texture pack '%s': %zu replacements, %zu ambiguous, %zu ignored\n", s.path.c_str(),
                static_cast<size_t>(count), static_cast<size_t>(ambiguous), static_cast<size_t>(pack.notes_count));
    std::fflush(stdout);
    if (pack.message && *pack.message) std::fprintf(stderr, "kelvane: texture pack: %s\n", pack.message);
    return true;
}

}  // namespace

HdModule& hd_module() { return module_state; }

u64 hd_session_generation() { return module_state.generation.load(std::memory_order_acquire); }

// The texture cache is cleared even when no session is open; the remaining steps need one. The
// byte total is zeroed together with the list it measures.
void hd_full_tracking_reset() {
    HdTextureSession* s = module_state.session;
    clear_hd_texture_cache();
    if (!s) return;
    s->compositions.clear();
    s->composition_bytes = 0;
    s->copy_pending = 0;
    hd_upload_tracker_reset(s->tracker);
    hd_dump_reset(s->named);
}

// Turns each failure into text in the caller's buffer, including exceptions derived from
// std::exception thrown while loading. A missing folder is accepted only with both switches off,
// where it means close; with a switch on it is refused and the current session stays.
bool hd_session_open(const char* folder, int replacements, int dumping, char* error, size_t error_size) {
    hd_write_error_text(error, error_size, "");
    if (!folder || !*folder) {
        if (!replacements && !dumping) {
            hd_session_close();
            return true;
        }
        hd_write_error_text(error, error_size, "Select an external texture-pack directory.");
        return false;
    }
    std::string message;
    try {
        if (open_session(folder, replacements, dumping, &message)) return true;
    } catch (const std::exception& e) {
        message = e.what();
    }
    hd_write_error_text(error, error_size, message.c_str());
    return false;
}

int hd_session_open_configured(char* error, size_t error_size) {
    const char* root = std::getenv("PS1_BRASKEL_HD_TEXTURE_ROOT");
    if (!root) return 0;
    // Only the first character counts, so "1" and "10" switch on while "true", "01" and an unset
    // variable mean off.
    auto on = [](const char* name) {
        const char* v = std::getenv(name);
        return v && v[0] == '1' ? 1 : 0;
    };
    return hd_session_open(root, on("PS1_BRASKEL_HD_REPLACEMENTS"), on("PS1_BRASKEL_HD_DUMP"), error, error_size)
               ? 1
               : -1;
}

// Replacement is switched off and the texture cache emptied before the session is destroyed; the
// generation is raised last.
void hd_session_close() {
    set_hd_texture_mode(0);
    clear_hd_texture_cache();
    hd_session_destroy(&module_state.session, nullptr);
    bump_generation();
}

void hd_session_atexit() { hd_session_destroy(&module_state.session, nullptr); }

// Goes through the normal open with the same path, which is what selects the carry-over branch in
// open_session(). The path cannot be empty, since an open without a folder never creates a
// session, so a reload with both switches off does not turn into a close.
bool hd_reload_pack(char* error, size_t error_size) {
    const HdTextureSession* s = module_state.session;
    if (!s) {
        hd_write_error_text(error, error_size, "No texture-pack session is active.");
        return false;
    }
    const std::string path = s->path;
    return hd_session_open(path.c_str(), s->replacements, s->dumping, error, error_size);
}

void hd_set_dump(int on) {
    // The render thread's lookups and tracking hooks use the session: it
    // is parked while the session is read or changed here.
    render_sync_point_named("hd_set_dump");
    HdTextureSession* s = module_state.session;
    const u8 value = on != 0;
    if (!s || s->dumping == value) return;
    // Switching off finalizes the dump first. If that fails, dumping stays 1 so that another
    // switch-off tries again, while dump_failed makes hd_diag() report dumping as off.
    if (!value) {
        char buffer[256] = {};
        if (hd_dump_finalize(s->named, buffer, sizeof buffer) < 0) {
            s->last_error = buffer;
            s->dump_failed = 1;
            return;
        }
    } else if (!s->replacements) {
        // With replacements off, VRAM writes did not have to be reported until now, so older
        // tracking may be stale and is forgotten. With replacements on, tracking was already
        // running and is kept.
        hd_full_tracking_reset();
    }
    set_hd_texture_mode(value || s->replacements);
    s->dumping = value;
    s->dump_failed = 0;
}

void hd_diag(HdDiag* out) {
    if (!out) return;
    render_sync_point_named("hd_diag");
    std::memset(out, 0, sizeof *out);
    // The memset leaves the string pointers null, so they are set to empty text before the return
    // for a missing session.
    out->root = "";
    out->diagnostic = "";
    HdTextureSession* s = module_state.session;
    if (!s) return;
    out->draw_queries = s->draw_queries;
    out->matched_draws = s->matched_draws;
    out->ready_draws = s->ready_draws;
    out->applied_draws = s->applied_draws;
    out->composition_hits = s->composition_hits;
    out->composition_builds = s->composition_builds;
    out->composition_pixels = s->composition_pixels;
    out->gl_uploads = s->gl_uploads;
    out->gl_evictions = s->gl_evictions;
    out->root = s->path.c_str();
    out->replacements = s->replacements;
    out->active = s->replacements ? 1 : s->dumping;
    out->dump = s->dumping && !s->dump_failed;
    out->format = s->tracker ? 1 : 2;
    HdPackStats pack;
    hd_pack_stats(s->named, &pack);
    out->dumped_textures = pack.dumps_queued;
    out->pending_dump_sources = pack.dirty_live_sources;
    out->decoded_images = pack.decoded_images;
    out->decode_evictions = pack.decode_evictions;
    out->decoded_bytes = pack.decoded_bytes;
    if (s->tracker) {
        HdUploadTrackerStats stats;
        hd_upload_tracker_stats(s->tracker, &stats);
        out->replacement_count = stats.usable_replacements;
    } else {
        out->replacement_count = pack.entry_count;
    }
    std::string message = pack.message ? pack.message : "";
    if (!s->last_error.empty()) {
        if (!message.empty()) message += "; ";
        message += s->last_error;
    }
    // A deque keeps its existing elements in place when it grows at the end, so pointers handed
    // out by earlier calls stay valid. Text equal to the last entry is not stored again: a hundred
    // calls with one unchanged message keep one string. The empty test also guarantees that back()
    // has an element to return.
    if (s->messages.empty() || s->messages.back() != message) s->messages.push_back(message);
    out->diagnostic = s->messages.back().c_str();
}

int hd_dump_enabled() { return module_state.session ? module_state.session->dumping : 0; }

int hd_replacements_enabled() { return module_state.session ? module_state.session->replacements : 0; }

int hd_upload_tracking_wanted() {
    const HdTextureSession* s = module_state.session;
    return s && (s->replacements || s->dumping) ? 1 : 0;
}

void hd_bind_vram(u16* vram) { module_state.vram = vram; }

void hd_reset_for_vram(u16* vram) {
    hd_bind_vram(vram);
    if (module_state.session) hd_full_tracking_reset();
}

void hd_reset_caches() {
    if (module_state.session) hd_full_tracking_reset();
}

// Builds magic, version, VRAM checksum and pack identity at offsets 0, 4, 8 and 12, followed by
// the tracker's data; 100 bytes of data give a blob of 116. The outputs are filled only on
// success, and the caller then owns the blob.
bool hd_tracking_save(u8** blob, size_t* size) {
    if (size) *size = 0;
    if (!blob || !size) return false;
    *blob = nullptr;
    const HdTextureSession* s = module_state.session;
    if (!s || !s->tracker || !module_state.vram) return false;
    u8* payload = nullptr;
    size_t n = 0;
    if (!hd_upload_tracker_save(s->tracker, &payload, &n)) return false;
    u8* out = static_cast<u8*>(std::malloc(kBlobHeader + n));
    if (!out) {
        std::free(payload);
        return false;
    }
    put32(out, kBlobMagic);
    put32(out + 4, kBlobVersion);
    put32(out + 8, hd_texel_crc32(module_state.vram, kHdVramWords));
    put32(out + 12, hd_upload_tracker_identity(s->tracker));
    std::memcpy(out + kBlobHeader, payload, n);
    std::free(payload);
    *blob = out;
    *size = kBlobHeader + n;
    return true;
}

// The VRAM contents must be restored and bound before this call, because the stored checksum is
// compared with the current VRAM.
bool hd_tracking_restore(const u8* blob, size_t size) {
    const HdTextureSession* s = module_state.session;
    if (!blob || size < kBlobHeader || !s || !s->tracker || !module_state.vram) return false;
    // The tests run left to right, so the checksum over the whole VRAM is computed only once
    // magic, version and pack identity agree.
    if (get32(blob) != kBlobMagic || get32(blob + 4) != kBlobVersion ||
        get32(blob + 12) != hd_upload_tracker_identity(s->tracker) ||
        get32(blob + 8) != hd_texel_crc32(module_state.vram, kHdVramWords))
        return false;
    const u8* payload = blob + kBlobHeader;
    const size_t n = size - kBlobHeader;
    // The payload is checked before the tracker is asked to load it, so a rejected record leaves
    // the current tracking as it was.
    if (!hd_upload_tracker_payload_valid(payload, n)) return false;
    return hd_upload_tracker_load(s->tracker, payload, n) != 0;
}
