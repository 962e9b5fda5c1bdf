// The overlay cache's start-up step: where the capture store lives, the
// loader initialised on the cache beside the executable, the compile
// toolchain found and the compile command configured.
#pragma once

#include <string>
#include <vector>

#include "kelvane/types.h"

// What main hands to the start-up.
struct OverlayCacheStartArgs {
    std::string program_path;  // main's first argument
    std::string project_root;
    std::string game_id;
    bool capture_history = false;
    std::string capture_persist_dir;
    u32 config_fingerprint = 0;
    std::vector<u32> native_blocklist;
    std::string configured_backend;
    const char* game_config_path = nullptr;  // null: main has none
    bool gcc_command_present = false;
    bool tcc_command_present = false;
    std::string tcc_command;
    std::string gcc_command;
};

// The whole step; throws std::runtime_error on a capture path no fallback
// can hold.
void overlay_cache_thread_main(const OverlayCacheStartArgs& args);

// Backend codes.
constexpr u32 OVERLAY_BACKEND_GCC = 1;
constexpr u32 OVERLAY_BACKEND_AUTO = 2;
constexpr u32 OVERLAY_BACKEND_TCC = 3;
constexpr u32 OVERLAY_BACKEND_AUTO_NO_GCC = 4;
const char* overlay_backend_name(u32 code);
u32 overlay_backend_resolve(const char* configured, bool gcc_toolchain);
u32 overlay_autocompile_effective_backend();
bool overlay_gcc_on_path();

std::string overlay_resolve_path(const std::string& base, const std::string& text);
std::string overlay_quote_arg(const std::string& text);

// The paths the built-in compile command names.
struct OverlayToolchainPaths {
    std::string interpreter;  // toolchain + "python" + "python3"
    std::string toolchain;
    std::string captures;
    std::string game_config;  // "game.toml" when main has none
    std::string exe_dir;
    std::string gcc;  // empty: gcc from PATH
};
// The command's argument vector (what runs) and its text (each path quoted).
std::vector<std::string> overlay_compile_args(const OverlayToolchainPaths& paths, const char* backend);
std::string overlay_compile_command(const OverlayToolchainPaths& paths, const char* backend);

// The capture file's folder and values found by the environment-file search
// (empty values: no file set either key).
struct OverlayEnvFileValues {
    std::string captures, capture_root, folder;
};
OverlayEnvFileValues overlay_env_file_search(const std::string& project_root, const std::string& exe_dir);
// The capture file the start-up settles on before creating its folder.
std::string overlay_capture_file_path(const std::string& project_root, const std::string& exe_dir,
                                      const std::string& game_id);
// The gcc-compatible compiler named by the toolchain's "compiler.txt"
// (empty when none, or when it names nothing that exists).
std::string overlay_toolchain_compiler(const std::string& toolchain);

// Tests: forget the cached PATH answer and the recorded backend.
void overlay_cache_start_reset_for_tests();
