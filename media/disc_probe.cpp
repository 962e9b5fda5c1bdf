// The disc probe: mount resolution, the TOC fingerprint, an ISO 9660 check
// and the serial of the boot configuration. It prints nothing.
#include "media/disc_probe.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/hash/hash.h"
#include "media/cd_sector.h"
#include "media/cue_sheet.h"
#include "media/iso9660.h"
#include "media/mount.h"

namespace fs = std::filesystem;

namespace {

// disc_probe resolves the chosen path, takes the track layout and its fingerprint through the disc
// image layer, then inspects the contents and applies any netplay requirement. A CHD is inspected
// through sector reads, other images through plain file reads of the data payload. All steps write
// into one DiscProbeResult, and their order matters: a serial found in the TOC step is kept by the
// later scan, while a later error replaces an earlier one. The netplay check comes last because it
// reads the track count, lead-out, fingerprint and cue flags set before it.
constexpr size_t kBootTextLimit = 4096;
constexpr u64 kScanLimit = 16u << 20;
// At 2048 user bytes a sector this is 16 MiB, the same reach as kScanLimit for plain files.
constexpr u32 kChdScanSectors = 8192;

// A primary volume descriptor has type 1, the identifier CD001 and version 1. The caller must
// supply at least 7 bytes.
bool is_pvd(const u8* d) { return d[0] == 1 && std::memcmp(d + 1, "CD001", 5) == 0 && d[6] == 1; }

// The volume identifier is a fixed field of 32 bytes padded with blanks, so the tail is trimmed; a
// blank field gives an empty label.
std::string volume_label_of(const u8* pvd) {
    std::string label(reinterpret_cast<const char*>(pvd + 40), 32);
    while (!label.empty() && (label.back() == ' ' || label.back() == '\t')) label.pop_back();
    return label;
}

std::string upper(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The expected serial counts as confirmed if the scan holds it as written or in its boot file
// form, or if it equals the serial already read. Only the expected text is upper-cased; the
// scanned bytes must match in case.
void confirm_serial(DiscProbeResult& r, const std::string& expected, const u8* scan, size_t size) {
    const std::string e = upper(expected);
    std::string b = e;
    // SLUS-01234 becomes SLUS_012.34, the way the boot file is named on the disc. Text of another
    // shape is searched for only as it is.
    if (e.size() == 10 && e[4] == '-') b = e.substr(0, 4) + "_" + e.substr(5, 3) + "." + e.substr(8, 2);
    r.serial_confirmed = disc_buffer_contains(scan, size, e) || disc_buffer_contains(scan, size, b) ||
                                 (!r.serial.empty() && r.serial == e)
                             ? 1
                             : 0;
}

void region_from(DiscProbeResult& r, const std::string& expected) {
    // The serial read from the disc wins; the expected one only fills in, so a region may be set
    // although no serial was found.
    r.region = disc_region_from_serial(!r.serial.empty() ? r.serial : expected);
}

// After the volume descriptor was found: serial, confirmation and region.
void inspect_scan(DiscProbeResult& r, const std::string& expected, const u8* scan, size_t size) {
    // A serial taken from SYSTEM.CNF is more precise than the first match in a raw scan, so it is
    // not replaced.
    if (r.serial.empty()) r.serial = disc_serial_from_boot_text(scan, size);
    if (r.serial_expected) confirm_serial(r, expected, scan, size);
}

// A failure here does not end the probe: disc_probe goes on to inspect the contents, and
// toc_opened tells the two outcomes apart.
void probe_toc(DiscProbeResult& r, const fs::path& mount_path) {
    DiscImage image;
    if (!disc_image_open(image, mount_path)) {
        r.toc_opened = 0;
        r.error = "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).";
        return;
    }
    r.toc_opened = 1;
    u8 sector[kCdUserBytes];
    // ISO 9660 places its first volume descriptor in sector 16, after the system area. Without it
    // there is no point in looking for SYSTEM.CNF.
    if (disc_image_read_sector(image, 16, sector) && is_pvd(sector)) {
        std::vector<u8> text(kBootTextLimit);
        size_t got = disc_image_read_file(image, "SYSTEM.CNF", text.data(), text.size());
        // A missing file gives a length of 0, which the parser turns into an empty serial.
        r.serial = disc_serial_from_boot_text(text.data(), got);
    }
    const u32 count = disc_image_track_count(image);
    // An image without a track list is counted as one track, so the fingerprint text always has a
    // track line.
    r.tracks = count == 0 ? 1 : static_cast<s32>(count);
    r.leadout = disc_image_leadout(image);
    r.toc_fingerprint = disc_toc_fingerprint(disc_toc_text(image, r.tracks, r.leadout));
    disc_image_release(image);
}

void probe_file(DiscProbeResult& r, const MountResult& mount, const std::string& expected, u32 expected_crc,
                int compute_crc) {
    // A sheet that resolved to no payload leaves the sheet itself as the data
    // path: its text is not a disc image.
    std::FILE* f = path_has_extension(mount.data_path, ".cue") ? nullptr
                                                               : std::fopen(mount.data_path.string().c_str(), "rb");
    if (!f) {
        r.error = !mount.message.empty() ? mount.message : "Could not open the disc image or its CUE-referenced BIN file.";
        return;
    }
    r.image_opened = 1;
    u64 size = 0;
    // ftello returns -1 on failure; clamping it to 0 keeps it from becoming a huge unsigned size.
    if (std::fseek(f, 0, SEEK_END) == 0) size = static_cast<u64>(std::max<off_t>(ftello(f), 0));
    u8 pvd[kCdUserBytes];
    auto read_at = [&](u64 offset, u8* dst, size_t n) {
        // A short read counts as a failure, which matters for the scan buffer, whose unread bytes
        // would be uninitialized.
        return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 && std::fread(dst, 1, n, f) == n;
    };
    // Raw layout first: sector 16 starts at 37632, and 24 bytes of sync, header and subheader
    // precede the user data. Reading 2048 bytes from there needs 39704 bytes in the file.
    if (size > 39703 && read_at(16 * 2352 + 24, pvd, sizeof pvd) && is_pvd(pvd)) r.iso_found = 1;
    // Then the layout with user data only, where sector 16 starts at 32768 and ends at 34816.
    if (!r.iso_found && size >= 34816 && read_at(16 * 2048, pvd, sizeof pvd) && is_pvd(pvd)) r.iso_found = 1;
    if (r.iso_found) {
        r.volume_label = volume_label_of(pvd);
        // Up to 16 MiB, read over without being cleared first.
        const size_t scan_size = static_cast<size_t>(std::min(size, kScanLimit));
        const std::unique_ptr<u8[]> scan = std::make_unique_for_overwrite<u8[]>(scan_size);
        if (read_at(0, scan.get(), scan_size)) inspect_scan(r, expected, scan.get(), scan_size);
        else r.error = "The ISO header is present, but the image could not be scanned.";
        // Called even when the scan failed, since the expected serial may still give a region.
        region_from(r, expected);
        if (compute_crc) {
            std::vector<u8> chunk(1u << 20);
            // The checksum starts with all bits set and is inverted at the end. It covers the
            // whole data payload, not just the scanned part, so the file is rewound first.
            u32 crc = 0xFFFFFFFF;
            std::clearerr(f);
            std::fseek(f, 0, SEEK_SET);
            size_t n;
            while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) crc = crc32_update(crc, chunk.data(), n);
            r.crc32 = ~crc;
            r.crc_done = 1;
        }
    } else {
        r.error = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
        region_from(r, expected);
    }
    // Without a finished checksum crc_matches keeps 0, so it means a mismatch only when crc_done
    // is set.
    if (r.crc_check && r.crc_done) r.crc_matches = r.crc32 == expected_crc ? 1 : 0;
    std::fclose(f);
}

void probe_chd(DiscProbeResult& r, const fs::path& path, const std::string& expected, u32 expected_crc,
               int compute_crc) {
    DiscImage image;
    if (!disc_image_open(image, path)) {
        r.error = "Could not open or decode the CHD disc image.";
        return;
    }
    r.image_opened = 1;
    u8 pvd[kCdUserBytes];
    if (disc_image_read_sector(image, 16, pvd) && is_pvd(pvd)) {
        r.iso_found = 1;
        r.volume_label = volume_label_of(pvd);
        // A short disc is scanned up to its lead-out only; the buffer is sized to match.
        const u32 n = std::min(disc_image_leadout(image), kChdScanSectors);
        std::vector<u8> scan(size_t{n} * kCdUserBytes);
        bool ok = true;
        // The first sector that cannot be read ends the loop, and a partial scan is not searched.
        for (u32 lba = 0; lba < n && ok; ++lba) ok = disc_image_read_sector(image, lba, &scan[size_t{lba} * kCdUserBytes]);
        if (ok) inspect_scan(r, expected, scan.data(), scan.size());
        else r.error = "The CHD header is present, but its data track could not be scanned.";
        region_from(r, expected);
        if (compute_crc) {
            u8 raw[kCdRawSectorBytes];
            u32 crc = 0xFFFFFFFF;
            r.crc_done = 1;
            // This checksum runs over decoded raw sectors up to the lead-out, not over the bytes
            // of the compressed file, so the expected value must be that of the raw image.
            for (u32 lba = 0; lba < disc_image_leadout(image); ++lba) {
                if (!disc_image_read_raw(image, lba, raw)) {
                    // crc_done was set in advance and is taken back here, which leaves crc32 at 0
                    // instead of a partial sum.
                    r.crc_done = 0;
                    r.error = "The CHD opened, but a raw sector could not be decoded.";
                    break;
                }
                crc = crc32_update(crc, raw, sizeof raw);
            }
            if (r.crc_done) r.crc32 = ~crc;
        }
    } else {
        r.error = "No ISO9660 CD001 header was found in the CHD data track.";
        region_from(r, expected);
    }
    if (r.crc_check && r.crc_done) r.crc_matches = r.crc32 == expected_crc ? 1 : 0;
    disc_image_release(image);
}

}  // namespace

// This text is hashed byte for byte, so any change to a label, the order or a line end changes
// every fingerprint and breaks the comparison with stored ones.
std::string disc_toc_text(const DiscImage& image, s32 tracks, u32 leadout) {
    std::string text = "kelvane-toc-v1\n";
    text += "tracks=" + std::to_string(tracks) + "\n";
    text += "leadout=" + std::to_string(leadout) + "\n";
    // Track numbers are 1-based. The pregap field holds the index 0 address, not a length.
    for (s32 i = 1; i <= tracks; ++i) {
        const u32 n = static_cast<u32>(i);
        text += "t=" + std::to_string(i) + ",a=" + (disc_image_track_is_audio(image, n) ? "1" : "0") +
                ",start=" + std::to_string(disc_image_track_start(image, n)) +
                ",pregap=" + std::to_string(disc_image_track_index0(image, n)) + "\n";
    }
    return text;
}

std::string disc_toc_fingerprint(const std::string& text) {
    u8 digest[SHA256_DIGEST_SIZE];
    sha256(text.data(), text.size(), digest);
    char hex[SHA256_HEX_SIZE];
    sha256_to_hex(digest, hex);
    return hex;
}

DiscProbeResult disc_probe(const fs::path& chosen, const std::string& expected_serial, u32 expected_crc,
                           int compare_crc, int compute_crc, const DiscRequirement* requirement) {
    DiscProbeResult r;
    // Without a requirement this stays 1 unless neither the TOC nor the image could be opened.
    r.netplay_ok = 1;
    r.serial_expected = expected_serial.empty() ? 0 : 1;
    r.crc_check = compare_crc ? 1 : 0;
    const MountResult mount = disc_resolve_mount(chosen);
    r.from_cue = mount.from_cue;
    r.fell_back = mount.fell_back;
    r.switched_to_cue = mount.switched_to_cue;

    // Sector access uses mount_path, which may be a cue sheet; probe_file reads data_path, the
    // payload behind it.
    probe_toc(r, mount.mount_path);
    std::string ext = mount.mount_path.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".chd") probe_chd(r, mount.mount_path, expected_serial, expected_crc, compute_crc);
    else probe_file(r, mount, expected_serial, expected_crc, compute_crc);

    // Both branches end here: a CHD is held to the requirement as well.
    if (requirement) disc_netplay_check(r, *requirement);
    else if (!r.toc_opened && !r.image_opened) r.netplay_ok = 0;
    return r;
}

// The tests run in order and the first failure supplies the message. Result and message are reset
// at the start, so one probe result can be checked against several requirements.
void disc_netplay_check(DiscProbeResult& r, const DiscRequirement& req) {
    r.netplay_ok = 1;
    r.netplay_message.clear();
    char text[160];
    if (!r.toc_opened) {
        r.netplay_message = "Disc TOC could not be opened for netplay.";
    } else if (req.require_full_cue && (r.fell_back || !r.from_cue)) {
        r.netplay_message =
            "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.";
    } else if (req.required_tracks > 0 && req.required_tracks != r.tracks) {
        std::snprintf(text, sizeof text,
                      "Disc has %d track(s); netplay requires %d (use the supported multi-track .cue dump).", r.tracks,
                      req.required_tracks);
        r.netplay_message = text;
    } else if (req.check_leadout && r.leadout != req.required_leadout) {
        std::snprintf(text, sizeof text, "Disc lead-out LBA %u != required %u.", r.leadout, req.required_leadout);
        r.netplay_message = text;
    } else if (!req.required_fingerprint.empty() && req.required_fingerprint != r.toc_fingerprint) {
        r.netplay_message = "Disc TOC fingerprint does not match this build's required dump.";
    } else {
        return;
    }
    r.netplay_ok = 0;
}

// Only the first four characters decide, in either case: slus-01234 gives NTSC-U. A short or
// unlisted prefix gives an empty string.
std::string disc_region_from_serial(const std::string& serial) {
    if (serial.size() < 4) return {};
    const std::string p = upper(serial.substr(0, 4));
    for (const char* s : {"SCUS", "SLUS", "LSP9"})
        if (p == s) return "NTSC-U";
    for (const char* s : {"SCES", "SLES", "SCED", "SLED"})
        if (p == s) return "PAL";
    for (const char* s : {"SCPS", "SLPS", "SLPM", "SCPM", "ESPM"})
        if (p == s) return "NTSC-J";
    return {};
}

// Works on a boot file or on raw disc bytes: after each cdrom: marker it takes a path and accepts
// it only if it yields four letters and five digits. From cdrom:\SLUS_012.34;1 it returns
// SLUS-01234.
std::string disc_serial_from_boot_text(const u8* bytes, size_t length) {
    if (!bytes) return {};
    // Adding to i instead of subtracting from length keeps inputs under 6 bytes from wrapping
    // around.
    for (size_t i = 0; i + 6 < length; ++i) {
        bool match = true;
        for (size_t k = 0; k < 6 && match; ++k) match = std::tolower(bytes[i + k]) == "cdrom:"[k];
        if (!match) continue;
        size_t j = i + 6;
        while (j < length && (bytes[j] == '\\' || bytes[j] == '/')) ++j;
        std::string collected;
        // The cap of 33 characters stops a chance match in binary data from collecting without
        // end.
        while (j < length && collected.size() < 33) {
            const u8 c = bytes[j];
            if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
            collected.push_back(static_cast<char>(c));
            ++j;
        }
        // Folders before the file name are dropped, so only the name itself is tested.
        const size_t sep = collected.find_last_of("\\/");
        if (sep != std::string::npos) collected.erase(0, sep + 1);
        std::string alnum;
        for (char c : collected)
            if (std::isalnum(static_cast<unsigned char>(c))) alnum.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        // A marker that leads to no serial is not final; the search goes on at the next byte.
        if (alnum.size() < 9) continue;
        bool letters = true, digits = true;
        for (int k = 0; k < 4; ++k) letters = letters && std::isalpha(static_cast<unsigned char>(alnum[k]));
        for (int k = 4; k < 9; ++k) digits = digits && alnum[k] >= '0' && alnum[k] <= '9';
        if (letters && digits) return alnum.substr(0, 4) + "-" + alnum.substr(4, 5);
    }
    return {};
}

// An empty text is refused, since a search for it would succeed at once. So is text with bytes
// above 0x7F, which leaves plain ASCII matching.
bool disc_buffer_contains(const u8* bytes, size_t length, const std::string& text) {
    if (!bytes || text.empty() || text.size() > length) return false;
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    const u8* end = bytes + length;
    return std::search(bytes, end, text.begin(), text.end(),
                       [](u8 a, char b) { return a == static_cast<u8>(b); }) != end;
}
