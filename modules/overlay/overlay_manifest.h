// The provenance manifest beside every compiled overlay module ("*.ranges"):
// which guest functions the module holds, the guest code ranges each was
// compiled from and the CRC-32 of that code.
#pragma once

#include "kelvane/types.h"

#include <memory>
#include <string>

constexpr int OVERLAY_MAX_RANGES = 16;
constexpr u32 OVERLAY_DEFAULT_SEGMENT = 0x80000000u;

struct OverlayManifestEntry {
    u32 entry;  // guest entry address as written, segment bits included
    u32 crc;    // expected CRC-32 of the function's code
    s32 valid;
    u32 range_starts[OVERLAY_MAX_RANGES];
    u32 range_lengths[OVERLAY_MAX_RANGES];
    s32 range_count;
};

// Manifest kinds: 0 no header line, 1 "hosted-v1", 2 "orphan-v1", -1 other.
struct OverlayManifest {
    std::unique_ptr<OverlayManifestEntry[]> entries;
    int count = 0;
    u64 pair_id = 0;
    bool has_pair = false;
    int kind = 0;
    u32 segment = OVERLAY_DEFAULT_SEGMENT;
};

// Reads the manifest at path; false (count 0) when it cannot be read or is
// malformed. The pair fields may already hold a pair line read before the
// failure.
bool overlay_manifest_read(const char* path, OverlayManifest* out);
// The same over a manifest's text.
bool overlay_manifest_parse(const std::string& text, OverlayManifest* out);

// The per-function check applied again before registration and validation.
bool overlay_manifest_entry_ok(const OverlayManifestEntry& e);

// The manifest path of a module path: its suffix replaced by ".ranges" (empty
// when the path does not end in the module suffix).
std::string overlay_manifest_path(const std::string& module_path);
