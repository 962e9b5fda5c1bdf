// Upload-hash pack loader: the pack's layout, "Hashes.ini" labels, the
// replacement table and the pack identity.
#include "textures/hd_upload_tracker.h"

#include "core/hash/hash.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Kept in lower case because the directory names tested against it are lowered first.
constexpr const char kSuffix[] = "-texture-replacements";

// A fixed ASCII set, so the answer does not hang on the locale and a negative char needs no cast.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Changes ASCII A to Z; other bytes, such as those of a UTF-8 name, pass through as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string s) {
    for (char& c : s) c = lower(c);
    return s;
}

// The size test has to come first, since the subtraction would wrap for a string shorter than the
// suffix.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// 1 to 8 hexadecimal digits, nothing else.
bool parse_hex(const char* begin, const char* end, u32* out) {
    const size_t n = static_cast<size_t>(end - begin);
    // Eight digits fill a u32 exactly, so the shift below cannot lose bits. Leading zeros count
    // towards the limit: "000000001" is refused.
    if (n < 1 || n > 8) return false;
    u32 v = 0;
    for (const char* p = begin; p != end; ++p) {
        const char c = lower(*p);
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        // "1a" goes 1, then 1 << 4 | 10 = 26. The result is stored after the last digit has
        // passed, so a bad string leaves *out alone.
        v = v << 4 | static_cast<u32>(d);
    }
    *out = v;
    return true;
}

// With the error_code overload a failing status query reads as "not a regular file" instead of
// throwing.
bool is_regular(const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_regular_file(ec);
}

// The name is tested first, so the file status is asked for just those names that parse. Both
// numbers can be written even when the answer is false.
bool is_replacement_file(const fs::directory_entry& e, u32* a, u32* b) {
    return hd_parse_replacement_name(e.path().filename().string().c_str(), a, b) && is_regular(e);
}

// Labels are optional: an ini that cannot be opened gives an empty map, not an error. The key is
// packed as in the replacement table, so "12-AB = Name" is stored under 0x00000012000000AB.
std::map<u64, std::string> read_labels(const fs::path& ini) {
    std::map<u64, std::string> labels;
    std::ifstream in(ini, std::ios::binary);
    if (!in) return labels;
    std::string line;
    while (std::getline(in, line)) {
        // The stream is binary, so a CRLF file still carries its '\r' here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = hd_trim_text(line);
        // Section headers are skipped like comments, so entries count the same whichever section
        // they stand in.
        if (line.empty() || line[0] == '#' || line[0] == '[') continue;
        // The split is at the first '=', which lets a label contain further ones.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = hd_trim_text(line.substr(0, eq));
        const std::string label = hd_trim_text(line.substr(eq + 1));
        u32 a = 0, b = 0;
        // An empty label is skipped rather than stored, so it does not wipe out an earlier label
        // for the same pair.
        if (!hd_parse_hex_pair(key.c_str(), &a, &b) || label.empty()) continue;
        // For a repeated pair the last label wins, and the map's size counts distinct pairs.
        labels[(u64{a} << 32) | b] = label;
    }
    return labels;
}

// Hashes the table's keys, ambiguous ones included. Paths, labels and image contents do not enter,
// so editing a PNG in place leaves the identity as it was.
u32 pack_identity(const HdUploadTracker& t) {
    std::vector<u64> keys;
    keys.reserve(t.replacements.size());
    for (const auto& [key, entry] : t.replacements) keys.push_back(key);
    // The unordered_map has no fixed iteration order; sorting makes equal key sets hash alike.
    std::sort(keys.begin(), keys.end());
    u32 h = FNV1A32_OFFSET;
    for (u64 key : keys)
        for (int i = 0; i < 8; ++i) h = fnv1a32_step(h, static_cast<u32>((key >> (8 * i)) & 0xFF));
    // 0 is what hd_upload_tracker_identity answers for a null tracker, so a loaded pack gets 1
    // instead.
    return h == 0 ? 1 : h;
}

// Returns the loader's failure value, so a caller can report and leave in one statement.
int fail(char* err, size_t err_size, const char* message) {
    hd_write_error_text(err, err_size, message);
    return 0;
}

}  // namespace

// Text that is too long is cut to fit and still ends in a null; a null or zero-sized buffer is
// ignored.
void hd_write_error_text(char* buffer, size_t size, const char* text) {
    if (buffer && size) std::snprintf(buffer, size, "%s", text);
}

// For text made up of spaces b stops at e, and the result is empty.
std::string hd_trim_text(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return text.substr(b, e - b);
}

// Needs exactly one dash with 1 to 8 hex digits on both sides: "1a2b-3" gives 0x1A2B and 3. The
// first number is stored before the second is parsed, so "1A-zz" returns 0 with *out_a already
// set; go by the return value.
int hd_parse_hex_pair(const char* text, u32* out_a, u32* out_b) {
    if (!text) return 0;
    const char* dash = std::strchr(text, '-');
    if (!dash) return 0;
    const char* end = text + std::strlen(text);
    if (std::find(dash + 1, end, '-') != end) return 0;
    u32 a = 0, b = 0;
    if (!parse_hex(text, dash, &a)) return 0;
    if (out_a) *out_a = a;
    if (!parse_hex(dash + 1, end, &b)) return 0;
    if (out_b) *out_b = b;
    return 1;
}

int hd_parse_replacement_name(const char* path, u32* out_a, u32* out_b) {
    if (!path) return 0;
    const std::string name = fs::path(path).filename().string();
    // Any letter case of the extension will do, and a bare ".png" is too short to hold a pair.
    if (name.size() <= 4 || lowered(name.substr(name.size() - 4)) != ".png") return 0;
    return hd_parse_hex_pair(name.substr(0, name.size() - 4).c_str(), out_a, out_b);
}

// Returns 1 with a new tracker the caller must free, or 0 with a message in err and *out_tracker
// null. The argument wins over the environment variable, which is read when the argument is null
// or empty.
int hd_upload_pack_load(const char* root_text, HdUploadTracker** out_tracker, char* err, size_t err_size) {
    hd_write_error_text(err, err_size, "");
    if (!out_tracker) return fail(err, err_size, "out_pack is null");
    *out_tracker = nullptr;
    HdUploadTracker* t = nullptr;
    try {
        std::string root_string = root_text ? root_text : "";
        if (root_string.empty()) {
            const char* env = std::getenv("KELVANE_HD_TEXTURE_ROOT");
            if (!env || !*env) return fail(err, err_size, "HD asset root is unset (KELVANE_HD_TEXTURE_ROOT)");
            root_string = env;
        }
        std::error_code ec;
        fs::path root = fs::absolute(fs::path(root_string), ec);
        if (ec || !fs::is_directory(root, ec)) return fail(err, err_size, "HD asset root is not a directory");
        root = root.lexically_normal();
        // A path such as "/a/pack/" has an empty last part; dropping it makes parent_path() below
        // give "/a" rather than the pack itself.
        if (!root.has_filename()) root = root.parent_path();

        // One numeric PNG directly in the root settles the layout: the root itself is then the
        // replacement directory.
        bool loose = false;
        u32 a = 0, b = 0;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            if (is_replacement_file(*it, &a, &b)) {
                loose = true;
                break;
            }
        fs::path dir, ini = root / "Hashes.ini";
        const bool root_ini = fs::is_regular_file(ini, ec);
        if (loose) {
            dir = root;
            // A loose directory may be the inner part of a pack, so the ini is also looked for one
            // level up.
            if (!root_ini) ini = root.parent_path() / "Hashes.ini";
        } else {
            if (!root_ini) return fail(err, err_size, "no numeric PNGs or Hashes.ini + replacement directory found");
            std::vector<fs::path> found;
            for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code dec;
                if (it->is_directory(dec) && ends_with(lowered(it->path().filename().string()), kSuffix))
                    found.push_back(it->path());
            }
            // With none there is nothing to load, and with two or more there is no rule for
            // choosing between them.
            if (found.size() != 1)
                return fail(err, err_size, "pack root must contain exactly one *-texture-replacements directory");
            dir = found[0].lexically_normal();
        }

        t = hd_upload_tracker_create();
        t->root = root.string();
        t->replacement_dir = dir.string();
        const std::map<u64, std::string> labels = read_labels(ini);
        t->hashes_ini_entries = labels.size();

        std::vector<fs::path> files;
        ec.clear();
        fs::directory_iterator it(dir, ec);
        for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
            if (is_replacement_file(*it, &a, &b)) files.push_back(it->path().lexically_normal());
        // An error midway through the listing fails the load, so a partly read directory does not
        // pass for the whole pack.
        if (ec) {
            hd_upload_tracker_free(t);
            return fail(err, err_size, "failed to scan replacement directory");
        }
        if (files.empty()) {
            hd_upload_tracker_free(t);
            return fail(err, err_size, "replacement directory has no numeric PNGs");
        }
        // Listing order is unspecified; sorting fixes which file of a duplicate pair supplies the
        // stored path.
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            hd_parse_replacement_name(file.string().c_str(), &a, &b);
            const u64 key = (u64{a} << 32) | b;
            ++t->files_accepted;
            // Different names can give one key, as "1-2.png" and "00000001-2.png" do. The key is
            // counted as ambiguous once however many files share it: three such files make
            // files_accepted 3, ambiguous_count 1 and one table entry.
            if (const auto existing = t->replacements.find(key); existing != t->replacements.end()) {
                if (!existing->second.ambiguous) {
                    existing->second.ambiguous = 1;
                    ++t->ambiguous_count;
                }
                continue;
            }
            HdUploadReplacement r;
            r.upload_crc = a;
            r.clut_crc = b;
            r.path = file.string();
            if (const auto label = labels.find(key); label != labels.end()) r.label = label->second;
            t->replacements.emplace(key, std::move(r));
            t->replaced_crcs.insert(a);
        }
        // Must follow the loop, as it hashes the finished table.
        t->identity = pack_identity(*t);
        *out_tracker = t;
        return 1;
    } catch (const std::exception& e) {
        // t is still null if the throw came before the tracker was created; the free function
        // accepts that.
        hd_upload_tracker_free(t);
        *out_tracker = nullptr;
        return fail(err, err_size, e.what());
    }
}
