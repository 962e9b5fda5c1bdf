// Package records built in memory for the selection tests: features,
// options, constraints and requirements as a manifest would declare them,
// filed into a manager's catalog without touching the disk.
#pragma once

#include <string>
#include <vector>

#include "mods/package_manager.h"

namespace modtest {

using namespace KelvaneV4;

ModFeature feature(const std::string& id, const std::string& name = "", bool default_enabled = false);
// A package without feature tables: its one legacy feature owns the options.
ModPackage legacy_package(const std::string& id, const std::string& version, std::vector<ModOption> options = {});
ModPackage feature_package(const std::string& id, const std::string& version, std::vector<ModFeature> features);
ModOption int_option(const std::string& feature, const std::string& id, const std::string& label,
                     const std::string& default_value, s64 min = 0, s64 max = 100, s64 step = 1);
ModOption bool_option(const std::string& feature, const std::string& id, const std::string& default_value);
ModConstraint requires_feature(const std::string& feature, const std::string& required,
                               const std::string& option = "", const std::string& value = "");
ModConstraint ordered(const std::string& feature, std::vector<std::string> options,
                      ModOrderDirection direction = ModOrderDirection::Nondecreasing);
ModRequirement requirement(const std::string& feature, const std::string& package, const std::string& required,
                           const std::string& version = "*");
ModResource resource(const std::string& feature, const std::string& id, const std::string& format,
                     const std::string& default_path = "", const std::string& shared_source = "");
// Files the package (origin installed) under its id and version.
void file(ModPackageManager& manager, ModPackage package);
// A feature selection with its switch chosen.
ModFeatureSelection chosen(bool enabled);

}  // namespace modtest
