// CUE sheet reader: FILE, TRACK, INDEX, PREGAP and POSTGAP lines; everything
// else is ignored. Nothing here prints and no file-system error escapes.
#include "media/cue_sheet.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Reads a CUE sheet line by line into a CueSheet and answers questions about the result. A TRACK
// line opens a track, PREGAP and INDEX 00 collect values for it, INDEX 01 stores it, and POSTGAP
// then amends the stored one. FILE names are resolved to paths during parsing, with a fallback
// that ignores case. The path helpers use the error_code forms of the file-system calls, so a
// failed lookup becomes an ordinary result.
constexpr char UTF8_BOM[] = "\xEF\xBB\xBF";

std::string upper(std::string text) {
    // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && upper(a) == upper(b);
}

// mm * 4500 + ss * 75 + ff; out-of-range fields saturate instead of wrapping.
s32 msf_frames(int m, int s, int f) {
    // The sum is made in 64 bits: 00:02:00 gives 150, while a minute field of 1000000 gives 4.5
    // billion and is clamped to INT32_MAX.
    const s64 frames = s64{m} * 4500 + s64{s} * 75 + f;
    return static_cast<s32>(std::clamp<s64>(frames, INT32_MIN, INT32_MAX));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// The next whitespace-delimited word at or after pos; pos moves past it.
std::string next_word(const std::string& text, size_t& pos) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    size_t start = pos;
    while (pos < text.size() && !is_space(text[pos])) ++pos;
    return text.substr(start, pos - start);
}

bool exists_not_dir(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !fs::is_directory(path, ec);
}

// FILE line: name and type word after the keyword. False when it names no
// file.
bool parse_file_line(const std::string& line, size_t after_keyword, const fs::path& folder,
                     CueSheet& sheet, u32 line_number) {
    std::string name;
    std::string type;
    // A quoted name may hold spaces. An unclosed or empty pair of quotes makes the line bad.
    size_t quote = line.find('"', after_keyword);
    if (quote != std::string::npos) {
        size_t close = line.find('"', quote + 1);
        if (close == std::string::npos || close == quote + 1) return false;
        name = line.substr(quote + 1, close - quote - 1);
        size_t pos = close + 1;
        type = next_word(line, pos);
    } else {
        size_t pos = after_keyword;
        name = next_word(line, pos);
        if (name.empty()) return false;
        // An unquoted name ends at the first space: my disc.bin BINARY gives the name my and the
        // type disc.bin, so the file does not count as binary.
        type = next_word(line, pos);
    }
    CueFile file;
    file.name = name;
    file.is_binary = equal_ignoring_case(type, "BINARY") ? 1 : 0;
    file.resolved = cue_resolve_file(name, folder);
    file.exists = exists_not_dir(file.resolved) ? 1 : 0;
    file.type = type;
    file.line = line_number;
    sheet.files.push_back(std::move(file));
    return true;
}

// Commands a sheet may hold that say nothing about the disc's layout.
bool ignored_command(const std::string& keyword) {
    static const char* const kIgnored[] = {"REM",  "CATALOG", "CDTEXTFILE", "FLAGS", "ISRC",
                                           "PERFORMER", "SONGWRITER", "TITLE"};
    // The comparison is exact, so the keyword must already be in upper case.
    return std::any_of(std::begin(kIgnored), std::end(kIgnored), [&](const char* k) { return keyword == k; });
}

// MODE1/2352 gives 2352; MODE1 without a slash, or with a size not listed here, gives 0. Audio
// types need no size in the text.
u32 track_sector_size(const std::string& type_word, bool audio) {
    if (audio) return 2352;
    size_t slash = type_word.find('/');
    if (slash == std::string::npos) return 0;
    unsigned long size = std::strtoul(type_word.c_str() + slash + 1, nullptr, 10);
    return (size == 2048 || size == 2336 || size == 2352) ? static_cast<u32>(size) : 0;
}

}  // namespace

CueSheet cue_parse(const fs::path& sheet_path) {
    CueSheet sheet;
    std::ifstream in(sheet_path, std::ios::binary);
    if (!in) return sheet;
    sheet.opened = 1;
    const fs::path folder = sheet_path.parent_path();

    // pending is the number of the track still waiting for its INDEX 01, or -1. last_done is the
    // number of the track just stored, to which a POSTGAP may still apply.
    s32 pending = -1, pregap = 0, index0 = 0, last_done = -1;
    u8 has_index0 = 0, audio = 0;
    u32 sector_size = 0, track_line = 0, line_number = 0;
    auto note_bad_line = [&](const std::string& text) {
        // Only the first bad line is kept; later ones do not replace it.
        if (sheet.bad_line != 0) return;
        sheet.bad_line = line_number;
        sheet.bad_text = text.substr(0, 80);
    };
    // Called at each FILE and TRACK line so that gaps do not carry over to the next track. audio
    // and sector_size need no reset because every accepted TRACK line sets both.
    auto clear_pending = [&] {
        pregap = 0;
        index0 = 0;
        has_index0 = 0;
        last_done = -1;
    };

    std::string line;
    while (std::getline(in, line)) {
        ++line_number;
        // Sheets saved by common tools start with UTF-8's byte-order mark.
        if (line_number == 1 && line.starts_with(UTF8_BOM)) line.erase(0, sizeof UTF8_BOM - 1);
        // Binary mode leaves the carriage return of CRLF files in place; without this it would end
        // up in the last word.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string u = upper(line);
        size_t pos = 0;
        const std::string keyword = next_word(u, pos);
        int a = 0, b = 0, c = 0, d = 0;
        char word[32] = {};

        if (keyword == "FILE") {
            // pos was found in the upper-case copy but fits line too, as upper keeps the length.
            // The original is passed so that the file name keeps its case.
            if (!parse_file_line(line, pos, folder, sheet, line_number)) note_bad_line(line);
            pending = -1;
            clear_pending();
        } else if (std::sscanf(u.c_str(), " TRACK %d %31s", &a, word) == 2) {
            pending = a;
            track_line = line_number;
            const std::string type = word;
            audio = type.find("AUDIO") != std::string::npos ? 1 : 0;
            sector_size = track_sector_size(type, audio);
            clear_pending();
        } else if (std::sscanf(u.c_str(), " PREGAP %d:%d:%d", &a, &b, &c) == 3) {
            // Counts only between TRACK and INDEX 01, since storing the track resets pending.
            if (pending > 0) pregap = msf_frames(a, b, c);
        } else if (std::sscanf(u.c_str(), " POSTGAP %d:%d:%d", &a, &b, &c) == 3) {
            if (last_done >= 0 && !sheet.cue_tracks.empty() &&
                sheet.cue_tracks.back().number == last_done)
                sheet.cue_tracks.back().postgap = msf_frames(a, b, c);
        } else if (std::sscanf(u.c_str(), " INDEX %d %d:%d:%d", &a, &b, &c, &d) == 4) {
            // An INDEX with no open track or no FILE is skipped without being noted as bad.
            if (pending <= 0 || sheet.files.empty()) continue;
            if (a == 0) {
                index0 = msf_frames(b, c, d);
                has_index0 = 1;
            } else if (a == 1) {
                CueTrack track;
                track.number = pending;
                track.is_audio = audio;
                // files is not empty here, thanks to the check above, so the subtraction cannot
                // wrap.
                track.file_index = sheet.files.size() - 1;
                track.index1 = msf_frames(b, c, d);
                track.index0 = index0;
                track.has_index0 = has_index0;
                track.pregap = pregap;
                track.sector_size = sector_size;
                track.line = track_line;
                sheet.cue_tracks.push_back(track);
                last_done = pending;
                // Closes the track, so a repeated INDEX 01 does not store it twice.
                pending = -1;
            }
        } else if (!keyword.empty() && !ignored_command(keyword)) {
            // A known command with malformed values also lands here, because its sscanf matched
            // too few fields: INDEX 01 00:02 is one such line.
            note_bad_line(line);
        }
    }
    return sheet;
}

bool cue_all_files_usable(const CueSheet& sheet) {
    // all_of is true for an empty list, so a sheet without files has to be rejected first.
    if (!sheet.opened || sheet.files.empty()) return false;
    return std::all_of(sheet.files.begin(), sheet.files.end(),
                       [](const CueFile& f) { return f.is_binary && f.exists; });
}

bool cue_has_non_binary_file(const CueSheet& sheet) {
    return std::any_of(sheet.files.begin(), sheet.files.end(),
                       [](const CueFile& f) { return !f.is_binary; });
}

u64 cue_first_data_file(const CueSheet& sheet) {
    for (const CueTrack& t : sheet.cue_tracks)
        if (!t.is_audio && t.file_index < sheet.files.size()) return t.file_index;
    // The same value as for a data track in the first file, so a caller cannot tell the two cases
    // apart.
    return 0;
}

std::vector<fs::path> path_sorted_entries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // increment(ec) reports a failure through ec, where ++ would throw.
    for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    return entries;
}

// Tries the name as written first, then scans its folder for a file name that differs only in
// case; of several matches the first in sorted order wins. Folder names get no such second try.
// When nothing matches, the path is returned anyway, so the caller must check that it exists.
fs::path cue_resolve_file(const std::string& name, const fs::path& folder) {
    std::string fixed = name;
    // Sheets may use backslashes: data\disc.bin becomes data/disc.bin.
    std::replace(fixed.begin(), fixed.end(), '\\', '/');
    const fs::path as_path(fixed);
    const fs::path candidate = as_path.is_absolute() ? as_path : folder / as_path;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
    const fs::path parent = candidate.parent_path();
    // A bare file name has an empty parent, which stands for the current folder. The result then
    // stays a bare name too.
    if (fs::is_directory(parent.empty() ? fs::path(".") : parent, ec)) {
        const std::string wanted = candidate.filename().string();
        for (const fs::path& entry : path_sorted_entries(parent.empty() ? fs::path(".") : parent))
            if (equal_ignoring_case(entry.filename().string(), wanted))
                return parent.empty() ? entry.filename() : parent / entry.filename();
    }
    return candidate;
}

// extension includes its dot, as in ".cue", and case is ignored. Only the part from the last dot
// counts, and a name whose only dot comes first has no extension.
bool path_has_extension(const fs::path& path, const char* extension) {
    const std::string name = path.filename().string();
    size_t dot = name.rfind('.');
    std::string ext = (dot == std::string::npos || dot == 0) ? std::string() : name.substr(dot);
    return equal_ignoring_case(ext, extension);
}

fs::path path_make_absolute(const fs::path& path) {
    if (path.is_absolute()) return path;
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute;
}

// equivalent compares the files themselves, so two spellings or a link to the same file match, but
// it needs both to exist. Otherwise the normalized text decides: a/./b.bin equals a/b.bin.
bool path_same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) {
        bool same = fs::equivalent(a, b, ec);
        if (!ec && same) return true;
    }
    return a.lexically_normal() == b.lexically_normal();
}

// Parses the sheet afresh on each call. One missing or non-binary file makes the answer false,
// even when the sheet names the file asked about.
bool cue_references_file(const fs::path& file, const fs::path& sheet_path) {
    const CueSheet sheet = cue_parse(sheet_path);
    if (!cue_all_files_usable(sheet)) return false;
    return std::any_of(sheet.files.begin(), sheet.files.end(),
                       [&](const CueFile& f) { return path_same_file(f.resolved, file); });
}
