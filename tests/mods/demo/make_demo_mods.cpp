// Lays out the demo mods folder from the templates beside this file, filling
// in what only the build knows: the demo disc's digests, the offset and bytes
// of one of its files, guard bytes of the demo executable at addresses from
// its link map, and the VCDIFF delta to a copy of the disc with one sector
// changed.
//
//   make_demo_mods variant DEMO_BIN OUT_BIN
//       writes the copy of the disc image with one data sector changed
//   make_demo_mods layout TEMPLATES OUT DEMO_CUE DEMO_EXE DEMO_MAP VARIANT DELTA
//       writes OUT/installed/<id>/<version>/... and OUT/state.toml
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/hash/hash.h"
#include "media/disc_image.h"
#include "media/iso9660.h"
#include "mods/donor_media.h"
#include "mods/package_files.h"

namespace fs = std::filesystem;
using namespace KelvaneV4;

namespace {

// Prepares test data for the demo mods in two separate runs. The variant run alters one sector of
// the disc image; the layout run takes that image and the delta to it, measures the disc, the
// executable and the delta, and collects the results as text in one map. The map then fills the
// @KEY@ tokens of the templates as they are copied into a fresh output tree. The helpers report
// trouble through die, which ends the process with status 1, so their callers use the results
// directly.
constexpr u32 kSector = 2352;
constexpr u32 kChangedSector = 20;  // a data sector of the demo disc past its descriptors
// Names both the file looked up on the disc and its inverted copy in the overlay package, so the
// two agree.
constexpr const char* kOverlayFile = "SFX.VAG";

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "make_demo_mods: %s\n", message.c_str());
    std::exit(1);
}

std::vector<u8> read_all(const fs::path& path) {
    std::vector<u8> bytes;
    std::string why;
    if (!read_file_bytes(path, bytes, &why)) die(why);
    return bytes;
}

void write_all(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) die("cannot write " + path.string());
}

std::string hex_word(u64 value) {
    char text[24];
    // The longest result, 0x with 16 digits and the terminator, takes 19 of the 24 bytes. Digits
    // are upper case and not padded.
    std::snprintf(text, sizeof text, "0x%" PRIX64, value);
    return text;
}

u32 read_le32(const std::vector<u8>& b, size_t at) {
    // A byte is widened to u32 before its shift, since one promoted to int could overflow at <<
    // 24. Bytes 78 56 34 12 give 0x12345678. Callers make sure that at + 3 lies inside b.
    return u32(b[at]) | u32(b[at + 1]) << 8 | u32(b[at + 2]) << 16 | u32(b[at + 3]) << 24;
}

int variant(const fs::path& bin, const fs::path& out) {
    std::vector<u8> bytes = read_all(bin);
    // User data follows 24 bytes of sync, header and sub-header in a raw mode 2 sector: 20 * 2352
    // + 24 = 47064, so the image needs at least 49112 bytes.
    const size_t at = size_t(kChangedSector) * kSector + 24;
    if (bytes.size() < at + 2048) die(bin.string() + " is too short");
    // XOR with a non-zero constant changes all 2048 bytes (0x00 becomes 0x5A) and keeps the image
    // size.
    for (size_t i = 0; i < 2048; ++i) bytes[at + i] ^= 0x5A;
    write_all(out, std::string(bytes.begin(), bytes.end()));
    return 0;
}

// The guest address of `symbol` in a GNU ld map.
u32 map_symbol(const fs::path& map, const std::string& symbol) {
    std::ifstream in(map);
    // Accepts a line with nothing but an address and the symbol, such as "  0x80010000   main";
    // assignments and section lines have more on them and do not match. A 16-digit address is cut
    // to its low 32 bits.
    const std::regex line("^\\s+0x([0-9a-fA-F]+)\\s+" + symbol + "\\s*$");
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
        if (std::regex_match(text, m, line)) return static_cast<u32>(std::stoull(m[1].str(), nullptr, 16));
    die("no " + symbol + " in " + map.string());
}

struct Exe {
    u32 text_address = 0;
    std::vector<u8> text;
    // Copies bytes by their distance from the load address: 0x80010008 in a text loaded at
    // 0x80010000 is offset 8.
    std::vector<u8> at(u32 address, u32 count) const {
        const u32 offset = address - text_address;
        if (address < text_address || offset + count > text.size()) die("address outside the executable's text");
        return {text.begin() + offset, text.begin() + offset + count};
    }
};

Exe read_exe(const fs::path& path) {
    const std::vector<u8> file = read_all(path);
    // The size test comes first, so that the eight magic bytes are there to compare.
    if (file.size() < 0x800 || std::string(file.begin(), file.begin() + 8) != "PS-X EXE") die("not a PS-X EXE");
    Exe exe;
    exe.text_address = read_le32(file, 0x18);
    const u32 size = read_le32(file, 0x1C);
    // Widened to u64 so that a huge size in the header cannot wrap the sum and pass. Bytes of the
    // file past the declared size stay out of the text.
    if (file.size() < 0x800 + u64(size)) die("executable text cut short");
    exe.text.assign(file.begin() + 0x800, file.begin() + 0x800 + size);
    return exe;
}

// The first LUI r,hi followed by ORI r,r,lo (r not zero); 0 when none.
u32 find_lui_ori(const Exe& exe) {
    for (size_t i = 0; i + 8 <= exe.text.size(); i += 4) {
        const u32 lui = read_le32(exe.text, i);
        const u32 ori = read_le32(exe.text, i + 4);
        const u32 rt = (lui >> 16) & 31;
        // Opcodes 0x0F and 0x0D are LUI and ORI. ORI's source and target must both be LUI's
        // target, as in 3C048001 then 34848000 for register 4, so that the pair builds one 32-bit
        // constant.
        if (lui >> 26 == 0x0F && ori >> 26 == 0x0D && rt != 0 && ((ori >> 21) & 31) == rt && ((ori >> 16) & 31) == rt)
            return exe.text_address + static_cast<u32>(i);
    }
    return 0;
}

std::string fill(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        const std::string token = "@" + key + "@";
        // The search resumes behind the inserted value, so a value holding its own token could not
        // loop forever.
        for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
            text.replace(at, token.size(), value);
    }
    // Two '@' left anywhere count as an unfilled token, while a lone one passes. Neither templates
    // nor inserted values may therefore leave two of their own in one file.
    if (const size_t left = text.find('@'); left != std::string::npos && text.find('@', left + 1) != std::string::npos)
        die("unfilled placeholder near: " + text.substr(left, 40));
    return text;
}

int layout(const fs::path& templates, const fs::path& out, const fs::path& cue, const fs::path& exe_path,
           const fs::path& map, const fs::path& variant_bin, const fs::path& delta) {
    std::map<std::string, std::string> v;
    // The image must sit beside the cue sheet under the same base name.
    const fs::path bin = fs::path(cue).replace_extension(".bin");
    const std::vector<u8> disc = read_all(bin);
    v["DISC_SHA256"] = sha256_hex(disc);
    v["DEMO_CUE"] = fs::absolute(cue).string();

    // One file of the disc, its bytes inverted.
    DiscImage image;
    disc_image_init(image);
    if (!disc_image_open(image, cue)) die("cannot open " + cue.string());
    IsoDirEntry entry;
    if (!disc_image_find_file(image, kOverlayFile, &entry)) die(std::string("no ") + kOverlayFile + " on the disc");
    std::vector<u8> original(disc_image_file_size(image, kOverlayFile));
    disc_image_read_file(image, kOverlayFile, original.data(), original.size());
    // The data track ends where index 0 of track 2 starts. This is read before the release because
    // the donor digest further down needs it.
    const u32 data_sectors = disc_image_track_index0(image, 2);
    disc_image_release(image);
    std::vector<u8> payload = original;
    for (u8& b : payload) b = static_cast<u8>(~b);
    // Counted in 2048-byte user data, not raw sectors: LBA 24 gives 0xC000.
    v["OVERLAY_OFFSET"] = hex_word(u64(entry.lba) * 2048);
    v["OVERLAY_SHA256"] = sha256_hex(payload);
    v["OVERLAY_EXPECTED_SHA256"] = sha256_hex(original);

    // Guard bytes of the demo executable.
    const Exe exe = read_exe(exe_path);
    const u32 main_address = map_symbol(map, "main");
    v["MAIN_ADDRESS"] = hex_word(main_address);
    v["MAIN_BYTES"] = hex_bytes(exe.at(main_address, 4));
    std::vector<u8> inverted = exe.at(main_address, 4);
    for (u8& b : inverted) b = static_cast<u8>(~b);
    v["MAIN_INVERTED"] = hex_bytes(inverted);
    const std::vector<u8> second = exe.at(main_address + 4, 4);
    v["SECOND_ADDRESS"] = hex_word(main_address + 4);
    v["SECOND_BYTES"] = hex_bytes(second);
    // Flipping bit 0 keeps the number within a byte: 0x20 gives 33, 0x21 gives 32.
    v["COUNT_DEFAULT"] = std::to_string(second[0] ^ 1);  // differs from the byte there
    const std::vector<u8> third = exe.at(main_address + 8, 4);
    v["THIRD_ADDRESS"] = hex_word(main_address + 8);
    v["THIRD_BYTES"] = hex_bytes(third);
    v["THIRD_PIECE"] = hex_bytes(std::vector<u8>{static_cast<u8>(~third[1])});
    std::string lui_patch;
    // Without such a pair the value stays empty but is still entered in the map, so fill removes
    // the token instead of stopping on it.
    if (const u32 pair = find_lui_ori(exe)) {
        const std::vector<u8> bytes = exe.at(pair, 8);
        // LUI holds the upper half and ORI the lower: 3C048001 and 34848000 give 0x80018000, or
        // 2147581952, and the default becomes 2147581956.
        const u32 value = (read_le32(bytes, 0) & 0xFFFF) << 16 | (read_le32(bytes, 4) & 0xFFFF);
        lui_patch = "[[option]]\nfeature = \"tweaks\"\nid = \"base\"\nlabel = \"Base address\"\ntype = \"integer\"\n"
                    "min = 0\nmax = 4294967295\ndefault = " + std::to_string(value + 4) +
                    "\n\n[[patch]]\nfeature = \"tweaks\"\ntarget = \"main_exe\"\naddress = " + hex_word(pair) +
                    "\nexpected = \"" + hex_bytes(bytes) +
                    "\"\nreplace_from = {option = \"base\", encoding = \"mips_lui_ori_u32\"}\n";
    }
    v["LUI_PATCH"] = lui_patch;

    // The derived disc.
    const std::vector<u8> changed = read_all(variant_bin);
    u64 delta_size = 0;
    std::string delta_digest, why;
    if (!file_sha256_hex(delta, delta_size, delta_digest, &why)) die(why);
    v["DELTA_SHA256"] = delta_digest;
    v["VARIANT_SIZE"] = std::to_string(changed.size());
    v["VARIANT_SHA256"] = sha256_hex(changed);

    // The donor: the data track's user data.
    ModDonorBytes donor;
    std::vector<u8> track(u64(data_sectors) * 2048);
    // Packs the 2048 user bytes of consecutive raw sectors together: sector 2 is read at 4728 and
    // lands at 4096.
    for (u32 k = 0; k < data_sectors; ++k)
        std::copy_n(disc.begin() + u64(k) * kSector + 24, 2048, track.begin() + u64(k) * 2048);
    v["DONOR_SIZE"] = std::to_string(track.size());
    v["DONOR_SHA256"] = sha256_hex(track);

    std::error_code ec;
    // The old tree goes after the measuring above, so a die there leaves it in place. Removing it
    // keeps files of dropped templates from lingering.
    fs::remove_all(out, ec);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(templates)) {
        if (!e.is_regular_file()) continue;
        const fs::path relative = e.path().lexically_relative(templates);
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        write_all(out / relative, fill(text.str(), v));
    }
    const fs::path overlay_package = out / "installed" / "demo.overlay" / "1.0.0";
    write_all(overlay_package / kOverlayFile, std::string(payload.begin(), payload.end()));
    // copy_file creates no folders, so a template under demo.derived/1.0.0 must already have
    // brought this one into being.
    fs::copy_file(delta, out / "installed" / "demo.derived" / "1.0.0" / "variant.vcdiff",
                  fs::copy_options::overwrite_existing);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 3 && a[0] == "variant") return variant(a[1], a[2]);
    if (a.size() == 8 && a[0] == "layout") return layout(a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    std::fprintf(stderr,
                 "usage: make_demo_mods variant DEMO_BIN OUT_BIN\n"
                 "       make_demo_mods layout TEMPLATES OUT DEMO_CUE DEMO_EXE DEMO_MAP VARIANT DELTA\n");
    return 2;
}
