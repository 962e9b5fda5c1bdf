// A mod package as its manifest describes it: the package record with its
// sub-records and the code values the mod subsystem shares. Records are plain
// values; every string is UTF-8 as the manifest holds it and every list keeps
// the manifest's order.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kelvane/types.h"

namespace KelvaneV4 {

enum class ModChannel : s32 { Stable = 0, Experimental = 1, Developer = 2 };
enum class ModOptionType : s32 { Boolean = 0, Choice = 1, Integer = 2 };
enum class ModConstraintKind : s32 { OrderedInteger = 0, RequiresFeature = 1 };
enum class ModOrderDirection : s32 { Nondecreasing = 0, Nonincreasing = 1 };
// main_exe: guest main RAM by byte address; disc_raw: raw 2352-byte sectors
// by byte offset; disc_user: 2048-byte user data by byte offset.
enum class ModPatchTarget : s32 { MainExe = 0, DiscRaw = 1, DiscUser = 2 };
enum class ModEncoding : s32 { U8 = 0, U16le = 1, U32le = 2, MipsLuiOriU32 = 3 };
enum class ModIntegerOp : s32 { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5 };

// Bytes an encoded value occupies (a LUI/ORI pair is two instructions).
constexpr u64 mod_encoding_width(ModEncoding e) {
    switch (e) {
    case ModEncoding::U8: return 1;
    case ModEncoding::U16le: return 2;
    case ModEncoding::U32le: return 4;
    case ModEncoding::MipsLuiOriU32: return 8;
    }
    return 0;
}
constexpr u64 mod_encoding_max(ModEncoding e) {
    switch (e) {
    case ModEncoding::U8: return 0xFF;
    case ModEncoding::U16le: return 0xFFFF;
    case ModEncoding::U32le:
    case ModEncoding::MipsLuiOriU32: return 0xFFFFFFFF;
    }
    return 0;
}

// Option id -> required value text, in ascending byte order of the id.
using ModConditionMap = std::map<std::string, std::string>;

struct ModAuthorLink {
    std::string name;
    std::string url;
};

struct ModTarget {
    std::string game_id;      // "*" matches every game
    std::string exe_sha256;   // empty matches every executable
    std::string disc_sha256;  // empty matches every disc
};

struct ModDependency {
    std::string id;
    std::string version = "*";
};

struct ModFeature {
    std::string id;
    std::string name;
    std::string author;
    std::string description;
    std::string group = "General";
    ModChannel channel = ModChannel::Stable;
    bool default_enabled = false;
    bool hidden = false;
    bool legacy = false;  // the feature made for a manifest without feature tables
};

struct ModOptionChoice {
    std::string value;
    std::string label;
};

struct ModOption {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string group = "General";
    ModOptionType type = ModOptionType::Boolean;
    std::string default_value;  // "true"/"false", a choice value or a canonical integer
    s64 min = 0;
    s64 max = 0;
    s64 step = 1;
    std::vector<ModOptionChoice> choices;
    std::string disabled_by;
};

struct ModConstraint {
    std::string feature;
    ModConstraintKind kind = ModConstraintKind::OrderedInteger;
    ModOrderDirection direction = ModOrderDirection::Nondecreasing;
    std::vector<std::string> options;
    std::string requires_feature;
    std::string requires_option;
    std::string requires_value;
};

struct ModRequirement {
    std::string feature;
    std::string package;
    std::string version = "*";
    std::string requires_feature;
    ModConditionMap conditions;
};

struct ModSparseField {
    u64 offset = 0;
    std::vector<u8> replace;  // literal piece; empty for a dynamic one
    std::string option;       // dynamic piece
    ModEncoding encoding = ModEncoding::U8;
    s64 addend = 0;
};

struct ModPatch {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::MainExe;
    u64 address = 0;
    std::vector<u8> expected;
    std::vector<u8> replace;
    std::string replace_from_option;
    ModEncoding replace_from_encoding = ModEncoding::U8;
    s64 replace_from_offset = 0;
    s64 replace_from_addend = 0;
    bool omit_when_default = false;
    std::string when_option;  // first entry of conditions
    std::string when_value;
    ModConditionMap conditions;
    bool has_when_integer = false;
    std::string when_integer_option;
    ModIntegerOp when_integer_op = ModIntegerOp::Eq;
    s64 when_integer_value = 0;
    std::vector<ModSparseField> fields;
    s64 order = 0;
};

struct ModDiscOverlay {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::DiscRaw;
    u64 offset = 0;
    std::filesystem::path file;
    std::string sha256;
    std::string expected_sha256;
    u64 size = 0;
    ModConditionMap conditions;
    bool has_when_feature = false;
    std::string when_feature_package;
    std::string when_feature_feature;
    bool when_feature_enabled = false;
    s64 order = 0;
};

struct ModPlugin {
    std::string feature;
    std::string id;
    ModConditionMap conditions;
    s64 order = 0;
    bool netplay_local_view = false;
    bool netplay_input = false;
    bool netplay_host_output = false;
};

struct ModResource {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string file_patterns;
    std::string file_description;
    std::string format = "file";
    bool required = false;
    u64 size = 0;
    std::string sha256;
    std::string shared_source;
    bool input_only = false;
    bool hidden = false;
    std::string default_path;
};

struct ModDerivedDisc {
    std::string kind = "vcdiff";
    std::filesystem::path patch;
    std::string patch_sha256;
    u64 output_size = 0;
    std::string output_sha256;
    std::string when_option;
    std::string when_value;
    ModConditionMap conditions;
};

inline constexpr u32 MOD_ORIGIN_BUNDLED = 0;
inline constexpr u32 MOD_ORIGIN_INSTALLED = 1;

struct ModPackage {
    u32 format_version = 0;
    std::string id;
    std::string version;
    std::string name;
    std::string author;
    std::vector<ModAuthorLink> author_links;
    std::string description;
    std::string license;
    std::string source_name;
    std::string source_url;
    std::string resolver = "declarative";
    std::string prepare;
    std::string save_compatibility = "shared";
    ModChannel channel = ModChannel::Stable;
    u32 origin = MOD_ORIGIN_INSTALLED;
    bool has_bundled_version = false;
    std::filesystem::path root;
    std::vector<ModTarget> targets;
    std::vector<ModDependency> dependencies;
    std::vector<std::string> conflicts;
    std::vector<ModFeature> features;
    std::vector<ModOption> options;
    std::vector<ModConstraint> constraints;
    std::vector<ModRequirement> requirements;
    std::vector<ModPatch> patches;
    std::vector<ModDiscOverlay> overlays;
    std::vector<ModPlugin> plugins;
    std::vector<ModResource> resources;
    std::vector<ModDerivedDisc> derived_discs;
};

// Linear look-ups, first match in list order; null when absent.
const ModFeature* find_feature(const ModPackage& package, const std::string& feature_id);
const ModOption* find_option(const ModPackage& package, const std::string& feature_id,
                             const std::string& option_id);

}  // namespace KelvaneV4
