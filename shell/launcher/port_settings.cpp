// The port file (see port_settings.h).
#include "shell/launcher/port_settings.h"

#include "config/env_switch.h"
#include "platform/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <unistd.h>

// Keeps the port file's entries in memory, writes them back crash-tolerantly, and turns them into
// environment variables. Data runs from shell_load_kv_file into the entries map, through kv_get
// and kv_set, and out again through shell_save_kv_file or shell_port_ini_to_env. The environment
// is changed on the main thread, while other threads read a copy of two variables kept under a
// mutex. Every function here that sets PS1_BRASKEL_FILL_SCREEN must therefore retake that copy
// before it returns, or readers keep seeing the old value.
KeyValueFile port_settings;

namespace {

struct EnvRow {
    const char* key;
    const char* variable;
    bool window;  // still applied with PS1_BRASKEL_TEST_ORIGINAL
};

// In order of application.
constexpr EnvRow kEnvRows[] = {
    {"fill", "PS1_BRASKEL_FILL_SCREEN", true},
    {"aspect", "PS1_BRASKEL_OUTPUT_ASPECT", true},
    {"width", "PS1_BRASKEL_WINDOW_WIDTH", true},
    {"height", "PS1_BRASKEL_WINDOW_HEIGHT", true},
    {"refresh", "PS1_BRASKEL_REFRESH_HZ", true},
    {"resolution", "PSX_INTERNAL_RESOLUTION", false},
    {"aa", "PSX_AA_MODE", false},
    {"filter", "PSX_TEXTURE_FILTER", false},
    {"geometry", "PSX_GEOMETRY_CORRECTION", false},
    {"perspective", "PSX_PERSPECTIVE_TEXTURING", false},
    {"cpu", "PSX_PGXP_CPU_MODE", false},
    {"color", "PSX_PGXP_COLOR", false},
    {"lod", "PSX_TEXTURE_LOD", false},
    {"aniso", "PSX_ANISO", false},
    {"fmv", "PSX_FMV_CHROMA", false},
    {"vsync", "PSX_VSYNC", false},
    {"bloom", "PSX_BLOOM", false},
};

// The lock guards both `taken` and `values`; the copy handed to callers is made while it is held.
struct Snapshot {
    std::mutex lock;
    bool taken = false;
    PresentEnvSnapshot values;
};
Snapshot g_snapshot;
// PS1_BRASKEL_FILL_SCREEN holds the default "1": neither the port file nor
// the environment chose it.
bool g_fill_defaulted = false;

// Looked up afresh every time: the test switch may change between calls.
bool test_original() {
    const std::optional<std::string> v = env_read_uncached("PS1_BRASKEL_TEST_ORIGINAL");
    return v && !v->empty() && (*v)[0] == '1';
}

// Copies the text at once, because a later setenv may invalidate the pointer getenv returned.
std::optional<std::string> getenv_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Caller holds the snapshot lock; runs on the main thread, which alone sets
// variables.
void take_snapshot_locked() {
    g_snapshot.values.fill_screen = getenv_text("PS1_BRASKEL_FILL_SCREEN");
    g_snapshot.values.output_aspect = getenv_text("PS1_BRASKEL_OUTPUT_ASPECT");
    g_snapshot.taken = true;
}

bool write_all(std::FILE* f, const std::string& text) { return std::fwrite(text.data(), 1, text.size(), f) == text.size(); }

// Writes the file's text to `tmp` and makes it durable; false on any failure.
bool write_temporary(const KeyValueFile& file, const std::filesystem::path& tmp) {
    return fs_write_file_synced(
        tmp,
        [&](std::FILE* f) {
            bool ok = write_all(f, std::string(PORT_FILE_HEADER) + "\n");
            // After the first failed write, `ok` stays false and the && skips the remaining
            // writes, so a partial file is always reported as a failure.
            for (const auto& [key, value] : file.entries) ok = ok && write_all(f, key + "=" + value + "\n");
            return ok;
        },
        nullptr);
}

// Flushing a file does not make its directory entry durable, so the renames need a flush of the
// folder as well. This is best effort: a folder that cannot be opened is passed over and the save
// still counts as done.
void sync_folder(const std::filesystem::path& path) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
    std::filesystem::path out = path;
    // += appends without a separator and keeps the extension: "a.ini" with ".bak" gives
    // "a.ini.bak", not "a.bak".
    out += suffix;
    return out;
}

}  // namespace

void shell_load_kv_file(KeyValueFile& file, const std::filesystem::path& path) {
    file.path = path;
    file.entries.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0 || line[0] == '#') continue;
        // Only the first '=' splits the line, so "a=b=c" stores "b=c" under "a".
        file.entries[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

std::string kv_get(const KeyValueFile& file, const std::string& key, const std::string& fallback) {
    const auto it = file.entries.find(key);
    return it == file.entries.end() ? fallback : it->second;
}

int kv_get_int(const KeyValueFile& file, const std::string& key, int fallback) {
    const std::string text = kv_get(file, key, "");
    if (text.empty()) return fallback;
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would otherwise reject a good number. "640" gives 640; "640x" stops before
    // the end and "40000" is above the limit, so both give the fallback.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < -1 || v > 32767) return fallback;
    return static_cast<int>(v);
}

void kv_set(KeyValueFile& file, const std::string& key, const std::string& value) { file.entries[key] = value; }

bool shell_save_kv_file(KeyValueFile& file) {
    // The path is empty until shell_load_kv_file has set it, even for a file that does not exist
    // yet, so loading must come before saving.
    if (file.path.empty()) return false;
    const std::filesystem::path folder = file.path.has_parent_path() ? file.path.parent_path() : ".";
    fs_sweep_stale_temps(folder);
    const std::filesystem::path tmp = fs_temp_name(file.path);
    const std::filesystem::path bak = with_suffix(file.path, ".bak");
    // The new text is complete on disk before the old file or its backup is touched; a failure up
    // to here leaves both as they were.
    if (!write_temporary(file, tmp)) return false;
    std::error_code ec;
    std::filesystem::remove(bak, ec);  // an error here is ignored
    // symlink_status looks at the name itself, so even a dangling symbolic link counts as an
    // existing file and is moved to the backup.
    const bool had_file = std::filesystem::exists(std::filesystem::symlink_status(file.path, ec));
    if (had_file && std::rename(file.path.c_str(), bak.c_str()) != 0) {
        std::filesystem::remove(tmp, ec);
        return false;
    }
    if (std::rename(tmp.c_str(), file.path.c_str()) != 0) {
        if (had_file) std::rename(bak.c_str(), file.path.c_str());
        std::filesystem::remove(tmp, ec);
        return false;
    }
    sync_folder(file.path);
    return true;
}

void shell_port_ini_to_env() {
    for (const EnvRow& row : kEnvRows) {
        if (!row.window && test_original()) continue;
        const std::string value = kv_get(port_settings, row.key, "");
        // Nothing here unsets a variable: when an entry becomes empty, the value from an earlier
        // call or from the inherited environment stays.
        if (!value.empty()) ::setenv(row.variable, value.c_str(), 1);
    }
    if (!test_original()) {
        const std::string style = kv_get(port_settings, "style", "");
        if (style == "vibrant" || style == "neutral") {
            // The style is limited to two known words before it becomes part of a file name:
            // "neutral" gives braskel-postfx/neutral.pfx beside the port file.
            const std::filesystem::path preset = port_settings.path.parent_path() / "braskel-postfx" / (style + ".pfx");
            ::setenv("PSX_POST_SHADER", preset.string().c_str(), 1);
        }
    }
    // Runs after the table, so a "fill" entry has already set the variable and no default is
    // needed. On a second call without such an entry the variable is found set by the first call,
    // and the flag stays true: the value is still only the default.
    if (!std::getenv("PS1_BRASKEL_FILL_SCREEN")) {
        ::setenv("PS1_BRASKEL_FILL_SCREEN", "1", 1);
        g_fill_defaulted = true;
    } else if (!kv_get(port_settings, "fill", "").empty()) {
        g_fill_defaulted = false;
    }
    std::lock_guard<std::mutex> lock(g_snapshot.lock);
    take_snapshot_locked();
}

bool shell_fit_picture_unless_fill_chosen() {
    if (!g_fill_defaulted) return false;
    ::setenv("PS1_BRASKEL_FILL_SCREEN", "0", 1);
    // Clearing the flag makes a second call return false, and the "0" then stands until a "fill"
    // entry replaces it.
    g_fill_defaulted = false;
    std::lock_guard<std::mutex> lock(g_snapshot.lock);
    take_snapshot_locked();
    return true;
}

PresentEnvSnapshot shell_present_env_snapshot() {
    std::lock_guard<std::mutex> lock(g_snapshot.lock);
    // Before the first application nothing has set a variable yet: start-up
    // applies the port file before any other thread runs.
    if (!g_snapshot.taken) take_snapshot_locked();
    return g_snapshot.values;
}

void shell_port_settings_reset() {
    port_settings = KeyValueFile{};
    g_fill_defaulted = false;
    std::lock_guard<std::mutex> lock(g_snapshot.lock);
    // The environment itself is left alone; the next reader takes a new copy of whatever it holds
    // then.
    g_snapshot.taken = false;
    g_snapshot.values = {};
}
