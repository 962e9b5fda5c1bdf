// Translation files and their loader: every "*.toml" directly inside the
// translations folder, read in name order, becomes the translation table and
// the label, VRAM-patch, message and separator lists.
#include "textures/xlate_state.h"
#include "textures/xlate_dispatch.h"
#include "compiled/runtime_cells.h"

#include "config/env_switch.h"
#include "config/toml_read.h"
#include "core/hash/hash.h"
#include "diag/log.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

namespace stdfs = std::filesystem;

// Turns the translation files into the tables that the dispatch hook and the patches read, and
// sets the flags that switch this work on. xlate_load and xlate_select_language settle the
// language, then both go through xlate_reload_locked, which empties the tables, parses each file
// and hands it to read_file. Only then does it derive the pending counters, the apply flag and the
// dispatch_rare bit, since they depend on what was loaded. The tables live in one XlateState
// behind its mutex, which callers of xlate_reload_locked must already hold. xlate_static_init
// clears the language and folder, so it has to run before xlate_load.
XlateHookFlags xlate_hook_flags = {false, false};

XlateState& xlate_state() {
    // Built on the first call, so the state is ready even if the first user runs during static
    // initialisation.
    static XlateState st;
    return st;
}

namespace {

// The -1 for any other character is what ends the run in xlate_hex_bytes.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// For these languages the tables are still loaded and only application stays off. The comparison
// is case-sensitive, so "JP" does not count as "jp".
bool language_suppressed(const std::string& lang) { return lang.empty() || lang == "jp" || lang == "off"; }

// A table's value under a key, or null when the key is absent.
const toml::value* member(const toml::value& table, const std::string& key) {
    // Callers have checked is_table first. The pointer returned refers into the parsed document
    // and is valid only while that lives.
    const auto& t = table.as_table();
    const auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
}

// A string key; absent gives nullopt, another type raises the library's error.
std::optional<std::string> string_of(const toml::value& table, const std::string& key) {
    const toml::value* v = member(table, key);
    if (!v) return std::nullopt;
    return v->as_string().str;
}

// An integer key, fallback when absent; another type raises.
s64 integer_of(const toml::value& table, const char* key, s64 fallback) {
    const toml::value* v = member(table, key);
    return v ? v->as_integer() : fallback;
}

// A guest address: 0..0xFFFFFFFF, else the table is dropped.
u32 address_of(const toml::value& table, const char* key) {
    // An absent key reads as 0, which the callers take as "no address". A value such as -1 throws
    // instead, and each_table catches it.
    const s64 v = integer_of(table, key, 0);
    if (v < 0 || v > 0xFFFFFFFFll) throw std::out_of_range("address out of range");
    return static_cast<u32>(v);
}

// The translation for the current language, else the English one.
std::optional<std::string> text_of(const toml::value& table, const std::string& lang) {
    // A key that is present but empty still wins: with language "fr" and fr = "", the result is
    // empty text and English is not tried.
    if (auto t = string_of(table, lang)) return t;
    return string_of(table, "en");
}

u8 term_mode(const std::string& text) {
    if (text == "ffff" || text == "FFFF") return XLATE_TERM_FFFF;
    if (text == "none") return XLATE_TERM_NONE;
    // Any other spelling ends up here, including "nul", the default that read_file passes in.
    return XLATE_TERM_FOUND;
}

// The tables of one array of tables; a key that is absent or not an array
// gives none.
const toml::array* tables_of(const toml::value& root, const char* key) {
    const toml::value* v = member(root, key);
    return v && v->is_array() ? &v->as_array() : nullptr;
}

// Runs fn on each table of the array; a table whose keys have the wrong type
// or an invalid value is dropped alone.
template <typename Fn>
void each_table(const toml::value& root, const char* key, Fn fn) {
    const toml::array* list = tables_of(root, key);
    if (!list) return;
    for (const toml::value& t : *list) {
        if (!t.is_table()) continue;
        // The try sits inside the loop, so one bad table does not end the list. The callbacks read
        // all their keys before storing anything, so a dropped table leaves no half-added record.
        try {
            fn(t);
        } catch (const std::exception&) {
        }
    }
}

// Counts accepted tables, not distinct ones: two entries with the same src_hex add 2 to entries
// but only 1 to the table's size.
struct LoadCounts {
    size_t entries = 0;
    size_t files = 0;
};

void read_file(XlateState& st, const toml::value& root, LoadCounts& counts) {
    const std::string& lang = st.language;
    each_table(root, "entry", [&](const toml::value& t) {
        const auto hex = string_of(t, "src_hex");
        if (!hex) return;
        std::vector<u8> src = xlate_hex_bytes(*hex);
        if (src.empty()) return;
        XlateEntry e;
        e.text = text_of(t, lang).value_or(std::string());
        if (!e.text.empty()) {
            e.term = term_mode(string_of(t, "term").value_or("nul"));
            // Read before the insert below, so an address out of range drops the whole entry and
            // not just its RAM message.
            const u32 addr = address_of(t, "ram_addr");
            // Copies src and the text because both are still needed below. Messages are not merged
            // by hash, so repeated entries each add one.
            if (addr) st.messages.push_back(XlateInplaceMessage{addr, src, e.text, e.term, false});
        }
        // The hash must cover the same bytes as at dispatch, where the terminator is left out, so
        // src_hex must not contain it. For a repeated source the later table wins, even if its
        // text is empty.
        st.table.insert_or_assign(xlate_source_hash(src.data(), src.size()), std::move(e));
        ++counts.entries;
    });
    each_table(root, "glyph_label", [&](const toml::value& t) {
        const auto hex = string_of(t, "src_hex");
        if (!hex || !member(t, "addr")) return;
        std::vector<u8> src = xlate_hex_bytes(*hex);
        if (src.empty()) return;
        std::string text = text_of(t, lang).value_or(std::string());
        if (text.empty()) return;
        const u32 addr = address_of(t, "addr");
        // Without a width the label is as wide as its source. The check below refuses a narrower
        // one: 6 source bytes with width 4 are dropped, with width 8 kept.
        const s64 width = integer_of(t, "width", static_cast<s64>(src.size()));
        // The label must fit the 8 MiB RAM window; it is checked against the
        // guest address again before every patch.
        if (addr == 0 || width < static_cast<s64>(src.size()) || width > 0x800000) return;
        st.labels.push_back(XlateGlyphLabel{addr, static_cast<u32>(width), std::move(src), std::move(text), false});
    });
    each_table(root, "vram_patch", [&](const toml::value& t) {
        const auto hex = string_of(t, "src_hex");
        if (!hex) return;
        // The defaults are chosen to fail the check below, so a patch lacking any of the four keys
        // is dropped.
        const s64 x = integer_of(t, "x", -1), y = integer_of(t, "y", -1);
        const s64 w = integer_of(t, "w", 0), h = integer_of(t, "h", 0);
        // The rectangle must lie inside the 1024 by 512 VRAM without wrapping: x 1000 with w 24
        // ends at 1024 and is kept, with w 32 it is dropped.
        if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > 1024 || y + h > 512) return;
        // Language "fr" reads "fr_hex". If that key is present but empty, "en_hex" is not tried
        // and the size check below drops the patch.
        const auto dst_hex = string_of(t, lang + "_hex");
        const std::string replacement = dst_hex ? *dst_hex : string_of(t, "en_hex").value_or(std::string());
        XlateVramPatch p;
        p.x = static_cast<int>(x), p.y = static_cast<int>(y), p.w = static_cast<int>(w), p.h = static_cast<int>(h);
        p.src = xlate_hex_words(xlate_hex_bytes(*hex));
        p.dst = xlate_hex_words(xlate_hex_bytes(replacement));
        // Both images must fill the rectangle exactly: 8 by 2 needs 16 words, which is 64
        // hexadecimal digits each for source and replacement.
        const size_t words = static_cast<size_t>(w * h);
        if (p.src.size() != words || p.dst.size() != words) return;
        st.patches.push_back(std::move(p));
    });
    each_table(root, "msg_sep", [&](const toml::value& t) {
        // Separators carry no text, so they are loaded whatever the language is.
        const u32 addr = address_of(t, "addr");
        if (addr) st.separators.push_back(XlateSeparator{addr, false});
    });
}

// The ".toml" regular files directly inside the folder, in name order.
std::vector<stdfs::path> translation_files(const stdfs::path& dir) {
    std::vector<stdfs::path> files;
    std::error_code ec;
    // Errors go to ec instead of being thrown; one in mid-walk ends the loop and keeps the files
    // found so far.
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // The extension is compared exactly, so a file ending in ".TOML" is not picked up.
        if (it->path().extension() == ".toml" && it->is_regular_file(type_ec)) files.push_back(it->path());
    }
    // Directory order is unspecified. Sorting makes it predictable which file comes last and so
    // wins for a repeated source.
    std::sort(files.begin(), files.end());
    return files;
}

// Empties the tables of a load (the captures stay).
void clear_tables(XlateState& st) {
    st.table.clear();
    st.table.max_load_factor(1.0f);
    st.labels.clear();
    st.patches.clear();
    st.messages.clear();
    st.separators.clear();
    // The counters are cleared with their lists because a reload without a folder returns before
    // it would set them.
    st.labels_pending = st.messages_pending = st.separators_pending = 0;
}

}  // namespace

std::vector<u8> xlate_hex_bytes(const std::string& text) {
    std::vector<u8> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        // Keeps what was read so far: "82A0-B1" gives 82 A0, as the third pair is "-B".
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<u8>(hi << 4 | lo));
    }
    return out;
}

std::vector<u16> xlate_hex_words(const std::vector<u8>& bytes) {
    std::vector<u16> out;
    if (bytes.empty() || bytes.size() % 2) return out;
    out.reserve(bytes.size() / 2);
    // The bytes 34 12 become the word 0x1234.
    for (size_t i = 0; i < bytes.size(); i += 2) out.push_back(static_cast<u16>(bytes[i] | bytes[i + 1] << 8));
    return out;
}

// The loader and the dispatch hook both hash through here; a different seed or byte range on one
// side would make every lookup miss.
u64 xlate_source_hash(const u8* bytes, size_t length) { return fnv1a64(bytes, length, XLATE_HASH_SEED); }

void xlate_reload_locked(XlateState& st) {
    clear_tables(st);
    // Clears the marks left by the old tables, which matters when the early return below skips the
    // marking at the end.
    for (auto& [hash, c] : st.captures) c.translated = false;
    ++st.reloads;
    std::error_code ec;
    if (st.directory.empty() || !stdfs::is_directory(st.directory, ec)) {
        xlate_hook_flags.apply = false;
        // Capture needs no files, so the hook's bit stays set for it even without a folder.
        dispatch_rare.by.xlate = xlate_hook_flags.capture;
        return;
    }
    LoadCounts counts;
    for (const stdfs::path& file : translation_files(st.directory)) {
        toml::value root;
        try {
            // A file that is too large or does not parse is logged and skipped whole; the others
            // still load.
            root = config_toml_parse_file(file, XLATE_FILE_MAX_BYTES);
        } catch (const std::exception& e) {
            log_printf(LogStream::Err, "[xlate] ", "%s: %s", file.c_str(), e.what());
            continue;
        }
        ++counts.files;
        if (root.is_table()) read_file(st, root, counts);
    }
    // Every record is loaded as not yet patched, so each pending counter starts at its list's
    // size.
    st.labels_pending = static_cast<int>(st.labels.size());
    st.messages_pending = static_cast<int>(st.messages.size());
    st.separators_pending = static_cast<int>(st.separators.size());
    // Entries with empty text count too, so a table made only of those still turns application on.
    const bool any = !st.table.empty() || !st.labels.empty() || !st.patches.empty() || !st.messages.empty() ||
                     !st.separators.empty();
    xlate_hook_flags.apply = !language_suppressed(st.language) && any;
    // The bit combines both flags, so it has to be set again whenever either one changes.
    dispatch_rare.by.xlate = xlate_hook_flags.capture | xlate_hook_flags.apply;
    // Captures outlive a reload, so they are matched again, now against the full new table.
    for (auto& [hash, c] : st.captures) c.translated = st.table.count(hash) != 0;
    log_printf(LogStream::Err, "",
               "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) "
               "in %s (lang=%s apply=%s)",
               counts.entries, st.labels.size(), st.patches.size(), st.messages.size(), counts.files,
               st.directory.c_str(), st.language.c_str(), xlate_hook_flags.apply ? "on" : "off");
}

void xlate_reload() {
    XlateState& st = xlate_state();
    std::lock_guard lock(st.mutex);
    xlate_reload_locked(st);
}

void xlate_load(const char* base_dir, const char* language) {
    XlateState& st = xlate_state();
    std::lock_guard lock(st.mutex);
    const std::optional<std::string> env_lang = env_read_uncached("PSX_LANG");
    // An empty PSX_LANG counts as unset. With no language given either, the current one stays.
    if (env_lang && !env_lang->empty()) st.language = *env_lang;
    else if (language && *language) st.language = language;
    if (base_dir && *base_dir) st.directory = (stdfs::path(base_dir) / "translations").string();
    const std::optional<std::string> capture = env_read_uncached("PSX_XLATE_CAPTURE");
    // Any other value leaves the switch as it was. It is set before the reload, which folds it
    // into the dispatch_rare bit.
    if (capture && *capture == "0") xlate_hook_flags.capture = false;
    else if (capture && *capture == "1") xlate_hook_flags.capture = true;
    xlate_reload_locked(st);
}

void xlate_select_language(const char* language) {
    XlateState& st = xlate_state();
    std::lock_guard lock(st.mutex);
    const std::optional<std::string> env_lang = env_read_uncached("PSX_LANG");
    // Unlike in xlate_load, a null or empty language is not ignored here: it becomes the current
    // language, and the reload then turns application off.
    const std::string wanted = env_lang && !env_lang->empty() ? *env_lang : std::string(language ? language : "");
    // With the language unchanged nothing is read again, so edited files are picked up only by an
    // explicit reload.
    if (wanted == st.language) return;
    st.language = wanted;
    xlate_reload_locked(st);
}

void xlate_static_init() {
    XlateState& st = xlate_state();
    std::lock_guard lock(st.mutex);
    clear_tables(st);
    st.captures.clear();
    st.language = "en";
    st.directory.clear();
    st.calls = st.hits = st.vram_applied = st.reloads = 0;
    // Zero marks a free slot, which the dispatch hook skips when it looks for its own recent
    // scratch strings.
    std::fill(std::begin(st.recent), std::end(st.recent), 0u);
    st.recent_next = 0;
    xlate_hook_flags = {false, false};
    dispatch_rare.by.xlate = 0;
}

XlateStats xlate_stats() {
    XlateState& st = xlate_state();
    // All values are copied under one lock, so the tables and their counters belong to the same
    // load.
    std::lock_guard lock(st.mutex);
    XlateStats s;
    s.language = st.language;
    s.directory = st.directory;
    s.apply = xlate_hook_flags.apply;
    s.capture = xlate_hook_flags.capture;
    s.table_entries = st.table.size();
    s.glyph_labels = st.labels.size();
    s.glyph_pending = static_cast<size_t>(st.labels_pending);
    s.vram_patches = st.patches.size();
    s.msg_inplace = st.messages.size();
    s.msg_pending = static_cast<size_t>(st.messages_pending);
    s.separators = st.separators.size();
    s.separators_pending = static_cast<size_t>(st.separators_pending);
    s.captured = st.captures.size();
    s.calls = st.calls;
    s.hits = st.hits;
    s.vram_applied = st.vram_applied;
    s.reloads = st.reloads;
    return s;
}

bool xlate_captured(u64 hash, XlateCapture* out) {
    XlateState& st = xlate_state();
    std::lock_guard lock(st.mutex);
    const auto it = st.captures.find(hash);
    if (it == st.captures.end()) return false;
    // A null out is allowed and only asks whether the hash was captured. Otherwise the caller gets
    // its own copy, unaffected by later sightings.
    if (out) *out = it->second;
    return true;
}
