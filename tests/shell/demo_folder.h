// The demo laid out as the program finds it beside itself (the built-in
// BIOS image in bios/, the demo's description and disc), in a temporary
// folder that is the working folder and the executable's folder while the
// test runs in-process.
#pragma once

#include "shell/startup/startup_utils.h"

#include <filesystem>
#include <string>
#include <unistd.h>

struct DemoFolder {
    std::filesystem::path root, old_cwd;

    explicit DemoFolder(const std::string& stem) {
        namespace fs = std::filesystem;
        const fs::path build = fs::path(KELVANE_PROGRAM).parent_path();
        root = fs::temp_directory_path() / (stem + "_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "bios");
        fs::copy_file(build / "bios" / "openbios.bin", root / "bios" / "openbios.bin");
        fs::copy(build / "demo", root, fs::copy_options::recursive);
        old_cwd = fs::current_path();
        fs::current_path(root);
        shell_exe_dir_set_for_tests(root);
    }
    ~DemoFolder() {
        shell_exe_dir_set_for_tests({});
        std::filesystem::current_path(old_cwd);
        std::filesystem::remove_all(root);
    }
    DemoFolder(const DemoFolder&) = delete;
    DemoFolder& operator=(const DemoFolder&) = delete;
};
