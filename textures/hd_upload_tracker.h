// Upload-hash texture packs: the tracker of CPU-to-VRAM uploads (CRC-32 of
// each upload's texels and the parts of it still intact), its replacement
// table, the decoded-image cache with its worker thread, the pack loader and
// the saved form of the tracked uploads.
//
// VRAM is the 1024 x 512 array of halfwords; x wraps at 1024 and y at 512.
#pragma once

#include "kelvane/types.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

inline constexpr u32 kHdVramWords = 0x80000;
inline constexpr int kHdGridColumns = 32, kHdGridRows = 16;
inline constexpr size_t kHdDecodeQueueMax = 32;
inline constexpr u64 kHdDecodeBudget = 0x4000000;  // 64 MiB of RGBA

struct HdRect {
    u32 x = 0, y = 0, w = 0, h = 0;
    bool operator==(const HdRect&) const = default;
};

// A part of an upload still intact in VRAM; src_x/src_y is where its top-left
// halfword lies inside the upload.
struct HdUploadPiece {
    u32 x = 0, y = 0, w = 0, h = 0;
    u32 src_x = 0, src_y = 0;
    bool operator==(const HdUploadPiece&) const = default;
};

struct HdTrackedUpload {
    u64 seq = 0;
    u32 crc = 0;
    u16 width = 0, height = 0;
    HdRect bounds;
    std::vector<HdUploadPiece> pieces;
    std::vector<u16> cells;
};

struct HdUploadReplacement {
    u32 upload_crc = 0, clut_crc = 0;
    std::string path;
    std::string label;
    u8 ambiguous = 0;
};

// RGBA8 pixels, rows top to bottom without padding; immutable once made. It
// owns the decoder's own buffer (freed with hd_stb_free), so a decoded image
// is never copied.
struct DecodedImage {
    u8* pixels = nullptr;
    u32 width = 0, height = 0;
    DecodedImage(u8* p, u32 w, u32 h) : pixels(p), width(w), height(h) {}
    ~DecodedImage();
    DecodedImage(const DecodedImage&) = delete;
    DecodedImage& operator=(const DecodedImage&) = delete;
};

struct HdDecodeEntry {
    u64 key = 0;
    u32 state = 0;  // 0 queued, 1 decoding, 2 ready, 3 failed
    std::string path;
    std::shared_ptr<const DecodedImage> image;
    u64 bytes = 0;
    u64 use_stamp = 0;
};

struct HdUploadTracker {
    std::string root;
    std::string replacement_dir;
    std::unordered_map<u64, HdUploadReplacement> replacements;  // (upload CRC << 32) | CLUT CRC
    std::unordered_set<u32> replaced_crcs;
    u32 identity = 0;
    u64 files_accepted = 0, ambiguous_count = 0, hashes_ini_entries = 0;
    u64 next_seq = 1;
    std::vector<HdTrackedUpload> uploads;  // ascending seq as recorded
    std::vector<u64> cells[kHdGridColumns * kHdGridRows];
    std::unordered_map<u64, size_t> seq_index;  // seq -> position in uploads
    HdRect dirty;

    // Decoded-image cache (guarded by cache_lock).
    std::mutex cache_lock;
    std::condition_variable queue_signal;
    std::unordered_map<u64, HdDecodeEntry> entries;
    std::deque<u64> queue;
    std::thread worker;
    u64 budget = kHdDecodeBudget;
    u64 used = 0;
    u64 use_clock = 0;
    u8 worker_started = 0;
    u8 stop = 0;
};

// The draw descriptor the per-draw lookup builds.
struct HdTextureUse {
    u16 page_x = 0, page_y = 0;
    u8 mode = 0;  // 0 4-bit CLUT, 1 8-bit CLUT, 2 15-bit direct
    u8 u_min = 0, u_max = 0, v_min = 0, v_max = 0;
    u16 clut_x = 0, clut_y = 0;
    const u16* vram = nullptr;
    u64 vram_words = 0;
};

struct HdUploadMatch {
    u32 upload_crc = 0, clut_crc = 0;
    const char* path = nullptr;
    const char* label = nullptr;
    u64 upload_seq = 0;
    u16 upload_width = 0, upload_height = 0;
    u16 origin_x = 0, origin_y = 0;
};

struct HdUploadTrackerStats {
    std::string root, replacement_dir;
    u64 files_accepted = 0, usable_replacements = 0, ambiguous_count = 0, hashes_ini_entries = 0;
};

struct HdUploadImageHolder;
struct HdUploadImageRef {
    const u8* pixels = nullptr;
    u32 width = 0, height = 0, row_bytes = 0;
    HdUploadImageHolder* holder = nullptr;
};

// ---- tracker ----
HdUploadTracker* hd_upload_tracker_create();
int hd_upload_tracker_record(HdUploadTracker* t, u32 x, u32 y, u32 width, u32 height, const u16* texels,
                             size_t count, u32* out_crc);
void hd_upload_tracker_invalidate(HdUploadTracker* t, u32 x, u32 y, u32 width, u32 height);
void hd_upload_tracker_reset(HdUploadTracker* t);
int hd_upload_tracker_has_crc(const HdUploadTracker* t, u32 upload_crc);
int hd_upload_tracker_match(const HdUploadTracker* t, const HdTextureUse* use, HdUploadMatch* out);
u32 hd_upload_tracker_identity(const HdUploadTracker* t);
void hd_upload_tracker_stats(const HdUploadTracker* t, HdUploadTrackerStats* out);
u32 hd_texel_crc32(const u16* texels, size_t count);
void hd_upload_tracker_free(HdUploadTracker* t);

int hd_upload_tracker_find(const HdUploadTracker* t, u32 upload_crc, u32 clut_crc, HdUploadMatch* out);
size_t hd_upload_tracker_count(const HdUploadTracker* t);
int hd_upload_tracker_match_texpage(const HdUploadTracker* t, u32 texpage, u32 clut_x, u32 clut_y, u32 u_min,
                                    u32 u_max, u32 v_min, u32 v_max, const u16* vram, u64 vram_words,
                                    HdUploadMatch* out);
u32 hd_clut_crc32(const u16* vram, u64 vram_words, u32 clut_x, u32 clut_y, u32 mode);
constexpr int hd_tracker_cell_index(int column, int row) { return column + row * kHdGridColumns; }
void hd_tracker_clear_index(HdUploadTracker* t);

// Internal steps, exposed for the tests and the payload reader.
std::vector<HdUploadPiece> hd_upload_split_wrapped(u32 x, u32 y, u32 w, u32 h);
std::vector<HdRect> hd_tracker_split_rect(u32 x, u32 y, u32 w, u32 h);
bool hd_rects_overlap(u32 ax, u32 ay, u32 aw, u32 ah, u32 bx, u32 by, u32 bw, u32 bh);
void hd_upload_piece_subtract(const HdUploadPiece& a, const HdRect& b, std::vector<HdUploadPiece>* out);
HdRect hd_pieces_bounds(const std::vector<HdUploadPiece>& pieces);
void hd_tracker_rebuild_index(HdUploadTracker* t);

// ---- decoded-image cache ----
int hd_upload_decode_request(HdUploadTracker* t, u32 upload_crc, u32 clut_crc);
int hd_upload_decode_fetch(HdUploadTracker* t, u32 upload_crc, u32 clut_crc, HdUploadImageRef* out);
void hd_upload_image_release(HdUploadImageRef* ref);
void hd_upload_decode_set_budget(HdUploadTracker* t, u64 bytes);
void hd_upload_decode_evict(HdUploadTracker* t, u64 needed);  // cache lock held
void hd_upload_decode_worker(HdUploadTracker* t);
void hd_upload_tracker_teardown(HdUploadTracker* t);

// ---- pack loader ----
int hd_upload_pack_load(const char* root, HdUploadTracker** out_tracker, char* err, size_t err_size);
int hd_parse_replacement_name(const char* path, u32* out_a, u32* out_b);
int hd_parse_hex_pair(const char* text, u32* out_a, u32* out_b);
std::string hd_trim_text(const std::string& text);
void hd_write_error_text(char* buffer, size_t size, const char* text);

// ---- saved form ----
inline constexpr u32 kHdPayloadMagic = 0x31544448;  // "HDT1"
inline constexpr size_t kHdPayloadHeader = 24;
inline constexpr size_t kHdPayloadMaxBytes = 0x800000;
inline constexpr u32 kHdPayloadMaxUploads = 8192;
inline constexpr u32 kHdPayloadMaxPieces = 0x40000;
int hd_upload_tracker_save(const HdUploadTracker* t, u8** out_block, size_t* out_size);
int hd_upload_tracker_payload_valid(const u8* block, size_t size);
int hd_upload_tracker_load(HdUploadTracker* t, const u8* block, size_t size);
int hd_upload_tracker_parse_payload(const u8* block, size_t size, u64* out_next_seq,
                                    std::vector<HdTrackedUpload>* out_uploads);
void hd_payload_put_u32(std::vector<u8>* buffer, u32 value);
