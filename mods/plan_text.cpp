// The plan's canonical text and the texts shared by the resolver's messages.
#include <cinttypes>
#include <cstdio>

#include "mods/plan.h"

namespace KelvaneV4 {

namespace {

// Lowercase hex without prefix or leading zeros: 0x1F becomes "1f" and 0 becomes "0". The 24-byte
// buffer leaves room for the 16 digits a u64 can need and the terminator.
std::string hex_number(u64 value) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIx64, value);
    return text;
}

// The feature's state and value map in a package's effective entry.
bool feature_line_enabled(const ModFeature& feature, const ModSelection* entry) {
    // Without an entry for the package, the manifest default decides. A legacy feature has no
    // switch of its own and follows the package's. For other features a stored state counts only
    // when it is explicit: a non-explicit "enabled" over a default of false still gives false.
    if (!entry) return feature.default_enabled;
    if (feature.legacy) return entry->enabled;
    const auto it = entry->features.find(feature.id);
    if (it != entry->features.end() && it->second.is_explicit) return it->second.enabled;
    return feature.default_enabled;
}

// Null means no stored values, so the caller falls back to the option defaults. Unlike the state
// above, the values count even when the feature's state is not explicit.
const std::map<std::string, std::string>* feature_values(const ModFeature& feature, const ModSelection* entry) {
    if (!entry) return nullptr;
    if (feature.legacy) return &entry->values;
    const auto it = entry->features.find(feature.id);
    return it == entry->features.end() ? nullptr : &it->second.values;
}

// The manifest, not the selection, drives the lines: each option of a feature gets one even at its
// default value, and stored values for option ids the package lacks leave no trace. A disabled
// feature still lists its options.
void append_package(std::string& text, const ModPackage& package, const ModSelectionMap& effective) {
    const auto found = effective.find(package.id);
    const ModSelection* entry = found == effective.end() ? nullptr : &found->second;
    text += package.id + "@" + package.version + "\n";
    for (const ModFeature& feature : package.features) {
        text += "feature:" + feature.id + "=" + (feature_line_enabled(feature, entry) ? "enabled" : "disabled") + "\n";
        const std::map<std::string, std::string>* values = feature_values(feature, entry);
        for (const ModOption& option : package.options) {
            if (option.feature != feature.id) continue;
            // The pointer avoids copying the text; it refers either to the option or to the
            // selection map, both of which outlive the loop.
            const std::string* value = &option.default_value;
            if (values) {
                const auto it = values->find(option.id);
                if (it != values->end()) value = &it->second;
            }
            text += "feature:" + feature.id + ":" + option.id + "=" + *value + "\n";
        }
    }
}

// A plain write reads like "main_exe@1f0:00>01:pkg:feat", expected bytes before the replacement. A
// sparse one reads like "sparse_main_exe@1f0:guard=0000:owned=1=ff,:pkg:feat", where each piece is
// a hex offset and its bytes, and the comma after the last piece stays.
void append_write(std::string& text, const ModPlanWrite& write) {
    const std::string owner = ":" + write.package_id + ":" + write.feature_id + "\n";
    const std::string at = std::string(plan_target_name(write.target)) + "@" + hex_number(write.address);
    if (write.pieces.empty()) {
        text += at + ":" + hex_bytes(write.expected) + ">" + hex_bytes(write.replacement) + owner;
        return;
    }
    text += "sparse_" + at + ":guard=" + hex_bytes(write.expected) + ":owned=";
    for (const ModPlanPiece& piece : write.pieces) text += hex_number(piece.offset) + "=" + hex_bytes(piece.bytes) + ",";
    text += owner;
}

}  // namespace

// Two digits per byte, high half first, so 0x0A gives "0a" and leading zeros are kept; an empty
// span gives an empty text.
std::string hex_bytes(std::span<const u8> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const u8 b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// These names become part of the canonical text, so renaming one changes the text of plans that
// write to that target.
const char* plan_target_name(ModPatchTarget target) {
    switch (target) {
    case ModPatchTarget::MainExe: return "main_exe";
    case ModPatchTarget::DiscRaw: return "disc_raw";
    default: return "disc_user";
    }
}

// Names a single byte as a half-open range: address 0x1f in the executable gives
// "main_exe:0x1f-0x20".
std::string plan_location_text(ModPatchTarget target, u64 address) {
    return std::string(plan_target_name(target)) + ":0x" + hex_number(address) + "-0x" + hex_number(address + 1);
}

// Sections come in a fixed order and rows keep the plan's own order, so the same rows in another
// order give another text. Addresses and offsets are hex, sizes decimal.
std::string plan_canonical_text(const ModPlan& plan, const ModSelectionMap& effective, const std::string& source_disc) {
    std::string text = "source_disc=" + source_disc + "\n";
    for (const auto& package : plan.packages) append_package(text, *package, effective);
    for (const ModPlanWrite& write : plan.writes) append_write(text, write);
    for (const ModPlanOverlay& o : plan.overlays)
        text += std::string(o.target == ModPatchTarget::DiscRaw ? "disc_raw_overlay" : "disc_user_overlay") + "@" +
                hex_number(o.offset) + ":" + o.sha256 + ":" + o.expected_sha256 + ":" + o.package_id + ":" +
                o.feature_id + "\n";
    for (const ModPlanDerivedDisc& d : plan.derived_discs)
        text += "derived_disc:" + d.kind + ":" + d.patch_sha256 + ":" + std::to_string(d.output_size) + ":" +
                d.output_sha256 + ":" + d.package_id + "\n";
    for (const ModPlanPlugin& p : plan.plugins)
        text += "plugin:" + p.plugin_id + ":" + p.package_id + ":" + p.feature_id + "\n";
    for (const ModPlanResource& r : plan.resources) {
        text += "resource:" + r.package_id + ":" + r.feature_id + ":" + r.resource_id + "=";
        // Donor data is identified by its format, size and digest; a resource without it is
        // identified by its path alone, so a change in that file's contents does not show here.
        if (r.donor_data)
            text += r.format + ":" + std::to_string(r.donor_data->size()) + ":" + r.sha256;
        else
            text += r.path.string();  // paths are UTF-8 text on this platform
        text += "\n";
    }
    return text;
}

}  // namespace KelvaneV4
