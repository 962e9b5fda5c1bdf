// The open-file dialog of the SDL2 layer: SDL2 has none, so the desktop's own
// dialog program (zenity, else kdialog) runs as a child with an argument
// vector, never through a shell, and its standard output names the file.
#include "platform/host_window_sdl_internal.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr size_t kMaxPath = 4096;  // the longest answer taken as a file name

// The program's full path when an executable of that name is on PATH.
std::string find_on_path(const char* program) {
    const char* path = std::getenv("PATH");
    if (!path) return "";
    std::string_view rest(path);
    while (true) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            const std::string candidate = std::string(dir) + "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return "";
        rest.remove_prefix(colon + 1);
    }
}

// "*.cue;*.bin" -> "*.cue *.bin"
std::string spaced_patterns(const char* pattern) {
    std::string out = pattern ? pattern : "";
    for (char& c : out)
        if (c == ';') c = ' ';
    return out;
}

std::vector<std::string> zenity_args(const std::string& program, const char* title, const HostFileFilter* filters,
                                     int count) {
    std::vector<std::string> args{program, "--file-selection", std::string("--title=") + (title ? title : "")};
    for (int i = 0; i < count; ++i)
        args.push_back(std::string("--file-filter=") + (filters[i].name ? filters[i].name : "") + " | " +
                       spaced_patterns(filters[i].pattern));
    return args;
}

std::vector<std::string> kdialog_args(const std::string& program, const char* title, const HostFileFilter* filters,
                                      int count) {
    std::string filter;
    for (int i = 0; i < count; ++i) {
        if (i) filter += '\n';
        filter += spaced_patterns(filters[i].pattern) + "|" + (filters[i].name ? filters[i].name : "");
    }
    return {program, "--title", title ? title : "", "--getopenfilename", ".", filter};
}

// Runs the program in its own process group with standard output on a pipe;
// the exit status, or -1 when it could not run or did not exit normally.
int run_capture(const std::vector<std::string>& args, std::string* out) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return -1;
    }
    char buf[1024];
    while (true) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            if (out->size() <= kMaxPath) out->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

HostDialogResult host_spawn_open_file_dialog(const char* title, const HostFileFilter* filters, int filter_count,
                                             std::string* path) {
    if (filter_count < 0 || (filter_count > 0 && !filters)) filter_count = 0;
    std::vector<std::string> args;
    if (const std::string zenity = find_on_path("zenity"); !zenity.empty()) {
        args = zenity_args(zenity, title, filters, filter_count);
    } else if (const std::string kdialog = find_on_path("kdialog"); !kdialog.empty()) {
        args = kdialog_args(kdialog, title, filters, filter_count);
    } else {
        return HostDialogResult::NotAvailable;
    }
    std::string answer;
    const int status = run_capture(args, &answer);
    if (status < 0 || status > 1) return HostDialogResult::NotAvailable;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    // Cancelled, or an answer that is no existing file (the dialog's
    // file-must-exist rule, kept here too).
    std::error_code ec;
    if (status != 0 || answer.empty() || answer.size() >= kMaxPath || answer.find('\n') != std::string::npos ||
        !std::filesystem::is_regular_file(answer, ec))
        return HostDialogResult::Cancelled;
    if (path) *path = answer;
    return HostDialogResult::Chosen;
}
