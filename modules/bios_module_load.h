// Loading a BIOS module library: the contract checks of its four exports,
// its init with the host table and the BIOS callback table, and the
// registration of its compiled module. Also the log channel of the loader and
// of the module build ("psx_bios_module: ").
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

#include <cstddef>

// The registered module, or null with the reason in `error` (written only
// when non-null with a non-zero capacity, cut to capacity - 1 characters).
// A library that fails after it was opened is closed again; one that passes
// stays loaded for the rest of the process. Nothing is logged on failure.
const CompiledModule* bios_module_load(const char* path, char* error, size_t capacity);
// The host's callback table, as the loader hands it over.
void bios_module_fill_callbacks(BiosModuleCallbacks* table);
// 1 when the path is non-empty and names an existing regular file.
int bios_module_file_present(const char* path);
// Formats into the last-message buffer and writes "psx_bios_module: TEXT\n"
// to standard output (flushed).
void bios_module_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* bios_module_last_message();

// Copies text into a caller's reason buffer (nothing for a null buffer or a
// capacity of 0; cut to capacity - 1 characters).
void bios_module_set_reason(char* error, size_t capacity, const char* text);
