// Preparing a resident pack for the mounted disc: the chosen files are read
// from the disc (or a verified cache file is read back instead), checked
// against their expected digests, handed to a derive callback, and the
// result is kept in one status record per (title, format).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kelvane/types.h"
#include "mods/resident/pack.h"

struct ResidentFileSpec {
    const char* path;     // the file's path on the disc
    u32 expected_size;    // 0 accepts any size
    const char* sha256;   // 64 lower-case hex digits of the whole sectors, or null
};

// Called once per file after its bytes are stored; adds derived blobs for that
// file with resident_pack_add_derived. Nonzero accepts the file.
using ResidentDeriveCallback = int (*)(ResidentPackBuilder* builder, u32 file, const u8* bytes, u32 length,
                                       u32 digest_match, void* user);

// The request; the caller owns it and every text in it.
struct ResidentPackSpec {
    u32 struct_size;             // at least 72
    const char* title;           // no '.', '/', ':' or '\\' (it names a folder)
    const char* format;          // ASCII letters, digits, '-', '.', '_' (it begins the file name)
    const ResidentFileSpec* files;
    u32 file_count;              // at least 1
    u32 require_digest_match;    // 0 or 1
    u32 max_file_bytes;          // 0 means 737280000
    ResidentDeriveCallback derive;  // or null
    void* user;
    u32 keep;                    // older cache files of the format kept; 0 means 3
};
static_assert(sizeof(ResidentPackSpec) == 72, "ResidentPackSpec is 72 bytes");

// One record per (title, format), in order of first preparation.
struct ResidentPackStatus {
    std::string title, format;
    std::string state;  // "verified", "prepared", "prepared (uncached: no mod plan)",
                        // "prepared (memory only: <reason>)" or "failed"
    std::string error;
    std::string path;   // the cache file; empty when no cache location was found
    std::unique_ptr<ResidentPack> pack;
    // The image file the pack's files were read from (a sheet's first data
    // file, as the disc layer names it); the pack serves reads of that disc
    // only.
    std::string disc;
    double ms = 0;      // duration of the last preparation
};

// The prepared pack, owned by the record of its (title, format): valid until
// the next preparation of the same pair. Null after a failure (the record
// says why) or for an invalid request (no record is touched).
const ResidentPack* resident_pack_prepare(const ResidentPackSpec* spec);
// The sector's 2048 user bytes from a prepared pack of the disc whose image
// is image_path, or null; file receives the file's index in the pack.
const u8* resident_pack_serve(const std::string& image_path, u32 lba, u32* file);
// Removes all but the newest keep cache files of the format beside the pack
// (never the pack itself; regular files only).
void resident_cache_prune(const std::string& pack_path, const std::string& format, u32 keep);
// The preparation key: SHA-256 over the plan id and every input of the request.
ResidentDigest resident_pack_key(const ResidentPackSpec& spec, const std::string& plan_id);

// The records, in order of first preparation.
const std::vector<std::unique_ptr<ResidentPackStatus>>& resident_status_list();
// Tests: drops every record and pack.
void resident_status_reset();
