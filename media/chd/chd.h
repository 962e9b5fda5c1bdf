// Reader of CHD v5 CD images: open read-only without a parent, the hunk size,
// track metadata by tag and index, one decoded hunk at a time.
#pragma once

#include <string>

#include "kelvane/types.h"

struct ChdFile;

enum class ChdStatus { ok, not_found, error };

// Null when the file cannot be opened or is not a usable v5 image (older
// versions, images that need a parent, a corrupt map); *reason, when given,
// then says which, as the rest of a sentence that begins with the file's
// name ("is a version 4 CHD; only version 5 can be read").
ChdFile* chd_open(const char* path, std::string* reason = nullptr);
void chd_close(ChdFile* file);

u32 chd_hunk_bytes(const ChdFile* file);
u32 chd_hunk_count(const ChdFile* file);

// The index-th metadata entry with the four-character tag. At most capacity
// bytes are copied; *length gets the payload's full length.
ChdStatus chd_read_metadata(ChdFile* file, const char tag[4], u32 index, u8* out, u32 capacity,
                            u32* length);

// Decodes hunk into out (chd_hunk_bytes bytes) and checks its CRC.
bool chd_read_hunk(ChdFile* file, u32 hunk, u8* out);
