// The programs' start-up, from starting the process to its first guest
// instruction, headless on the demo:
// - kelvane: milliseconds to its "executing from" line, which it writes just
//   before it enters the guest (the demo's description, disc and the built-in
//   BIOS beside a copy of the program in a scratch folder);
// - kelvane-run on the demo disc: milliseconds to the guest's first TTY line,
//   the BIOS's greeting after its first few thousand instructions (an upper
//   bound of the time to the first one).
// Each run is ended with SIGTERM once its line came. Every figure is the
// median of several runs, with the best run and the CPU time (user and
// system) the process had used by the time it was stopped, which on a loaded
// machine says more than the wall time.
#include "bench/bench.h"
#include "bench/demo_runs.h"

#include "platform/fs.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench_demo {

namespace stdfs = std::filesystem;

stdfs::path lay_out_demo_folder(const stdfs::path& build, const char* tag) {
    const stdfs::path program = build / "kelvane";
    if (!stdfs::exists(program) || !stdfs::exists(build / "bios" / "openbios.bin") ||
        !stdfs::exists(build / "demo" / "game.toml")) {
        std::fprintf(stderr, "bench %s: build kelvane, openbios and demo_folder first\n", tag);
        return {};
    }
    const stdfs::path root =
        stdfs::temp_directory_path() / ("kelvane_bench_" + std::string(tag) + "_" + std::to_string(::getpid()));
    stdfs::remove_all(root);
    stdfs::create_directories(root / "bios");
    std::error_code ec;
    stdfs::create_hard_link(program, root / "kelvane", ec);
    if (ec) stdfs::copy_file(program, root / "kelvane");
    stdfs::copy_file(build / "bios" / "openbios.bin", root / "bios" / "openbios.bin");
    stdfs::copy(build / "demo", root, stdfs::copy_options::recursive);
    return root;
}

}  // namespace bench_demo

namespace {

namespace stdfs = std::filesystem;

constexpr int kRuns = 9;

struct Start {
    double ms = -1;      // wall time until the line; negative when it never came
    double cpu_ms = 0;   // the process's user and system time when it ended
};

// One run of `argv` in `dir`: the time until a line starting with `prefix`
// appears on the program's standard output (fd 1) or standard error (fd 2).
Start time_to_line(const stdfs::path& dir, const std::vector<std::string>& argv, int fd, const char* prefix) {
    Start result;
    int fds[2];
    if (::pipe(fds) != 0) return result;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const double start = bench::now_seconds();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, fd == 1 ? 2 : 1);
        ::dup2(fds[1], fd);
        ::close(fds[0]);
        ::close(fds[1]);
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    const size_t prefix_len = std::strlen(prefix);
    if (std::FILE* out = ::fdopen(fds[0], "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, out)) {
            if (std::strncmp(line, prefix, prefix_len) == 0) {
                result.ms = (bench::now_seconds() - start) * 1000.0;
                break;
            }
        }
        if (pid > 0) ::kill(pid, SIGTERM);
        std::fclose(out);
    }
    if (pid > 0) {
        struct rusage usage {};
        ::wait4(pid, nullptr, 0, &usage);
        result.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    }
    return result;
}

// kRuns runs; prints the median, best and CPU figures under `what`.
void report_starts(const char* tag, const char* what, const stdfs::path& dir, const std::vector<std::string>& argv,
                   int fd, const char* prefix) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < kRuns; ++i) {
        const Start s = time_to_line(dir, argv, fd, prefix);
        if (s.ms < 0) continue;
        wall.push_back(s.ms);
        cpu.push_back(s.cpu_ms);
    }
    if (wall.empty()) {
        std::fprintf(stderr, "bench %s: the program never reached the guest\n", tag);
        return;
    }
    const std::string n = std::to_string(wall.size());
    bench::report((std::string(what) + ", median of " + n + " runs").c_str(), bench_demo::spread_of(wall).median, "ms");
    bench::report((std::string(what) + ", best").c_str(), *std::min_element(wall.begin(), wall.end()), "ms");
    bench::report((std::string(what) + ", spread").c_str(), bench_demo::spread_of(wall).spread, "ms");
    bench::report((std::string(what) + ", CPU time, median").c_str(), bench_demo::spread_of(cpu).median, "ms");
}

}  // namespace

BENCHMARK_FN("startup/headless_demo") {
    const stdfs::path root = bench_demo::lay_out_demo_folder(fs_executable_dir().parent_path(), "startup");
    if (root.empty()) return;
    report_starts("startup", "kelvane process start to guest entry", root, {(root / "kelvane").string(), "--headless"},
                  1, "kelvane runtime: executing from");
    stdfs::remove_all(root);
}

BENCHMARK_FN("startup/run_demo") {
    stdfs::path runner, disc;
    if (!bench_demo::demo_paths(&runner, &disc)) return;
    report_starts("startup", "kelvane-run process start to the guest's first TTY line", runner.parent_path(),
                  {runner.string(), "--disc", disc.string(), "--frames", "60"}, 2, "tty: ");
}
