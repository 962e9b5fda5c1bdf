// The program's start-up: milliseconds from starting the kelvane process to
// its "executing from" line, which it writes just before it enters the guest,
// headless on the demo (the demo's description, disc and the built-in BIOS
// beside a copy of the program in a scratch folder). The run is then ended
// with SIGTERM.
#include "bench/bench.h"
#include "bench/demo_runs.h"

#include "platform/fs.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <fcntl.h>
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

constexpr int kRuns = 5;

// One run: ms until the line, or a negative value when it never came.
double time_to_guest(const stdfs::path& root) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const double start = bench::now_seconds();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
        ::close(fds[0]);
        ::close(fds[1]);
        if (::chdir(root.c_str()) != 0) ::_exit(127);
        ::execl((root / "kelvane").c_str(), "kelvane", "--headless", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    double ms = -1;
    if (std::FILE* out = ::fdopen(fds[0], "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, out)) {
            if (std::strncmp(line, "kelvane runtime: executing from", 31) == 0) {
                ms = (bench::now_seconds() - start) * 1000.0;
                break;
            }
        }
        if (pid > 0) ::kill(pid, SIGTERM);
        std::fclose(out);
    }
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return ms;
}

}  // namespace

BENCHMARK_FN("startup/headless_demo") {
    const stdfs::path root = bench_demo::lay_out_demo_folder(fs_executable_dir().parent_path(), "startup");
    if (root.empty()) return;
    double best = 0, total = 0;
    int ok = 0;
    for (int i = 0; i < kRuns; ++i) {
        const double ms = time_to_guest(root);
        if (ms < 0) continue;
        best = ok == 0 || ms < best ? ms : best;
        total += ms;
        ++ok;
    }
    stdfs::remove_all(root);
    if (ok == 0) {
        std::fprintf(stderr, "bench startup: the program never reached the guest\n");
        return;
    }
    bench::report("process start to guest entry, best ms", best, "ms");
    bench::report("process start to guest entry, mean ms", total / ok, "ms");
}
