// What a chosen disc image is: file system, serial, region, the TOC
// fingerprint, and whether it is the dump a netplay session requires.
#pragma once

#include <filesystem>
#include <string>

#include "kelvane/types.h"
#include "media/disc_image.h"

struct DiscProbeResult {
    u8 image_opened = 0;
    u8 iso_found = 0;
    std::string volume_label;
    std::string serial;
    std::string region;
    u8 serial_expected = 0;
    u8 serial_confirmed = 0;
    u8 crc_done = 0;
    u32 crc32 = 0;
    u8 crc_check = 0;
    u8 crc_matches = 0;
    u8 from_cue = 0;
    u8 fell_back = 0;
    u8 switched_to_cue = 0;
    u8 toc_opened = 0;
    s32 tracks = 0;
    u32 leadout = 0;
    std::string toc_fingerprint;
    u8 netplay_ok = 1;
    std::string netplay_message;
    std::string error;
};

struct DiscRequirement {
    u8 require_full_cue = 0;
    s32 required_tracks = 0;  // 0: any
    u8 check_leadout = 0;
    u32 required_leadout = 0;
    std::string required_fingerprint;  // empty: any
};

DiscProbeResult disc_probe(const std::filesystem::path& chosen, const std::string& expected_serial,
                           u32 expected_crc, int compare_crc, int compute_crc,
                           const DiscRequirement* requirement);
void disc_netplay_check(DiscProbeResult& result, const DiscRequirement& requirement);
std::string disc_region_from_serial(const std::string& serial);
std::string disc_serial_from_boot_text(const u8* bytes, size_t length);
bool disc_buffer_contains(const u8* bytes, size_t length, const std::string& text);

// The text the TOC fingerprint hashes ("kelvane-toc-v1" layout), and its
// SHA-256 as 64 lower-case hex digits.
std::string disc_toc_text(const DiscImage& image, s32 tracks, u32 leadout);
std::string disc_toc_fingerprint(const std::string& text);
