// A scratch layout for tests of what the program keeps beside itself:
// <temp>/<stem>_<pid>/app stands for the executable's folder and
// <temp>/<stem>_<pid>/work is the working folder while the test runs.
#pragma once

#include "shell/startup/startup_utils.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

struct AppFolder {
    std::filesystem::path root, exe, old_cwd;

    void enter(const std::string& stem) {
        namespace fs = std::filesystem;
        root = fs::temp_directory_path() / (stem + "_" + std::to_string(::getpid()));
        fs::remove_all(root);
        exe = root / "app";
        fs::create_directories(exe);
        fs::create_directories(root / "work");
        old_cwd = fs::current_path();
        fs::current_path(root / "work");
        shell_exe_dir_set_for_tests(exe);
    }
    void leave() {
        std::filesystem::current_path(old_cwd);
        std::filesystem::remove_all(root);
    }
};

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
