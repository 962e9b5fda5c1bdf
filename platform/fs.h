// File-system services: atomic replacement of a file, and where the program
// itself lives.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

// Every file the program replaces goes through a temporary file of one
// pattern in the file's own folder, "<name>.<pid>.<sequence>.tmp": unique to
// the process and to the write, so two running programs never write into one
// temporary file.
std::filesystem::path fs_temp_name(const std::filesystem::path& target);
// The process id in a file name of that pattern; 0 for any other name.
long fs_temp_name_owner(const std::string& file_name);
// Removes the temporary files of that pattern in the folder (not below it)
// whose process is no longer running: what a program that died in the middle
// of a write left behind. Files of a running process (this one too) and
// every other file stay. A folder is swept at its first call in the run
// only; later calls return 0. Returns the number of files removed.
size_t fs_sweep_stale_temps(const std::filesystem::path& folder);

struct FsReplaceOptions {
    // fsync the new file before the rename and the folder after it. On for
    // files written rarely (settings, save states); off for frequent writers.
    bool durable = true;
};

// Replaces the file at path with new content: writes it to a temporary file in
// the same folder (fs_temp_name; the folder's stale temporary files are swept
// at its first replacement), flushes (and syncs, when durable) it, and renames
// it over the old file. A symbolic link is followed, so the file it points to is
// replaced and the link stays. The permission bits of an existing file are
// kept. On failure the old file is intact, the temporary file is removed, and
// false is returned with the reason in *error (when error is not null).
bool fs_replace_file(const std::filesystem::path& path, const void* data, size_t size,
                     std::string* error, const FsReplaceOptions& options = {});

// The same with the content produced by a writer on the open temporary file.
// A writer that returns false fails the replacement; one that throws leaves
// the old file and no temporary behind, and the exception propagates.
bool fs_replace_file_with(const std::filesystem::path& path,
                          const std::function<bool(std::FILE*)>& write, std::string* error,
                          const FsReplaceOptions& options = {});

// Writes a file whole and commits it: created or truncated, filled by the
// writer, flushed, synced to disk and closed. On failure the file is removed
// and false is returned with the reason in *error (when not null).
bool fs_write_file_synced(const std::filesystem::path& path, const std::function<bool(std::FILE*)>& write,
                          std::string* error);

// Renames from onto to (replacing it) and syncs to's folder, so the rename
// survives a crash. False with the reason in *error (when not null).
bool fs_rename_durable(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error);

// Creates a new file holding the data, only where nothing stands at the path
// (O_EXCL: an existing file, folder or symbolic link, even a dangling one,
// is left alone). On failure false is returned with the reason in *error
// (when not null); a file this call created but could not fill is removed.
bool fs_create_exclusive(const std::filesystem::path& path, const void* data, size_t size,
                         std::string* error);

// The same as a stream: a new, empty file opened for writing ("wb") where
// nothing stands at the path (mode 0644 before the umask). Null when it
// cannot, with the reason in *error (when not null). The caller closes it.
std::FILE* fs_create_exclusive_file(const std::filesystem::path& path, std::string* error);

enum class FsMoveResult { Moved, Exists, Failed };
// Moves from to to without ever replacing what stands at to (a file, folder
// or link): Exists when something does, from then stays. Where the file
// system cannot rename without replacing, the file is hard-linked to its new
// name and the old name removed. Failed with the reason in *error.
FsMoveResult fs_move_noreplace(const std::filesystem::path& from, const std::filesystem::path& to,
                               std::string* error);

// Opens a regular file for reading. Null when it cannot, with the errno value
// in *error_number (when not null): ENOENT when nothing stands at the path,
// EISDIR for a folder, EINVAL for any other kind of entry.
std::FILE* fs_open_for_reading(const std::filesystem::path& path, int* error_number);

// Tests: while set, every replacement fails after its temporary file was
// written and before the rename (the old file stays, the temporary file is
// removed), as a full disk or a failing device would make it fail. With an
// extension (".hdres", a text of static storage) only the replacements of
// files that carry it fail.
void fs_replace_fail_for_tests(bool fail, const char* only_extension = nullptr);

// The running executable's full path and its folder (from /proc/self/exe);
// empty when it cannot be read.
std::filesystem::path fs_executable_path();
std::filesystem::path fs_executable_dir();
