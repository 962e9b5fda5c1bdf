// Scratch package folders for manifest tests: a manifest written from a
// header and a body, read with the manifest reader, and the message of the
// first rule it breaks without its "<path>: " prefix.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mods/package.h"

class ModScratch {
public:
    ModScratch();
    ~ModScratch();
    ModScratch(const ModScratch&) = delete;
    ModScratch& operator=(const ModScratch&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    // Writes a file below the folder (creating its folders); returns its path.
    std::filesystem::path write(const std::string& name, const std::string& text) const;
    // Writes pkg/manifest.toml and reads it. "" when it reads; otherwise the
    // message after the "<path>: " prefix (a missing prefix fails the test).
    std::string error(const std::string& manifest) const;
    // Writes pkg/manifest.toml, reads it and fails the test when it does not read.
    KelvaneV4::ModPackage read(const std::string& manifest) const;
    std::filesystem::path manifest_path() const { return dir_ / "pkg" / "manifest.toml"; }

private:
    std::filesystem::path dir_;
};

// A manifest: the header keys of a package at the format version, then the
// extra top-level keys, then one [[target]] for every game, then the body
// (tables). The package id is "pkg".
std::string mod_manifest(int format_version, const std::string& top, const std::string& body);
// The same with one feature "f" (name "F") ahead of the body.
std::string mod_feature_manifest(int format_version, const std::string& top, const std::string& body);

// One row of a message table: the manifest and the exact message, "" when
// it must read.
struct ManifestCase {
    const char* name;
    std::string manifest;
    std::string message;
};
class ManifestMessages : public ::testing::TestWithParam<ManifestCase> {};
std::string manifest_case_name(const ::testing::TestParamInfo<ManifestCase>& info);
