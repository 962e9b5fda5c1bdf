// The one-time build of a BIOS module: the toolchain probe, the command of
// bios_module_build.py, the builder child and its progress lines.
#include "modules/bios_module_build.h"

#include "modules/bios_module_load.h"
#include "modules/overlay/overlay_cache_start.h"
#include "platform/dynlib.h"
#include "platform/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct BiosBuildState {
    BiosBuildProgressFn progress;
    void* progress_user;
};
BiosBuildState build_state{};

constexpr size_t kBuilderChunk = 511;
constexpr size_t kBuilderLineMax = 1023;

// "FOLDER/NAME" into a field; longer paths are cut.
void form(char* field, size_t size, const char* folder, const char* name) {
    std::snprintf(field, size, "%s/%s", folder, name);
}

// The first line of compiler.txt with its trailing line feeds, carriage
// returns and spaces removed; a relative path is taken from the folder.
void read_compiler_txt(const char* folder, char* gcc, size_t size) {
    gcc[0] = '\0';
    char path[1200];
    form(path, sizeof path, folder, "compiler.txt");
    FILE* f = std::fopen(path, "r");
    if (!f) return;
    char line[1100] = {};
    if (std::fgets(line, sizeof line, f)) {
        size_t n = std::strlen(line);
        while (n && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' ')) line[--n] = '\0';
        const std::string named = n && line[0] != '/' ? std::string(folder) + "/" + line : std::string(line);
        std::snprintf(gcc, size, "%s", named.c_str());
        if (!bios_module_file_present(gcc)) gcc[0] = '\0';
    }
    std::fclose(f);
}

// The command text split at spaces outside double quotes (the quotes go).
std::vector<std::string> split_command(const char* command) {
    std::vector<std::string> argv;
    std::string word;
    bool in_word = false, quoted = false;
    for (const char* p = command; *p; ++p) {
        if (*p == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (*p == ' ' && !quoted) {
            if (in_word) argv.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += *p;
            in_word = true;
        }
    }
    if (in_word) argv.push_back(word);
    return argv;
}

// Hands complete lines to the progress parser; a line reaching 1,023
// characters is handed over as it is.
struct LineSplitter {
    char line[kBuilderLineMax + 1];
    size_t length = 0;
    void feed(const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (data[i] == '\n') {
                flush();
                continue;
            }
            line[length++] = data[i];
            if (length == kBuilderLineMax) flush();
        }
    }
    void flush() {
        line[length] = '\0';
        length = 0;
        bios_module_progress_line(line);
    }
};

u32 run_builder(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.merge_stderr = true;
    options.close_other_fds = true;
    ProcessChild child = process_spawn(argv, options, 4);
    if (child.pid < 0) return 0xFFFFFFFFu;
    LineSplitter lines;
    char chunk[kBuilderChunk];
    for (;;) {
        const ssize_t n = ::read(child.out_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::fwrite(chunk, 1, static_cast<size_t>(n), stdout);
        lines.feed(chunk, static_cast<size_t>(n));
    }
    if (lines.length) lines.flush();
    std::fflush(stdout);
    ::close(child.out_fd);
    const int code = process_wait_exit(child.pid);
    return code < 0 ? 0xFFFFFFFFu : static_cast<u32>(code);
}

// One piece of the command: an option word (or none) and its value, quoted
// or not in the text; the argument vector gets the word and the value as
// they are.
struct CommandPiece {
    const char* option;  // null: a value of its own, after one space
    const char* value;
    bool quoted;
};

bool add_piece(char* command, std::vector<std::string>* argv, const CommandPiece& p) {
    const bool first = argv->empty();
    if (!first && !bios_module_append(command, " ")) return false;
    if (p.option) {
        if (!bios_module_append(command, p.option) || !bios_module_append(command, " ")) return false;
        argv->push_back(p.option);
    }
    if (!(p.quoted ? bios_module_append_quoted(command, p.value) : bios_module_append(command, p.value)))
        return false;
    argv->push_back(p.value);
    return true;
}

}  // namespace

int bios_module_append(char* command, const char* text) {
    const size_t have = std::strlen(command), add = std::strlen(text);
    if (have + add + 1 > BIOS_BUILD_COMMAND_CAPACITY) return 0;
    std::memcpy(command + have, text, add + 1);
    return 1;
}

int bios_module_append_quoted(char* command, const char* text) {
    const size_t have = std::strlen(command), add = std::strlen(text);
    if (have + add + 3 > BIOS_BUILD_COMMAND_CAPACITY) return 0;
    command[have] = '"';
    std::memcpy(command + have + 1, text, add);
    command[have + add + 1] = '"';
    command[have + add + 2] = '\0';
    return 1;
}

void bios_module_make_dirs(const char* path) {
    if (!path || std::strlen(path) >= 1200) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
}

int bios_module_probe_toolchain(const char* root, BiosToolchain* t) {
    *t = BiosToolchain{};
    if (!root || !*root) return 0;
    form(t->folder, sizeof t->folder, root, "overlay_toolchain");
    form(t->python, sizeof t->python, t->folder, "python/python3");
    form(t->tcc, sizeof t->tcc, t->folder, "tcc/tcc");
    form(t->build_script, sizeof t->build_script, t->folder, "bios_module_build.py");
    form(t->bios_tool, sizeof t->bios_tool, t->folder, "kelvane-bios");
    if (!bios_module_file_present(t->python) || !bios_module_file_present(t->build_script) ||
        !bios_module_file_present(t->bios_tool))
        return 0;
    t->tcc_present = bios_module_file_present(t->tcc);
    read_compiler_txt(t->folder, t->gcc, sizeof t->gcc);
    if (t->gcc[0]) {
        t->use_gcc = 1;
        return 1;
    }
    t->use_gcc = overlay_gcc_on_path() ? 1 : 0;
    return t->use_gcc || t->tcc_present;
}

int bios_module_build(const BiosToolchain* t, const char* bios_path, const char* stem, const char* out_path,
                      char* error, size_t capacity) {
    char command[BIOS_BUILD_COMMAND_CAPACITY];
    command[0] = '\0';
    std::vector<std::string> argv;
    const char* compiler = t->use_gcc ? "gcc" : "tcc";
    std::vector<CommandPiece> pieces = {
        {nullptr, t->python, true},         {nullptr, t->build_script, true},
        {"--dump", bios_path, true},        {"--toolchain", t->folder, true},
        {"--stem", stem, false},            {"--out", out_path, true},
        {"--flavor", "2", false},           {"--arch-abi", DYNLIB_ARCH_TAG, false},
        {"--compiler", compiler, false},
    };
    // The gcc of compiler.txt goes by its path; a system gcc the script finds itself.
    if (!t->use_gcc)
        pieces.push_back({"--tcc", t->tcc, true});
    else if (t->gcc[0])
        pieces.push_back({"--gcc", t->gcc, true});
    bool fits = true;
    for (const CommandPiece& p : pieces) fits = fits && add_piece(command, &argv, p);
    if (!fits) {
        bios_module_set_reason(error, capacity, "build command too long");
        return 0;
    }
    bios_module_log("building %s backend from %s with %s (one-time; this can take a while)", stem, bios_path,
                    compiler);
    if (build_state.progress) build_state.progress(build_state.progress_user, 0.02f, "Starting the BIOS build\u2026");
    std::printf("psx_bios_module: %s\n", command);
    std::fflush(stdout);
    const u32 code = run_builder(argv);
    if (code != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "bios_module_build.py exited %d (see log above)", static_cast<int>(code));
        bios_module_set_reason(error, capacity, text);
        return 0;
    }
    if (!bios_module_file_present(out_path)) {
        bios_module_set_reason(error, capacity, "builder reported success but wrote no module");
        return 0;
    }
    return 1;
}

u32 bios_module_run_builder(const char* command) {
    const std::vector<std::string> argv = split_command(command ? command : "");
    return argv.empty() ? 0xFFFFFFFFu : run_builder(argv);
}

void bios_module_set_progress_callback(BiosBuildProgressFn fn, void* user) {
    build_state.progress = fn;
    build_state.progress_user = user;
}

void bios_module_progress_line(const char* line) {
    while (*line == ' ') ++line;
    if (!*line || std::strstr(line, "opcode 0x2F")) return;
    struct Marker {
        const char* prefix;
        float fraction;
        const char* text;  // null: the line itself
    };
    static const Marker kMarkers[] = {
        {"dump:", 0.05f, nullptr},
        {"emit:", 0.15f, "Recompiling your BIOS image\u2026"},
        {"compile:", 0.3f, "Compiling the BIOS backend (this is the long step)\u2026"},
        {"self-check:", 0.9f, "Checking the built backend\u2026"},
        {"PSX_BIOS_MODULE_PUBLISHED", 1.0f, "BIOS backend ready."},
    };
    float fraction = -1.0f;
    const char* text = nullptr;
    bool matched = false;
    for (const Marker& m : kMarkers) {
        if (std::strncmp(line, m.prefix, std::strlen(m.prefix)) == 0) {
            fraction = m.fraction;
            text = m.text;
            matched = true;
            break;
        }
    }
    if (!build_state.progress) return;
    char own[200];
    if (!matched || !text) {
        size_t n = std::strlen(line);
        while (n && (line[n - 1] == '\r' || line[n - 1] == '\n')) --n;
        if (n > sizeof own - 1) n = sizeof own - 1;
        std::memcpy(own, line, n);
        own[n] = '\0';
        text = own;
    }
    build_state.progress(build_state.progress_user, fraction, text);
}
