/*
 * Loads donor content into memory in one normalised form per format and accepts it only when size
 * and SHA-256 both match. verify_donor_media picks the reader; the readers and the sector helper
 * report trouble by throwing, and verify_donor_media turns that into a false return with the
 * message. The digest is taken last, over the normalised bytes, so dumps of one ROM in different
 * byte orders match the same value.
 */
#include "mods/donor_media.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "media/disc_image.h"
#include "mods/package_files.h"

namespace fs = std::filesystem;

namespace KelvaneV4 {

namespace {

constexpr u64 N64_SIZE_LIMIT = 0x4000000;
constexpr u32 SECTOR = 2048;
constexpr u32 RAW_SECTOR = 2352;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

u32 read_be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u32 read_le32(const u8* p) { return u32(p[3]) << 24 | u32(p[2]) << 16 | u32(p[1]) << 8 | p[0]; }

std::vector<u8> read_donor_file(const fs::path& path, const std::string& format, u64 size) {
    std::error_code ec;
    const u64 actual = fs::file_size(path, ec);
    if (ec) fail(ec.message());
    if (actual != size) fail("donor file size does not match");
    const bool n64 = format == "n64-rom";
    if (n64 && (size < 64 || size > N64_SIZE_LIMIT || size % 4 != 0)) fail("invalid N64 ROM size");

    std::vector<u8> bytes(size);
    std::ifstream file(path, std::ios::binary);
    // The size was taken before the file was opened, so peek confirms that nothing follows the
    // expected bytes; a file that has grown since is refused.
    if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)) ||
        file.peek() != std::ifstream::traits_type::eof())
        fail("cannot read complete donor file");
    if (!n64) return bytes;

    switch (read_be32(bytes.data())) {
    case 0x80371240: break;
    // Swapping each pair turns 37 80 40 12 into 80 37 12 40, the order of the first case.
    case 0x37804012:
        for (u64 i = 0; i + 1 < size; i += 2) std::swap(bytes[i], bytes[i + 1]);
        break;
    case 0x40123780:
        // Reversing each word turns 40 12 37 80 into 80 37 12 40. The size is a multiple of 4 by
        // the check above, so no tail is left over.
        for (u64 i = 0; i + 3 < size; i += 4) {
            std::swap(bytes[i], bytes[i + 3]);
            std::swap(bytes[i + 1], bytes[i + 2]);
        }
        break;
    default: fail("unrecognized N64 ROM byte order");
    }
    return bytes;
}

// Closes the image on every way out.
struct OpenDisc {
    DiscImage image;
    OpenDisc() { disc_image_init(image); }
    ~OpenDisc() { disc_image_release(image); }
};

std::vector<u8> read_donor_disc(const fs::path& path, u64 size) {
    OpenDisc disc;
    DiscImage& image = disc.image;
    if (!disc_image_open(image, path)) fail("cannot open donor disc");

    u8 pvd[SECTOR] = {};
    donor_read_user_sector(image, 16, pvd);
    static constexpr u8 block_size[4] = {0x00, 0x08, 0x08, 0x00};
    // The primary volume descriptor has type 1, the mark CD001 and version 1. Its block size,
    // 0x0800, is stored little-endian and then big-endian, hence 00 08 08 00.
    if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0 || pvd[6] != 1 ||
        std::memcmp(pvd + 128, block_size, 4) != 0)
        fail("donor disc is not a 2048-byte ISO9660 volume");

    // The data track ends where index 0 of track 2 begins, or at the lead-out when there is no
    // second track.
    const u64 track_sectors =
        disc_image_track_count(image) < 2 ? disc_image_leadout(image) : disc_image_track_index0(image, 2);
    const u32 volume = read_le32(pvd + 80);
    // The two byte orders of the volume size must agree. The volume may be larger than the data
    // track but not smaller, and 17 sectors is the least that contains sector 16. A track of 20000
    // sectors needs a declared size of 40960000.
    if (disc_image_track_is_audio(image, 1) || disc_image_track_start(image, 1) != 0 ||
        read_be32(pvd + 84) != volume || volume < track_sectors || track_sectors < 17 ||
        track_sectors * SECTOR != size)
        fail("donor data-track size does not match");

    std::vector<u8> bytes(size);
    for (u64 k = 0; k < track_sectors; ++k) donor_read_user_sector(image, static_cast<u32>(k), &bytes[k * SECTOR]);
    return bytes;
}

}  // namespace

void donor_read_user_sector(DiscImage& image, u32 sector, u8* dest) {
    u8 raw[RAW_SECTOR] = {};
    if (disc_image_read_raw(image, sector, raw)) {
        // The mode byte follows 12 sync bytes and a 3-byte address. Mode 1 data starts right after
        // it at 16; mode 2 puts an 8-byte subheader first, so its data starts at 24.
        switch (raw[15]) {
        case 1: std::memcpy(dest, raw + 16, SECTOR); return;
        case 2: std::memcpy(dest, raw + 24, SECTOR); return;
        default: fail("donor volume contains a non-data sector");
        }
    }
    if (!disc_image_read_sector(image, sector, dest)) fail("cannot read donor volume sector");
}

bool verify_donor_media(const fs::path& path, const std::string& format, u64 size, const std::string& sha256,
                        ModDonorBytes& donor, std::string* error) {
    donor.reset();
    if (error) error->clear();
    try {
        if (size < 1 || size > MOD_DONOR_SIZE_LIMIT || !is_lowercase_sha256(sha256))
            fail("invalid donor size or SHA-256");
        std::vector<u8> bytes;
        if (format == "file" || format == "n64-rom")
            bytes = read_donor_file(path, format, size);
        else if (format == "psx-disc")
            bytes = read_donor_disc(path, size);
        else
            fail("unsupported donor media format");
        if (sha256_hex(bytes) != sha256) fail("donor SHA-256 does not match");
        donor = std::make_shared<const std::vector<u8>>(std::move(bytes));
        return true;
    } catch (const std::exception& e) {  // our messages, and the stream library's
        if (error) *error = e.what();
        return false;
    }
}

}  // namespace KelvaneV4
