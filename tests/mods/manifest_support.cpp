/*
 * Puts manifest texts on disk below a scratch folder and runs them through
 * ModPackageManager::read_manifest. Both error and read overwrite the same pkg/manifest.toml, so
 * one ModScratch serves many manifests in turn. They differ in which outcome they accept: error
 * returns the text of a failed read, read reports a failed read as a test failure. The free
 * functions only build the text that goes in.
 */
#include "manifest_support.h"

#include <fstream>
#include <unistd.h>

#include "mods/package_manager.h"

namespace fs = std::filesystem;

ModScratch::ModScratch() {
    static int serial = 0;
    // The process id keeps parallel test processes apart and the counter separates instances
    // within one: the second instance in process 41 gets mods_scratch_41_1.
    dir_ = fs::absolute("mods_scratch_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    // Clears what an earlier process with the same id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
}

ModScratch::~ModScratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

fs::path ModScratch::write(const std::string& name, const std::string& text) const {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // caller reads the path.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string ModScratch::error(const std::string& manifest) const {
    const fs::path path = write("pkg/manifest.toml", manifest);
    KelvaneV4::ModPackage package;
    std::string error;
    if (KelvaneV4::ModPackageManager::read_manifest(path, package, &error)) return "";
    const std::string prefix = path.string() + ": ";
    EXPECT_EQ(error.substr(0, prefix.size()), prefix);
    EXPECT_GT(error.size(), prefix.size());
    // EXPECT does not stop the function, so the min keeps substr in range for an error shorter
    // than the prefix.
    return error.substr(std::min(prefix.size(), error.size()));
}

KelvaneV4::ModPackage ModScratch::read(const std::string& manifest) const {
    const fs::path path = write("pkg/manifest.toml", manifest);
    KelvaneV4::ModPackage package;
    std::string error;
    EXPECT_TRUE(KelvaneV4::ModPackageManager::read_manifest(path, package, &error)) << error;
    return package;
}

std::string mod_manifest(int format_version, const std::string& top, const std::string& body) {
    // The extra keys go before [[target]], since TOML assigns a key after a table header to that
    // table.
    return "format_version = " + std::to_string(format_version) +
           "\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"Pkg\"\n" + top + "[[target]]\ngame_id = \"*\"\n" + body;
}

std::string mod_feature_manifest(int format_version, const std::string& top, const std::string& body) {
    return mod_manifest(format_version, top, "[[feature]]\nid = \"f\"\nname = \"F\"\n" + body);
}

std::string manifest_case_name(const ::testing::TestParamInfo<ManifestCase>& info) {
    std::string name = info.param.name;
    // gtest accepts only letters, digits and underscores in parameterised names, so "a b" becomes
    // "a_b".
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}
