// Child processes on POSIX: posix_spawn (or, for a child that must end with
// this process, fork and exec under a keeper) with an argument vector in a
// process group of its own, standard output and error read through pipes with poll
// (see process.h).
#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string_view>
#include <system_error>
#include <thread>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool listed(std::string_view name, const std::vector<std::string>& names, bool entries) {
    for (const std::string& n : names)
        if ((entries ? env_name(n) : std::string_view(n)) == name) return true;
    return false;
}

// This process's environment without the unset and replaced names, then the
// new entries.
std::vector<std::string> child_environment(const ProcessOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view name = env_name(*e);
        if (!listed(name, options.unset_env, false) && !listed(name, options.set_env, true)) env.emplace_back(*e);
    }
    env.insert(env.end(), options.set_env.begin(), options.set_env.end());
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads both pipes until each reaches its end.
// Milliseconds left before the deadline (-1 without one, 0 once it passed).
int remaining_ms(const std::chrono::steady_clock::time_point* deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1000));
}

// Reads both pipes until each reaches its end or the deadline passes (then
// the child's group is killed and the pipes are read to their end).
void collect(int out_fd, int err_fd, const ProcessOptions& options, ProcessResult* result, pid_t pid,
             const std::chrono::steady_clock::time_point* deadline) {
    struct Stream {
        int fd;
        std::string* text;
    } streams[2] = {{out_fd, &result->out}, {err_fd, &result->err}};
    char buf[4096];
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        pollfd fds[2];
        int count = 0;
        for (const Stream& s : streams)
            if (s.fd >= 0) fds[count++] = pollfd{s.fd, POLLIN, 0};
        const int wait_ms = result->timed_out ? -1 : remaining_ms(deadline);
        if (wait_ms == 0) {
            ::kill(-pid, SIGKILL);
            result->timed_out = true;
            continue;
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        for (int i = 0; i < count; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Stream& s = streams[0].fd == fds[i].fd ? streams[0] : streams[1];
            const ssize_t n = ::read(s.fd, buf, sizeof buf);
            if (n > 0) {
                const size_t room = options.output_limit - std::min(options.output_limit, s.text->size());
                s.text->append(buf, std::min(room, static_cast<size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                close_fd(s.fd);
            }
        }
    }
    for (Stream& s : streams) close_fd(s.fd);
}

}  // namespace

std::string process_find_on_path(const char* program) {
    const char* path = std::getenv("PATH");
    if (!path || !program || !*program) return "";
    std::string_view rest(path);
    while (true) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            const std::string candidate = std::string(dir) + "/" + program;
            std::error_code ec;
            if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, ec))
                return candidate;
        }
        if (colon == std::string_view::npos) return "";
        rest.remove_prefix(colon + 1);
    }
}

namespace {

// The spawn both forms share: the child's streams as the options ask (output
// to `out_w`, error to `err_w` or merged), its own process group, its
// environment, its folder.
int spawn(const std::vector<std::string>& argv, const ProcessOptions& options, int out_w, int err_w, pid_t* pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.null_stdin) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.discard_stdout) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    else posix_spawn_file_actions_adddup2(&actions, out_w, STDOUT_FILENO);
    if (options.merge_stderr)
        posix_spawn_file_actions_adddup2(&actions, options.discard_stdout ? STDOUT_FILENO : out_w, STDERR_FILENO);
    else if (options.discard_stderr || err_w < 0)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, err_w, STDERR_FILENO);
    if (options.close_other_fds) posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> arg_ptrs = pointers(args), env_ptrs = pointers(env);
    const int rc = ::posix_spawn(pid, arg_ptrs[0], &actions, &attr, arg_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

// The spawn at a lower priority. The nice value is a thread's own on Linux
// and a spawned child starts with its spawning thread's, so a short-lived
// thread lowers itself and spawns: the child runs lowered from its first
// instruction, and what it starts inherits that. (Lowering the child after
// the spawn would leave it a moment at our priority.)
int spawn_lowered(const std::vector<std::string>& argv, const ProcessOptions& options, int out_w, pid_t* pid,
                  int nice_increment) {
    int rc = 0;
    try {
        std::thread([&] {
            const id_t self = static_cast<id_t>(::gettid());
            errno = 0;
            const int current = ::getpriority(PRIO_PROCESS, self);
            if (errno == 0) ::setpriority(PRIO_PROCESS, self, std::min(current + nice_increment, 19));
            rc = spawn(argv, options, out_w, -1, pid);
        }).join();
    } catch (const std::system_error&) {
        rc = spawn(argv, options, out_w, -1, pid);  // no thread to spare: our own priority
    }
    return rc;
}

// The groups of the end_with_parent children not yet waited for, read by
// process_kill_bound_groups in a signal handler (0: a free slot).
constexpr int kBoundSlots = 16;
std::atomic<int> g_bound_groups[kBoundSlots];
static_assert(std::atomic<int>::is_always_lock_free);

void bind_group(int pid) {
    for (std::atomic<int>& slot : g_bound_groups) {
        int free = 0;
        if (slot.compare_exchange_strong(free, pid)) return;
    }
}

void unbind_group(int pid) {
    for (std::atomic<int>& slot : g_bound_groups) {
        int bound = pid;
        slot.compare_exchange_strong(bound, 0);
    }
}

// The keeper's parent-death signal: the spawning thread of the runtime is
// gone, and with it the whole group goes.
void keeper_on_parent_death(int) { ::kill(0, SIGKILL); }

void write_errno(int fd, int code) {
    while (::write(fd, &code, sizeof code) < 0 && errno == EINTR) {
    }
}

// The end_with_parent form of the spawn: fork a keeper that leads a new
// process group, is signalled when the spawning thread goes and then kills
// the group; the keeper forks the program (which also dies with the keeper)
// and passes on its exit status. Only async-signal-safe calls run after the
// fork. An exec failure's errno comes back through a close-on-exec pipe.
int spawn_keeper(const std::vector<std::string>& argv, const ProcessOptions& options, int out_w, int nice_increment,
                 pid_t* pid) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> arg_ptrs = pointers(args), env_ptrs = pointers(env);
    const char* folder = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
    errno = 0;
    const int priority = ::getpriority(PRIO_PROCESS, 0);
    const int lowered = errno == 0 ? std::min(priority + std::max(nice_increment, 0), 19) : 0;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    const pid_t parent = ::getpid();
    const pid_t keeper = ::fork();
    if (keeper < 0) {
        const int code = errno;
        ::close(report[0]);
        ::close(report[1]);
        return code;
    }
    if (keeper == 0) {
        ::setpgid(0, 0);
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_BLOCK, &all, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        ::signal(SIGTERM, keeper_on_parent_death);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::kill(0, SIGKILL);
        const pid_t program = ::fork();
        if (program == 0) {
            ::signal(SIGTERM, SIG_DFL);
            sigemptyset(&all);
            ::sigprocmask(SIG_SETMASK, &all, nullptr);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int in = options.null_stdin ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (in >= 0) ::dup2(in, STDIN_FILENO);
            ::dup2(options.discard_stdout ? null : out_w, STDOUT_FILENO);
            ::dup2(options.merge_stderr ? STDOUT_FILENO : null, STDERR_FILENO);
            if (options.close_other_fds) {
                if (report[1] > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, report[1] - 1, 0);
                ::close_range(report[1] + 1, ~0u, 0);
            }
            if (folder && ::chdir(folder) != 0) {
                write_errno(report[1], errno);
                ::_exit(127);
            }
            if (lowered > priority) ::setpriority(PRIO_PROCESS, 0, lowered);
            ::execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
            write_errno(report[1], errno);
            ::_exit(127);
        }
        if (program < 0) write_errno(report[1], errno);
        ::close_range(0, ~0u, 0);
        if (program < 0) ::_exit(127);
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);  // a parent death while starting acts now
        int status = 0;
        while (::waitpid(program, &status, 0) < 0)
            if (errno != EINTR) ::_exit(127);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::close(report[1]);
    int code = 0;
    ssize_t n;
    while ((n = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == sizeof code) {
        int status = 0;
        while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
        }
        return code ? code : ECHILD;
    }
    *pid = keeper;
    return 0;
}

}  // namespace

void process_kill_bound_groups() {
    for (std::atomic<int>& slot : g_bound_groups) {
        const int group = slot.load();
        if (group > 0) ::kill(-group, SIGKILL);
    }
}

ProcessChild process_spawn(const std::vector<std::string>& argv, const ProcessOptions& options,
                           int nice_increment) {
    ProcessChild child;
    if (argv.empty()) {
        child.error = "no program to run";
        return child;
    }
    int out_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        child.error_number = errno;
        child.error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return child;
    }
    pid_t pid = 0;
    const int rc = options.end_with_parent ? spawn_keeper(argv, options, out_pipe[1], nice_increment, &pid)
                   : nice_increment > 0    ? spawn_lowered(argv, options, out_pipe[1], &pid, nice_increment)
                                           : spawn(argv, options, out_pipe[1], -1, &pid);
    close_fd(out_pipe[1]);
    if (rc != 0) {
        close_fd(out_pipe[0]);
        child.error_number = rc;
        child.error = "cannot run " + argv[0] + ": " + std::strerror(rc);
        if (!options.working_dir.empty()) child.error += " (working folder " + options.working_dir + ")";
        return child;
    }
    if (options.end_with_parent) bind_group(pid);
    child.pid = pid;
    child.out_fd = out_pipe[0];
    return child;
}

void process_kill_group(int pid) {
    if (pid > 0) ::kill(-pid, SIGKILL);
}

int process_wait_exit(int pid) {
    if (pid <= 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    unbind_group(pid);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

ProcessResult process_run(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    if (argv.empty()) {
        result.error = "no program to run";
        return result;
    }
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    if ((!options.discard_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
        (!options.discard_stderr && !options.merge_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
        result.error = std::string("cannot create a pipe: ") + std::strerror(errno);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0) ::close(fd);
        return result;
    }
    pid_t pid = 0;
    const int rc = spawn(argv, options, out_pipe[1], err_pipe[1], &pid);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (rc != 0) {
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        result.error = "cannot run " + argv[0] + ": " + std::strerror(rc);
        if (!options.working_dir.empty()) result.error += " (working folder " + options.working_dir + ")";
        result.error_number = rc;
        return result;
    }
    result.started = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.time_limit_ms);
    const auto* limit = options.time_limit_ms ? &deadline : nullptr;
    collect(out_pipe[0], err_pipe[0], options, &result, pid, limit);
    int status = 0;
    rusage usage{};
    // With a limit, the child may outlive its pipes (both discarded, or
    // closed early): its exit is polled until the deadline.
    bool reaped = false;
    while (limit && !result.timed_out) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            reaped = true;
            break;
        }
        if (done < 0 && errno != EINTR) break;
        if (remaining_ms(limit) == 0) {
            ::kill(-pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        ::usleep(2000);
    }
    while (!reaped && ::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            result.error = std::string("cannot wait for ") + argv[0] + ": " + std::strerror(errno);
            return result;
        }
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.peak_resident_kib = usage.ru_maxrss;
    return result;
}
