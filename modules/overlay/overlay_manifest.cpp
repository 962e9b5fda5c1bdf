// The provenance manifest reader. Every line is bounded and checked even
// when its kind is ignored; errors do not stop the reading, they only decide
// the result at the end.
#include "modules/overlay/overlay_manifest.h"

#include "platform/dynlib.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The limits work at two levels. A line that breaks a length limit only marks the manifest bad,
// and reading goes on to the end.
constexpr size_t kMaxLine = 159;     // longer lines are an error
constexpr size_t kMaxText = 128;     // before the first CR
constexpr u32 kPhysLimit = 0x800000;  // 8 MiB
constexpr const char* kHeader = "# kelvane overlay provenance ";

bool is_space(char c) { return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }
// Accepts both letter cases; -1 marks a character that ends a hex field.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One line's fields after its tag letter.
struct FieldReader {
    const char* p;
    const char* end;
    bool ok = true;

    // Skips leading blanks, then takes the whole run of hex digits. Leading zeros count against
    // max_digits, so "080010000" fails as an 8-digit field. The value is returned even then, and
    // the caller must look at ok.
    u64 field(int max_digits) {
        while (p < end && is_space(*p)) ++p;
        if (p == end || hex_value(*p) < 0) {
            ok = false;
            return 0;
        }
        u64 v = 0;
        int digits = 0;
        // Beyond 16 digits the top bits shift out of v. The digit count still rises, so such a
        // field is caught by the max_digits test and not by its value.
        for (; p < end && hex_value(*p) >= 0; ++p, ++digits) v = v << 4 | static_cast<u64>(hex_value(*p));
        if (digits > max_digits) ok = false;
        return v;
    }
    // Anything but blanks after the last field makes the line malformed.
    void finish() {
        while (p < end && is_space(*p)) ++p;
        if (p != end) ok = false;
    }
};

struct Parser {
    OverlayManifest* m;
    std::vector<OverlayManifestEntry> entries;
    bool error = false;
    bool seen_header = false;
    bool seen_segment = false;

    // Checks the raw bytes first, then picks the handler by the tag letter. Blank lines and
    // unknown tags end without an error, but have passed the length and byte checks by then.
    void line(const char* s, size_t n) {
        if (n > kMaxLine) error = true;
        const char* cr = static_cast<const char*>(std::memchr(s, '\r', n));
        // The text limit counts up to the first CR, or the whole line without one: 130 characters
        // with no CR are an error although they are below kMaxLine.
        if (static_cast<size_t>((cr ? cr : s + n) - s) > kMaxText) error = true;
        for (size_t i = 0; i < n; ++i)
            if (s[i] == '\0' || static_cast<unsigned char>(s[i]) >= 0x80) error = true;
        if (n > kMaxLine) n = kMaxLine;  // the rest of an overlong line is skipped
        const char* end = s + n;
        const char* p = s;
        while (p < end && is_space(*p)) ++p;
        const size_t header_len = std::strlen(kHeader);
        if (static_cast<size_t>(end - p) >= header_len && std::memcmp(p, kHeader, header_len) == 0) {
            header(p + header_len, end);
            return;
        }
        if (p == end) return;
        const char tag = *p;
        if (tag != 'S' && tag != 'P' && tag != 'F' && tag != 'R') return;
        // A bare "F" at the end of the line does reach its handler, where the absent fields make
        // it an error.
        if (p + 1 < end && !is_space(p[1])) return;  // "Fx...", not a tagged line
        FieldReader f{p + 1, end};
        switch (tag) {
        case 'S': segment(f); break;
        case 'P': pair(f); break;
        case 'F': function(f); break;
        default: range(f); break;
        }
    }

    // The rest of the line up to a CR must match exactly, so a trailing blank gives kind -1. A
    // second header also gives -1. Neither is an error: the functions still load, but the pair
    // registry ignores kind -1.
    void header(const char* tail, const char* end) {
        const char* cr = static_cast<const char*>(std::memchr(tail, '\r', static_cast<size_t>(end - tail)));
        const std::string rest(tail, cr ? cr : end);
        int kind = rest == "hosted-v1" ? 1 : rest == "orphan-v1" ? 2 : -1;
        if (seen_header) kind = -1;
        seen_header = true;
        m->kind = kind;
    }
    // The segment line may come once and must precede the first function, because function()
    // compares each entry with m->segment as it is read. Without this line the default segment
    // applies.
    void segment(FieldReader& f) {
        const u64 v = f.field(8);
        f.finish();
        if (!f.ok || seen_segment || !entries.empty()) error = true;
        seen_segment = true;
        if (v != 0 && v != 0x80000000u && v != 0xA0000000u) error = true;
        else if (f.ok) m->segment = static_cast<u32>(v);
    }
    void pair(FieldReader& f) {
        const u64 v = f.field(16);
        f.finish();
        if (!f.ok || m->has_pair) error = true;
        m->pair_id = v;
        m->has_pair = true;
    }
    // The entry is appended even when the line is bad, so that the ranges after it attach to it
    // and not to the function before. Entry 0x80012340 has segment bits 0x80000000 and fits a
    // manifest of the default segment.
    void function(FieldReader& f) {
        const u64 entry = f.field(8);
        const u64 crc = f.field(8);
        f.finish();
        if (!f.ok) error = true;
        OverlayManifestEntry e{};
        e.entry = static_cast<u32>(entry);
        e.crc = static_cast<u32>(crc);
        e.valid = 1;
        if ((e.entry & 0xE0000000u) != m->segment) error = true;
        entries.push_back(e);
    }
    void range(FieldReader& f) {
        // A range line before the first function belongs to nothing and is passed over without an
        // error.
        if (entries.empty()) return;
        const u64 start = f.field(8);
        const u64 length = f.field(8);
        f.finish();
        OverlayManifestEntry& e = entries.back();
        if (!f.ok || e.range_count >= OVERLAY_MAX_RANGES || length == 0) {
            // Returning before the store keeps range_count within the arrays; a seventeenth range
            // is never written.
            error = true;
            return;
        }
        e.range_starts[e.range_count] = static_cast<u32>(start);
        e.range_lengths[e.range_count] = static_cast<u32>(length);
        ++e.range_count;
    }

    // Decides the result once all lines are read. The loop asks of each entry that it has a range,
    // lies inside one of them, stays below the 8 MiB limit and is unique by physical address.
    // overlay_candidate_register applies overlay_manifest_entry_ok to each function again.
    bool finish() {
        if (error || entries.empty() || !overlay_manifest_entry_ok(entries.back())) return false;
        for (size_t i = 0; i < entries.size(); ++i) {
            const OverlayManifestEntry& e = entries[i];
            if (e.range_count < 1) return false;
            const u32 pe = e.entry & 0x1FFFFFFFu;
            bool inside = false;
            for (int r = 0; r < e.range_count; ++r) {
                const u32 ps = e.range_starts[r] & 0x1FFFFFFFu;
                // The sum is taken in 64 bits because a length can be any 32-bit value and would
                // wrap. Start 0x7FFFF0 with length 0x10 ends exactly at the limit and passes;
                // length 0x14 fails.
                if (ps >= kPhysLimit || static_cast<u64>(ps) + e.range_lengths[r] > kPhysLimit) return false;
                if (pe >= ps && pe - ps < e.range_lengths[r]) inside = true;
            }
            if (!inside) return false;
            for (size_t j = 0; j < i; ++j)
                if ((entries[j].entry & 0x1FFFFFFFu) == pe) return false;
        }
        return true;
    }
};

}  // namespace

bool overlay_manifest_parse(const std::string& text, OverlayManifest* out) {
    *out = OverlayManifest{};
    Parser parser{out, {}};
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last line without a newline is still read.
        if (nl == std::string::npos) nl = text.size();
        parser.line(text.data() + pos, nl - pos);
        pos = nl + 1;
    }
    if (!parser.finish()) {
        out->count = 0;
        // Back to the default, since a segment line may have been accepted before the failure. The
        // kind and pair fields keep what was read.
        out->segment = OVERLAY_DEFAULT_SEGMENT;
        return false;
    }
    out->count = static_cast<int>(parser.entries.size());
    out->entries = std::make_unique<OverlayManifestEntry[]>(parser.entries.size());
    std::copy(parser.entries.begin(), parser.entries.end(), out->entries.get());
    return true;
}

bool overlay_manifest_read(const char* path, OverlayManifest* out) {
    *out = OverlayManifest{};
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    // Manifests are small; one far beyond any module's function table is refused.
    constexpr size_t kMaxFile = 64u << 20;
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
        // Tested after each block, so the text exceeds the limit by at most one buffer before the
        // read is given up.
        if (text.size() > kMaxFile) {
            std::fclose(f);
            return false;
        }
    }
    std::fclose(f);
    return overlay_manifest_parse(text, out);
}

bool overlay_manifest_entry_ok(const OverlayManifestEntry& e) {
    if (!e.valid || e.range_count < 1 || e.range_count > OVERLAY_MAX_RANGES) return false;
    const u32 seg = e.entry & 0xE0000000u;
    if (seg != 0 && seg != 0x80000000u && seg != 0xA0000000u) return false;
    // The first mask rejects physical addresses of 8 MiB and above, the second entries that are
    // not word-aligned.
    if ((e.entry & 0x1F800000u) != 0 || (e.entry & 3u) != 0) return false;
    for (int r = 0; r < e.range_count; ++r) {
        const u32 s = e.range_starts[r], len = e.range_lengths[r];
        // Range starts must carry the 0x80000000 segment, even where the entry itself uses segment
        // 0 or 0xA0000000.
        if (s < 0x80000000u || s > 0x807FFFFFu || (s & 3u) != 0) return false;
        if (len < 4 || (len & 3u) != 0) return false;
        if (static_cast<u64>(s & 0x1FFFFFFFu) + len > kPhysLimit) return false;
        for (int q = 0; q < r; ++q) {
            const u64 a0 = e.range_starts[q], a1 = a0 + e.range_lengths[q];
            // Ranges are half-open, so neighbours may touch: 0x80010000 with length 0x20 and a
            // start of 0x80010020 do not overlap.
            if (s < a1 && a0 < static_cast<u64>(s) + len) return false;
        }
    }
    const u32 pe = e.entry & 0x1FFFFFFFu;
    for (int r = 0; r < e.range_count; ++r) {
        const u32 ps = e.range_starts[r] & 0x1FFFFFFFu;
        // The whole first instruction, four bytes, must lie in one range.
        if (pe >= ps && static_cast<u64>(pe) + 4 <= static_cast<u64>(ps) + e.range_lengths[r]) return true;
    }
    return false;
}

// With the suffix ".so", "a/b.so" becomes "a/b.ranges".
std::string overlay_manifest_path(const std::string& module_path) {
    const size_t n = std::strlen(DYNLIB_SUFFIX);
    if (module_path.size() < n || module_path.compare(module_path.size() - n, n, DYNLIB_SUFFIX) != 0) return {};
    return module_path.substr(0, module_path.size() - n) + ".ranges";
}
