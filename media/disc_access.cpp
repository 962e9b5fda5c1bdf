// Disc access functions between the CD-ROM controller, the mod disc layer
// and the image.
#include "media/disc_access.h"

#include <cstring>

#include "media/cd_sector.h"
#include "mods/mod_disc.h"
#include "mods/resident/prepare.h"
#include "mods/resident/report.h"

// Lets the CD-ROM controller see one disc made of an opened image plus whatever the mod layer adds
// or replaces. A sector read tries the layer's added sectors, then the image, with user bytes from
// a resident pack taking precedence over the image's. The plain track functions append one track
// while mod_disc_added_end_lba is nonzero, whereas the disc_toc family switches to the layer's own
// layout while mod_disc_track_count is nonzero. The handle from disc_open is heap-allocated and
// must end in disc_close.
DiscImage* disc_open(const char* path) {
    if (!path) return nullptr;
    auto* disc = new DiscImage;
    if (!disc_image_open(*disc, path)) {
        disc_image_release(*disc);
        delete disc;
        return nullptr;
    }
    return disc;
}

void disc_close(DiscImage* disc) {
    if (!disc) return;
    // DiscFile holds plain FILE pointers that delete would not close, so the release has to come
    // first.
    disc_image_release(*disc);
    delete disc;
}

namespace {

// The user bytes of a sector that a prepared resident pack holds for this
// disc: they were read through the mod disc layer, its overlays applied, so
// they are the bytes the image and the read hook would give.
const u8* resident_bytes(const DiscImage& disc, u32 lba, const char* op) {
    u32 file = 0;
    const u8* bytes = resident_pack_serve(disc.path, lba, &file);
    if (bytes) resident_read_event_record(op, static_cast<s32>(file), lba, kCdUserBytes, 1);
    return bytes;
}

}  // namespace

int disc_read_sector(DiscImage* disc, u32 lba, u8* dest, size_t dest_size) {
    if (!disc || !dest || dest_size < kCdUserBytes) return 0;
    if (mod_disc_read_added_sector(lba, 0, dest, dest_size)) {
        mod_disc_read_hook(lba, 0, dest, kCdUserBytes);
        return 1;
    }
    // Pack bytes already carry the overlays, so this path returns without running the read hook
    // over them again.
    if (const u8* held = resident_bytes(*disc, lba, "disc_read_sector")) {
        std::memcpy(dest, held, kCdUserBytes);
        return 1;
    }
    if (!disc_image_read_sector(*disc, lba, dest)) return 0;
    mod_disc_read_hook(lba, 0, dest, kCdUserBytes);
    return 1;
}

int disc_read_raw(DiscImage* disc, u32 lba, u8* dest, size_t dest_size) {
    if (!disc || !dest || dest_size < kCdRawSectorBytes) return 0;
    if (mod_disc_read_added_sector(lba, 1, dest, dest_size)) {
        mod_disc_read_hook(lba, 1, dest, kCdRawSectorBytes);
        return 1;
    }
    // A pack hold cannot rescue a failure here, since the header has to come from the image; files
    // stored as 2048-byte sectors fail on this line.
    if (!disc_image_read_raw(*disc, lba, dest)) return 0;
    mod_disc_read_hook(lba, 1, dest, kCdRawSectorBytes);
    // The header and subheader come from the image; a data sector's user
    // bytes from a pack that holds them (Mode 1, or Mode 2 Form 1).
    const u8 mode = dest[15];
    // Bit 0x20 of the submode byte marks Form 2, whose user area is not the 2048-byte one a pack
    // holds. Submode 0x08 passes and is patched at 24, after the subheader; 0x28 keeps the image's
    // bytes.
    const bool form1 = mode == 1 || (mode == 2 && !(dest[18] & 0x20));
    if (form1)
        if (const u8* held = resident_bytes(*disc, lba, "disc_read_raw"))
            std::memcpy(dest + (mode == 1 ? 16 : 24), held, kCdUserBytes);
    return 1;
}

int disc_read_subq(DiscImage* disc, u32 lba, u8* dest, size_t dest_size, int* valid) {
    if (!disc || !dest || !valid || dest_size <= 11) return 0;
    const u32 added = mod_disc_added_end_lba();
    // Sectors from the added track's start up to the extended lead-out have no entry in the image,
    // so their Q record is built here.
    if (added != 0 && lba >= added && lba < mod_disc_extend_lead_out(added)) {
        std::memset(dest, 0, 12);
        dest[0] = 0x41;
        dest[1] = cd_bcd((disc_image_track_count(*disc) + 1) % 100);
        dest[2] = 1;
        cd_msf_bcd(lba - added, dest + 3);
        cd_msf_bcd(lba + kCdLbaToAbsolute, dest + 6);
        // The same CRC as the image's records, computed bit by bit.
        u16 crc = 0;
        // Covers the first ten bytes, so every field above must be in place before this loop.
        for (int i = 0; i < 10; ++i) {
            crc ^= static_cast<u16>(dest[i] << 8);
            for (int b = 0; b < 8; ++b) crc = static_cast<u16>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        crc = static_cast<u16>(~crc);
        // Low byte first, as disc_image_read_subq stores it: 0x1234 becomes 0x34, 0x12.
        dest[10] = static_cast<u8>(crc);
        dest[11] = static_cast<u8>(crc >> 8);
        *valid = 1;
        return 1;
    }
    return disc_image_read_subq(*disc, lba, dest, valid) ? 1 : 0;
}

u32 disc_leadout(DiscImage* disc) { return disc ? mod_disc_extend_lead_out(disc_image_leadout(*disc)) : 0; }

u32 disc_track_count(DiscImage* disc) {
    if (!disc) return 1;
    return disc_image_track_count(*disc) + (mod_disc_added_end_lba() != 0 ? 1 : 0);
}

u32 disc_track_start(DiscImage* disc, u32 number) {
    if (!disc) return 0;
    // The appended track takes the number after the image's last: with three image tracks, number
    // 4 is answered by the mod layer.
    if (mod_disc_added_end_lba() != 0 && number == disc_image_track_count(*disc) + 1) return mod_disc_added_end_lba();
    return disc_image_track_start(*disc, number);
}

u32 disc_track_index0(DiscImage* disc, u32 number) {
    if (!disc) return 0;
    // Same answer as disc_track_start, so the appended track shows no pregap.
    if (mod_disc_added_end_lba() != 0 && number == disc_image_track_count(*disc) + 1) return mod_disc_added_end_lba();
    return disc_image_track_index0(*disc, number);
}

int disc_track_is_audio(DiscImage* disc, u32 number) {
    // A number missing from the image's table gives 0, which is how the appended track comes out
    // as data, matching the 0x41 control byte in disc_read_subq.
    return disc && disc_image_track_is_audio(*disc, number) ? 1 : 0;
}

u32 disc_toc_track_count(DiscImage* disc) {
    const u32 layout = mod_disc_track_count();
    return layout != 0 ? layout : disc_track_count(disc);
}

u32 disc_toc_track_start(DiscImage* disc, u32 number) {
    return mod_disc_track_count() != 0 ? mod_disc_track_start(number) : disc_track_start(disc, number);
}

u32 disc_toc_track_index0(DiscImage* disc, u32 number) {
    return mod_disc_track_count() != 0 ? mod_disc_track_start(number) : disc_track_index0(disc, number);
}

int disc_toc_track_is_audio(DiscImage* disc, u32 number) {
    const u32 layout = mod_disc_track_count();
    // In a mod layout track 1 is data and the rest audio: with five tracks, 2 to 5 answer 1, while
    // 0, 1 and 6 answer 0.
    if (layout != 0) return number > 1 && number <= layout ? 1 : 0;
    return disc_track_is_audio(disc, number);
}

u32 disc_toc_leadout(DiscImage* disc) {
    // The layer answers track number 0 with the lead-out.
    return mod_disc_track_count() != 0 ? mod_disc_track_start(0) : disc_leadout(disc);
}

int disc_toc_read_raw(DiscImage* disc, u32 lba, u8* dest, size_t dest_size) {
    if (!dest || dest_size < kCdRawSectorBytes) return 0;
    if (mod_disc_track_count() == 0) return disc_read_raw(disc, lba, dest, dest_size);
    u32 redirect = 0;
    // Answer 1 means the layer supplied the sector; 2 means it lies in the image at `redirect`,
    // read directly with neither hook nor pack. Only that second case needs a disc.
    switch (mod_disc_read_added_audio(lba, dest, dest_size, &redirect)) {
    case 1: return 1;
    case 2: return disc && disc_image_read_raw(*disc, redirect, dest) ? 1 : 0;
    default: return 0;
    }
}
