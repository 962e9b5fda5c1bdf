// CHD disc images: the track table from the CD metadata and frame reads
// through a one-hunk cache.
#include <cstdio>
#include <cstring>
#include <string>

#include "media/cd_sector.h"
#include "media/chd/chd.h"
#include "media/disc_image.h"

namespace fs = std::filesystem;

namespace {

// disc_image_open_chd turns the metadata entries into ranges, each mapping a run of disc addresses
// to frames stored in the file, and fills the image's track list beside them. disc_chd_read_frame
// looks an address up in those ranges, loads the hunk that holds it unless it is already cached,
// and writes a full raw sector in the form the track type calls for. Reads share and change the
// hunk buffer and its cached number, so two reads on one ChdDisc must not overlap. Disc addresses
// and file frames are counted apart, because unstored gaps and padding make them drift.
constexpr u32 kChdFrameBytes = 2448;

// The position in this table is the type code, later compared with constants such as kChdAudio, so
// the order must match their values: AUDIO gives 7.
const char* const kTrackTypes[] = {"MODE1",         "MODE1_RAW",      "MODE2",     "MODE2_FORM1",
                                   "MODE2_FORM2",   "MODE2_FORM_MIX", "MODE2_RAW", "AUDIO"};

// Whole words are compared, so MODE1_RAW is not taken for MODE1. An unknown word leaves the code
// untouched.
bool track_type_code(const char* word, u32* code) {
    for (u32 i = 0; i < 8; ++i) {
        if (std::strcmp(word, kTrackTypes[i]) == 0) {
            *code = i;
            return true;
        }
    }
    return false;
}

struct TrackLine {
    int number = 0, frames = 0, pregap = 0, postgap = 0;
    char type[64] = {}, subtype[64] = {}, pgtype[64] = {}, pgsub[64] = {};
};

// Fetches the i-th track entry, CHT2 first, then the older CHTR form.
// Returns 1 with a track, 0 when the list is complete, -1 on an error.
int fetch_track(ChdFile* file, u32 i, TrackLine& t) {
    // One byte more than the read limit of 255, and zeroed, so sscanf finds an end to the string.
    char text[256] = {};
    u32 length = 0;
    ChdStatus s = chd_read_metadata(file, "CHT2", i, reinterpret_cast<u8*>(text), 255, &length);
    if (s == ChdStatus::ok) {
        // All eight fields must convert, or the entry counts as damaged. The width of 63 leaves
        // room for the ending zero in the 64-byte arrays.
        return std::sscanf(text, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d PREGAP:%d PGTYPE:%63s PGSUB:%63s POSTGAP:%d",
                           &t.number, t.type, t.subtype, &t.frames, &t.pregap, t.pgtype, t.pgsub,
                           &t.postgap) == 8
                   ? 1
                   : -1;
    }
    if (s == ChdStatus::error) return -1;
    // This form carries no gap fields, so pregap keeps its 0 and the opener adds no gap for the
    // track.
    s = chd_read_metadata(file, "CHTR", i, reinterpret_cast<u8*>(text), 255, &length);
    if (s == ChdStatus::not_found) return 0;
    if (s != ChdStatus::ok) return -1;
    return std::sscanf(text, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d", &t.number, t.type, t.subtype,
                       &t.frames) == 4
               ? 1
               : -1;
}

// Cooked tracks store only part of each sector from offset 0 of the frame;
// the raw sector around it is rebuilt (sync, header, EDC and parity).
void rebuild_cooked(u32 type, u32 lba, const u8* stored, u8* dest) {
    switch (type) {
    case kChdMode1:
        cd_build_mode1(dest, lba, stored);
        break;
    case kChdMode2Form1:
        cd_build_mode2_form1(dest, lba, stored, 0x08);
        break;
    case kChdMode2Form2:
        cd_build_mode2_form2(dest, lba, stored, 0x20);
        break;
    default:  // MODE2 and MODE2_FORM_MIX: bytes 16..2351 as stored
        std::memset(dest, 0, 16);
        std::memcpy(dest, kCdSyncPattern, sizeof kCdSyncPattern);
        cd_msf_bcd(lba + kCdLbaToAbsolute, dest + 12);
        dest[15] = 2;
        std::memcpy(dest + 16, stored, kCdRawSectorBytes - 16);
        break;
    }
}

}  // namespace

bool disc_image_open_chd(DiscImage& image, const fs::path& path, std::string* reason) {
    const std::string name = path.filename().string();
    auto refuse = [&](const std::string& why) {
        *reason = name + " " + why;
        return false;
    };
    auto chd = std::make_unique<ChdDisc>();
    std::string why;
    chd->file = chd_open(path.string().c_str(), &why);
    if (!chd->file) return refuse(why);
    chd->hunk_bytes = chd_hunk_bytes(chd->file);
    // With whole frames in a hunk, no frame is split over two hunks and one cached hunk is enough
    // for a read.
    if (chd->hunk_bytes == 0 || chd->hunk_bytes % kChdFrameBytes != 0)
        return refuse("has a hunk size of " + std::to_string(chd->hunk_bytes) +
                      " bytes, not a multiple of 2448 (a CD frame with its subcode): it is not a CD image");
    chd->frames_per_hunk = chd->hunk_bytes / kChdFrameBytes;
    chd->hunk.assign(chd->hunk_bytes, 0);
    chd->cached_hunk = -1;

    u64 lba = 0, frame = 0;
    for (u32 i = 0;; ++i) {
        TrackLine t;
        int got = fetch_track(chd->file, i, t);
        if (got == 0) break;
        const std::string entry = "CD track entry " + std::to_string(i + 1);
        u32 type = 0;
        if (got < 0) return refuse("has a damaged " + entry);
        if (t.number != static_cast<int>(i) + 1)
            return refuse("has its " + entry + " numbered " + std::to_string(t.number));
        if (t.frames <= 0) return refuse("has a track " + std::to_string(t.number) + " of " +
                                         std::to_string(t.frames) + " frames");
        if (!track_type_code(t.type, &type))
            return refuse("has a track " + std::to_string(t.number) + " of type " + t.type + ", which cannot be read");
        const u64 frames = static_cast<u64>(t.frames);
        u64 data_start = lba, index1 = lba;
        if (t.pregap > 0) {
            // A leading V means the pregap is stored among the track's own frames, so only index 1
            // moves: a pregap of 150 at address 1000 puts index 1 at 1150 while the data still
            // starts at 1000.
            if (t.pgtype[0] == 'V' || t.pgtype[0] == 'v') {
                index1 = lba + std::min<u64>(frames, static_cast<u64>(t.pregap));
            } else {
                // This pregap is not stored: it takes up disc addresses as a range without data,
                // and the file frame counter does not move for it.
                chd->ranges.push_back({static_cast<u32>(lba), static_cast<u32>(t.pregap), 0, type, 0});
                data_start = index1 = lba + static_cast<u64>(t.pregap);
            }
        }
        chd->ranges.push_back({static_cast<u32>(data_start), static_cast<u32>(frames), frame, type, 1});
        image.tracks.push_back({static_cast<u32>(t.number), static_cast<u8>(type == kChdAudio),
                                static_cast<u32>(index1), static_cast<u32>(lba)});
        lba = data_start + frames;
        // Each track is padded in the file to a multiple of 4 frames, though not on the disc: 1001
        // frames from frame 0 put the next track at file frame 1004.
        frame = (frame + frames + 3) & ~u64{3};
        // With lba held to this limit, adding the next pregap, itself a positive int, still fits
        // the u32 casts above.
        if (lba > 0x7FFFFFFF) return refuse("has tracks that reach past the largest disc address");
        // A CD has at most 99 tracks, so no further entry is asked for.
        if (t.number == 99) break;
    }
    if (image.tracks.empty()) return refuse("holds no CD track metadata: it is not a CD image");
    chd->total_frames = static_cast<u32>(lba);
    image.chd = std::move(chd);
    image.path = path.string();
    // The image is filled in and marked open before the volume id is read through it.
    image.open = 1;
    disc_image_read_volume_id(image);
    return true;
}

bool disc_chd_read_frame(ChdDisc& chd, u32 lba, u8* dest, u32* type_out) {
    if (!dest) return false;
    const ChdRange* range = nullptr;
    for (const ChdRange& r : chd.ranges)
        if (lba >= r.lba && lba - r.lba < r.count) {
            range = &r;
            break;
        }
    if (!range) return false;
    if (type_out) *type_out = range->type;
    // An unstored pregap reads as a silent or empty sector and succeeds; its type has already been
    // reported.
    if (!range->has_data) {
        std::memset(dest, 0, kCdRawSectorBytes);
        return true;
    }
    const u64 frame = range->chd_frame + (lba - range->lba);
    // With 8 frames to a hunk, file frame 1004 lies in hunk 125 at frame 4, which is byte offset
    // 9792.
    const u64 hunk = frame / chd.frames_per_hunk;
    const u64 offset = (frame % chd.frames_per_hunk) * kChdFrameBytes;
    if (hunk > 0x7FFFFFFF || offset + kCdRawSectorBytes > chd.hunk.size()) return false;
    if (static_cast<s64>(hunk) != chd.cached_hunk) {
        if (!chd_read_hunk(chd.file, static_cast<u32>(hunk), chd.hunk.data())) {
            // A failed read may have overwritten part of the buffer, so the old hunk can no longer
            // be served from it.
            chd.cached_hunk = -1;
            return false;
        }
        chd.cached_hunk = static_cast<s32>(hunk);
    }
    const u8* stored = chd.hunk.data() + offset;
    switch (range->type) {
    case kChdAudio:
        // CHD keeps audio samples high byte first; swapping each pair gives the low-byte-first
        // order of a raw CD sector.
        for (u32 i = 0; i < kCdRawSectorBytes; i += 2) {
            dest[i] = stored[i + 1];
            dest[i + 1] = stored[i];
        }
        break;
    case kChdMode1Raw:
    case kChdMode2Raw:
        std::memcpy(dest, stored, kCdRawSectorBytes);
        break;
    default:
        rebuild_cooked(range->type, lba, stored, dest);
        break;
    }
    return true;
}
