// A mod plan: what resolving the player's selection for one disc gives. The
// active package versions in dependency order, the guarded byte writes, the
// disc overlays, the derived-disc provider, the plug-ins and resources in use,
// the effective selection it came from and, when resolution failed, why.
// A valid plan carries an id: the SHA-256 of its canonical text.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mods/package_manager.h"

namespace KelvaneV4 {

// One changed stretch of a sparse write: offset inside the guard, new bytes.
struct ModPlanPiece {
    u64 offset = 0;
    std::vector<u8> bytes;
};

// One guarded write: exactly one of replacement (whole range) and pieces
// (sparse) is filled.
struct ModPlanWrite {
    ModPatchTarget target = ModPatchTarget::MainExe;
    u64 address = 0;
    std::vector<u8> expected;
    std::vector<u8> replacement;
    std::vector<ModPlanPiece> pieces;
    std::string package_id;
    std::string feature_id;
};

struct ModPlanOverlay {
    ModPatchTarget target = ModPatchTarget::DiscRaw;
    u64 offset = 0;
    std::vector<u8> payload;  // as verified when the plan was resolved
    std::string sha256;
    std::string expected_sha256;
    std::string package_id;
    std::string feature_id;
};

struct ModPlanDerivedDisc {
    std::string kind;
    std::filesystem::path patch;
    std::string patch_sha256;
    u64 output_size = 0;
    std::string output_sha256;
    std::string package_id;
};

struct ModPlanPlugin {
    std::string plugin_id;
    std::string package_id;
    std::string feature_id;
    bool netplay_local_view = false;
    bool netplay_input = false;
    bool netplay_host_output = false;
};

using ModDonorBytes = std::shared_ptr<const std::vector<u8>>;

struct ModPlanResource {
    std::string package_id;
    std::string feature_id;
    std::string resource_id;
    std::filesystem::path path;
    std::string format;
    std::string sha256;       // empty unless the resource is verified media
    ModDonorBytes donor_data;  // the verified content; null when sha256 is empty
};

struct ModPlan {
    bool valid = false;
    std::string id;
    // The catalog's own records, shared: a plan stays readable after the
    // catalog it came from was refreshed.
    std::vector<std::shared_ptr<const ModPackage>> packages;
    std::vector<ModPlanWrite> writes;
    std::vector<ModPlanOverlay> overlays;
    std::vector<ModPlanDerivedDisc> derived_discs;
    std::vector<ModPlanPlugin> plugins;
    std::vector<ModPlanResource> resources;
    std::vector<ModRequirementIssue> conflicts;
    std::vector<ModRequirementActivation> activations;
    ModSelectionMap selections;
    std::vector<std::string> issues;
};

// Every byte as two lower-case hex digits, no separators.
std::string hex_bytes(std::span<const u8> bytes);
// The canonical text of a finished plan (its lists final, its selections the
// effective selection); source_disc is the disc text resolution was given.
std::string plan_canonical_text(const ModPlan& plan, const ModSelectionMap& effective, const std::string& source_disc);
// "main_exe", "disc_raw" or "disc_user".
const char* plan_target_name(ModPatchTarget target);
// The one byte at a: "<target>:0x<a>-0x<a+1>".
std::string plan_location_text(ModPatchTarget target, u64 address);

}  // namespace KelvaneV4
