// Replacing a file of the player's data without ever leaving it half written.
#pragma once

#include <cstddef>
#include <string>

// Writes the bytes to a temporary file in the same folder and renames it over
// `path`; fsyncs the file first when `sync` is set. On failure the old file
// stays as it was, the temporary file is removed, and `error` (when given)
// names the step that failed.
bool file_replace_atomic(const std::string& path, const void* data, size_t size, bool sync,
                         std::string* error = nullptr);
