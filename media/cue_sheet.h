// CUE sheet reader and the small path helpers the disc code shares.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelvane/types.h"

struct CueFile {
    std::string name;                // as written in the sheet
    std::filesystem::path resolved;  // cue_resolve_file(name, sheet folder)
    u8 is_binary = 0;
    u8 exists = 0;
    std::string type;  // the type word as written ("BINARY", "WAVE", ...)
    u32 line = 0;      // line number of the FILE line, from 1
};

struct CueTrack {
    s32 number = 0;
    u8 is_audio = 0;
    u64 file_index = 0;  // the last FILE before the track
    s32 index1 = 0;      // frames inside that file
    s32 index0 = 0;
    u8 has_index0 = 0;
    s32 pregap = 0;      // frames, not stored in any file
    s32 postgap = 0;
    u32 sector_size = 0;  // 2048, 2336, 2352, or 0 when the TRACK type does not say
    u32 line = 0;         // line number of the TRACK line, from 1
};

struct CueSheet {
    u8 opened = 0;
    std::vector<CueFile> files;
    std::vector<CueTrack> cue_tracks;
    // The first line that is neither a command this reader takes nor one it
    // ignores on purpose (REM, TITLE, ...), or whose values do not parse:
    // named when the sheet cannot be used. 0 when every line was understood.
    u32 bad_line = 0;
    std::string bad_text;
};

CueSheet cue_parse(const std::filesystem::path& sheet);
bool cue_all_files_usable(const CueSheet& sheet);
bool cue_has_non_binary_file(const CueSheet& sheet);
u64 cue_first_data_file(const CueSheet& sheet);
std::filesystem::path cue_resolve_file(const std::string& name, const std::filesystem::path& folder);
bool cue_references_file(const std::filesystem::path& file, const std::filesystem::path& sheet);

bool path_has_extension(const std::filesystem::path& path, const char* extension);
std::filesystem::path path_make_absolute(const std::filesystem::path& path);
bool path_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Entries of a folder sorted by file name, so every scan is independent of the
// file system's enumeration order. Errors give an empty list.
std::vector<std::filesystem::path> path_sorted_entries(const std::filesystem::path& folder);
