// kelvane-run: the headless runner. Boots the built-in BIOS (its ROM image read
// from bios/ beside the program and checked), optionally with a disc in the
// drive or a side-loaded PS-X EXE, runs a number of frames and writes
// screenshots; the guest's TTY lines go to standard error as "tty: ..." as
// they come. Failures are reported in the exit status (see the usage text).
#include "options.h"
#include "runner.h"
#include "shell_mode.h"

#include "core/pgxp/pgxp.h"
#include "core/interp/lockstep.h"
#include "diag/crash/crash.h"
#include "kelvane/types.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr double kGuestHz = 33868800.0;

// Prints text of one or more lines, each with the program's prefix.
void print_lines(const std::string& text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::fprintf(stderr, "kelvane-run: %.*s\n", static_cast<int>(end - start), text.c_str() + start);
        start = end + 1;
    }
}

// Why a run that set up fine still failed, one line each; 0 when it did not.
int report_failures(const RunnerConfig& config, const RunnerResult& result) {
    int status = 0;
    if (!result.quit_origin.empty()) {
        std::fprintf(stderr, "kelvane-run: stopped by a quit signal (%s) after frame %u\n", result.quit_origin.c_str(),
                     result.frames);
        return 0;
    } else if (!result.halted.empty()) {
        std::fprintf(stderr, "kelvane-run: the guest halted in a BIOS system error at frame %u (\"%s\")\n",
                     result.frames, result.halted.c_str());
        status = 1;
    } else if (result.frames < config.frames) {
        std::fprintf(stderr, "kelvane-run: the guest's run ended after %u of the %u frames asked for\n",
                     result.frames, config.frames);
        status = 1;
    }
    for (const RunnerShot& shot : config.shots) {
        if (shot.frame <= result.frames) continue;
        std::fprintf(stderr, "kelvane-run: the screenshot %s (frame %u) was not written: the run stopped after frame %u\n",
                     shot.path.c_str(), shot.frame, result.frames);
        status = 1;
    }
    // Screenshots that could not be written were reported as they failed.
    if (result.shots_failed) status = 1;
    return status;
}

// The 27 counters as key=value pairs on two lines: the vertex resolution and
// drawing group, then the word lookups of the screen-position cache path.
void print_pgxp_stats() {
    PgxpStats s{};
    pgxp_stats_copy(&s);
    u64 values[PGXP_STAT_COUNT];
    static_assert(sizeof values == sizeof s);
    std::memcpy(values, &s, sizeof values);
    constexpr int kWordGroup = 21;
    for (int line = 0; line < 2; ++line) {
        std::fputs(line == 0 ? "kelvane-run: pgxp" : "kelvane-run: pgxp word", stderr);
        for (int i = line == 0 ? 0 : kWordGroup; i < (line == 0 ? kWordGroup : PGXP_STAT_COUNT); ++i)
            std::fprintf(stderr, " %s=%llu", pgxp_stat_keys[i], static_cast<unsigned long long>(values[i]));
        std::fputc('\n', stderr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    RunnerOptions options;
    std::string error;
    if (!runner_parse_options(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
        std::fprintf(stderr, "kelvane-run: %s\n%s", error.c_str(), runner_usage());
        return 2;
    }
    if (options.help) {
        std::fputs(runner_usage(), stdout);
        return 0;
    }
    if (options.shell) return runner_shell_run(options, argv[0]);
    // A run that serves debug requests is a debugging session: it gets the
    // program's crash handlers, so a fault or a fatal halt leaves the run
    // report in the working folder, a fatal halt keeps serving, and a quit
    // signal (or the `quit` request) ends the run with its report.
    if (options.config.debug_port >= 0) crash_install_handlers();
    options.config.program_path = argv[0];
    const auto start = std::chrono::steady_clock::now();
    const RunnerResult result = runner_run(options.config);
    const double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.ok) {
        print_lines(result.error);
        return 1;
    }
    const int status = report_failures(options.config, result);
    if (options.pgxp_stats) print_pgxp_stats();
    if (options.config.verify_last != 0) {
        std::string report(1 << 16, '\0');
        report.resize(lockstep_func_report_json(report.data(), report.size()));
        std::printf("%s\n", report.c_str());
    }
    const double guest_s = static_cast<double>(result.cycles) / kGuestHz;
    std::fprintf(stderr, "kelvane-run: %u frames, %llu guest cycles (%.1f guest s) in %.2f s, %.1f\u00d7 real time\n",
                 result.frames, static_cast<unsigned long long>(result.cycles), guest_s, host_s,
                 host_s > 0 ? guest_s / host_s : 0.0);
    return status;
}
