// Every test program starts in the build tree's top folder, wherever it was
// started from. The paths compiled into the tests (KELVANE_SOURCE_DIR,
// KELVANE_BINARY_DIR, fixture folders, tool programs) are relative to that
// folder, so no object file holds the absolute path of its clone and a second
// clone of the repository reuses the first one's compiler cache.
//
// This runs before any static constructor of the tests (priority 101, the
// first one left to programs), so a test may even open a fixture while its
// statics are built. It also makes the program's own name (argv[0])
// absolute: a death test in the "threadsafe" style starts the program again
// by that name, from the folder entered here.

#include "platform/fs.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#ifndef KELVANE_TEST_HOME
#error "KELVANE_TEST_HOME (the build tree seen from the test programs' folder) is not set"
#endif

namespace {

// glibc calls the program's constructors with main's arguments.
__attribute__((constructor(101))) void start_in_build_tree(int argc, char** argv, char**) {
    static std::string program;
    if (argc > 0 && argv[0] && argv[0][0] != '/') {
        program = fs_executable_path().string();
        if (!program.empty()) argv[0] = program.data();
    }
    const std::filesystem::path exe_dir = fs_executable_dir();
    const std::filesystem::path home = exe_dir / KELVANE_TEST_HOME;
    std::error_code ec;
    std::filesystem::current_path(home, ec);
    if (exe_dir.empty() || ec) {
        std::fprintf(stderr, "test program: cannot enter the build tree %s: %s\n", home.c_str(),
                     ec ? ec.message().c_str() : "the program's own path is unknown");
        std::exit(2);
    }
}

}  // namespace
