// Preparation of a resident pack and its cache: with an active mod plan the
// pack is kept in "<format>-<32 hex>.pack" below the cache folder, under a key
// made of every input, and read back (checked byte for byte and against the
// mounted disc) by the next preparation with the same inputs.
#include "mods/resident/prepare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "config/env_switch.h"
#include "core/hash/hash.h"
#include "mods/media_preparation.h"
#include "mods/session/session_state.h"

namespace fs = std::filesystem;
using KelvaneV4::mod_counter_add;

namespace {

constexpr u32 kDefaultFileLimit = 737280000;
// This counts packs besides the current one, so by default up to four files of a format remain
// after pruning.
constexpr u32 kDefaultKeep = 3;

// Records sit behind unique_ptr so that a reference from record_for stays valid when the vector
// grows.
struct ResidentState {
    std::vector<std::unique_ptr<ResidentPackStatus>> records;
};

ResidentState& state() {
    static ResidentState s;
    return s;
}

// The title becomes one folder name below the cache root. Refusing dots and separators rules out
// names such as ".." or "a/b" that would lead elsewhere.
bool title_ok(const char* t) {
    return *t && !std::strpbrk(t, ".:/\\");
}

// Dots are allowed here, unlike in a title, because the format is only the start of a file name:
// "-", the hex digits and ".pack" follow it, so it cannot stand alone as "..". Separators stay
// refused.
bool format_ok(const char* f) {
    if (!*f) return false;
    for (; *f; ++f) {
        const char c = *f;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool spec_ok(const ResidentPackSpec* spec) {
    // The null and struct_size tests come first, so that no later field is read from a structure
    // that declares itself too short.
    if (!spec || spec->struct_size < sizeof(ResidentPackSpec) || !spec->title || !spec->format || !spec->files ||
        spec->file_count < 1 || spec->require_digest_match > 1 || !title_ok(spec->title) || !format_ok(spec->format))
        return false;
    for (u32 i = 0; i < spec->file_count; ++i) {
        const ResidentFileSpec& f = spec->files[i];
        // Only the length of the digest text is checked. A text of 64 characters that are not hex
        // digits passes here and simply never matches in build.
        if (!f.path || !*f.path || (f.sha256 && std::strlen(f.sha256) != 64)) return false;
    }
    return true;
}

// Finds the record of the pair or appends an empty one, so repeated preparations reuse a record
// and the list keeps the order of first use.
ResidentPackStatus& record_for(const ResidentPackSpec& spec) {
    auto& records = state().records;
    for (auto& r : records)
        if (r->title == spec.title && r->format == spec.format) return *r;
    records.push_back(std::make_unique<ResidentPackStatus>());
    records.back()->title = spec.title;
    records.back()->format = spec.format;
    return *records.back();
}

std::string hex_text(const u8 digest[SHA256_DIGEST_SIZE]) {
    char text[SHA256_HEX_SIZE];
    sha256_to_hex(digest, text);
    return text;
}

// The cache folder of a title, made (0700) when absent. A folder that is a
// link or another user's is refused: pruning deletes files in it.
fs::path cache_dir(const std::string& title) {
    fs::path dir;
    // A variable that is set but empty counts as unset. The two locations differ in shape: the
    // variable gives "<value>/<title>", the data folder "<data>/<title>/seamless".
    if (const auto set = env_raw("PSX_RESIDENT_CACHE"); set && !set->empty())
        dir = fs::path(*set) / title;
    else if (const fs::path data = KelvaneV4::mod_local_data_dir(); !data.empty())
        dir = data / title / "seamless";
    else
        throw std::runtime_error("no cache directory");
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
    // Only the last folder is made with mode 0700; its parents come from create_directories.
    // EEXIST is accepted because the folder normally remains from an earlier run, and the lstat
    // below decides whether what exists there is usable.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "cannot create " + dir.string());
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot inspect " + dir.string());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) throw std::runtime_error("unsafe cache directory");
    return dir;
}

// Every file of the pack still starts where it did and has its size.
bool matches_disc(const ResidentPack& pack, const ResidentPackSpec& spec) {
    for (u32 i = 0; i < spec.file_count; ++i) {
        u32 lba = 0, size = 0;
        if (!KelvaneV4::mod_disc_file_extent(spec.files[i].path, &lba, &size) || lba != pack.files[i].lba ||
            size != pack.files[i].size)
            return false;
    }
    return true;
}

// Pruning ranks files by write time, so renewing it makes a pack that was merely read count as
// recently used. A failure only affects that ranking and is ignored.
void touch(const std::string& path) {
    std::error_code ignored;
    fs::last_write_time(path, fs::file_time_type::clock::now(), ignored);
}

// The cache lookup of an active plan: the record's path, and the pack read
// from it when it holds and still matches the disc. Any error turns the cache
// off and becomes the memory-only reason.
struct Lookup {
    std::unique_ptr<ResidentPack> pack;
    bool on = false;
    std::string memory_reason;
};

Lookup lookup(const ResidentPackSpec& spec, const ResidentDigest& key, ResidentPackStatus& record) {
    Lookup out;
    try {
        const fs::path dir = cache_dir(spec.title);
        // The name carries 32 hex digits, the first 16 bytes of the key. The header holds all 32
        // bytes, and the reader compares them, so two keys sharing a prefix cannot be mistaken for
        // each other.
        const std::string name = std::string(spec.format) + "-" + hex_text(key.data()).substr(0, 32) + ".pack";
        record.path = (dir / name).string();
        out.pack = resident_pack_read_file(record.path, key, spec.file_count);
        // Intact bytes are not enough: the mounted disc may place or size a file differently, and
        // then the pack is dropped and built anew.
        if (out.pack && !matches_disc(*out.pack, spec)) out.pack.reset();
        std::error_code ec;
        const fs::file_status there = fs::status(record.path, ec);
        // Counts a file that exists but was refused; a missing file is an ordinary miss.
        if (!out.pack && !ec && there.type() != fs::file_type::not_found)
            mod_counter_add("resident.cache_rejected", 1);
        // Set after a miss or a refused file as well, since the folder is usable and the new pack
        // is to be written there.
        out.on = true;
    } catch (const std::exception& e) {
        out.memory_reason = e.what();
        out.on = false;
    }
    return out;
}

// Builds the pack from the disc; throws the reason of a failed build (with
// record.error set when the disc read failed).
std::unique_ptr<ResidentPack> build(const ResidentPackSpec& spec, ResidentPackStatus& record) {
    ResidentPackBuilder builder;
    builder.file_count = spec.file_count;
    const u32 limit = spec.max_file_bytes ? spec.max_file_bytes : kDefaultFileLimit;
    std::vector<u8> bytes;
    for (u32 i = 0; i < spec.file_count; ++i) {
        const ResidentFileSpec& f = spec.files[i];
        const std::string path = f.path;
        u32 lba = 0, size = 0;
        if (!KelvaneV4::mod_disc_load_file(path, limit, bytes, &lba, &size, &record.error))
            throw std::runtime_error(record.error);
        const u32 length = static_cast<u32>(bytes.size());
        u32 match = 0;
        if (f.sha256) {
            u8 digest[SHA256_DIGEST_SIZE];
            sha256(bytes.data(), length, digest);
            // With a digest given, both the size (unless 0) and the digest must agree. The hash
            // runs over the whole sectors, while the size compared is the one the disc's directory
            // gives. A file without an expected digest keeps match 0 and therefore counts as
            // modified.
            match = (f.expected_size == 0 || f.expected_size == size) && hex_text(digest) == f.sha256;
            if (!match && spec.require_digest_match)
                throw std::runtime_error(path + ": differs from the original disc");
        }
        // Identical bytes share one blob, so two files can carry the same blob index.
        const u32 blob = resident_pack_add_blob(&builder, bytes.data(), length);
        builder.pack.files.push_back(ResidentFile{lba, size, length, match, blob});
        if (!spec.derive) continue;
        // Remembers where this file's derived rows begin, so the check after the callback looks
        // only at rows it has just added. The builder accepts every index below file_count, so a
        // row naming file 0 added while file 1 is processed is caught here and fails the build.
        const size_t derived_before = builder.pack.derived.size();
        if (!spec.derive(&builder, i, bytes.data(), length, match, spec.user))
            throw std::runtime_error(builder.error.empty() ? path + ": derive failed" : builder.error);
        const auto& derived = builder.pack.derived;
        if (std::any_of(derived.begin() + static_cast<std::ptrdiff_t>(derived_before), derived.end(),
                        [i](const ResidentDerived& d) { return d.file != i; }))
            throw std::runtime_error(path + ": derived blob names another file");
    }
    resident_pack_finalize(&builder.pack);
    return std::make_unique<ResidentPack>(std::move(builder.pack));
}

}  // namespace

ResidentDigest resident_pack_key(const ResidentPackSpec& spec, const std::string& plan_id) {
    Sha256Context ctx;
    sha256_init(&ctx);
    // Each text is hashed with its terminating zero, so neighbouring fields cannot run together:
    // "ab" then "c" differs from "a" then "bc".
    const auto text = [&](const std::string& t) { sha256_update(&ctx, t.c_str(), t.size() + 1); };
    text(RESIDENT_PACK_MAGIC);
    text(plan_id);
    text(spec.title);
    text(spec.format);
    text(std::to_string(spec.require_digest_match) + "/" + std::to_string(spec.max_file_bytes));
    // File order matters to the key, as the pack's indices follow it. The derive callback, its
    // user pointer and keep are not hashed, so a callback that derives different bytes from the
    // same files needs a new format text to get a new pack.
    for (u32 i = 0; i < spec.file_count; ++i) {
        const ResidentFileSpec& f = spec.files[i];
        text(f.path);
        text(std::to_string(f.expected_size));
        text(f.sha256 ? f.sha256 : "");
    }
    ResidentDigest key;
    sha256_final(&ctx, key.data());
    return key;
}

const ResidentPack* resident_pack_prepare(const ResidentPackSpec* spec) {
    if (!spec_ok(spec)) {
        mod_counter_add("resident.invalid_spec", 1);
        return nullptr;
    }
    ResidentPackStatus& record = record_for(*spec);
    // The previous pack is freed before the new one is read or built. Pointers handed out earlier
    // for this pair end here, even if this preparation fails.
    record.pack.reset();
    record.error.clear();
    record.path.clear();
    record.disc.clear();
    const auto start = std::chrono::steady_clock::now();
    const u32 keep = spec->keep ? spec->keep : kDefaultKeep;
    const ResidentDigest key = resident_pack_key(*spec, KelvaneV4::mod_active_plan_id());

    Lookup cache;
    // Without a plan id no lookup takes place: cache.on stays false and the reason empty, which
    // leads to the "uncached" state below.
    if (!KelvaneV4::mod_active_plan_id().empty()) cache = lookup(*spec, key, record);
    std::unique_ptr<ResidentPack> pack = std::move(cache.pack);
    const bool cache_on = cache.on;
    std::string memory_reason = std::move(cache.memory_reason);

    if (pack) {
        record.state = "verified";
        // Touched before pruning, so its renewed time also counts when a later preparation prunes
        // beside another pack.
        touch(record.path);
        resident_cache_prune(record.path, spec->format, keep);
        mod_counter_add("resident.verified", 1);
        record.pack = std::move(pack);
    } else {
        try {
            pack = build(*spec, record);
            if (cache_on) {
                // The inner try keeps a failed write or prune from failing the preparation: the
                // pack in memory is still handed out, and the error becomes the memory-only
                // reason.
                try {
                    resident_pack_write_file(*pack, key, record.path);
                    resident_cache_prune(record.path, spec->format, keep);
                } catch (const std::exception& e) {
                    memory_reason = e.what();
                }
            }
            // The reason may come from the lookup or from the write, and both are counted under
            // the same name.
            if (!memory_reason.empty()) {
                record.state = "prepared (memory only: " + memory_reason + ")";
                mod_counter_add("resident.cache_write_failed", 1);
            } else {
                record.state = cache_on ? "prepared" : "prepared (uncached: no mod plan)";
            }
            mod_counter_add("resident.prepared", 1);
            record.pack = std::move(pack);
        } catch (const std::exception& e) {
            record.pack.reset();
            record.state = "failed";
            // A message left by a failed disc read is kept; otherwise the exception's text is
            // taken.
            if (record.error.empty()) record.error = e.what();
            mod_counter_add("resident.prepare_failed", 1);
        }
    }
    if (record.pack) {
        const KelvaneV4::ModOpenDisc disc(KelvaneV4::mod_session_access_disc(KelvaneV4::mod_session_state()));
        // With no open disc the text stays empty, and resident_pack_serve then never matches this
        // record.
        record.disc = disc.open ? disc.image.path : "";
    }
    // Going through nanoseconds keeps the fraction: 1500000 ns become 1.5 ms.
    record.ms = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
                1000000.0;
    return record.pack.get();
}

const u8* resident_pack_serve(const std::string& image_path, u32 lba, u32* file) {
    for (const auto& record : state().records)
        if (record->pack && !image_path.empty() && record->disc == image_path)
            if (const u8* bytes = resident_pack_find(record->pack.get(), lba, RESIDENT_SECTOR_BYTES, file)) return bytes;
    return nullptr;
}

void resident_cache_prune(const std::string& pack_path, const std::string& format, u32 keep) {
    const fs::path pack(pack_path);
    const std::string prefix = format + "-";
    struct Entry {
        fs::path path;
        fs::file_time_type written;
    };
    std::vector<Entry> older;
    std::error_code ec;
    fs::directory_iterator it(pack.parent_path().empty() ? fs::path(".") : pack.parent_path(), ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        // The pack is excluded before counting, so it neither uses up one of the keep places nor
        // gets deleted, whatever its time.
        if (p == pack || name.compare(0, prefix.size(), prefix) != 0 || p.extension() != ".pack") continue;
        std::error_code kind;
        // The regular file test follows links, so links need their own test to be left alone.
        if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
        const fs::file_time_type written = fs::last_write_time(p, kind);
        if (kind) continue;
        older.push_back(Entry{p, written});
    }
    std::sort(older.begin(), older.end(), [](const Entry& a, const Entry& b) { return a.written > b.written; });
    // The list runs from newest to oldest, so removal starts at index keep: with keep 3 and five
    // entries, those at 3 and 4 go. With no more than keep entries nothing is removed.
    for (size_t i = keep; i < older.size(); ++i) {
        std::error_code ignored;
        fs::remove(older[i].path, ignored);
    }
}

const std::vector<std::unique_ptr<ResidentPackStatus>>& resident_status_list() { return state().records; }

// Destroys the packs along with their records, so every pointer from resident_pack_prepare or
// resident_pack_serve is invalid afterwards.
void resident_status_reset() { state().records.clear(); }
