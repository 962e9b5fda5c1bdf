// kelvane-run: the headless runner. Boots the built-in BIOS (its ROM image read
// from bios/ beside the program and checked), optionally with a disc in the
// drive or a side-loaded PS-X EXE, runs a number of frames and writes
// screenshots; the guest's TTY lines go to standard error as "tty: ...".
#include "options.h"
#include "runner.h"

#include "core/memory/tty.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

void print_tty() {
    u64 total = 0;
    mem_tty_history(nullptr, 0, &total);
    std::vector<u8> text(total < 65536 ? total : 65536);
    const u64 n = mem_tty_history(text.data(), text.size(), nullptr);
    for (u64 i = 0; i < n; ++i)
        if (text[i] != '\r') std::putchar(text[i]);
    std::fflush(stdout);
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
    const RunnerResult result = runner_run(options.config);
    if (!result.ok) {
        std::fprintf(stderr, "kelvane-run: %s\n", result.error.c_str());
        return 1;
    }
    if (options.tty) print_tty();
    std::fprintf(stderr, "kelvane-run: %u frames, %llu guest cycles\n", result.frames,
                 static_cast<unsigned long long>(result.cycles));
    return result.shots_failed ? 1 : 0;
}
