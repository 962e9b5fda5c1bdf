// The run's BIOS backend when the ROM file is not the built-in image: the
// player's module, found in the cache beside the program or built once, with
// the build's progress printed.
#pragma once

#include <filesystem>
#include <string>

struct CompiledModule;

// The backend to select for the ROM file: the registered module of the
// player's image when it is one of a known console model and the toolchain
// beside the program can build it; the built-in module otherwise (the ROM
// check then accepts only the built-in image). Null with the reason when the
// module cannot be found, built or loaded.
const CompiledModule* runner_bios_backend(const CompiledModule* builtin, const std::filesystem::path& bios,
                                          const std::filesystem::path& root, std::string* error);
