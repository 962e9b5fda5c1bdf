// File-based disc images (CUE/BIN and single images), the shared reads and the
// track table. CHD images are opened in disc_image_chd.cpp.
#include "media/disc_image.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "media/cd_sector.h"
#include "media/chd/chd.h"
#include "media/cue_sheet.h"

namespace fs = std::filesystem;

bool disc_image_open_chd(DiscImage& image, const fs::path& path, std::string* reason);  // disc_image_chd.cpp

namespace {

// Sheet-driven LBA space stays well inside 32 bits; a sheet whose gaps would
// push it further is refused rather than left to wrap.
constexpr u64 kMaxLbaSpace = 0x7FFFFFFF;

// Sector-size hint of file k: 0 none, the agreed size, or -1 on a conflict.
int sector_hint(const CueSheet& sheet, u64 file) {
    int hint = 0;
    for (const CueTrack& t : sheet.cue_tracks) {
        if (t.file_index != file || t.sector_size == 0) continue;
        int size = static_cast<int>(t.sector_size);
        if (hint == 0) hint = size;
        else if (hint != size) return -1;
    }
    return hint;
}

// The reasons an open gives: one line each, naming the file. Text taken from
// a file goes out fit for a terminal: printable ASCII as it is, every other
// byte as \xNN, cut after 60 bytes with "...".
std::string quoted(const std::string& text) {
    constexpr size_t kMaxBytes = 60;
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && i < kMaxBytes; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
        } else {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    out += '"';
    if (text.size() > kMaxBytes) out += "...";
    return out;
}

// Why a file of the image could not be opened for reading, `err` being the
// open's errno.
std::string open_problem(const fs::path& path, int err) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) return "does not exist";
    if (fs::is_directory(st)) return "is a folder, not a disc image";
    return std::string("cannot be read (") + std::strerror(err) + ")";
}

// How a data file of a sheet is named in a reason: the sheet, the FILE line
// and the name as written.
std::string sheet_file(const fs::path& sheet, const CueFile& f) {
    return sheet.filename().string() + " line " + std::to_string(f.line) + ": FILE " + quoted(f.name);
}

// Why the chosen file cannot be read at all; empty when it can.
std::string path_problem(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st) || fs::is_directory(st)) return path.string() + " " + open_problem(path, ENOENT);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return path.string() + " " + open_problem(path, errno);
    std::fclose(f);
    if (fs::is_regular_file(st) && fs::file_size(path, ec) == 0 && !ec) return path.string() + " is empty (0 bytes)";
    return {};
}

void set_reason(std::string* reason, std::string text) {
    if (reason) *reason = std::move(text);
}

// Why a sheet cannot be used as a disc, or empty when it can.
std::string sheet_problem(const fs::path& path, const CueSheet& sheet) {
    if (!sheet.opened) return path.string() + " cannot be read";
    const std::string name = path.filename().string();
    if (sheet.files.empty()) {
        std::string text = name + " names no FILE";
        if (sheet.bad_line != 0)
            text += "; line " + std::to_string(sheet.bad_line) + " is not a cue sheet line: " + quoted(sheet.bad_text);
        return text;
    }
    for (const CueFile& f : sheet.files) {
        if (f.is_binary) continue;
        if (f.type.empty()) return sheet_file(path, f) + " has no type word; only BINARY files can be read";
        return sheet_file(path, f) + " is of type " + f.type + "; only BINARY files can be read";
    }
    for (size_t k = 0; k < sheet.files.size(); ++k) {
        const CueTrack* first = nullptr;
        for (const CueTrack& t : sheet.cue_tracks) {
            if (t.file_index != k || t.sector_size == 0) continue;
            if (t.sector_size == 2336)
                return name + " line " + std::to_string(t.line) + ": track " + std::to_string(t.number) +
                       " has 2336-byte sectors, which cannot be read";
            if (!first) first = &t;
            else if (first->sector_size != t.sector_size)
                return name + " lines " + std::to_string(first->line) + " and " + std::to_string(t.line) +
                       ": the tracks of FILE " + quoted(sheet.files[k].name) + " declare different sector sizes (" +
                       std::to_string(first->sector_size) + " and " + std::to_string(t.sector_size) + ")";
        }
    }
    return {};
}

bool file_size_of(std::FILE* stream, u64* size) {
    if (std::fseek(stream, 0, SEEK_END) != 0) return false;
    off_t end = ftello(stream);
    if (end < 1) return false;
    *size = static_cast<u64>(end);
    return true;
}

s32 track_begin(const CueTrack& t) { return t.has_index0 ? t.index0 : t.index1; }

struct ExtentBuilder {
    DiscImage& image;
    u64 r = 0;
    bool overflow = false;

    void add(u64 count, s32 file, u32 file_sector) {
        if (count == 0) return;
        if (r + count > kMaxLbaSpace) {
            overflow = true;
            return;
        }
        image.extents.push_back({static_cast<u32>(r), static_cast<u32>(count), file, file_sector});
        r += count;
    }
    // Sectors [first, first + count) of a file that holds `real` sectors:
    // those past its end are missing and read as errors.
    void add_file(u64 count, s32 file, u64 first, u64 real) {
        const u64 have = first < real ? std::min(count, real - first) : 0;
        add(have, file, static_cast<u32>(first));
        add(count - have, kDiscExtentMissing, 0);
    }
};

// The sectors file k must hold for the sheet's tracks: at least up to the
// first sector of its last track.
u64 sheet_sectors(const CueSheet& sheet, u32 k) {
    u64 n = 0;
    for (const CueTrack& t : sheet.cue_tracks)
        if (t.file_index == k && t.index1 >= 0) n = std::max<u64>(n, u64(t.index1) + 1);
    return n;
}

// The sectors the sheet lays out in file k: the file's own, or, when the file
// is cut before its last track begins, up to that track's first sector, so
// every track keeps the place the sheet gives it.
s64 layout_sectors(const DiscImage& image, const CueSheet& sheet, u32 k) {
    return static_cast<s64>(std::max<u64>(image.files[k].sectors, sheet_sectors(sheet, k)));
}

// Lays the file's sheet tracks over its sectors: pregaps and postgaps become
// zero-filled extents between the file's own runs. A file cut short keeps the
// sheet's layout; its missing sectors read as errors.
void build_file_extents(DiscImage& image, ExtentBuilder& out, const CueSheet& sheet, u32 k) {
    const u64 real = image.files[k].sectors;
    const s64 n = layout_sectors(image, sheet, k);
    s64 p = 0;
    std::vector<const CueTrack*> tracks;
    for (const CueTrack& t : sheet.cue_tracks)
        if (t.file_index == k) tracks.push_back(&t);
    for (size_t i = 0; i < tracks.size(); ++i) {
        const CueTrack& t = *tracks[i];
        s64 b = std::max<s64>(track_begin(t), p);
        s64 e = std::min(b, n);
        if (e > p) out.add_file(static_cast<u64>(e - p), static_cast<s32>(k), static_cast<u64>(p), real);
        DiscTrack track;
        track.number = static_cast<u32>(t.number);
        track.is_audio = t.is_audio;
        track.index0_lba = static_cast<u32>(out.r);
        if (t.pregap > 0) out.add(static_cast<u64>(t.pregap), kDiscExtentGap, 0);
        s64 start = t.index1 < e ? static_cast<s64>(out.r) : static_cast<s64>(out.r) + (t.index1 - e);
        track.start_lba = static_cast<u32>(start);
        image.tracks.push_back(track);
        if (t.postgap > 0) {
            s64 q = n;
            if (i + 1 < tracks.size())
                q = std::clamp<s64>(std::max<s64>(track_begin(*tracks[i + 1]), p), e, n);
            if (q > b) out.add_file(static_cast<u64>(q - e), static_cast<s32>(k), static_cast<u64>(e), real);
            out.add(static_cast<u64>(t.postgap), kDiscExtentGap, 0);
            p = q;
        } else {
            p = e;
        }
    }
    if (n > p) out.add_file(static_cast<u64>(n - p), static_cast<s32>(k), static_cast<u64>(p), real);
}

// A data track whose own data begins at or past the end of its file cannot
// be read at all: the mount is refused.
std::string data_track_past_end(const DiscImage& image, const fs::path& sheet_path, const CueSheet& sheet) {
    for (const CueTrack& t : sheet.cue_tracks) {
        const DiscFile& f = image.files[t.file_index];
        if (t.is_audio || t.index1 < static_cast<s64>(f.sectors)) continue;
        return sheet_path.filename().string() + " line " + std::to_string(t.line) + ": data track " +
               std::to_string(t.number) + " starts at sector " + std::to_string(t.index1) + " of " +
               quoted(fs::path(f.path).filename().string()) + ", past its end (" + std::to_string(f.sectors) +
               " sectors, " + std::to_string(f.size) + " bytes)";
    }
    return {};
}

u32 load_le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// One warning for each data file that is shorter than the sheet's track
// layout, or, for an image of one file, than its ISO 9660 volume, or that
// ends inside a sector: what lies past the end reads as unreadable sectors.
void note_cut_files(DiscImage& image, const CueSheet& sheet, const fs::path& sheet_path) {
    u64 volume_sectors = 0;
    u8 pvd[kCdUserBytes];
    if (image.files.size() == 1 && disc_image_read_sector(image, 16, pvd) && pvd[0] == 1 &&
        std::memcmp(pvd + 1, "CD001", 5) == 0)
        volume_sectors = load_le32(pvd + 80);
    for (u32 k = 0; k < image.files.size(); ++k) {
        const DiscFile& f = image.files[k];
        const u32 sector_bytes = f.raw ? kCdRawSectorBytes : kCdUserBytes;
        const u64 sheet_needs = sheet_sectors(sheet, k);
        const u64 needs = std::max(sheet_needs, volume_sectors);
        const std::string name = fs::path(f.path).filename().string();
        const std::string size = std::to_string(f.size) + " bytes (" + std::to_string(f.sectors) + " sectors of " +
                                 std::to_string(sector_bytes) + " bytes)";
        if (needs > f.sectors) {
            const std::string who = sheet_needs >= volume_sectors ? "the sheet " + sheet_path.filename().string()
                                                                  : std::string("its ISO 9660 volume");
            image.warnings.push_back(name + " is cut short: " + size + " where " + who + " expects at least " +
                                     std::to_string(needs) + " sectors; sectors past its end cannot be read");
        } else if (f.size % sector_bytes != 0) {
            image.warnings.push_back(name + " is cut short: " + size + " and " + std::to_string(f.size % sector_bytes) +
                                     " bytes of a cut sector, which cannot be read");
        }
    }
}

bool open_files(DiscImage& image, const fs::path& path, std::string* reason) {
    CueSheet sheet;
    std::vector<std::string> data_paths;
    std::vector<std::string> data_names;  // how a reason names each data file
    const bool from_sheet = path_has_extension(path, ".cue");
    if (from_sheet) {
        sheet = cue_parse(path);
        std::string problem = sheet_problem(path, sheet);
        if (!problem.empty()) {
            set_reason(reason, std::move(problem));
            return false;
        }
        for (const CueFile& f : sheet.files) {
            data_paths.push_back(f.resolved.string());
            data_names.push_back(sheet_file(path, f));
        }
    } else {
        data_paths.push_back(path.string());
        data_names.push_back(path.string());
    }
    for (size_t k = 0; k < data_paths.size(); ++k) {
        DiscFile file;
        file.path = data_paths[k];
        std::error_code ec;
        if (fs::is_directory(file.path, ec)) {
            set_reason(reason, data_names[k] + " is a folder, not a disc image");
            return false;
        }
        file.stream = std::fopen(file.path.c_str(), "rb");
        if (!file.stream) {
            std::string problem = open_problem(file.path, errno);
            if (from_sheet) problem += " (looked for " + file.path + ")";
            set_reason(reason, data_names[k] + " " + problem);
            return false;
        }
        image.files.push_back(file);
        DiscFile& f = image.files.back();
        if (!file_size_of(f.stream, &f.size)) {
            set_reason(reason, data_names[k] + " is empty (0 bytes)");
            return false;
        }
        int hint = from_sheet ? sector_hint(sheet, k) : 0;
        if (!disc_detect_raw_sectors(f.stream, f.size, hint, &f.raw)) return false;
        f.sectors = static_cast<u32>(f.size / (f.raw ? kCdRawSectorBytes : kCdUserBytes));
    }
    if (!from_sheet && image.files.front().sectors == 0) {
        set_reason(reason, data_names.front() + " holds no whole sector (" + std::to_string(image.files.front().size) +
                               " bytes)");
        return false;
    }
    std::string past_end = data_track_past_end(image, path, sheet);
    if (!past_end.empty()) {
        set_reason(reason, std::move(past_end));
        return false;
    }
    ExtentBuilder out{image};
    for (u32 k = 0; k < image.files.size(); ++k) build_file_extents(image, out, sheet, k);
    if (out.overflow) {
        set_reason(reason, path.filename().string() + ": its gaps and tracks reach past the largest disc address");
        return false;
    }
    image.leadout = static_cast<u32>(out.r);
    if (image.tracks.empty()) image.tracks.push_back({1, 0, 0, 0});
    image.path = image.files.front().path;
    image.open = 1;
    disc_image_read_volume_id(image);
    note_cut_files(image, sheet, path);
    return true;
}

// A positioned read on the stream's descriptor: one call a sector, without the
// stream's seek and buffer (the image is opened read-only, so its buffer never
// holds bytes the file does not).
bool read_at(std::FILE* stream, u64 offset, u8* dest, size_t bytes) {
    const int fd = ::fileno(stream);
    size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::pread(fd, dest + got, bytes - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

const DiscTrack* track_by_number(const DiscImage& image, u32 number) {
    for (const DiscTrack& t : image.tracks)
        if (t.number == number) return &t;
    return nullptr;
}

}  // namespace

ChdDisc::~ChdDisc() { chd_close(file); }

void disc_image_init(DiscImage& image) {
    disc_image_close(image);
}

bool disc_image_open(DiscImage& image, const fs::path& path, std::string* reason) {
    disc_image_close(image);
    std::string why = path_problem(path);
    bool ok = why.empty() && (path_has_extension(path, ".chd") ? disc_image_open_chd(image, path, &why)
                                                               : open_files(image, path, &why));
    if (!ok) {
        disc_image_close(image);
        if (reason) *reason = why.empty() ? path.string() + " is not a disc image that can be read" : why;
    }
    return ok;
}

void disc_image_close(DiscImage& image) {
    image.chd.reset();
    for (DiscFile& f : image.files)
        if (f.stream) std::fclose(f.stream);
    image.files.clear();
    image.tracks.clear();
    image.extents.clear();
    image.leadout = 0;
    image.path.clear();
    image.volume_id.clear();
    image.root_dir_lba = 0;
    image.root_dir_size = 0;
    image.warnings.clear();
    image.open = 0;
}

void disc_image_release(DiscImage& image) {
    disc_image_close(image);
    image.files.shrink_to_fit();
    image.tracks.shrink_to_fit();
    image.extents.shrink_to_fit();
    image.path.shrink_to_fit();
    image.volume_id.shrink_to_fit();
}

const DiscExtent* disc_image_find_extent(const DiscImage& image, u32 lba) {
    for (const DiscExtent& e : image.extents)
        if (lba >= e.lba && lba - e.lba < e.count) return &e;
    return nullptr;
}

bool disc_image_read_sector(DiscImage& image, u32 lba, u8* dest) {
    if (!image.open || !dest) return false;
    if (image.chd) {
        u8 frame[kCdRawSectorBytes];
        u32 type = 0;
        if (!disc_chd_read_frame(*image.chd, lba, frame, &type)) return false;
        std::memcpy(dest, frame + (type <= kChdMode1Raw ? 16 : 24), kCdUserBytes);
        return true;
    }
    const DiscExtent* e = disc_image_find_extent(image, lba);
    if (!e || e->file == kDiscExtentMissing) return false;
    if (e->file < 0) {
        std::memset(dest, 0, kCdUserBytes);
        return true;
    }
    const DiscFile& f = image.files[static_cast<size_t>(e->file)];
    u64 sector = static_cast<u64>(lba - e->lba) + e->file_sector;
    if (!f.raw) return read_at(f.stream, sector * kCdUserBytes, dest, kCdUserBytes);
    // Mode 2 Form 1 keeps its user data at 24; a Mode 1 sector (mode byte 1)
    // at 16, right after the header.
    u8 raw[kCdRawSectorBytes];
    if (!read_at(f.stream, sector * kCdRawSectorBytes, raw, sizeof raw)) return false;
    std::memcpy(dest, raw + (raw[15] == 1 ? 16 : 24), kCdUserBytes);
    return true;
}

bool disc_image_read_raw(DiscImage& image, u32 lba, u8* dest) {
    if (!image.open || !dest) return false;
    if (image.chd) return disc_chd_read_frame(*image.chd, lba, dest, nullptr);
    const DiscExtent* e = disc_image_find_extent(image, lba);
    if (!e || e->file == kDiscExtentMissing) return false;
    if (e->file < 0) {
        std::memset(dest, 0, kCdRawSectorBytes);
        return true;
    }
    const DiscFile& f = image.files[static_cast<size_t>(e->file)];
    if (!f.raw) return false;
    u64 sector = static_cast<u64>(lba - e->lba) + e->file_sector;
    return read_at(f.stream, sector * kCdRawSectorBytes, dest, kCdRawSectorBytes);
}

u32 disc_image_track_count(const DiscImage& image) { return static_cast<u32>(image.tracks.size()); }

u32 disc_image_track_start(const DiscImage& image, u32 number) {
    const DiscTrack* t = track_by_number(image, number);
    return t ? t->start_lba : 0;
}

u32 disc_image_track_index0(const DiscImage& image, u32 number) {
    const DiscTrack* t = track_by_number(image, number);
    return t ? t->index0_lba : 0;
}

bool disc_image_track_is_audio(const DiscImage& image, u32 number) {
    const DiscTrack* t = track_by_number(image, number);
    return t && t->is_audio;
}

u32 disc_image_leadout(const DiscImage& image) {
    if (!image.open) return 0;
    return image.chd ? image.chd->total_frames : image.leadout;
}

bool disc_image_read_volume_id(DiscImage& image) {
    u8 pvd[kCdUserBytes];
    image.volume_id.clear();
    image.root_dir_lba = 0;
    image.root_dir_size = 0;
    if (!disc_image_read_sector(image, 16, pvd) || pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0)
        return false;
    for (int i = 40; i < 72; ++i)
        if (pvd[i] != 0x00 && pvd[i] != 0x20) image.volume_id.push_back(static_cast<char>(pvd[i]));
    image.root_dir_lba = load_le32(pvd + 158);
    image.root_dir_size = load_le32(pvd + 166);
    return true;
}

bool disc_detect_raw_sectors(std::FILE* stream, u64 size, int hint, u8* raw) {
    if (!stream || !raw) return false;
    if (hint == -1 || hint == 2336) return false;
    if (hint == 2352) {
        *raw = 1;
        return true;
    }
    if (hint != 0) {
        *raw = 0;
        return true;
    }
    u8 head[12];
    std::clearerr(stream);
    size_t got = fseeko(stream, 0, SEEK_SET) == 0 ? std::fread(head, 1, sizeof head, stream) : 0;
    std::clearerr(stream);
    if (got == sizeof head) *raw = std::memcmp(head, kCdSyncPattern, 12) == 0 ? 1 : 0;
    else *raw = size % kCdRawSectorBytes == 0 ? 1 : 0;
    return true;
}

bool disc_file_is_raw(const fs::path& path, u8* raw) {
    if (!raw) return false;
    fs::path file = path;
    int hint = 0;
    if (path_has_extension(path, ".cue")) {
        CueSheet sheet = cue_parse(path);
        if (!sheet.opened || sheet.files.empty()) return false;
        file = sheet.files.front().resolved;
        hint = sector_hint(sheet, 0);
    }
    std::FILE* stream = std::fopen(file.string().c_str(), "rb");
    if (!stream) return false;
    u64 size = 0;
    bool ok = file_size_of(stream, &size) && disc_detect_raw_sectors(stream, size, hint, raw);
    std::fclose(stream);
    return ok;
}

u16 disc_subq_crc(const u8* data, size_t length) {
    static const auto table = [] {
        std::array<u16, 256> t{};
        for (u32 i = 0; i < 256; ++i) {
            u32 crc = i << 8;
            for (int k = 0; k < 8; ++k) crc = (crc << 1) ^ ((crc & 0x8000) ? 0x1021u : 0u);
            t[i] = static_cast<u16>(crc);
        }
        return t;
    }();
    u16 crc = 0;
    for (size_t i = 0; i < length; ++i) crc = static_cast<u16>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    return static_cast<u16>(~crc);
}

bool disc_image_read_subq(DiscImage& image, u32 lba, u8 record[12], int* valid) {
    if (!image.open || !record) return false;
    u32 number = 1;
    if (!image.tracks.empty() && lba >= image.tracks.front().start_lba) {
        for (const DiscTrack& t : image.tracks) {
            if (t.start_lba > lba) break;
            number = t.number;
        }
    }
    const DiscTrack* t = track_by_number(image, number);
    u32 relative = t ? (lba >= t->start_lba ? lba - t->start_lba : 0) : lba;
    std::memset(record, 0, 12);
    record[0] = (t && t->is_audio) ? 0x01 : 0x41;
    record[1] = cd_bcd(number % 100);
    record[2] = 1;
    cd_msf_bcd(relative, record + 3);
    cd_msf_bcd(lba + kCdLbaToAbsolute, record + 6);
    u16 crc = disc_subq_crc(record, 10);
    record[10] = static_cast<u8>(crc);
    record[11] = static_cast<u8>(crc >> 8);
    if (valid) *valid = 1;
    return true;
}
