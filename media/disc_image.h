// An opened disc image (CUE/BIN, a single 2352- or 2048-byte image, or a CHD):
// one LBA space from 0, its track table, user-data and raw sector reads.
// Nothing here prints; every failure is a false result, and an open that
// fails can say why.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kelvane/types.h"

struct ChdFile;

struct DiscTrack {
    u32 number = 0;  // 1-based
    u8 is_audio = 0;
    u32 start_lba = 0;   // index 1
    u32 index0_lba = 0;  // start including the pregap
};

struct DiscFile {
    std::string path;
    std::FILE* stream = nullptr;  // open while the image is open
    u64 size = 0;  // bytes
    u32 sectors = 0;
    u8 raw = 0;  // 1: 2352-byte sectors, 0: 2048-byte sectors
};

// An extent's file: an index into `files`, or one of these.
inline constexpr s32 kDiscExtentGap = -1;      // a sheet's pregap or postgap: reads as zeros
inline constexpr s32 kDiscExtentMissing = -2;  // past the end of a file cut short: reads fail

struct DiscExtent {
    u32 lba = 0;
    u32 count = 0;
    s32 file = kDiscExtentGap;
    u32 file_sector = 0;
};

// CHD track type codes, in the order of the TYPE words they come from.
enum ChdTrackType : u32 {
    kChdMode1 = 0, kChdMode1Raw, kChdMode2, kChdMode2Form1, kChdMode2Form2,
    kChdMode2FormMix, kChdMode2Raw, kChdAudio,
};

struct ChdRange {
    u32 lba = 0;
    u32 count = 0;
    u64 chd_frame = 0;
    u32 type = 0;
    u8 has_data = 0;  // 0: an unstored pregap, reads as zeros
};

struct ChdDisc {
    ChdFile* file = nullptr;
    u32 hunk_bytes = 0;
    u32 frames_per_hunk = 0;
    s32 cached_hunk = -1;
    u32 total_frames = 0;
    std::vector<u8> hunk;
    std::vector<ChdRange> ranges;
    ~ChdDisc();
};

struct DiscImage {
    u8 open = 0;
    std::string volume_id;
    std::string path;
    u32 root_dir_lba = 0;
    u32 root_dir_size = 0;
    std::vector<DiscTrack> tracks;
    std::vector<DiscFile> files;
    std::vector<DiscExtent> extents;
    u32 leadout = 0;
    std::unique_ptr<ChdDisc> chd;
    // Set by a successful open: one line for each data file that is shorter
    // than its sheet's track layout or its file system (or ends inside a
    // sector). The mount shows them; reads past the end fail.
    std::vector<std::string> warnings;
};

void disc_image_init(DiscImage& image);
// On failure *reason, when given, gets one line saying why, naming the file.
bool disc_image_open(DiscImage& image, const std::filesystem::path& path, std::string* reason = nullptr);
void disc_image_close(DiscImage& image);
void disc_image_release(DiscImage& image);

bool disc_image_read_sector(DiscImage& image, u32 lba, u8* dest);  // 2048 bytes
bool disc_image_read_raw(DiscImage& image, u32 lba, u8* dest);     // 2352 bytes
bool disc_chd_read_frame(ChdDisc& chd, u32 lba, u8* dest, u32* type_out);
bool disc_image_read_subq(DiscImage& image, u32 lba, u8 record[12], int* valid);

u32 disc_image_track_count(const DiscImage& image);
u32 disc_image_track_start(const DiscImage& image, u32 number);
u32 disc_image_track_index0(const DiscImage& image, u32 number);
bool disc_image_track_is_audio(const DiscImage& image, u32 number);
u32 disc_image_leadout(const DiscImage& image);
bool disc_image_read_volume_id(DiscImage& image);

inline bool disc_image_is_open(const DiscImage& image) { return image.open != 0; }
inline const std::string& disc_image_volume_id(const DiscImage& image) { return image.volume_id; }
inline const std::string& disc_image_path(const DiscImage& image) { return image.path; }
inline void disc_image_root_dir(const DiscImage& image, u32* lba, u32* size) {
    *lba = image.root_dir_lba;
    *size = image.root_dir_size;
}

const DiscExtent* disc_image_find_extent(const DiscImage& image, u32 lba);
bool disc_detect_raw_sectors(std::FILE* stream, u64 size, int hint, u8* raw);
bool disc_file_is_raw(const std::filesystem::path& path, u8* raw);

// The subchannel Q CRC: CRC-16 0x1021, initial 0, MSB first, complemented.
u16 disc_subq_crc(const u8* data, size_t length);
