// The small shared operations of the session: the file holding a disc's
// bytes, the derived-disc decoder run as a child process, command-line
// quoting, file sizes, option-list items and audio-track sector ranges.
#include <cctype>
#include <fstream>
#include <system_error>

#include "media/cue_sheet.h"
#include "mods/session/session_state.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace KelvaneV4 {

namespace {

// Ten minutes in milliseconds, shared by all decoder runs of the process until the setter below
// changes it.
u32 decoder_time_limit_ms = 10u * 60u * 1000u;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void mod_patch_decoder_set_time_limit(u32 milliseconds) { decoder_time_limit_ms = milliseconds; }

// An image that is not a .cue is its own source. For a sheet, the first FILE line that can be
// parsed decides. An empty path means failure, with the reason in the session's error.
fs::path mod_disc_source_file() {
    ModSessionState& s = mod_session_state();
    const fs::path& disc = s.disc_path;
    if (!path_has_extension(disc, ".cue")) return disc;
    std::ifstream sheet(disc);
    if (!sheet) {
        s.error = "cannot open disc CUE: " + disc.string();
        return {};
    }
    std::string line;
    for (bool first = true; std::getline(sheet, line); first = false) {
        // Sheets saved by common tools start with UTF-8's byte-order mark.
        size_t i = first && line.starts_with("\xEF\xBB\xBF") ? 3 : 0;
        while (i < line.size() && is_blank(line[i])) ++i;
        // The index never passes the end of the line, so the subtraction cannot wrap. Lines too
        // short for the keyword are skipped.
        if (line.size() - i < 4) continue;
        bool keyword = true;
        // Compares without regard to case, so "file" and "File" match too.
        for (size_t k = 0; k < 4; ++k)
            keyword &= std::toupper(static_cast<unsigned char>(line[i + k])) == "FILE"[k];
        i += 4;
        if (!keyword || i >= line.size()) continue;
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i >= line.size()) continue;
        std::string name;
        if (line[i] == '"') {
            const size_t close = line.find('"', i + 1);
            // An unclosed quote does not end the search; the next line gets its chance.
            if (close == std::string::npos) continue;
            name = line.substr(i + 1, close - i - 1);
        } else {
            // Without quotes the name ends at the first blank: FILE game.bin BINARY gives
            // game.bin.
            size_t end = i;
            while (end < line.size() && !is_blank(line[end])) ++end;
            name = line.substr(i, end - i);
        }
        // The name is taken relative to the sheet's folder, not the working directory. An absolute
        // name replaces that folder, as path joining does.
        return (disc.parent_path() / name).lexically_normal();
    }
    s.error = "disc CUE has no source file: " + disc.string();
    return {};
}

// Runs xdelta3 to rebuild output from source and patch, and waits for it to finish. The argument
// order is fixed: -s takes the source as its value, then come the patch and the output. On failure
// the reason is in the session's error; whatever the decoder already wrote is not removed here.
bool mod_run_patch_decoder(const fs::path& decoder, const fs::path& source, const fs::path& patch,
                           const fs::path& output) {
    ModSessionState& s = mod_session_state();
    // Every path is absolute, so none can be taken for an option.
    const std::vector<std::string> argv = {fs::absolute(decoder).string(), "-f", "-n", "-d", "-s",
                                           fs::absolute(source).string(), fs::absolute(patch).string(),
                                           fs::absolute(output).string()};
    ProcessOptions options;
    options.null_stdin = true;
    options.close_other_fds = true;
    options.discard_stdout = true;
    options.discard_stderr = true;
    options.time_limit_ms = decoder_time_limit_ms;
    const ProcessResult r = process_run(argv, options);
    // Start failure and time-out are handled first, because the exit status means something only
    // for a child that ran to its own end.
    if (!r.started) {
        s.error = "cannot start trusted xdelta3 decoder (errno " + std::to_string(r.error_number) + ")";
        return false;
    }
    if (r.timed_out) {
        s.error = "trusted xdelta3 decoder did not finish within " + std::to_string(decoder_time_limit_ms / 1000) +
                  " seconds and was stopped";
        return false;
    }
    // A child ended by a signal is reported the way shells do, as 128 plus the signal: signal 9
    // gives 137.
    const u32 code = r.signal ? 128u + static_cast<u32>(r.signal) : static_cast<u32>(r.exit_status);
    // A zero status is not enough: an error reported by process_run also makes the run fail.
    if (code == 0 && r.error.empty()) return true;
    s.error = "trusted xdelta3 decoder failed with exit code " + std::to_string(code);
    return false;
}

// Quotes one argument by the rules Windows programs commonly use to split a command line.
// Backslashes are literal there unless a double quote follows them, so they are counted and
// written once the next character is known.
std::wstring mod_quote_command_arg(const std::wstring& text) {
    if (text.find_first_of(L" \t\n\v\"") == std::wstring::npos) return text;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : text) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // The doubled backslashes survive as themselves and the extra one escapes the quote: one
        // backslash before a quote becomes three.
        if (c == L'"') out.append(2 * backslashes + 1, L'\\');
        else out.append(backslashes, L'\\');
        out += c;
        backslashes = 0;
    }
    out.append(2 * backslashes, L'\\');
    out += L'"';
    return out;
}

// Compares the length only, not the content. A file that is missing, not regular or unreadable
// gives false, never an exception.
bool mod_file_has_size(const fs::path& path, const ModPlanDerivedDisc& disc) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return false;
    const auto size = fs::file_size(path, ec);
    return !ec && size == disc.output_size;
}

// Splits at the first equals sign: "a=b=c" gives a and b=c. An item without one is a key with an
// empty value.
void mod_option_split(const std::string& item, std::string& key, std::string& value) {
    const size_t eq = item.find('=');
    key = item.substr(0, eq);
    value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
}

// Keys must match exactly, with case and blanks counted. In "a,b=2" the items are a and b=2, so
// both a and b are found, but 2 is not.
bool mod_option_list_has(const char* list, const char* key) {
    if (!list || !key) return false;
    const std::string text(list);
    std::string k, v;
    for (size_t at = 0; at < text.size();) {
        const size_t comma = text.find(',', at);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        mod_option_split(text.substr(at, end - at), k, v);
        if (k == key) return true;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return false;
}

// Reserves the next run of sectors for an audio track, straight after the previous one. The first
// begins at 150, so a track of 1000 sectors is followed by one at 1150. Works only during
// activation and changes nothing on failure.
bool mod_disc_alloc_track_range(u32 count, u32 redirect, const u8* sectors, u32* first) {
    ModSessionState& s = mod_session_state();
    if (first) *first = 0;
    if (count == 0 || !s.activation_in_progress || s.added_tracks.size() >= MOD_ADDED_TRACKS_MAX) return false;
    const u32 start = s.added_tracks.empty() ? 150u : s.added_tracks.back().first + s.added_tracks.back().count;
    // Added in 64 bits so that a huge count cannot wrap and pass the limit.
    if (static_cast<u64>(start) + count > MOD_DISC_LAST_SECTOR) return false;
    // The sector pointer is stored, not copied, so its bytes must outlive the entry. A null
    // pointer marks a track read from the disc itself, starting at redirect.
    s.added_tracks.push_back({start, count, redirect, sectors});
    if (first) *first = start;
    return true;
}

}  // namespace KelvaneV4
