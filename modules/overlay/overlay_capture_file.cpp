// Capture files: the latest file, the content-addressed history folder, the
// addendum of JSON lines and the optional immutable copies.
#include "modules/overlay/overlay_capture.h"

#include "core/hash/hash.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "platform/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace stdfs = std::filesystem;

namespace {

// Seed of the content hash that names history files. With another seed, identical content would
// get a new name, and copies already in the history folder would no longer be found.
constexpr u64 kHashBasis = 0x14650FB0739D0383ull;
constexpr size_t kBlock = 65536;
constexpr const char* kSchema = "kelvane overlay capture v3";

// Settings and progress of the addendum, written and tested under g_addendum_lock. last_appended
// counts only while last_appended_valid is set, and suppresses a line whose content equals that of
// the line before it.
struct HistoryState {
    bool enabled = false;
    std::string immutable_dir;
    std::string game_tag = "UNKNOWN";
    std::string session_id;
    std::string addendum_path = "./overlay_captures.addendum.jsonl";
    u32 addendum_count = 0;
    u64 last_appended = 0;
    bool last_appended_valid = false;
};

std::mutex g_capture_lock;   // history and latest-file steps
std::mutex g_addendum_lock;  // the addendum steps, one writer at a time
// Highest sequence whose capture became the latest file, guarded by g_capture_lock. A slower
// writer holding an older snapshot compares against it and leaves the newer file in place.
u64 g_last_published = 0;
HistoryState g_history;

// One bit per 4-byte word of RAM, lowest bit first: word 37 is bit 5 of map[1].
bool bit(const u32* map, u32 word) { return (map[word >> 5] >> (word & 31)) & 1u; }

std::string hex8(u32 v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// The quoted addresses of the set bits of words [first, end), ", " apart.
void write_list(std::string& out, const u32* map, const u32* also, u32 first, u32 end, u32 tag) {
    bool any = false;
    for (u32 w = first; w < end; ++w) {
        if (!bit(map, w) || (also && !bit(also, w))) continue;
        if (any) out += ", ";
        out += '"';
        out += hex8((w << 2) | tag);
        out += '"';
        any = true;
    }
}

bool write_all(std::FILE* f, const std::string& s) { return std::fwrite(s.data(), 1, s.size(), f) == s.size(); }

// Start is a byte offset into RAM, and size already includes the guard bytes. The address lists
// therefore cover the guard word too, matching the bytes that are encoded.
void write_entry(std::FILE* f, u32 start, u32 size, u32 guard, const OverlayCaptureInput& in) {
    const u32 first = start >> 2, end = (start + size) >> 2;
    const u32* entries = in.dispatch;
    // The dispatch block is four maps of equal size laid end to end: the entries, then one plane
    // per segment. Each segment list below is the entries narrowed by its own plane.
    const u32* planes = in.dispatch + OVERLAY_CAPTURE_MAP_WORDS;
    std::string e;
    // Base64 needs four thirds of the size; reserving one and a half times leaves room for the
    // address lists, so the string seldom has to grow.
    e.reserve(size / 2 * 3 + 256);
    e += "  {\n    \"schema\": \"";
    e += kSchema;
    e += "\",\n    \"load_addr\": \"";
    e += hex8((start & mem_ram_mask & 0x7FF000u) | 0x80000000u);
    e += "\",\n    \"size\": " + std::to_string(size) + ",\n";
    e += "    \"guard_bytes\": " + std::to_string(guard) + ",\n";
    e += "    \"bytes_b64\": \"";
    std::string b64;
    overlay_capture_base64(in.ram + start, size, &b64);
    e += b64;
    e += "\",\n    \"executed_pcs\": [";
    write_list(e, in.executed, nullptr, first, end, 0x80000000u);
    e += "],\n    \"dispatch_entry_pcs\": [";
    write_list(e, entries, nullptr, first, end, 0x80000000u);
    e += "],\n    \"dispatch_entry_segments\": {\"kuseg\": [";
    write_list(e, entries, planes, first, end, 0);
    e += "], \"kseg0\": [";
    write_list(e, entries, planes + OVERLAY_CAPTURE_MAP_WORDS, first, end, 0x80000000u);
    e += "], \"kseg1\": [";
    write_list(e, entries, planes + 2 * OVERLAY_CAPTURE_MAP_WORDS, first, end, 0xA0000000u);
    e += "]},\n    \"function_entry_pcs\": [],\n    \"seeds\": [";
    write_list(e, entries, nullptr, first, end, 0x80000000u);
    e += "]\n  }";
    write_all(f, e);
}

// FNV-1a 64 (the store's basis) of a file's bytes; false on a read error.
bool hash_file(const std::string& path, u64* out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<u8> block(kBlock);
    u64 h = kHashBasis;
    size_t n;
    while ((n = std::fread(block.data(), 1, block.size(), f)) > 0) h = fnv1a64(block.data(), n, h);
    // fread returns 0 both at the end of the file and on an error, so only ferror shows whether
    // the hash covers the whole content.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    *out = h;
    return ok;
}

// Whether two files hold the same bytes, compared block by block.
bool same_content(const std::string& a, const std::string& b) {
    // A file that cannot be opened or read to its end counts as different. keep_history then moves
    // on to another name and does not take an unreadable file for a good copy.
    std::FILE* fa = std::fopen(a.c_str(), "rb");
    std::FILE* fb = fa ? std::fopen(b.c_str(), "rb") : nullptr;
    bool same = fa && fb;
    std::vector<u8> ba(kBlock), bb(kBlock);
    while (same) {
        const size_t na = std::fread(ba.data(), 1, kBlock, fa), nb = std::fread(bb.data(), 1, kBlock, fb);
        if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) same = false;
        // A full block may have more behind it, while a short one is the last. A file that is an
        // exact multiple of the block size ends with one more round in which both reads return 0.
        if (na == 0 || na < kBlock) break;
    }
    // Two reads failing at the same point look like two equal short files, so the error flags have
    // to be checked before reporting a match.
    if (same && (std::ferror(fa) || std::ferror(fb))) same = false;
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    return same;
}

bool copy_into(std::FILE* out, const std::string& from) {
    std::FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) return false;
    std::vector<u8> block(kBlock);
    bool ok = true;
    size_t n;
    while (ok && (n = std::fread(block.data(), 1, kBlock, in)) > 0) ok = std::fwrite(block.data(), 1, n, out) == n;
    ok = ok && !std::ferror(in);
    std::fclose(in);
    return ok;
}

// Copies a file to `to` through a temporary name of its own: written, synced
// and renamed over `to`.
bool copy_committed(const std::string& from, const std::string& to) {
    return fs_replace_file_with(to, [&](std::FILE* f) { return copy_into(f, from); }, nullptr);
}

// Uses lstat so that a dangling symbolic link also counts as a taken name.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string hex16(u64 h) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(h));
    return text;
}

// The history file of content T with hash H: an existing identical file, or a
// new one under the first free name. Empty when the copy failed.
std::string keep_history(const std::string& dir, const std::string& temp, u64 h) {
    std::string name;
    for (u32 n = 0;; ++n) {
        name = dir + "/" + hex16(h) + (n ? "-" + std::to_string(n) : std::string()) + ".json";
        if (!exists(name)) break;
        if (same_content(name, temp)) return name;
    }
    if (copy_committed(temp, name)) return name;
    std::fprintf(stderr, "kelvane: ERROR: additive capture history write failed: %s\n", name.c_str());
    return std::string();
}

// The file's text without white space outside JSON strings.
bool compact_json(const std::string& path, std::string* out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<u8> block(kBlock);
    bool in_string = false, escaped = false;
    size_t n;
    while ((n = std::fread(block.data(), 1, kBlock, f)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            const char c = static_cast<char>(block[i]);
            if (in_string) {
                out->push_back(c);
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    in_string = false;
            } else if (c == '"') {
                in_string = true;
                out->push_back(c);
            } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
                out->push_back(c);
            }
        }
    }
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", c);
            out += esc;
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += ch;
        }
    }
    return out + "\"";
}

// Appends a line, first closing a last line that a crash cut short.
bool append_line(const std::string& path, const std::string& line) {
    // Opened for reading as well because the last byte is inspected below; O_APPEND makes each
    // write land at the current end of the file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    std::string text;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        char last = '\n';
        // A last byte that cannot be read is treated like a cut line: the extra line break costs
        // at most an empty line, whereas omitting it could fuse two records.
        if (::pread(fd, &last, 1, st.st_size - 1) != 1 || last != '\n') text = "\n";
    }
    text += line;
    bool ok = true;
    // write may take only part of the text, so the loop resumes at `done`. An interrupted call is
    // repeated; a result of 0 counts as failure, which keeps the loop from spinning.
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // Success is reported only once the sync and the close have also succeeded. Both calls run
    // even after a failed write, so the descriptor is released on every path from here.
    ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

// Returns an object left open after a comma; the caller adds the last member and the closing
// brace. Tag, session and reason go in without escaping, so the reason must be short plain text
// without quotes or backslashes.
std::string addendum_head(u32 version, u32 n, const char* reason, u64 h) {
    const HistoryState& hs = g_history;
    char text[1024];
    std::snprintf(text, sizeof text,
                  "{\"schema\":\"kelvane overlay capture addendum v%u\",\"game\":\"%s\",\"session\":\"%s\","
                  "\"sequence\":%u,\"reason\":\"%s\",\"fnv64\":\"%016llX\",",
                  version, hs.game_tag.c_str(), hs.session_id.c_str(), n, reason,
                  static_cast<unsigned long long>(h));
    return text;
}

// Steps 8-11 of a write: the immutable copy and the addendum line.
void record_in_addendum(const std::string& history, u64 h, const char* reason) {
    HistoryState& hs = g_history;
    // Counted before anything can fail, so a failed attempt leaves a gap in the numbers and no
    // number is used twice within a session.
    const u32 n = ++hs.addendum_count;
    std::string line;
    bool remember = true;
    if (!hs.immutable_dir.empty()) {
        char number[16];
        std::snprintf(number, sizeof number, "%04u", n);
        const std::string copy =
            hs.immutable_dir + "/" + hs.game_tag + "_" + hs.session_id + "_" + number + "_" + hex16(h) + ".json";
        if (copy_committed(history, copy)) {
            line = addendum_head(2, n, reason, h) + "\"snapshot\":" + json_string(copy) + "}\n";
        } else {
            std::fprintf(stderr, "kelvane: failed to persist overlay capture snapshot %s\n", copy.c_str());
            // The line falls back to the embedded form, but the hash is not remembered. The next
            // write of the same content then tries the immutable copy again and is not skipped as
            // a repeat.
            remember = false;
        }
    }
    if (line.empty()) {
        std::string body;
        // Read from the history file because the temporary file has by now been renamed or
        // deleted.
        if (!compact_json(history, &body)) {
            std::fprintf(stderr, "kelvane: failed to append overlay capture history %s\n", hs.addendum_path.c_str());
            return;
        }
        line = addendum_head(1, n, reason, h) + "\"captures\":" + body + "}\n";
    }
    if (!append_line(hs.addendum_path, line)) {
        std::fprintf(stderr, "kelvane: failed to append overlay capture history %s\n", hs.addendum_path.c_str());
        return;
    }
    if (remember) {
        hs.last_appended = h;
        hs.last_appended_valid = true;
    }
}

}  // namespace

// Appends to *out. Three bytes become four characters; a remainder is filled with zero bits and
// padded, so the single byte 0x4D gives "TQ==" and two bytes give three characters and one "=".
void overlay_capture_base64(const u8* data, size_t size, std::string* out) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out->reserve(out->size() + (size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const u32 v = (u32{data[i]} << 16) | (u32{data[i + 1]} << 8) | data[i + 2];
        const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                              kAlphabet[v & 63]};
        out->append(quad, 4);
    }
    if (i < size) {
        const bool two = i + 1 < size;
        const u32 v = (u32{data[i]} << 16) | (two ? u32{data[i + 1]} << 8 : 0u);
        const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], two ? kAlphabet[(v >> 6) & 63] : '=',
                              '='};
        out->append(quad, 4);
    }
}

void overlay_capture_write_entries(std::FILE* f, u32 first_page, u32 end_page, bool* first,
                                   const OverlayCaptureInput& in) {
    const u32 ram_size = in.page_words * 32 * OVERLAY_CAPTURE_PAGE;
    u32 page = first_page;
    while (page < end_page) {
        if (!bit(in.pages, page)) {
            ++page;
            continue;
        }
        // Neighbouring selected pages merge into one entry, but a run never crosses end_page. With
        // pages 3 and 4 selected, start is 0x3000 and size 0x2000, or 0x2004 with the guard.
        const u32 b = page;
        while (page < end_page && bit(in.pages, page)) ++page;
        const u32 start = b * OVERLAY_CAPTURE_PAGE;
        u32 size = (page - b) * OVERLAY_CAPTURE_PAGE;
        // One word past the run is included when RAM still has one, even if its page is not
        // selected. A run that ends at the top of RAM gets no guard, since the word would lie
        // outside the image.
        const u32 guard = start + size <= ram_size - 4 ? 4u : 0u;
        size += guard;
        bool evidence = false;
        // Tests the guard word too. A selected run without a single executed or dispatched word
        // yields no entry, and `first` stays as it was, so the commas remain correct.
        for (u32 w = start >> 2; w < (start + size) >> 2 && !evidence; ++w)
            evidence = bit(in.executed, w) || bit(in.dispatch, w);
        if (!evidence) continue;
        if (!*first) std::fputs(",\n", f);
        *first = false;
        write_entry(f, start, size, guard, in);
    }
}

// Begins a new session: numbering restarts and the last hash is forgotten, so the first capture
// afterwards gets a line even if its content is unchanged. Set the capture path beforehand,
// because the addendum's folder is derived from it here and not updated later.
void overlay_capture_history_configure(bool enabled, const char* immutable_dir, const char* game_id) {
    std::lock_guard<std::mutex> lock(g_addendum_lock);
    HistoryState& hs = g_history;
    hs.enabled = enabled;
    hs.immutable_dir = immutable_dir ? std::string(immutable_dir).substr(0, 599) : std::string();
    std::string tag;
    // The tag goes into file names and unescaped into JSON, so all but ASCII letters, digits and
    // "-" become "_": "AB 12.3" turns into "AB_12_3".
    for (const char* c = game_id; c && *c && tag.size() < 63; ++c) {
        const bool keep = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-';
        tag += keep ? *c : '_';
    }
    hs.game_tag = tag.empty() ? "UNKNOWN" : tag;
    const std::string path = overlay_capture_path();
    const size_t cut = path.find_last_of("/\\");
    // For "out/cap.json" the folder is "out"; a bare file name gives ".". A path directly under
    // the root gives an empty folder, which the slash added below turns back into the root.
    const std::string dir = cut == std::string::npos ? std::string(".") : path.substr(0, std::min<size_t>(cut, 511));
    hs.addendum_path = dir + "/overlay_captures.addendum.jsonl";
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    // Start time in UTC plus process id, which keeps immutable copies of different runs apart
    // although their numbers all begin at 1.
    hs.session_id = std::string(stamp) + "-p" + std::to_string(::getpid());
    hs.addendum_count = 0;
    hs.last_appended = 0;
    hs.last_appended_valid = false;
    if (enabled)
        std::printf("kelvane: durable overlay capture history enabled (%s%s%s)\n", hs.addendum_path.c_str(),
                    hs.immutable_dir.empty() ? "" : "; immutable dir=", hs.immutable_dir.c_str());
}

// The three pointers refer to strings inside g_history and hold only until the next configure or
// reset, so copy the text if it must last longer.
const char* overlay_capture_game_tag() { return g_history.game_tag.c_str(); }
const char* overlay_capture_addendum_path() { return g_history.addendum_path.c_str(); }
const char* overlay_capture_session_id() { return g_history.session_id.c_str(); }

void overlay_capture_files_reset() {
    // The only place that holds both locks. overlay_capture_write_file releases g_capture_lock
    // before it takes g_addendum_lock, so the two cannot deadlock.
    std::lock_guard<std::mutex> a(g_addendum_lock);
    std::lock_guard<std::mutex> c(g_capture_lock);
    g_history = HistoryState{};
    g_last_published = 0;
}

// The content is built once in a temporary file, hashed, copied into the history and then renamed
// to the latest file; the addendum comes last. Writers may overlap: building and hashing run
// without a lock, each writer on its own temporary file.
u64 overlay_capture_write_file(const OverlayCaptureInput& in, const char* reason, u64 sequence) {
    const std::string path = overlay_capture_path();
    if (path.empty()) return 0;  // no store configured
    fs_sweep_stale_temps(std::filesystem::path(path).parent_path());
    const std::string temp = fs_temp_name(path).string();

    // 1. The content, committed under its temporary name.
    const u32 ram_pages = in.page_words * 32;
    const u32 floor_page = std::min(mem_overlay_region_floor() / OVERLAY_CAPTURE_PAGE, ram_pages);
    // Pages 0 to 15, the first 64 KiB, and the pages below and above the overlay floor are written
    // by separate calls, so no entry spans a boundary. Pages 15 and 16 both selected give two
    // entries. The max calls leave the middle range empty when the floor lies below page 16.
    const u32 low_end = std::min(16u, ram_pages);
    const bool written = fs_write_file_synced(
        temp,
        [&](std::FILE* f) {
            // Shared by the three calls, so a comma also separates entries that come from
            // different ranges.
            bool first = true;
            std::fputs("[\n", f);
            overlay_capture_write_entries(f, 0, low_end, &first, in);
            overlay_capture_write_entries(f, low_end, std::max(floor_page, low_end), &first, in);
            overlay_capture_write_entries(f, std::max(floor_page, low_end), ram_pages, &first, in);
            std::fputs("\n]\n", f);
            return true;
        },
        nullptr);
    if (!written) return 0;

    // 2. The content hash, from the bytes on disk.
    u64 h = 0;
    // Zero is this function's failure result, so content that hashes to 0 has to be refused as
    // well.
    if (!hash_file(temp, &h) || h == 0) {
        ::unlink(temp.c_str());
        return 0;
    }

    // 3-6. History file and latest file.
    std::string history;
    bool latest_failed = false;
    {
        std::lock_guard<std::mutex> lock(g_capture_lock);
        // The mkdir result is ignored because the folder usually exists already; if it could not
        // be created, the copy in keep_history fails and reports it.
        const std::string dir = path + ".d";
        ::mkdir(dir.c_str(), 0777);
        // Must come before the rename, which takes the temporary file away.
        history = keep_history(dir, temp, h);
        // If sequence 7 is published and 5 arrives late, 5 is kept in the history only and still
        // returns its hash. An equal sequence replaces the latest file.
        if (sequence < g_last_published) {
            ::unlink(temp.c_str());
        } else if (fs_rename_durable(temp, path, nullptr)) {
            g_last_published = sequence;
        } else {
            ::unlink(temp.c_str());
            std::fprintf(stderr, "kelvane: ERROR: latest capture write failed: %s\n", path.c_str());
            latest_failed = true;
        }
    }
    // A latest file that should have been replaced and was not fails the
    // write as well: a compile started now would read the old file.
    if (history.empty() || latest_failed) return 0;

    // 7-11. The addendum, one writer at a time.
    std::lock_guard<std::mutex> lock(g_addendum_lock);
    // Compares with the last line only, so contents A, B, A produce three lines and A, A just one.
    // A failure in the addendum does not change the result, since history and latest file are
    // already settled.
    if (!g_history.enabled || (g_history.last_appended_valid && g_history.last_appended == h)) return h;
    record_in_addendum(history, h, reason ? reason : "snapshot");
    return h;
}
