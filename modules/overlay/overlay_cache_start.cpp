// The overlay cache's start-up step (see overlay_cache_start.h).
#include "modules/overlay/overlay_cache_start.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "modules/overlay/overlay_autocompile.h"
#include "modules/overlay/overlay_capture.h"
#include "modules/overlay/overlay_loader.h"
#include "shell/startup/startup_utils.h"

namespace stdfs = std::filesystem;

namespace {

constexpr char kCaptureName[] = "overlay_captures.json";

// Stays 0 until overlay_backend_resolve stores its result here.
u32 g_effective_backend = 0;
int g_gcc_on_path = -1;  // -1 not asked yet

// An unset variable and an empty one both come back as "", so the callers below treat them alike.
std::string env_text(const char* name) {
    const std::optional<std::string> v = env_raw(name);
    return v ? *v : std::string();
}

// An absolute b replaces a entirely, by the rules of the path operator; a configured absolute
// history folder therefore ignores the project root.
std::string join(const std::string& a, const std::string& b) { return (stdfs::path(a) / b).string(); }

// Accepts a folder as well as a file, and follows symbolic links.
bool exists_any(const std::string& path) {
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string trim(const std::string& s, const char* set) {
    const size_t b = s.find_first_not_of(set);
    // Text made only of characters from the set must return here, since substr would throw on a
    // start of npos.
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(set) - b + 1);
}

constexpr char kSpace[] = " \t\n\v\f\r";

// Reads one environment file; true when it could be opened.
bool read_env_file(const stdfs::path& file, OverlayEnvFileValues* out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line, kSpace);
        if (line.empty() || line[0] == '#') continue;
        // The first '=' divides the line, so a value may contain more of them. For example,
        // PSX_OVERLAY_CAPTURES = "caps/a.json" gives caps/a.json once spaces and quotes are gone.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq), kSpace);
        std::string value = trim(line.substr(eq + 1), kSpace);
        // Removes one pair of matching quotes; the size test keeps a lone quote from counting as
        // both ends.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        if (key == "PSX_OVERLAY_CAPTURES") out->captures = value;
        else if (key == "PSX_OVERLAY_CAPTURE_ROOT") out->capture_root = value;
        else continue;
        // The folder is noted only when one of the two keys occurs, because relative values are
        // later resolved against it. When a key is repeated, its last line wins.
        out->folder = file.parent_path().string();
    }
    return true;
}

}  // namespace

std::string overlay_resolve_path(const std::string& base, const std::string& text) {
    const stdfs::path p(text);
    return p.is_absolute() ? p.string() : (stdfs::path(base) / p).string();
}

std::string overlay_quote_arg(const std::string& text) { return "\"" + text + "\""; }

// Codes without a case, 0 included, are shown as "auto".
const char* overlay_backend_name(u32 code) {
    switch (code) {
        case OVERLAY_BACKEND_GCC: return "gcc";
        case OVERLAY_BACKEND_TCC: return "tcc";
        case OVERLAY_BACKEND_AUTO_NO_GCC: return "auto-no-gcc";
        default: return "auto";
    }
}

// The environment outranks the configured name, and an unknown environment value counts as none.
// Only "auto" and unknown configured names depend on gcc_toolchain; "gcc" is taken even when that
// is false. Configured "gcc" with the environment at "auto" and no gcc toolchain gives tcc. The
// result is always one of the two concrete backends and is kept for
// overlay_autocompile_effective_backend.
u32 overlay_backend_resolve(const char* configured, bool gcc_toolchain) {
    const std::string c = configured ? configured : "";
    u32 code = c == "gcc" ? 1 : c == "tcc" ? 3 : c == "auto-no-gcc" ? 4 : 0;
    u32 result = 0;
    const std::string env = env_text("PSX_OVERLAY_BACKEND");
    if (env == "gcc") result = OVERLAY_BACKEND_GCC;
    else if (env == "tcc" || env == "auto-no-gcc") result = OVERLAY_BACKEND_TCC;
    else if (env == "auto") result = gcc_toolchain ? OVERLAY_BACKEND_GCC : OVERLAY_BACKEND_TCC;
    if (result == 0) {
        if (code == 1) result = OVERLAY_BACKEND_GCC;
        else if (code == 3 || code == 4) result = OVERLAY_BACKEND_TCC;
        else result = gcc_toolchain ? OVERLAY_BACKEND_GCC : OVERLAY_BACKEND_TCC;
    }
    g_effective_backend = result;
    return result;
}

u32 overlay_autocompile_effective_backend() { return g_effective_backend; }

bool overlay_gcc_on_path() {
    if (g_gcc_on_path >= 0) return g_gcc_on_path != 0;
    // Stored before the search, so a failed search is remembered too and PATH is walked only once.
    // A later change of PATH is not noticed until the reset.
    g_gcc_on_path = 0;
    const std::string path = env_text("PATH");
    size_t at = 0;
    // A trailing colon sets `at` to the size of the text, where substr still validly gives an
    // empty piece; empty pieces are skipped.
    while (at <= path.size() && !path.empty()) {
        const size_t colon = path.find(':', at);
        const std::string dir = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (!dir.empty() && dir.size() < 480) {
            for (const char* name : {"gcc", "cc", "clang"}) {
                const std::string candidate = dir + "/" + name;
                struct stat st{};
                // The file type is tested as well, because a folder named "cc" can also pass the
                // X_OK test.
                if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    ::access(candidate.c_str(), X_OK) == 0) {
                    g_gcc_on_path = 1;
                    return true;
                }
            }
        }
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    return false;
}

// Each element reaches the child as one argument, so paths with spaces need no quotes here. A null
// backend means gcc. The --gcc option is added only when the toolchain names its own compiler,
// while tcc is always taken from the toolchain folder.
std::vector<std::string> overlay_compile_args(const OverlayToolchainPaths& p, const char* backend) {
    const std::string name = backend ? backend : "gcc";
    std::vector<std::string> a = {p.interpreter,
                                  join(p.toolchain, "compile_overlays.py"),
                                  "--captures",
                                  p.captures,
                                  "--game-toml",
                                  p.game_config,
                                  "--recompiler",
                                  join(p.toolchain, "kelvane-game"),
                                  "--runtime-include",
                                  join(p.toolchain, "include"),
                                  "--project-root",
                                  p.toolchain,
                                  "--out-dir",
                                  join(p.exe_dir, "cache")};
    if (compiled_code_form_flag) a.push_back("--cps");
    a.push_back("--compiler");
    a.push_back(name);
    if (name == "gcc" && !p.gcc.empty()) {
        a.push_back("--gcc");
        a.push_back(p.gcc);
    } else if (name == "tcc") {
        a.push_back("--tcc");
        a.push_back(join(join(p.toolchain, "tcc"), "tcc"));
    }
    return a;
}

// The readable form of the same arguments, built from overlay_compile_args so that the two cannot
// drift apart. An output folder of /opt/game/cache reads as --out-dir "/opt/game/cache".
std::string overlay_compile_command(const OverlayToolchainPaths& p, const char* backend) {
    const std::vector<std::string> a = overlay_compile_args(p, backend);
    std::string text;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i) text += ' ';
        // Options and the backend name are written as they are; every path is quoted.
        const bool word = a[i].rfind("--", 0) == 0 || (i > 0 && a[i - 1] == "--compiler");
        text += word ? a[i] : overlay_quote_arg(a[i]);
    }
    return text;
}

// The first file with a non-empty value supplies the whole answer; values from two files are never
// mixed. The project root comes first, then the executable's folder and its parents, eight folders
// at most. For /a/b that means /a/b, /a and /.
OverlayEnvFileValues overlay_env_file_search(const std::string& project_root, const std::string& exe_dir) {
    std::vector<stdfs::path> files = {stdfs::path(project_root) / ".kelvane.env", stdfs::path(project_root) / ".env"};
    stdfs::path dir = exe_dir;
    for (int i = 0; i < 8; ++i) {
        files.push_back(dir / ".kelvane.env");
        const stdfs::path parent = dir.parent_path();
        // The parent of the root is the root itself, and a relative path ends in an empty parent;
        // both end the climb.
        if (parent == dir || parent.empty()) break;
        dir = parent;
    }
    for (const stdfs::path& f : files) {
        OverlayEnvFileValues v;
        if (read_env_file(f, &v) && (!v.captures.empty() || !v.capture_root.empty())) return v;
    }
    return {};
}

// A full file path outranks a root folder, and either variable in the environment keeps the files
// from being read at all. Without any setting the capture file lies beside the executable.
std::string overlay_capture_file_path(const std::string& project_root, const std::string& exe_dir,
                                      const std::string& game_id) {
    std::string captures = env_text("PSX_OVERLAY_CAPTURES");
    std::string root = env_text("PSX_OVERLAY_CAPTURE_ROOT");
    std::string base = project_root;
    if (captures.empty() && root.empty()) {
        const OverlayEnvFileValues v = overlay_env_file_search(project_root, exe_dir);
        if (!v.folder.empty()) {
            captures = v.captures;
            root = v.capture_root;
            // Relative values from a file count from that file's folder, not from the project
            // root. With folder /p, root "caps" and game id G1 the result is
            // /p/caps/G1/overlay_captures.json.
            base = v.folder;
        }
    }
    if (!captures.empty()) return overlay_resolve_path(base, captures);
    if (!root.empty()) return (stdfs::path(overlay_resolve_path(base, root)) / game_id / kCaptureName).string();
    return join(exe_dir, kCaptureName);
}

// Uses the first line of compiler.txt, without trailing spaces or line ends. A missing file, an
// empty line or a path that does not exist all give "", which the callers read as no compiler of
// its own.
std::string overlay_toolchain_compiler(const std::string& toolchain) {
    std::ifstream in(stdfs::path(toolchain) / "compiler.txt", std::ios::binary);
    if (!in) return "";
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return "";
    // A relative name is the toolchain's own, wherever the program was started.
    const std::string resolved = overlay_resolve_path(toolchain, line);
    return exists_any(resolved) ? resolved : "";
}

// Sets up capture first, then the loader, and last the compile command. An early return in step 18
// leaves capture and the loader configured, with autocapture off from step 11, so the cached
// modules do not depend on a compile command being there.
void overlay_cache_thread_main(const OverlayCacheStartArgs& args) {
    // 1. The executable folder and the cache beside it.
    const std::string exe_dir = shell_exe_dir(args.program_path.c_str()).string();
    const std::string cache = join(exe_dir, "cache");
    const std::string fallback = join(exe_dir, kCaptureName);

    // 2-5. The capture file and its folder.
    std::string captures = overlay_capture_file_path(args.project_root, exe_dir, args.game_id);
    std::error_code ec;
    const stdfs::path folder = stdfs::path(captures).parent_path();
    // A bare file name has no folder part, and there is nothing to create for it.
    if (!folder.empty()) stdfs::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "kelvane: cannot create overlay capture store %s: %s\n", folder.string().c_str(),
                     ec.message().c_str());
        captures = fallback;
    } else {
        captures = stdfs::path(captures).lexically_normal().string();
    }
    // 6-7. The store.
    if (!overlay_capture_set_path(captures.c_str())) {
        // A refused path gets one more try beside the executable; if that is refused too there is
        // no place for the store and start-up fails with an exception.
        captures = fallback;
        if (!overlay_capture_set_path(captures.c_str()))
            throw std::runtime_error("overlay capture path exceeds runtime limit");
    }
    overlay_capture_set_enabled(true);
    std::printf("kelvane: additive overlay capture store = %s (+ .d history)\n", captures.c_str());

    // 8. The durable history.
    if (args.capture_history) {
        std::string history;
        if (!args.capture_persist_dir.empty()) {
            history = join(args.project_root, args.capture_persist_dir);
            std::error_code hec;
            stdfs::create_directories(history, hec);
            if (hec) {
                std::fprintf(stderr, "kelvane: cannot create overlay capture history %s: %s\n", history.c_str(),
                             hec.message().c_str());
                // A folder that could not be created turns into a null path below, the same as
                // none configured; the history itself stays enabled.
                history.clear();
            }
        }
        overlay_capture_history_configure(true, history.empty() ? nullptr : history.c_str(), args.game_id.c_str());
    } else {
        overlay_capture_history_configure(false, nullptr, args.game_id.c_str());
    }

    // 9-10. The loader and its blocklist.
    overlay_runtime_init(cache.c_str(), args.game_id.c_str(), args.config_fingerprint);
    for (u32 address : args.native_blocklist) overlay_native_block_add(address);
    if (!args.native_blocklist.empty())
        std::printf("kelvane: overlay native blocklist seeded with %zu entr%s\n", args.native_blocklist.size(),
                    args.native_blocklist.size() == 1 ? "y" : "ies");
    // 11. No autocapture until a compile command is configured.
    overlay_autocapture_set_enabled(false);

    // 12-14. The toolchain and the compiler.
    const std::string toolchain = join(exe_dir, "overlay_toolchain");
    const std::string interpreter = join(join(toolchain, "python"), "python3");
    const bool interpreter_present = exists_any(interpreter);
    const std::string gcc = overlay_toolchain_compiler(toolchain);
    // Two things are needed together: something to run the compile step, either the bundled
    // interpreter or a configured command, and a C compiler, either on PATH or named by the
    // toolchain. Python without a compiler gives false.
    const bool gcc_toolchain =
        (interpreter_present || args.gcc_command_present) && (overlay_gcc_on_path() || !gcc.empty());
    // 15. The backend.
    const u32 backend = overlay_backend_resolve(args.configured_backend.c_str(), gcc_toolchain);

    // 16. The command.
    OverlayToolchainPaths paths{interpreter, toolchain, captures,
                                args.game_config_path ? args.game_config_path : "game.toml", exe_dir, gcc};
    // At most one of `command` and `builtin` is filled when step 18 is reached: shell text in the
    // first, an argument vector in the second. builtin_text only accompanies the vector.
    std::string command;
    std::vector<std::string> builtin;
    std::string builtin_text;
    if (backend == OVERLAY_BACKEND_TCC) {
        // A configured command goes before the bundled toolchain. With neither, both forms stay
        // empty and step 18 returns without a runner.
        if (args.tcc_command_present) {
            command = args.tcc_command;
        } else if (interpreter_present) {
            builtin = overlay_compile_args(paths, "tcc");
            builtin_text = overlay_compile_command(paths, "tcc");
            std::printf("kelvane: tcc tier using bundled toolchain (%s)\n", toolchain.c_str());
        } else {
            std::printf("kelvane: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
                        toolchain.c_str());
        }
    } else {
        if (args.gcc_command_present) {
            command = args.gcc_command;
        } else if (interpreter_present) {
            builtin = overlay_compile_args(paths, "gcc");
            builtin_text = overlay_compile_command(paths, "gcc");
            std::printf("kelvane: gcc tier using bundled toolchain (%s) with %s\n", toolchain.c_str(),
                        gcc.empty() ? "gcc from PATH" : gcc.c_str());
        }
    }
    // 17. The environment's command wins.
    const std::string env_command = env_text("PSX_OVERLAY_AUTOCOMPILE_CMD");
    if (!env_command.empty()) {
        command = env_command;
        // The choice in step 18 looks at `builtin` alone, so without this clear the bundled
        // command would run in place of the one from the environment.
        builtin.clear();
        std::printf("kelvane: overlay autocompile command overridden by environment\n");
    }
    // 18. The runner.
    const std::string off = env_text("PSX_OVERLAY_AUTOCOMPILE_OFF");
    // Any value not starting with '0' switches the runner off: "1" and "yes" do, "0" and an empty
    // value do not.
    if (!off.empty() && off[0] != '0') {
        std::printf("kelvane: overlay autocompile disabled by environment\n");
        return;
    }
    if (command.empty() && builtin.empty()) return;
    overlay_autocompile_set_env_paths(cache.c_str(), captures.c_str());
    overlay_autocompile_set_game(args.game_id.c_str(), args.config_fingerprint);
    const std::string cwd_env = env_text("PSX_OVERLAY_AUTOCOMPILE_CWD");
    const std::string cwd = cwd_env.empty() ? args.project_root : cwd_env;
    if (builtin.empty()) overlay_autocompile_configure(command.c_str(), cwd.c_str());
    else overlay_autocompile_configure_args(builtin_text.c_str(), builtin, cwd.c_str());
    // Switched on only here, after a command is configured, which ends the state set in step 11.
    overlay_autocapture_set_enabled(true);
    std::printf("kelvane: overlay autocompile enabled (%s); cache=%s; captures=%s\n", overlay_backend_name(backend),
                cache.c_str(), captures.c_str());
}

// Forgets the remembered PATH search as well as the backend, so a test can change PATH and have it
// searched again.
void overlay_cache_start_reset_for_tests() {
    g_effective_backend = 0;
    g_gcc_on_path = -1;
}
