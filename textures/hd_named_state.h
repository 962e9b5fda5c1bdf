// The hash-named pack object: the replacement index, the dumper's sources and
// records, and the pack worker. Shared by the loader, the dumper and the
// worker; nothing outside textures/ includes it.
#pragma once

#include "textures/hd_image.h"
#include "textures/hd_named.h"
#include "textures/hd_upload_tracker.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct HdPackEntry {
    HdReplacementKey key;
    std::string path;  // UTF-8; an alias's target
    bool ambiguous = false;
};

struct HdTexpageRegion {
    u32 x = 0, y = 0, w = 0, h = 0;
    std::unordered_map<u64, std::vector<u64>> by_hash;
};

// How draws sampled a source with one palette.
struct PaletteRecord {
    u32 x = 0, y = 0, width = 0, height = 0;  // relative to the source, halfwords
    u16 palette[256] = {};
    u64 palette_hash = 0;
    u16 count = 0, clut_x = 0, clut_y = 0, page_x = 0, page_y = 0;
    u8 mode = 0, semi = 0;
};

// A captured VRAM rectangle: its pixels and their hash at capture time.
struct Source {
    u32 x = 0, y = 0, width = 0, height = 0;
    u64 hash = 0;
    std::vector<u16> pixels;
    std::vector<PaletteRecord> records;
    const HdNamedPack* owner = nullptr;
    u8 kind = 0;  // 0 upload, 1 texture page
    u8 used = 0, dirty = 0;
};
using SourceRef = std::shared_ptr<Source>;

struct TrackedRegion {
    SourceRef source;
    u32 x = 0, y = 0, width = 0, height = 0;
    u32 splits = 0;
};

struct PageSourceEntry {
    SourceRef source;
    u8 mode = 0;
    u16 clut_x = 0, clut_y = 0;
};

struct PendingCopy {
    u32 sx = 0, sy = 0, sw = 0, sh = 0;
    u32 rx = 0, ry = 0, rw = 0, rh = 0;
    u32 splits = 0;
};

// Names already queued for dumping, oldest first; at most 8192.
struct DumpHistory {
    std::unordered_set<std::string> names;
    std::deque<std::string> order;
};

struct DumpJob {
    std::filesystem::path target;
    std::shared_ptr<const Image> image;
};

// One requested replacement image of the pack's decoded-image cache.
struct ImageCacheNode {
    enum : u32 { Queued = 0, Decoding = 1, Ready = 2, Failed = 3 };
    u64 entry = 0;
    u32 state = Queued;
    std::string path;
    std::shared_ptr<const Image> image;
    u64 stamp = 0;
};

// The decoded-image cache, guarded by the worker lock.
struct HdImageCache {
    std::unordered_map<u64, ImageCacheNode> nodes;  // by 1-based entry
    u64 budget = kHdImageDefaultBudget;
    u64 bytes_held = 0;
    u64 clock = 0;
    u64 decoded = 0;
    u64 evictions = 0;
};

struct HdPackWorker {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<DumpJob> jobs;
    u64 job_count = 0;
    u64 queued_bytes = 0;
    u8 busy = 0;
    std::deque<u64> decode_requests;
    HdImageCache cache;
    u8 stop = 0;
    std::string error;
    std::thread thread;
};

// A hashed page region of VRAM, kept until a write touches it.
struct HashCacheEntry {
    u32 x = 0, y = 0, width = 0, height = 0;
    u64 hash = 0;
    const u16* vram = nullptr;
};

// One answered candidate search.
struct LookupMemo {
    HdTextureUse use;
    u32 prefer = 0;
    s32 result = 0;
    std::vector<HdCandidate> list;
};

struct HdNamedPack {
    std::string root;
    std::string notes;
    mutable std::string message;
    std::filesystem::path replacements_dir;
    std::filesystem::path dumps_dir;
    std::vector<HdPackEntry> entries;
    std::unordered_map<u64, std::vector<u64>> texupload_index[3];
    std::unordered_map<u64, HdTexpageRegion> texpage_index[3];
    std::unordered_map<std::string, u64> name_index;

    // Dump state.
    std::vector<TrackedRegion> regions;
    std::vector<PageSourceEntry> pages;
    std::deque<SourceRef> live;
    std::vector<PendingCopy> pending_copies;
    u8 copy_pending = 0;
    u32 copy_x = 0, copy_y = 0, copy_w = 0, copy_h = 0;
    u64 source_bytes = 0;
    u64 records_held = 0;
    u64 generation = 1;
    u64 dumps_queued = 0;
    u32 use_counter = 0;
    std::chrono::steady_clock::time_point next_checkpoint;
    std::shared_ptr<DumpHistory> history;

    // Candidate search caches; emptied or pruned as VRAM changes.
    std::deque<HashCacheEntry> hash_cache;
    std::deque<LookupMemo> memo;
    u8 budget_noted = 0;

    HdPackConfig config;
    std::string dump_error;
    u64 notes_count = 0;
    u64 ambiguous_count = 0;
    mutable HdPackWorker worker;
};

// Limits of a pack folder (outside input).
struct HdPackLimits {
    u64 visits = 0x100000;
    u64 files = 0x40000;
    u64 entries = 0x40000;
    u32 nesting = 16;
};
const HdPackLimits& hd_pack_limits();
// Tests only: lowers the visit, file and entry limits; zeros restore them.
void hd_pack_limits_for_tests(u64 visits, u64 files, u64 entries);

void hd_named_pack_init(HdNamedPack* pack);
// XXH3-64 of h rows of w words, stride words apart.
u64 hd_hash_rows(const u16* first, size_t stride, u32 w, u32 h);
void hd_pack_add_entry(HdNamedPack* pack, const HdReplacementKey* key, const std::filesystem::path& path);
// Digits only (leading zeros allowed), the whole text, at most max.
bool hd_parse_decimal(const std::string& text, u64 max, u64* out);
std::string hd_trim_space(const std::string& text);
std::string hd_yaml_scalar(const std::string& text);
// Reads root/config.yaml into the pack's settings and aliases (loader step).
void hd_pack_read_config(HdNamedPack* pack);

// Sources and regions.
SourceRef hd_source_create(HdNamedPack* pack, u32 x, u32 y, u32 w, u32 h, const u16* vram, size_t vram_words,
                           u8 kind);
void hd_dump_retire_orphans(HdNamedPack* pack);

// Palette records and dump images.
struct HdUseRect {
    u32 x = 0, y = 0, width = 0, height = 0;
};
bool hd_use_rect(const HdTextureUse* use, HdUseRect* out);
int hd_source_add_palette_record(HdNamedPack* pack, Source* source, const HdUseRect& rect, const HdTextureUse* use,
                                 int semi);
bool hd_dump_flush_source(HdNamedPack* pack, Source* source, bool keep_records);
// Dump-state removal of a source that leaves the live list.
void hd_dump_forget_source(HdNamedPack* pack, const Source& source);

// Candidate-search caches as VRAM changes: a write over a rectangle drops the
// hashed regions and answers it touches; new sources drop every answer.
void hd_lookup_forget_rect(HdNamedPack* pack, u32 x, u32 y, u32 w, u32 h);
void hd_lookup_forget_answers(HdNamedPack* pack);
void hd_lookup_reset(HdNamedPack* pack);

// The pack worker: started under the worker lock by the first producer.
void hd_pack_worker_start_locked(HdNamedPack* pack);
void hd_pack_worker(HdPackWorker* worker);
void hd_pack_worker_stop(HdPackWorker* worker);
// Decodes the replacement file of a node the worker marked decoding and
// stores the result; called with the lock held, decodes without it.
void hd_image_cache_decode(HdPackWorker* worker, std::unique_lock<std::mutex>& hold, u64 entry);
// Writes one dump image safely; "" on success, else the job's message.
std::string hd_dump_write_file(const std::filesystem::path& target, const Image& image);
// The process-wide lock the dump PNG writers of all packs take in turn.
std::mutex& hd_dump_png_lock();
// Tests only: while set, every dump file's stream fails as a full disk would.
void hd_dump_fail_writes_for_tests(bool fail);

// The fixed limits of dumping.
inline constexpr size_t kHdMaxRegions = 8192;
inline constexpr size_t kHdMaxSources = 8192;
inline constexpr u64 kHdMaxRecords = 8192;
inline constexpr size_t kHdHistoryNames = 8192;
inline constexpr u64 kHdMaxQueuedJobs = 7;
inline constexpr u64 kHdMaxQueuedBytes = 0x2000000;
