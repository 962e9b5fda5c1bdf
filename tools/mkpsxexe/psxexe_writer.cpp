/*
 * Checks a layout against its payload and serializes both into one buffer. build_exe makes all its
 * checks before it touches the output, so a rejected layout leaves out as it was and puts the
 * reason in error. The later checks rely on the earlier ones: the range arithmetic assumes a load
 * address already known to be in main RAM. The region helpers turn an option name into a Region
 * and that into the header's marker text.
 */
#include "psxexe_writer.h"

#include <cstdio>
#include <cstring>

namespace mkpsxexe {

namespace {

// Stores the value little-endian whatever the host's byte order: 0x80010000 becomes 00 00 01 80.
// The buffer must already reach offset + 4.
void put_u32(std::vector<u8>& out, u32 offset, u32 value) {
    for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<u8>(value >> (8 * i));
}

std::string hex(u32 value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

u32 segment_bits(u32 address) { return address & 0xE0000000u; }

}  // namespace

const char* region_text(Region region) {
    switch (region) {
    case Region::Japan: return "Sony Computer Entertainment Inc. for Japan area";
    case Region::America: return "Sony Computer Entertainment Inc. for North America area";
    case Region::Europe: return "Sony Computer Entertainment Inc. for Europe area";
    case Region::None: break;
    }
    return "";
}

bool parse_region(const std::string& name, Region& out) {
    static constexpr struct {
        const char* name;
        Region region;
    } kNames[] = {{"none", Region::None},
                  {"japan", Region::Japan},
                  {"america", Region::America},
                  {"europe", Region::Europe}};
    for (const auto& entry : kNames) {
        if (name == entry.name) {
            out = entry.region;
            return true;
        }
    }
    return false;
}

// The second mask covers address bits 23 to 28, which must be clear within the 8 MiB window:
// 0x807FFFFC passes, 0x80800000 does not.
bool in_main_ram(u32 address) {
    const u32 segment = segment_bits(address);
    if (segment != 0x00000000u && segment != 0x80000000u && segment != 0xA0000000u) return false;
    return (address & 0x1F800000u) == 0;
}

bool build_exe(const ExeLayout& layout, std::span<const u8> payload, std::vector<u8>& out,
               std::string& error) {
    const u64 size = payload.size();
    if (size == 0) {
        error = "empty payload: nothing to load";
        return false;
    }
    if (size > kMaxPayload) {
        error = "payload of " + std::to_string(size) + " bytes exceeds the 8 MiB main RAM (" +
                std::to_string(kMaxPayload) + " bytes)";
        return false;
    }
    if (!in_main_ram(layout.t_addr)) {
        error = "load address " + hex(layout.t_addr) + " is not in main RAM";
        return false;
    }
    if (layout.t_addr % 4 != 0) {
        error = "load address " + hex(layout.t_addr) + " is not word aligned";
        return false;
    }
    // Rounds up to whole sectors: 2048 bytes stay 2048, 2049 become 4096. The padded size is what
    // the header declares, so it has to fit in RAM too.
    const u64 padded = (size + kSectorSize - 1) / kSectorSize * kSectorSize;
    const u64 ram_offset = layout.t_addr & 0x7FFFFFu;
    if (ram_offset + padded > kMaxPayload) {
        error = "payload " + hex(layout.t_addr) + " + " + std::to_string(padded) +
                " bytes (padded to whole sectors) runs past the end of main RAM";
        return false;
    }
    // The end excludes the padding, so an entry point there is refused. Full addresses are
    // compared, so the entry must also use the load address's segment.
    const u64 end = u64{layout.t_addr} + size;
    if (layout.pc0 < layout.t_addr || layout.pc0 >= end || layout.pc0 % 4 != 0) {
        error = "entry point " + hex(layout.pc0) + " is not an aligned address inside the payload [" +
                hex(layout.t_addr) + ", " + hex(static_cast<u32>(end)) + ")";
        return false;
    }
    if (layout.b_size != 0) {
        const u64 bss_end = u64{layout.b_addr} + layout.b_size;
        if (layout.b_addr % 4 != 0 || layout.b_size % 4 != 0) {
            error = "BSS " + hex(layout.b_addr) + " size " + std::to_string(layout.b_size) +
                    " is not word aligned";
            return false;
        }
        // The same segment is required because the overlap test below compares full addresses;
        // 0x00020000 would otherwise seem to lie below a payload at 0x80010000.
        if (segment_bits(layout.b_addr) != segment_bits(layout.t_addr) ||
            !in_main_ram(layout.b_addr) || (layout.b_addr & 0x7FFFFFu) + u64{layout.b_size} > kMaxPayload) {
            error = "BSS [" + hex(layout.b_addr) + ", " + hex(static_cast<u32>(bss_end)) +
                    ") is not in main RAM beside the payload";
            return false;
        }
        // A BSS may start right at the unpadded end and share the zero padding: 0x100 bytes at
        // 0x80010000 allow one from 0x80010100.
        if (layout.b_addr < end) {
            error = "BSS starts at " + hex(layout.b_addr) + ", inside the payload [" +
                    hex(layout.t_addr) + ", " + hex(static_cast<u32>(end)) + ")";
            return false;
        }
    }

    // The zero fill supplies the sector padding, the header bytes not written below and the end of
    // the region text, which is copied without its terminator. payload must not view out's own
    // storage, which this call overwrites.
    out.assign(kHeaderSize + padded, 0);
    std::memcpy(out.data(), "PS-X EXE", 8);
    put_u32(out, kOffPc0, layout.pc0);
    put_u32(out, kOffGp0, layout.gp0);
    put_u32(out, kOffTAddr, layout.t_addr);
    put_u32(out, kOffTSize, static_cast<u32>(padded));
    put_u32(out, kOffDAddr, layout.d_addr);
    put_u32(out, kOffDSize, layout.d_size);
    put_u32(out, kOffBAddr, layout.b_addr);
    put_u32(out, kOffBSize, layout.b_size);
    put_u32(out, kOffSAddr, layout.s_addr);
    put_u32(out, kOffSSize, layout.s_size);
    const char* region = region_text(layout.region);
    std::memcpy(out.data() + kOffRegion, region, std::strlen(region));
    std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
    return true;
}

}  // namespace mkpsxexe
