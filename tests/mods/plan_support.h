// Plans resolved from packages built in memory: targets, patches, overlays,
// plug-ins and resources as a manifest would declare them.
#pragma once

#include <string>
#include <vector>

#include "mods/plan.h"
#include "selection_support.h"

namespace modtest {

// Adds a target for every game, executable and disc.
ModPackage targeted(ModPackage package);
ModPatch literal_patch(const std::string& feature, u64 address, std::vector<u8> expected, std::vector<u8> replace,
                       ModPatchTarget target = ModPatchTarget::MainExe);
ModPatch option_patch(const std::string& feature, u64 address, std::vector<u8> expected, const std::string& option,
                      ModEncoding encoding, s64 offset = 0, s64 addend = 0);
ModSparseField literal_field(u64 offset, std::vector<u8> bytes);
ModSparseField option_field(u64 offset, const std::string& option, ModEncoding encoding, s64 addend = 0);
ModPlugin plugin(const std::string& feature, const std::string& id, s64 order = 0);
// The plan's issues, one a line.
std::string issue_lines(const ModPlan& plan);
// A selection entry with the named features chosen on.
ModSelection with_features(std::initializer_list<const char*> on);

}  // namespace modtest
