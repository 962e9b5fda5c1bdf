// ISO 9660 layout: system area (licence text at sector 4), primary volume
// descriptor at 16, terminator at 17, path tables at 18-21, directories from
// 22, then the files, each contiguous.
#include "tools/mkdisc/iso_builder.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

constexpr u32 kSector = 2048;
// iso_build must append exactly this many sectors before the first directory: 16 of system area, 2
// descriptors and 4 path tables.
constexpr u32 kFirstDirLba = 22;

// A directory's path-table number is its index in the breadth-first list plus one. src points into
// the caller's tree, which must stay unchanged while the volume is built.
struct DirInfo {
    const IsoFileSource* src;
    u16 parent;  // path-table number of the parent (root: 1)
    u32 lba = 0;
    // Whole sectors in bytes, not the sum of the record lengths.
    u32 size = 0;
};

struct FileInfo {
    const IsoFileSource* src;
    u32 lba = 0;
};

// The little-endian copy comes first, then the big-endian one: 0x0800 becomes 00 08 08 00.
void put_both16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

void put_le32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

void put_be32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (24 - 8 * i));
}

void put_both32(u8* p, u32 v) {
    put_le32(p, v);
    put_be32(p + 4, v);
}

// Pads with spaces and cuts a text longer than the field; no terminator is written.
void put_text(u8* p, size_t width, const std::string& text) {
    std::memset(p, ' ', width);
    std::memcpy(p, text.data(), std::min(width, text.size()));
}

// Rounds up: 0 bytes take 0 sectors, 2048 take 1 and 2049 take 2.
u32 sectors_for(u64 bytes) { return static_cast<u32>((bytes + kSector - 1) / kSector); }

// One directory record with the XA system-use field.
std::vector<u8> make_record(const std::string& id, u32 lba, u32 size, bool dir) {
    const size_t id_len = id.size();
    // An identifier of even length gets a pad byte, so the system-use field starts at an even
    // offset. "SYSTEM.CNF;1" has 12 characters: base is 33 + 12 + 1 = 46 and the record is 60
    // bytes long.
    const size_t base = 33 + id_len + (id_len % 2 == 0 ? 1 : 0);
    std::vector<u8> r(base + 14, 0);
    r[0] = static_cast<u8>(r.size());
    put_both32(&r[2], lba);
    put_both32(&r[10], size);
    const u8 date[7] = {100, 1, 1, 0, 0, 0, 0};  // 2000-01-01, fixed so builds repeat
    std::memcpy(&r[18], date, 7);
    r[25] = dir ? 0x02 : 0x00;
    put_both16(&r[28], 1);
    r[32] = static_cast<u8>(id_len);
    std::memcpy(&r[33], id.data(), id_len);
    u8* xa = &r[base];
    // Stored high byte first. The directory value differs from the file value only in its top bit;
    // the bytes of the field not set here stay zero.
    const u16 attributes = dir ? 0x8D55 : 0x0D55;
    xa[4] = static_cast<u8>(attributes >> 8);
    xa[5] = static_cast<u8>(attributes);
    xa[6] = 'X';
    xa[7] = 'A';
    return r;
}

// Gives the directory itself, its parent, then the children in tree order. Children are matched by
// address, not by name, so dirs and files must point into the same tree as d. Before the layout
// has run the LBAs are still zero, but the record lengths are already right because they depend on
// the names alone.
std::vector<std::vector<u8>> dir_records(const DirInfo& d, const std::vector<DirInfo>& dirs,
                                         const std::vector<FileInfo>& files) {
    std::vector<std::vector<u8>> records;
    const DirInfo& parent = dirs[d.parent - 1];
    records.push_back(make_record(std::string(1, '\0'), d.lba, d.size, true));
    records.push_back(make_record(std::string(1, '\1'), parent.lba, parent.size, true));
    for (const IsoFileSource& child : d.src->children) {
        if (child.is_dir) {
            for (const DirInfo& c : dirs)
                if (c.src == &child) records.push_back(make_record(child.name, c.lba, c.size, true));
        } else {
            for (const FileInfo& f : files)
                if (f.src == &child)
                    records.push_back(make_record(child.name + ";1", f.lba, static_cast<u32>(child.data.size()), false));
        }
    }
    return records;
}

// Sectors a directory's records take when none crosses a sector boundary.
u32 dir_sectors(const std::vector<std::vector<u8>>& records) {
    u32 sectors = 1, used = 0;
    for (const auto& r : records) {
        // iso_build places the records by the same rule. The two must agree, or a directory would
        // overrun the buffer sized from this count.
        if (used + r.size() > kSector) {
            ++sectors;
            used = 0;
        }
        used += static_cast<u32>(r.size());
    }
    return sectors;
}

// Entries keep the order of dirs, because each parent field is a number in that order. The two
// forms differ only in the byte order of the LBA and the parent.
std::vector<u8> path_table(const std::vector<DirInfo>& dirs, bool big_endian) {
    std::vector<u8> t;
    for (const DirInfo& d : dirs) {
        const std::string name = d.parent == 1 && &d == &dirs[0] ? std::string(1, '\0') : d.src->name;
        u8 head[8] = {static_cast<u8>(name.size()), 0};
        if (big_endian) {
            put_be32(head + 2, d.lba);
            head[6] = static_cast<u8>(d.parent >> 8);
            head[7] = static_cast<u8>(d.parent);
        } else {
            put_le32(head + 2, d.lba);
            head[6] = static_cast<u8>(d.parent);
            head[7] = static_cast<u8>(d.parent >> 8);
        }
        t.insert(t.end(), head, head + 8);
        t.insert(t.end(), name.begin(), name.end());
        // Keeps each entry at an even offset, as the fixed part is 8 bytes.
        if (name.size() % 2) t.push_back(0);
    }
    return t;
}

// Expects a zeroed 2048-byte sector. The lengths leave out the literals' terminators. Only the
// Japanese text fills the rest of the sector, with '0' characters from 32 + 33 = 65 on.
void licence_text(u8* s, LicenceRegion region) {
    std::memcpy(s, "          Licensed  by          ", 32);
    switch (region) {
    case LicenceRegion::japan:
        std::memcpy(s + 32, "Sony Computer Entertainment Inc.\n", 33);
        std::memset(s + 65, '0', kSector - 65);
        break;
    case LicenceRegion::america:
        std::memcpy(s + 32, "Sony Computer Entertainment Amer  ica ", 38);
        break;
    case LicenceRegion::europe:
        std::memcpy(s + 32, "Sony Computer Entertainment Euro pe   ", 38);
        break;
    }
}

}  // namespace

// Calls itself for each subfolder and stops at the first folder it cannot list or file it cannot
// open, with error set and root possibly half filled.
bool iso_read_folder(const fs::path& folder, IsoFileSource& root, std::string& error) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) {
        error = "cannot list " + folder.string();
        return false;
    }
    root.is_dir = true;
    for (const fs::path& p : entries) {
        IsoFileSource child;
        child.name = p.filename().string();
        for (char& c : child.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (fs::is_directory(p, ec)) {
            if (!iso_read_folder(p, child, error)) return false;
        } else {
            std::ifstream in(p, std::ios::binary);
            if (!in) {
                error = "cannot read " + p.string();
                return false;
            }
            child.data.assign(std::istreambuf_iterator<char>(in), {});
        }
        root.children.push_back(std::move(child));
    }
    // Sorting follows the upper-casing, so the order is that of the names on the disc. iso_build
    // carries it unchanged into the directories and path tables.
    std::sort(root.children.begin(), root.children.end(),
              [](const IsoFileSource& a, const IsoFileSource& b) { return a.name < b.name; });
    return true;
}

IsoLayout iso_build(const IsoFileSource& root, const std::string& volume_id, LicenceRegion region, u32 min_sectors) {
    // Directories breadth first (path-table order), files depth first.
    std::vector<DirInfo> dirs{{&root, 1}};
    // Walks by index because push_back may move the elements. Entry i has the number i + 1, so the
    // root's subdirectories get parent 1.
    for (size_t i = 0; i < dirs.size(); ++i)
        for (const IsoFileSource& c : dirs[i].src->children)
            if (c.is_dir) dirs.push_back({&c, static_cast<u16>(i + 1)});
    std::vector<FileInfo> files;
    // Files are gathered in the order of dirs, so the files of one directory lie next to each
    // other.
    for (const DirInfo& d : dirs)
        for (const IsoFileSource& c : d.src->children)
            if (!c.is_dir) files.push_back({&c});

    // Sizes need LBAs only for their count of records, so lay out twice.
    for (int pass = 0; pass < 2; ++pass) {
        u32 lba = kFirstDirLba;
        for (DirInfo& d : dirs) {
            d.lba = lba;
            d.size = dir_sectors(dir_records(d, dirs, files)) * kSector;
            lba += d.size / kSector;
        }
        // An empty file takes no sectors, so its record names the LBA where the next data would
        // start.
        for (FileInfo& f : files) {
            f.lba = lba;
            lba += sectors_for(f.src->data.size());
        }
    }

    IsoLayout out;
    // Appends data as zero-padded whole sectors, at least one even when there is no data. A
    // sector's LBA is its index in out.sectors, so the calls below must follow the order of the
    // layout.
    auto add = [&](const u8* data, size_t bytes, bool eor) {
        u32 count = std::max<u32>(1, sectors_for(bytes));
        for (u32 i = 0; i < count; ++i) {
            IsoSector s;
            s.user.assign(kSector, 0);
            size_t at = size_t{i} * kSector;
            if (data && at < bytes) std::memcpy(s.user.data(), data + at, std::min<size_t>(kSector, bytes - at));
            s.end_of_record = eor && i + 1 == count;
            out.sectors.push_back(std::move(s));
        }
    };
    for (u32 i = 0; i < 16; ++i) {
        add(nullptr, 0, false);
        if (i == 4) licence_text(out.sectors.back().user.data(), region);
    }

    const std::vector<u8> l_table = path_table(dirs, false);
    const std::vector<u8> m_table = path_table(dirs, true);
    // The descriptor holds the total, so it is worked out before anything past the system area is
    // appended. min_sectors can only raise it.
    u32 total = kFirstDirLba;
    for (const DirInfo& d : dirs) total += d.size / kSector;
    for (const FileInfo& f : files) total += sectors_for(f.src->data.size());
    total = std::max(total, min_sectors);

    u8 pvd[kSector] = {};
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    put_text(pvd + 8, 32, "PLAYSTATION");
    put_text(pvd + 40, 32, volume_id);
    put_both32(pvd + 80, total);
    put_both16(pvd + 120, 1);
    put_both16(pvd + 124, 1);
    put_both16(pvd + 128, kSector);
    put_both32(pvd + 132, static_cast<u32>(l_table.size()));
    // Two little-endian copies, then two big-endian ones, in the order they are added below. The
    // fixed LBAs count on each table filling no more than one sector.
    put_le32(pvd + 140, 18);
    put_le32(pvd + 144, 19);
    put_be32(pvd + 148, 20);
    put_be32(pvd + 152, 21);
    const std::vector<u8> root_record = make_record(std::string(1, '\0'), dirs[0].lba, dirs[0].size, true);
    // The descriptor has room for 34 bytes, so the 14-byte system-use field of the 48-byte record
    // is cut off and the length byte is set again to match.
    std::memcpy(pvd + 156, root_record.data(), 34);
    pvd[156] = 34;
    put_text(pvd + 190, 128, "");
    put_text(pvd + 318, 128, "");
    put_text(pvd + 446, 128, "");
    put_text(pvd + 574, 128, "");
    put_text(pvd + 702, 37 * 3, "");
    for (int i = 0; i < 4; ++i) {
        u8* date = pvd + 813 + 17 * i;
        // The first two dates are fixed, like those in the records; the other two are all '0'
        // digits, which means not specified.
        std::memcpy(date, i < 2 ? "2000010100000000" : "0000000000000000", 16);
        date[16] = 0;
    }
    pvd[881] = 1;
    std::memcpy(pvd + 1024, "CD-XA001", 8);
    // Not marked as the end, because the terminator closes the descriptor set.
    add(pvd, kSector, false);

    u8 term[kSector] = {};
    term[0] = 0xFF;
    std::memcpy(term + 1, "CD001", 5);
    term[6] = 1;
    add(term, kSector, true);

    add(l_table.data(), l_table.size(), true);
    add(l_table.data(), l_table.size(), true);
    add(m_table.data(), m_table.size(), true);
    add(m_table.data(), m_table.size(), true);

    for (const DirInfo& d : dirs) {
        std::vector<u8> bytes(d.size, 0);
        size_t at = 0;
        for (const auto& r : dir_records(d, dirs, files)) {
            // At offset 2010 a 60-byte record would end at 2070, so it moves to 2048. The skipped
            // bytes stay zero.
            if (at % kSector + r.size() > kSector) at = (at / kSector + 1) * kSector;
            std::memcpy(&bytes[at], r.data(), r.size());
            at += r.size();
        }
        add(bytes.data(), bytes.size(), true);
    }
    // add would write one sector even for an empty file, which the layout did not count, and every
    // later file would be off by one.
    for (const FileInfo& f : files)
        if (!f.src->data.empty()) add(f.src->data.data(), f.src->data.size(), true);
    while (out.sectors.size() < total) add(nullptr, 0, false);
    return out;
}
