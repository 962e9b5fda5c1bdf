// The sanitizers' reports of a test program go to the standard error it was
// started with, even while a test captures standard error: GoogleTest's
// capture points descriptor 2 at a file that only the test reads back, so a
// process that died inside a capture would otherwise end without saying why.
//
// A copy of the first descriptor 2 is kept for the reports before any test
// runs. A `log_path` in the sanitizers' options is left to work as asked.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace {

bool names_log_path(const char* variable) {
    const char* options = std::getenv(variable);
    return options && std::strstr(options, "log_path");
}

__attribute__((constructor(101))) void keep_sanitizer_reports_on_stderr() {
    if (!__sanitizer_set_report_fd) return;
    if (names_log_path("ASAN_OPTIONS") || names_log_path("UBSAN_OPTIONS") || names_log_path("LSAN_OPTIONS")) return;
    const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return;
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<long>(fd)));
}

}  // namespace
