// The two memory cards as 128 KiB images in memory, each backed by a file.
#pragma once

#include "kelvane/types.h"

#include <string>

inline constexpr u32 MEMCARD_SIZE = 131072;
inline constexpr u32 MEMCARD_SECTORS = 1024;
inline constexpr u32 MEMCARD_PATH_MAX = 512;
inline constexpr u32 MEMCARD_DIR_FRAMES = 15;

// The player's card settings. An empty or null path means the default file in
// the card directory; an enable of 0 leaves that slot without a card.
struct MemcardSettings {
    const char* card1;
    s32 enable1;
    const char* card2;
    s32 enable2;
};

struct MemcardFileInfo {
    u32 exists;  // the file could be opened
    u32 valid;   // exactly 131072 bytes beginning with "MC"
    u32 used;    // directory frames in use
    u32 total;   // 15
    u8 in_use[MEMCARD_DIR_FRAMES];
    s64 modified;  // seconds since 1970, 0 when not available
    u64 bytes_read;
};

// Opens both cards; a missing file is created as a freshly formatted card.
void memcard_init(const char* card_dir, const MemcardSettings* settings);
// Writes every image with unsaved changes back to its file (at exit); a card
// that still cannot be written is named in a line with the cause, once for
// the changes it holds (a second flush without new changes says nothing).
void memcard_flush();
// The run's first failed write-back of a card file (the file created for a
// missing card included): its slot and cause; false while every write has
// succeeded since memcard_init. Either output may be null.
bool memcard_first_write_failure(u32* slot, std::string* cause);
// Whether the slot holds changes its file does not, and the cause of the
// write-back that failed; cause may be null.
bool memcard_unsaved(u32 slot, std::string* cause);

int memcard_loaded(u32 slot);
int memcard_read_sector(u32 slot, u32 sector, u8 out[128]);
int memcard_write_sector(u32 slot, u32 sector, const u8 in[128]);
// Writes the image back when it has unsaved changes and a path.
void memcard_save_slot(u32 slot);

int memcard_slot_info(u32 slot, const char** path, u8 magic[2], s32* loaded, s32* dirty);
u32 memcard_read_bytes(u32 slot, u32 offset, u32 length, u8* out);

// File operations for tools and menus.
void memcard_open_dir(const char* card_dir);
int memcard_create_file(const char* path);
int memcard_inspect_file(const char* path, MemcardFileInfo* info);
int memcard_copy_image(u32 slot, u8* out);
int memcard_replace_image(u32 slot, const u8* image);
int memcard_move_dir(const char* card_dir);
void memcard_set_paths(const char* path1, const char* path2);
int memcard_set_slot_path(u32 slot, const char* path);
void memcard_reload();
// Creates a directory and its parents, ignoring errors.
void memcard_make_dirs(const char* path);
// Fills a freshly formatted card image.
void memcard_format(u8* image);

// Tests: while not 0, every card file the cards open for reading fails to
// open with this error number (EACCES for a file without read permission),
// as the host's file system would make it fail.
void memcard_open_fail_for_tests(int error_number);
// Tests: while not 0, every card file write fails with this error number
// (ENOSPC for a full folder) and the previous file stays.
void memcard_write_fail_for_tests(int error_number);
