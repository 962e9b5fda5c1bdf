// Files that debug requests name. A request is outside input, so its path is
// accepted only when it is relative, has no ".." element, no control byte,
// double quote or backslash, and no symbolic link in any element below the
// working directory (each folder is opened with O_NOFOLLOW). The file is
// written under a temporary name in its folder and renamed into place, so a
// failed write leaves the old file.
#pragma once

#include <cstdio>

// The path rule alone (no file-system access).
bool dbg_output_path_ok(const char* path);

struct DbgOutputFile {
    std::FILE* file = nullptr;
    int dir_fd = -1;
    char temp_name[64] = {};
    char final_name[256] = {};
};
// Opens the temporary file for path; false when the path is refused or the
// file cannot be created (nothing is left behind).
bool dbg_output_open(const char* path, DbgOutputFile* out);
// Closes and renames into place; false (temporary removed) on a write error.
bool dbg_output_commit(DbgOutputFile* out);
// Closes and removes the temporary file.
void dbg_output_abandon(DbgOutputFile* out);
