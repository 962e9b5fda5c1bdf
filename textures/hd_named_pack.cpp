// Loading a hash-named pack: the root and its folders, the bounded scan of
// the replacement folder, the name index, notes and statistics.
#include "textures/hd_named_state.h"

#include "textures/hd_path.h"
#include "textures/hd_upload_tracker.h"

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr size_t kNotesTextLimit = 2047;

HdPackLimits g_limits;

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

[[noreturn]] void raise(const std::string& message) { throw std::runtime_error(message); }

// The paths of the replacement folder's candidate files, sorted.
std::vector<fs::path> scan_replacements(HdNamedPack* pack) {
    std::vector<fs::path> taken;
    std::error_code ec;
    const fs::file_status status = fs::status(pack->replacements_dir, ec);
    // A missing folder is no failure: these two codes fall through and the next test returns an
    // empty list, so a pack may have no replacements at all. Other errors end the load.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        raise("cannot inspect replacement directory: " + ec.message());
    if (!fs::is_directory(status)) return taken;
    const HdPackLimits& limits = hd_pack_limits();
    fs::recursive_directory_iterator it(pack->replacements_dir, fs::directory_options::skip_permission_denied, ec);
    u64 visits = 0;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Tested before counting, and folders and ignored files count too: with a limit of 3,
        // three entries pass and a fourth ends the load.
        if (visits == limits.visits) raise("texture replacement directory scan limit exceeded");
        ++visits;
        const fs::directory_entry& entry = *it;
        std::error_code kind_ec;
        // Direct children have depth 0. An entry at depth 16 is noted, and if it is a folder the
        // walk does not go into it; a file there is still considered below.
        if (it.depth() >= static_cast<int>(limits.nesting)) {
            hd_pack_note(pack, "replacement nesting exceeds 16 levels");
            if (entry.is_directory(kind_ec)) it.disable_recursion_pending();
        }
        if (!entry.is_regular_file(kind_ec)) continue;
        const std::string name = entry.path().filename().string();
        if (!starts_with(name, "texupload-") && !starts_with(name, "texpage-") && !starts_with(name, "vram-write-"))
            continue;
        if (!hd_is_image_extension(entry.path())) {
            hd_pack_note(pack, "unsupported replacement image format");
            continue;
        }
        if (taken.size() >= limits.files) raise("texture replacement file limit (262144) exceeded");
        taken.push_back(entry.path());
    }
    // A failed increment ends the loop through ec, so a partial list must be refused here rather
    // than returned as if complete.
    if (ec) raise("cannot scan replacement directory: " + ec.message());
    // Directory order is unspecified. Sorting fixes the entry indexes and which of two files with
    // the same key hd_pack_add_entry keeps.
    std::sort(taken.begin(), taken.end());
    return taken;
}

void load_into(HdNamedPack* pack, const char* folder) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(folder), ec);
    if (ec) raise("texture pack root is not a directory");
    p = p.lexically_normal();
    // "a/b/" names the folder b.
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    const fs::file_status status = fs::status(p, ec);
    if (fs::exists(status) && !fs::is_directory(status)) raise("texture pack root is not a directory");
    fs::path root = p;
    // Either the root or its replacements folder may be given. /packs/a yields dumps in
    // /packs/a/dumps; /packs/a/replacements, if the name is accepted, steps up to the parent and
    // yields the same folders.
    if (hd_is_replacements_name(p.filename().string())) {
        pack->replacements_dir = p;
        root = p.parent_path();
    } else {
        pack->replacements_dir = p / "replacements";
    }
    pack->dumps_dir = root / "dumps";
    pack->root = root.string();

    for (const fs::path& path : scan_replacements(pack)) {
        HdReplacementKey key;
        if (hd_parse_pack_file_name(path.filename().string().c_str(), &key))
            hd_pack_add_entry(pack, &key, path);
        else
            hd_pack_note(pack, "invalid or unsupported replacement filename");
    }
    hd_pack_read_config(pack);
}

}  // namespace

const HdPackLimits& hd_pack_limits() { return g_limits; }

void hd_pack_limits_for_tests(u64 visits, u64 files, u64 entries) {
    const HdPackLimits defaults;
    // Zero means the default, so (5, 0, 0) sets the visit limit to 5 and puts the other two back
    // to 262144. The nesting limit is untouched.
    g_limits.visits = visits ? visits : defaults.visits;
    g_limits.files = files ? files : defaults.files;
    g_limits.entries = entries ? entries : defaults.entries;
}

void hd_named_pack_init(HdNamedPack* pack) {
    pack->config = HdPackConfig{};
    pack->generation = 1;
    pack->next_checkpoint = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    pack->history = std::make_shared<DumpHistory>();
}

bool hd_named_pack_load(const char* folder, HdNamedPack** out, char* error, size_t error_size) {
    hd_copy_error(error, error_size, "");
    if (out) *out = nullptr;
    if (!out || !folder || !*folder) {
        hd_copy_error(error, error_size, "texture pack root is unset");
        return false;
    }
    // Declared outside the try so the handlers can destroy a partly loaded pack; it is still null
    // if the allocation itself threw, which hd_named_pack_destroy accepts.
    HdNamedPack* pack = nullptr;
    try {
        pack = new HdNamedPack();
        hd_named_pack_init(pack);
        load_into(pack, folder);
        // Must follow load_into, which reads the config the budget comes from.
        pack->worker.cache.budget = pack->config.max_replacement_cache_bytes;
    } catch (const std::exception& e) {
        hd_named_pack_destroy(pack);
        hd_copy_error(error, error_size, e.what());
        return false;
    } catch (...) {
        hd_named_pack_destroy(pack);
        hd_copy_error(error, error_size, "texture pack allocation failed");
        return false;
    }
    *out = pack;
    return true;
}

void hd_named_pack_destroy(HdNamedPack* pack) {
    if (!pack) return;
    // The worker lives inside the pack, so its thread has to stop before the delete. Dumps are not
    // finalized here; hd_named_pack_free does that first.
    hd_pack_worker_stop(&pack->worker);
    delete pack;
}

void hd_named_pack_free(HdNamedPack* pack) {
    if (!pack) return;
    hd_dump_finalize(pack, nullptr, 0);
    hd_named_pack_destroy(pack);
}

void hd_pack_note(HdNamedPack* pack, const std::string& note) {
    if (!pack) return;
    ++pack->notes_count;
    // The count above goes on rising once the text is full. Text of exactly 2047 characters still
    // takes one more whole note, so the stored text can pass the limit.
    if (pack->notes.size() > kNotesTextLimit) return;
    if (!pack->notes.empty()) pack->notes += "; ";
    pack->notes += note;
}

void hd_pack_add_entry(HdNamedPack* pack, const HdReplacementKey* key, const fs::path& path) {
    const std::string name = hd_replacement_name_string(key);
    // Keys with the same name string share one entry, the first. Three such files leave one entry
    // flagged ambiguous and raise ambiguous_count by 1, not 2.
    if (const auto it = pack->name_index.find(name); it != pack->name_index.end()) {
        HdPackEntry& first = pack->entries[it->second];
        if (!first.ambiguous) ++pack->ambiguous_count;
        first.ambiguous = true;
        return;
    }
    if (pack->entries.size() >= hd_pack_limits().entries) raise("texture replacement entry limit (262144) exceeded");
    // The indexes store this position before the entry itself is appended at the end, so nothing
    // may be added to entries in between.
    const u64 index = pack->entries.size();
    pack->name_index.emplace(name, index);
    if (key->kind == 0) {
        pack->texupload_index[key->mode][key->texture_hash].push_back(index);
    } else {
        // Packs the rectangle into one key of four 16-bit fields, so each value must be below
        // 65536: x 64, y 256, w 64, h 128 gives 0x0040010000400080.
        const u64 region = u64{key->x} << 48 | u64{key->y} << 32 | u64{key->w} << 16 | key->h;
        HdTexpageRegion& node = pack->texpage_index[key->mode][region];
        // An empty by_hash marks a node that operator[] has just made, whose rectangle must be
        // filled in; the push below makes it non-empty.
        if (node.by_hash.empty()) node = HdTexpageRegion{key->x, key->y, key->w, key->h, {}};
        node.by_hash[key->texture_hash].push_back(index);
    }
    pack->entries.push_back(HdPackEntry{*key, path.string(), false});
}

void hd_pack_stats(const HdNamedPack* pack, HdPackStats* out) {
    if (!out) return;
    *out = HdPackStats{};
    if (!pack) return;
    // Rebuilt on each call in a mutable member, because out->message points into the pack: it
    // lasts until the next call, and like out->root no longer than the pack.
    pack->message = pack->notes;
    auto append = [&](const std::string& text) {
        if (text.empty()) return;
        if (!pack->message.empty()) pack->message += "; ";
        pack->message += text;
    };
    append(pack->dump_error);
    {
        std::lock_guard<std::mutex> hold(pack->worker.lock);
        append(pack->worker.error);
        const HdImageCache& cache = pack->worker.cache;
        out->decoded_images = cache.decoded;
        out->decode_evictions = cache.evictions;
        out->decoded_bytes = cache.bytes_held;
    }
    out->root = pack->root.c_str();
    out->message = pack->message.c_str();
    out->entry_count = pack->entries.size();
    out->ambiguous_count = pack->ambiguous_count;
    out->notes_count = pack->notes_count;
    out->dumps_queued = pack->dumps_queued;
    out->source_bytes = pack->source_bytes;
    for (const SourceRef& source : pack->live) {
        if (!source->dirty) continue;
        ++out->dirty_live_sources;
        out->pending_palette_records += source->records.size();
    }
}

void hd_pack_config_get(const HdNamedPack* pack, HdPackConfig* out) {
    if (out) *out = pack ? pack->config : HdPackConfig{};
}

bool hd_pack_linear_filter(const HdNamedPack* pack) { return pack && pack->config.replacement_scale_linear_filter; }

u64 hd_pack_generation(const HdNamedPack* pack) { return pack ? pack->generation : 0; }
