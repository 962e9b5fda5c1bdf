// mkdisc: builds a PlayStation CD image (CUE/BIN of raw 2352-byte sectors,
// optionally a 2048-byte ISO) from a folder and a small description file.
//
//   mkdisc DESCRIPTION OUTPUT_BASE
//
// Description lines (blank lines and '#' comments are ignored):
//   volume NAME          volume identifier (default "DISC")
//   root FOLDER          files of the data track, relative to the description
//   boot XXXX_NNN.NN     writes SYSTEM.CNF naming cdrom:\XXXX_NNN.NN;1 unless the folder has one
//   mode 1|2             data sectors Mode 1 or Mode 2 Form 1 (default 2)
//   region europe|america|japan   licence text of sector 4 (default europe)
//   pad SECTORS          the data track has at least this many sectors
//   pregap SECTORS       the next audio track starts with this many silent sectors (INDEX 00, stored)
//   gap SECTORS          the next audio track gets a PREGAP of this length (not stored)
//   audio tone HZ SECTORS | audio silence SECTORS | audio file PCM   CD-DA track (16-bit LE stereo)
//   split                one BIN file per track, named OUTPUT_BASE_NN.bin
//   iso                  also writes OUTPUT_BASE.iso, the data track's 2048-byte sectors
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "media/cd_sector.h"
#include "tools/mkdisc/iso_builder.h"

namespace fs = std::filesystem;

namespace {

struct AudioTrack {
    std::vector<u8> pcm;  // whole sectors of 2352 bytes
    // Sectors of silence written into the BIN ahead of pcm, under INDEX 00.
    u32 stored_pregap = 0;
    // Sectors named only by a PREGAP line in the CUE sheet; the BIN holds nothing for them.
    u32 pregap = 0;
};

struct Description {
    std::string volume = "DISC";
    fs::path root;
    std::string boot;
    int mode = 2;
    LicenceRegion region = LicenceRegion::europe;
    u32 pad = 0;
    bool split = false;
    bool iso = false;
    std::vector<AudioTrack> audio;
};

// Returns the exit status, so main can report and leave in one statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "mkdisc: %s\n", message.c_str());
    return 1;
}

// A stereo frame is 4 bytes, so a 2352-byte sector holds 588 frames and 75 sectors last one
// second. Both channels get the same sample, low byte first. A frequency of zero or below gives
// silence.
std::vector<u8> tone(double hz, u32 sectors) {
    std::vector<u8> pcm(size_t{sectors} * kCdRawSectorBytes);
    const size_t frames = pcm.size() / 4;
    for (size_t i = 0; i < frames; ++i) {
        const s16 v = hz > 0 ? static_cast<s16>(std::lround(8000.0 * std::sin(2.0 * M_PI * hz * double(i) / 44100.0))) : 0;
        for (int ch = 0; ch < 2; ++ch) {
            pcm[i * 4 + ch * 2] = static_cast<u8>(v);
            pcm[i * 4 + ch * 2 + 1] = static_cast<u8>(static_cast<u16>(v) >> 8);
        }
    }
    return pcm;
}

// Fills d line by line: a repeated key replaces the earlier value, while each audio line adds a
// track. It stops at the first line it cannot use and names its number. Folder and file names are
// taken relative to the description's own folder.
bool parse(const fs::path& file, Description& d, std::string& error) {
    std::ifstream in(file);
    if (!in) {
        error = "cannot read " + file.string();
        return false;
    }
    const fs::path base = file.parent_path();
    // Lengths from pregap and gap lines wait here for the next audio line, which takes both and
    // resets them. With no audio line after them they have no effect.
    u32 next_pregap = 0, next_stored = 0;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream words(line);
        std::string key;
        // A '#' starts a comment only at the first word of a line. Further along a volume line it
        // becomes part of the name.
        if (!(words >> key) || key[0] == '#') continue;
        bool ok = true;
        if (key == "volume") {
            // Takes the rest of the line, so the name may contain spaces; the other keys read
            // single words.
            std::getline(words >> std::ws, d.volume);
            ok = !d.volume.empty();
        }
        else if (key == "root") {
            std::string r;
            ok = static_cast<bool>(words >> r);
            d.root = base / r;
        } else if (key == "boot") ok = static_cast<bool>(words >> d.boot);
        else if (key == "mode") ok = (words >> d.mode) && (d.mode == 1 || d.mode == 2);
        else if (key == "region") {
            std::string r;
            words >> r;
            if (r == "europe") d.region = LicenceRegion::europe;
            else if (r == "america") d.region = LicenceRegion::america;
            else if (r == "japan") d.region = LicenceRegion::japan;
            else ok = false;
        } else if (key == "pad") ok = static_cast<bool>(words >> d.pad);
        else if (key == "pregap") ok = static_cast<bool>(words >> next_stored);
        else if (key == "gap") ok = static_cast<bool>(words >> next_pregap);
        else if (key == "split") d.split = true;
        else if (key == "iso") d.iso = true;
        else if (key == "audio") {
            std::string kind;
            words >> kind;
            AudioTrack t;
            if (kind == "tone") {
                double hz = 0;
                u32 sectors = 0;
                ok = (words >> hz >> sectors) && sectors > 0;
                t.pcm = tone(hz, sectors);
            } else if (kind == "silence") {
                u32 sectors = 0;
                ok = (words >> sectors) && sectors > 0;
                t.pcm.assign(size_t{sectors} * kCdRawSectorBytes, 0);
            } else if (kind == "file") {
                std::string name;
                ok = static_cast<bool>(words >> name);
                std::ifstream pcm(base / name, std::ios::binary);
                // A file that cannot be opened, or that is empty, makes the whole line unusable.
                ok = ok && pcm;
                t.pcm.assign(std::istreambuf_iterator<char>(pcm), {});
                // Rounds up to whole sectors and fills with silence: 2353 bytes become 4704. The
                // track positions in main are counted in sectors and rely on this.
                t.pcm.resize((t.pcm.size() + kCdRawSectorBytes - 1) / kCdRawSectorBytes * kCdRawSectorBytes);
                ok = ok && !t.pcm.empty();
            } else {
                ok = false;
            }
            t.stored_pregap = next_stored;
            t.pregap = next_pregap;
            next_stored = next_pregap = 0;
            d.audio.push_back(std::move(t));
        } else {
            ok = false;
        }
        if (!ok) {
            error = file.string() + ":" + std::to_string(number) + ": cannot use \"" + line + "\"";
            return false;
        }
    }
    if (d.root.empty()) {
        error = "the description names no root folder";
        return false;
    }
    return true;
}

// Turns a sector count into minutes, seconds and frames, at 75 frames a second and 4500 a minute.
// 5000 gives 01:06:50.
std::string msf(u32 frames) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", frames / 4500, (frames / 75) % 60, frames % 75);
    return text;
}

// A failed open leaves the stream in its error state through the write, so the final test reports
// that too.
bool write_file(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

// Builds the volume, the raw sectors and the CUE sheet in memory and writes the files last, so a
// bad description or an unreadable folder leaves no output behind. Returns 2 for a wrong argument
// count and 1 for the failures reported through fail.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mkdisc DESCRIPTION OUTPUT_BASE\n");
        return 2;
    }
    Description d;
    std::string error;
    if (!parse(argv[1], d, error)) return fail(error);
    IsoFileSource root;
    if (!iso_read_folder(d.root, root, error)) return fail(error);
    if (!d.boot.empty()) {
        bool has_cnf = false;
        // iso_read_folder has upper-cased the names, so a file called system.cnf in the folder is
        // found as well.
        for (const IsoFileSource& c : root.children) has_cnf |= c.name == "SYSTEM.CNF";
        if (!has_cnf) {
            IsoFileSource cnf;
            cnf.name = "SYSTEM.CNF";
            const std::string text =
                "BOOT = cdrom:\\" + d.boot + ";1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n";
            cnf.data.assign(text.begin(), text.end());
            root.children.push_back(std::move(cnf));
            // The new entry was put at the end and must move to its sorted place before iso_build,
            // which keeps the order it is given and holds pointers to the children.
            std::sort(root.children.begin(), root.children.end(),
                      [](const IsoFileSource& a, const IsoFileSource& b) { return a.name < b.name; });
        }
    }
    const IsoLayout layout = iso_build(root, d.volume, d.region, d.pad);

    const fs::path out_base = argv[2];
    const std::string stem = out_base.filename().string();
    std::vector<std::vector<u8>> bins(1);
    std::vector<u8> iso;
    u8 raw[kCdRawSectorBytes];
    // The index is also the sector's address, so the raw headers agree with the LBAs in the
    // directory records.
    for (u32 lba = 0; lba < layout.sectors.size(); ++lba) {
        const IsoSector& s = layout.sectors[lba];
        // Mode 1 sectors have no subheader to carry the end mark, so end_of_record counts only for
        // Mode 2.
        if (d.mode == 1) cd_build_mode1(raw, lba, s.user.data());
        else cd_build_mode2_form1(raw, lba, s.user.data(), s.end_of_record ? 0x89 : 0x08);
        bins[0].insert(bins[0].end(), raw, raw + sizeof raw);
        if (d.iso) iso.insert(iso.end(), s.user.begin(), s.user.end());
    }

    std::string cue;
    // Takes a zero-based track: with split, track 0 ends in "_01.bin". Without split the number is
    // ignored and every track shares one name.
    auto bin_name = [&](size_t track) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "_%02zu.bin", track + 1);
        return d.split ? stem + suffix : stem + ".bin";
    };
    cue += "FILE \"" + bin_name(0) + "\" BINARY\n";
    cue += std::string("  TRACK 01 ") + (d.mode == 1 ? "MODE1/2352" : "MODE2/2352") + "\n    INDEX 01 00:00:00\n";
    for (size_t i = 0; i < d.audio.size(); ++i) {
        const AudioTrack& t = d.audio[i];
        if (d.split) {
            bins.emplace_back();
            cue += "FILE \"" + bin_name(i + 1) + "\" BINARY\n";
        }
        // Taken after emplace_back, which may move the vectors. Without split this is still the
        // data track's BIN, so audio follows the data and at is its sector offset there; with
        // split the BIN is new and at is 0.
        std::vector<u8>& bin = bins.back();
        const u32 at = static_cast<u32>(bin.size() / kCdRawSectorBytes);
        char header[48];
        // The data track is number 1, so the first audio track is number 2.
        std::snprintf(header, sizeof header, "  TRACK %02zu AUDIO\n", i + 2);
        cue += header;
        // Leaves at alone, since this gap takes no room in the BIN.
        if (t.pregap) cue += "    PREGAP " + msf(t.pregap) + "\n";
        // With at = 1000 and 150 stored sectors, INDEX 00 is 00:13:25, 150 sectors of zeros
        // follow, and INDEX 01 is sector 1150, or 00:15:25.
        if (t.stored_pregap) {
            cue += "    INDEX 00 " + msf(at) + "\n";
            bin.resize(bin.size() + size_t{t.stored_pregap} * kCdRawSectorBytes, 0);
        }
        cue += "    INDEX 01 " + msf(at + t.stored_pregap) + "\n";
        bin.insert(bin.end(), t.pcm.begin(), t.pcm.end());
    }

    // The CUE sheet names the BINs without a folder, so they go beside it. bins has one entry per
    // track with split and a single one otherwise, which matches the names used above.
    for (size_t i = 0; i < bins.size(); ++i) {
        fs::path path = out_base.parent_path() / bin_name(i);
        if (!write_file(path, bins[i])) return fail("cannot write " + path.string());
    }
    const std::vector<u8> cue_bytes(cue.begin(), cue.end());
    fs::path cue_path = out_base;
    // Appends to the name instead of replacing an extension, so a base such as "game.v1" keeps its
    // dot part and becomes "game.v1.cue".
    cue_path += ".cue";
    if (!write_file(cue_path, cue_bytes)) return fail("cannot write " + cue_path.string());
    if (d.iso) {
        fs::path iso_path = out_base;
        iso_path += ".iso";
        if (!write_file(iso_path, iso)) return fail("cannot write " + iso_path.string());
    }
    return 0;
}
