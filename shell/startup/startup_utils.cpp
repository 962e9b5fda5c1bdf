// Start-up utilities of the shell (see startup_utils.h).
#include "shell/startup/startup_utils.h"

#include "gpu/gpu.h"
#include "platform/fs.h"
#include "platform/host_window.h"
#include "shell/launcher/cli_flags.h"
#include "shell/frame/frame.h"
#include "shell/frame/pacing.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace stdfs = std::filesystem;

namespace {

// State shared by the folder and icon lookups. icon_lock guards icon_path, where no value means
// not searched yet and an empty string means searched without a find.
struct StartupPaths {
    stdfs::path test_dir;          // shell_exe_dir's answer in tests
    bool ignore_program = false;   // tests: rule 1 gives nothing
    std::mutex icon_lock;
    std::optional<std::string> icon_path;  // computed once
};
StartupPaths g_paths;

// p made absolute against the current folder; empty when that fails.
stdfs::path absolute_or_empty(const stdfs::path& p) {
    // The error_code form reports failure through ec instead of throwing, which lets callers
    // simply move on to their next rule.
    std::error_code ec;
    stdfs::path out = stdfs::absolute(p, ec);
    return ec ? stdfs::path() : out;
}

// The running program's own file, as the system reports it; empty when it
// cannot (or tests say so), or when it is longer than `limit` characters.
stdfs::path program_file(size_t limit) {
    if (g_paths.ignore_program) return {};
    const stdfs::path exe = fs_executable_path();
    // The limit itself is excluded: with 260, a path of 259 characters passes and one of 260 gives
    // an empty path.
    return exe.native().size() < limit ? exe : stdfs::path();
}

// Rules 2 and 3 of the executable's folder: $APPIMAGE, then argv0, made
// absolute, then their folder.
stdfs::path folder_of_env_or_arg(const char* argv0) {
    // An empty variable counts as unset. Otherwise the folder holding the AppImage file is used,
    // ahead of argv0.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
        const stdfs::path p = absolute_or_empty(appimage);
        if (!p.parent_path().empty()) return p.parent_path();
    }
    if (argv0 && *argv0) {
        // "bin/kelvane" started from /opt gives /opt/bin. A bare name gives the current folder,
        // since PATH is not searched.
        const stdfs::path p = absolute_or_empty(argv0);
        if (!p.parent_path().empty()) return p.parent_path();
    }
    return {};
}

// Looks at the entry itself without following links, so a dangling link counts as existing.
bool path_exists(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(stdfs::symlink_status(p, ec));
}

}  // namespace

// The test folder wins, then the program's own file, then $APPIMAGE and argv0. The final "." means
// callers never get an empty path.
stdfs::path shell_exe_dir(const char* argv0) {
    if (!g_paths.test_dir.empty()) return g_paths.test_dir;
    // The largest size_t, in effect no length limit, unlike the icon lookup.
    const stdfs::path exe = program_file(static_cast<size_t>(-1));
    if (!exe.parent_path().empty()) return exe.parent_path();
    if (stdfs::path dir = folder_of_env_or_arg(argv0); !dir.empty()) return dir;
    return ".";
}

// Does not drop an icon path that was already found; shell_startup_utils_reset_for_tests does
// that.
void shell_exe_dir_set_for_tests(const stdfs::path& dir) { g_paths.test_dir = dir; }
void shell_exe_dir_ignore_program_for_tests(bool ignore) { g_paths.ignore_program = ignore; }

// Returns the folder that contains rel, not the joined path. From /a/b/c with rel in /a it tries
// /a/b/c, /a/b and /a, and returns /a; empty means no level had it.
stdfs::path shell_find_in_ancestors(const stdfs::path& start, const stdfs::path& rel) {
    std::error_code ec;
    stdfs::path d = absolute_or_empty(start);
    if (d.empty()) d = stdfs::current_path(ec);
    // start may name a file, or something that does not exist; the search then begins at its
    // parent.
    if (!stdfs::is_directory(d, ec)) d = d.parent_path();
    while (!d.empty()) {
        if (path_exists(d / rel)) return d;
        const stdfs::path parent = d.parent_path();
        // The root folder is its own parent, so without this test the loop would not end there.
        if (parent == d) break;
        d = parent;
    }
    return {};
}

// Tries the text against the current folder, then the executable's folder, then that folder's
// ancestors. The result is absolute, or empty when nothing exists.
stdfs::path shell_resolve_config_path(const std::string& text, const char* argv0) {
    if (text.empty()) return {};
    const stdfs::path p(text);
    if (path_exists(p)) return absolute_or_empty(p);
    // A missing absolute path ends the search, as it has no other folder to be tried against.
    if (p.is_absolute()) return {};
    const stdfs::path exe_dir = shell_exe_dir(argv0);
    if (path_exists(exe_dir / p)) return absolute_or_empty(exe_dir / p);
    const stdfs::path base = shell_find_in_ancestors(exe_dir, p);
    if (!base.empty()) return absolute_or_empty(base / p);
    return {};
}

stdfs::path shell_join_to_exe_dir(const char* argv0, const stdfs::path& stored) {
    // An empty path has to stay empty; joined, it would turn into the executable's folder and look
    // like a real setting. Unlike shell_resolve_config_path, existence is not checked.
    if (stored.empty()) return stored;
    const stdfs::path joined = stored.is_absolute() ? stored : shell_exe_dir(argv0) / stored;
    const stdfs::path out = absolute_or_empty(joined);
    return out.empty() ? joined : out;
}

void shell_message_print(const std::string& title, const std::string& body) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), body.c_str());
    std::fflush(stderr);
}

void shell_message_box(ShellMessageKind kind, const std::string& title, const std::string& body) {
    // Written to stderr first, so the text is there even in headless or hidden-window runs, which
    // return before the box.
    shell_message_print(title, body);
    if (shell_headless || shell_hidden_window) return;
    host_show_simple_message_box(kind == ShellMessageKind::Warning ? HOST_MESSAGEBOX_WARNING : HOST_MESSAGEBOX_INFORMATION,
                                 title.c_str(), body.c_str(), nullptr);
}

std::string shell_window_icon_path(const char* argv0) {
    // Held for the whole search, so a second caller waits and then gets the stored answer instead
    // of searching again.
    std::lock_guard<std::mutex> lock(g_paths.icon_lock);
    if (g_paths.icon_path) return *g_paths.icon_path;
    // The executable's folder, with the program file only when it is short
    // and the platform's base path before ".".
    stdfs::path base = g_paths.test_dir;
    if (base.empty()) base = program_file(260).parent_path();
    if (base.empty()) base = folder_of_env_or_arg(argv0);
    if (base.empty()) base = host_get_base_path();
    if (base.empty()) base = ".";
    // Stored before the search so that a failure is remembered too, and later calls return the
    // empty string at once.
    g_paths.icon_path = "";
    for (const stdfs::path& candidate : {base / "assets" / "kelvane.png", base / "kelvane.png",
                                         base / ".." / "assets" / "kelvane.png"}) {
        std::error_code ec;
        if (stdfs::is_regular_file(candidate, ec)) {
            g_paths.icon_path = candidate.string();
            break;
        }
    }
    return *g_paths.icon_path;
}

// On failure out is empty and error is set. A file of zero bytes also counts as a failure.
bool shell_read_file(const std::string& path, size_t limit, std::vector<u8>* out, std::string* error) {
    out->clear();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot open " + path;
        return false;
    }
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    // The lower bound drops the -1 of a failed seek or ftell before the cast to unsigned, where it
    // would become a huge number.
    if (size >= 1 && static_cast<unsigned long>(size) <= limit && std::fseek(f, 0, SEEK_SET) == 0) {
        out->resize(static_cast<size_t>(size));
        // A short read discards everything, so callers never see part of a file.
        if (std::fread(out->data(), 1, out->size(), f) != out->size()) out->clear();
    }
    std::fclose(f);
    if (out->empty()) {
        *error = size > 0 && static_cast<unsigned long>(size) > limit ? path + " is too large" : "cannot read " + path;
        return false;
    }
    return true;
}

// The icon is optional: a missing, unreadable or undecodable file just leaves the window without
// it, with no message.
void shell_set_window_icon(HostWindow* window, const char* argv0) {
    if (!window) return;
    const std::string path = shell_window_icon_path(argv0);
    if (path.empty()) return;
    std::vector<u8> bytes;
    std::string error;
    // The limit matches the int length that stb_image takes, so the cast below cannot overflow.
    if (!shell_read_file(path, INT32_MAX, &bytes, &error)) return;
    int w = 0, h = 0, channels = 0;
    // The last argument forces four bytes per pixel whatever channels reports, hence the row size
    // of 4 * w: 256 bytes for a 64-pixel icon.
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
    if (pixels && w > 0 && h > 0) host_set_window_icon(window, w, h, pixels, 4 * w);
    stbi_image_free(pixels);
}

void shell_gl_attributes() {
    // Profiles exist from OpenGL 3.2 on, so the core mask and the 3.3 version below belong
    // together.
    host_gl_set_attribute(HostGLAttr::ContextProfileMask, HOST_GL_CONTEXT_PROFILE_CORE);
    host_gl_set_attribute(HostGLAttr::ContextMajorVersion, 3);
    host_gl_set_attribute(HostGLAttr::ContextMinorVersion, 3);
    host_gl_set_attribute(HostGLAttr::DoubleBuffer, 1);
    host_gl_set_attribute(HostGLAttr::StencilSize, 8);
}

void shell_reset_run_state() {
    frame_reset_run_state();
    pacing_reset_run_state();
    gpu_clear_frame_hook_pending();
}

void shell_startup_utils_reset_for_tests() {
    g_paths.test_dir.clear();
    g_paths.ignore_program = false;
    // The next icon request searches again after this, as it must once the test folder has
    // changed.
    std::lock_guard<std::mutex> lock(g_paths.icon_lock);
    g_paths.icon_path.reset();
}
