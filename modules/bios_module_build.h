// The one-time build of a BIOS module: the toolchain beside the executable,
// the command of bios_module_build.py, the builder child with its output
// echoed and turned into progress reports.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

struct BiosToolchain {
    char folder[1024];        // ROOT/overlay_toolchain
    char python[1100];        // FOLDER/python/python3
    char build_script[1100];  // FOLDER/bios_module_build.py
    char bios_tool[1100];     // FOLDER/kelvane-bios
    char tcc[1100];           // FOLDER/tcc/tcc
    char gcc[1100];           // first line of FOLDER/compiler.txt, when it names a file
    int tcc_present;
    int use_gcc;              // compiler.txt or a system compiler
};

// 1 when a build is possible: python, the script and the BIOS tool present,
// and gcc (compiler.txt, then PATH) or tcc.
int bios_module_probe_toolchain(const char* root, BiosToolchain* out);
// Builds the module of the BIOS file into `out_path`; 1 when the library was
// written. On failure the reason is in `error`.
int bios_module_build(const BiosToolchain* toolchain, const char* bios_path, const char* stem, const char* out_path,
                      char* error, size_t capacity);
// Runs the command (split into an argument vector, no shell): its exit code,
// 128 + signal when a signal ended it, 0xFFFFFFFF when it could not start.
u32 bios_module_run_builder(const char* command);
// One line of builder output: its progress report, if any.
void bios_module_progress_line(const char* line);

using BiosBuildProgressFn = void (*)(void* user, float fraction, const char* text);
void bios_module_set_progress_callback(BiosBuildProgressFn fn, void* user);

// Command composition in a 6,144-byte buffer; 1 appended, 0 did not fit.
inline constexpr size_t BIOS_BUILD_COMMAND_CAPACITY = 6144;
int bios_module_append(char* command, const char* text);
int bios_module_append_quoted(char* command, const char* text);
// Creates every parent folder of the path (errors ignored; 1,200 characters
// or more: nothing).
void bios_module_make_dirs(const char* path);
