// Donor media checks: files, cartridge images in every byte order, and the
// data track of a disc image (raw, 2048-byte, the demo disc), with every
// message; and a seeded mutation run over small images.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "fixture_missing.h"
#include "fuzz_loop.h"
#include "manifest_support.h"
#include "media/disc_image.h"
#include "mods/donor_media.h"
#include "mods/package_files.h"

namespace fs = std::filesystem;

namespace donor_media_test {

using namespace KelvaneV4;
using Bytes = std::vector<u8>;

// Tests verify_donor_media, which compares a file, cartridge image or disc data track with a
// declared size and SHA-256 and hands back its normalised bytes. Small images are built in memory,
// stored in a scratch folder in several forms and passed through check, which also holds the
// function to its contract: success gives bytes and no message, failure a message and no bytes.
// The expected digest is taken from the normalised content, so differently stored copies of the
// same data must give one result. The closing test repeats the contract on randomly damaged
// images.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// (ok, message) of one check; the donor bytes when it passed.
struct Outcome {
    bool ok;
    std::string message;
    Bytes content;
};

Outcome check(const fs::path& path, const std::string& format, u64 size, const std::string& sha256) {
    // The donor and the message both start with old content, so a call that fails without clearing
    // the donor, or passes without clearing the message, is noticed.
    ModDonorBytes donor = std::make_shared<const Bytes>(Bytes{1});  // released first thing
    std::string error = "stale";
    const bool ok = verify_donor_media(path, format, size, sha256, donor, &error);
    EXPECT_EQ(ok, donor != nullptr);
    EXPECT_EQ(ok, error.empty());
    // The content is copied out, so an Outcome does not depend on the donor's lifetime.
    return {ok, error, donor ? *donor : Bytes{}};
}

// A 64-byte cartridge image, big-endian, and its two other stored forms.
Bytes cartridge() {
    Bytes rom(64);
    const u8 head[4] = {0x80, 0x37, 0x12, 0x40};
    std::memcpy(rom.data(), head, 4);
    // The factor 7 is odd, so the 60 bytes all differ from one another and a wrong swap shows:
    // byte 4 is 29, byte 5 is 36, and byte 37 wraps to 4.
    for (size_t i = 4; i < rom.size(); ++i) rom[i] = static_cast<u8>(i * 7 + 1);
    return rom;
}
Bytes swapped_pairs(Bytes b) {
    // 80 37 12 40 becomes 37 80 40 12.
    for (size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
    return b;
}
Bytes little_words(Bytes b) {
    // 80 37 12 40 becomes 40 12 37 80, the whole 32-bit word reversed.
    for (size_t i = 0; i + 3 < b.size(); i += 4) {
        std::swap(b[i], b[i + 3]);
        std::swap(b[i + 1], b[i + 2]);
    }
    return b;
}

// The user data of sector k of the synthetic discs.
Bytes user_data(u32 k, u32 volume_sectors) {
    Bytes data(2048);
    // The sector number shifts the pattern: sector 0 starts with 0 and sector 1 with 31, so
    // sectors taken in the wrong order change the digest.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(k * 31 + i);
    // Sector 16 is where ISO 9660 places the first volume descriptor: type 1, the text CD001,
    // version 1.
    if (k == 16) {
        std::fill(data.begin(), data.end(), 0);
        data[0] = 1;
        std::memcpy(&data[1], "CD001", 5);
        data[6] = 1;
        // The volume size is stored twice, little-endian at 80 to 83 and big-endian at 84 to 87.
        // For 20 sectors, bytes 80 and 87 are 20 and the rest 0.
        for (int i = 0; i < 4; ++i) {
            data[80 + i] = static_cast<u8>(volume_sectors >> (8 * i));
            data[87 - i] = static_cast<u8>(volume_sectors >> (8 * i));
        }
        // Block size 2048 in both byte orders: bytes 128 to 131 read 00 08 08 00.
        data[129] = 0x08;
        data[130] = 0x08;
    }
    return data;
}

// A raw sector: sync, header with the mode, (sub-header,) user data.
Bytes raw_sector(u32 k, const Bytes& data, u8 mode) {
    Bytes raw(2352, 0);
    // The sync pattern is ten FF bytes between two zeros; bytes 0 and 11 keep the zero of the
    // fill.
    std::fill(raw.begin() + 1, raw.begin() + 11, 0xFF);
    // Header times start at two seconds, so sector 0 is stamped 00:02:00.
    const u32 lba = k + 150;
    auto bcd = [](u32 v) { return static_cast<u8>((v / 10) << 4 | (v % 10)); };
    raw[12] = bcd(lba / 4500);
    raw[13] = bcd(lba / 75 % 60);
    raw[14] = bcd(lba % 75);
    raw[15] = mode;
    // Mode 1 has user data right after the 16-byte header; other modes here leave 8 bytes for the
    // sub-header, which stays zero.
    std::memcpy(&raw[mode == 1 ? 16 : 24], data.data(), 2048);
    return raw;
}

struct Disc {
    fs::path path;
    Bytes content;  // the expected normalised content
};

// A single-track image of `sectors` sectors whose descriptor says `volume`.
Disc make_disc(const ModScratch& scratch, const std::string& name, u32 sectors, u32 volume, bool raw = true,
               u8 mode = 2) {
    std::string file;
    Disc disc{scratch.dir() / name, {}};
    for (u32 k = 0; k < sectors; ++k) {
        const Bytes data = user_data(k, volume);
        // Gathered before the raw framing is added, so raw and 2048-byte images of the same volume
        // have equal content.
        disc.content.insert(disc.content.end(), data.begin(), data.end());
        // Sector 0 is mode 1 whatever mode is asked for. The default image therefore mixes user
        // data at offsets 16 and 24, and the mode 0 image still begins with a data sector.
        const Bytes stored = raw ? raw_sector(k, data, k == 0 ? 1 : mode) : data;
        file.append(stored.begin(), stored.end());
    }
    scratch.write(name, file);
    return disc;
}

TEST(DonorMedia, CartridgeImagesInEveryByteOrder) {
    ModScratch scratch;
    const Bytes rom = cartridge();
    const std::string digest = sha256_hex(rom);
    for (const Bytes& stored : {rom, swapped_pairs(rom), little_words(rom)}) {
        const fs::path path = scratch.write("rom.n64", text_of(stored));
        const Outcome o = check(path, "n64-rom", 64, digest);
        EXPECT_TRUE(o.ok) << o.message;
        EXPECT_EQ(o.content, rom);
    }
    // The digest is of the big-endian form, never of the file as stored.
    const fs::path swapped = scratch.write("swapped.v64", text_of(swapped_pairs(rom)));
    EXPECT_EQ(check(swapped, "n64-rom", 64, sha256_hex(swapped_pairs(rom))).message, "donor SHA-256 does not match");
}

TEST(DonorMedia, FileAndCartridgeMessages) {
    ModScratch scratch;
    const Bytes rom = cartridge();
    const std::string digest = sha256_hex(rom);
    Bytes odd = rom;
    // Turns the first word into 12 37 12 40, which is none of the three stored forms.
    odd[0] = 0x12;
    const fs::path good = scratch.write("rom.z64", text_of(rom));
    const fs::path missing = scratch.dir() / "absent.bin";
    std::string upper = digest;
    // Flips the case of the first letter in the digest, such as a to A. The value stays the same,
    // but capitals are refused.
    upper[std::distance(upper.begin(), std::find_if(upper.begin(), upper.end(), ::isalpha))] ^= 0x20;
    // The 62 and 66 byte images declare their true size, so they get past the size comparison to
    // the ROM's own rule. An empty message means success.
    struct Case {
        const char* name;
        fs::path path;
        std::string format;
        u64 size;
        std::string sha256;
        std::string message;
    } cases[] = {
        {"62 bytes", scratch.write("62.z64", text_of(Bytes(rom.begin(), rom.begin() + 62))), "n64-rom", 62, digest,
         "invalid N64 ROM size"},
        {"66 bytes", scratch.write("66.z64", text_of(rom) + "xx"), "n64-rom", 66, digest, "invalid N64 ROM size"},
        {"68 bytes declared as 64: the size first", scratch.write("68.z64", text_of(rom) + "xxxx"), "n64-rom", 64,
         digest, "donor file size does not match"},
        {"an unknown first word", scratch.write("odd.z64", text_of(odd)), "n64-rom", 64, digest,
         "unrecognized N64 ROM byte order"},
        {"an upper-case digit", good, "n64-rom", 64, upper, "invalid donor size or SHA-256"},
        {"size 0", good, "file", 0, digest, "invalid donor size or SHA-256"},
        {"size 512 MiB + 1", good, "file", 536870913, digest, "invalid donor size or SHA-256"},
        {"size 512 MiB is a valid declaration", good, "file", 536870912, digest, "donor file size does not match"},
        {"a file one byte longer", scratch.write("long.bin", "abcd"), "file", 3,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "donor file size does not match"},
        {"the file system's own text", missing, "file", 3, digest, "No such file or directory"},
        {"a format in capitals", good, "PSX-DISC", 64, digest, "unsupported donor media format"},
        {"a plain file", scratch.write("abc.bin", "abc"), "file", 3,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ""},
    };
    for (const Case& c : cases) {
        const Outcome o = check(c.path, c.format, c.size, c.sha256);
        EXPECT_EQ(o.message, c.message) << c.name;
    }
}

TEST(DonorMedia, DiscDataTracks) {
    ModScratch scratch;
    // 20 sectors with a descriptor that says 20 give 20 * 2048 = 40960 bytes of content.
    const Disc disc = make_disc(scratch, "disc.bin", 20, 20);
    const std::string digest = sha256_hex(disc.content);
    const Outcome raw = check(disc.path, "psx-disc", 40960, digest);
    EXPECT_TRUE(raw.ok) << raw.message;
    EXPECT_EQ(raw.content, disc.content);

    // The same volume stored with 2048-byte sectors gives the same content.
    const Disc cooked = make_disc(scratch, "disc.iso", 20, 20, false);
    const Outcome user = check(cooked.path, "psx-disc", 40960, digest);
    EXPECT_TRUE(user.ok) << user.message;

    // The 17-sector image declares a volume of 16, which would end before its own descriptor at
    // sector 16; it is refused although the declared 32768 bytes agree with it.
    struct Case {
        const char* name;
        Disc disc;
        u64 size;
        std::string message;
    } cases[] = {
        {"the descriptor one sector short", make_disc(scratch, "short.bin", 20, 19), 40960,
         "donor data-track size does not match"},
        {"a declared size that is not the track", disc, 40960 - 2048, "donor data-track size does not match"},
        {"fewer than 17 sectors", make_disc(scratch, "tiny.bin", 17, 16), 16 * 2048,
         "donor data-track size does not match"},
        {"a sector that is no data", make_disc(scratch, "mode0.bin", 20, 20, true, 0), 40960,
         "donor volume contains a non-data sector"},
        {"a mode 1 volume", make_disc(scratch, "mode1.bin", 20, 20, true, 1), 40960, ""},
        {"no disc there", Disc{scratch.dir() / "absent.cue", {}}, 40960, "cannot open donor disc"},
    };
    for (const Case& c : cases) {
        // Failing cases get a well-formed digest that does not belong to them, so the expected
        // message also shows that its check is reported ahead of the digest. The mode 1 volume
        // passes with the mode 2 digest, as the user data is the same.
        const Outcome o = check(c.disc.path, "psx-disc", c.size, c.message.empty() ? digest : std::string(64, 'a'));
        EXPECT_EQ(o.message, c.message.empty() ? "" : c.message) << c.name;
    }

    // Sector 16 that is no 2048-byte ISO 9660 descriptor.
    Disc bad = make_disc(scratch, "bad.bin", 20, 20);
    {
        std::fstream f(bad.path, std::ios::in | std::ios::out | std::ios::binary);
        // Byte 129 is the high byte of the little-endian block size: 00 08 becomes 00 04. The
        // inner block closes the stream, so the change is in the file before the check opens it.
        f.seekp(16 * 2352 + 24 + 129);
        f.put(0x04);  // a 1,024-byte block size
    }
    EXPECT_EQ(check(bad.path, "psx-disc", 40960, digest).message, "donor disc is not a 2048-byte ISO9660 volume");
}

#ifdef KELVANE_DEMO_DISC
// The demo disc: a data track, then CD audio behind a two-second pregap.
TEST(DonorMedia, DemoDiscDataTrackEndsAtTheAudioPregap) {
    DiscImage image;
    disc_image_init(image);
    ASSERT_TRUE(disc_image_open(image, KELVANE_DEMO_DISC));
    ASSERT_EQ(disc_image_track_count(image), 2u);
    // Both positions are read before the image is released. Index 0 of track 2 is the start of the
    // pregap, index 1 the start of the audio.
    const u32 pregap = disc_image_track_index0(image, 2);
    const u32 audio = disc_image_track_start(image, 2);
    disc_image_release(image);
    ASSERT_LT(pregap, audio);

    // The expected content straight from the BIN: user data at offset 24 of
    // each mode 2 sector.
    const fs::path bin = fs::path(KELVANE_DEMO_DISC).replace_extension(".bin");
    std::ifstream file(bin, std::ios::binary);
    Bytes content(u64(pregap) * 2048);
    for (u32 k = 0; k < pregap; ++k) {
        char raw[2352];
        // Reads one raw sector after another from the start of the BIN, so k is also the sector's
        // place in the file.
        ASSERT_TRUE(file.read(raw, sizeof raw));
        std::memcpy(&content[u64(k) * 2048], raw + 24, 2048);
    }
    const std::string digest = sha256_hex(content);
    const Outcome o = check(KELVANE_DEMO_DISC, "psx-disc", content.size(), digest);
    EXPECT_TRUE(o.ok) << o.message;
    // Counting the pregap as part of the data track makes the declared size too large.
    EXPECT_EQ(check(KELVANE_DEMO_DISC, "psx-disc", u64(audio) * 2048, digest).message,
              "donor data-track size does not match");

    // The data track stored with 2048-byte sectors gives the same content.
    ModScratch scratch;
    const fs::path iso = scratch.write("demo.iso", text_of(content));
    const Outcome cooked = check(iso, "psx-disc", content.size(), digest);
    EXPECT_TRUE(cooked.ok) << cooked.message;

    // A copy whose descriptor is one sector short.
    const fs::path copy = scratch.dir() / "short.bin";
    fs::copy_file(bin, copy);
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    u8 volume[8];
    // The eight bytes of the volume size in sector 16, at 16 * 2352 + 24 + 80 = 37736.
    f.seekg(16 * 2352 + 24 + 80);
    f.read(reinterpret_cast<char*>(volume), 8);
    const u32 v = u32(volume[0]) | u32(volume[1]) << 8 | u32(volume[2]) << 16 | u32(volume[3]) << 24;
    ASSERT_EQ(v, pregap);  // the volume is exactly the data track
    const u32 shorter = v - 1;
    // Both byte orders are rewritten, so the two copies agree and the size itself is what is
    // wrong.
    for (int i = 0; i < 4; ++i) {
        volume[i] = static_cast<u8>(shorter >> (8 * i));
        volume[7 - i] = static_cast<u8>(shorter >> (8 * i));
    }
    // A stream that has just been read needs a seek before it may write, and the position has
    // moved on by 8 as well.
    f.seekp(16 * 2352 + 24 + 80);
    f.write(reinterpret_cast<const char*>(volume), 8);
    // Closed by hand, because the stream outlives the check below and its data must be in the file
    // by then.
    f.close();
    EXPECT_EQ(check(copy, "psx-disc", content.size(), digest).message, "donor data-track size does not match");
}
#else
FIXTURE_MISSING(DonorMediaDemoDisc, "the demo disc (KELVANE_DEMO_DISC)")
#endif

TEST(DonorMediaFuzz, MutatedImagesEndInSuccessOrOneMessage) {
    ModScratch scratch;
    // 18 sectors are one more than the smallest volume that holds the descriptor, which keeps the
    // runs short.
    const Disc disc = make_disc(scratch, "seed.bin", 18, 18);
    const std::string disc_digest = sha256_hex(disc.content);
    std::string disc_bytes;
    {
        std::ifstream f(disc.path, std::ios::binary);
        disc_bytes.assign(std::istreambuf_iterator<char>(f), {});
    }
    const Bytes rom = cartridge();
    const std::string rom_digest = sha256_hex(rom);
    FuzzLoop loop(60, 6301);
    // The edits come from the loop's seed alone, so the same seed repeats the same images.
    std::mt19937 rng(loop.seed());
    while (loop.next()) {
        const bool on_disc = rng() % 2 == 0;
        std::string bytes = on_disc ? disc_bytes : text_of(rng() % 2 ? rom : little_words(rom));
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // Aim at the places the check reads: headers, the descriptor, the first word.
            size_t at = on_disc ? (rng() % 3 == 0 ? 16 * 2352 + 24 + rng() % 136 : (rng() % 18) * 2352 + rng() % 24)
                                : rng() % 8;
            // One edit in five may land anywhere, including user data that only the digest covers.
            if (rng() % 5 == 0) at = rng() % bytes.size();
            bytes[at] = static_cast<char>(rng());
        }
        // About one image in seven is cut to a random shorter length, which may be 0.
        if (rng() % 7 == 0) bytes.resize(rng() % bytes.size());
        const fs::path path = scratch.write(on_disc ? "m.bin" : "m.z64", bytes);
        ModDonorBytes donor;
        std::string error;
        const bool ok = on_disc ? verify_donor_media(path, "psx-disc", disc.content.size(), disc_digest, donor, &error)
                                : verify_donor_media(path, "n64-rom", 64, rom_digest, donor, &error);
        // Which message comes back is left open. An edit may write the byte that was there
        // already, so success is possible too, and then the content must have its full size.
        EXPECT_EQ(ok, donor != nullptr);
        EXPECT_EQ(ok, error.empty());
        if (ok) EXPECT_EQ(donor->size(), on_disc ? disc.content.size() : 64u);
    }
}

}  // namespace donor_media_test
