/*
 * Compares the plug-in ids that manifests declare with those the registry lists. Each root is
 * walked in turn, and the manifests found add their ids to one set shared by all roots. Only after
 * the last root is that set compared with the registry, so a declaration in any root counts.
 */
#include "mods/plugin_audit.h"

#include <set>
#include <system_error>

#include "mods/package_manager.h"
#include "mods/plugin_registry.h"

namespace fs = std::filesystem;

namespace KelvaneV4 {

namespace {

// A manifest that does not read adds an error line and no ids.
void audit_manifest(const fs::path& path, ModAuditReport& report, std::set<std::string>& declared) {
    ModPackage package;
    std::string error;
    if (!ModPackageManager::read_manifest(path, package, &error)) {
        report.errors.push_back(path.string() + ": " + error);
        return;
    }
    ++report.manifests;
    for (const ModPlugin& plugin : package.plugins) declared.insert(plugin.id);
}

// Walks one root; a failed query ends the walk with its error.
std::error_code audit_root(const fs::path& root, ModAuditReport& report, std::set<std::string>& declared) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const bool regular = entry.is_regular_file(ec);
        // Leaves before the loop's increment, which would overwrite ec and lose this error.
        if (ec) break;
        if (regular && entry.path().filename() == "manifest.toml") audit_manifest(entry.path(), report, declared);
    }
    return ec;
}

}  // namespace

ModAuditReport mod_plugin_audit_scan(const std::vector<fs::path>& roots) {
    ModAuditReport report;
    std::set<std::string> declared;
    for (const fs::path& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) {
            report.errors.push_back(root.string() + ": not a directory");
            continue;
        }
        // What was read before the walk failed stays in the report.
        if (const std::error_code walk = audit_root(root, report, declared))
            report.errors.push_back(root.string() + ": " + walk.message());
    }
    // The set has already sorted the ids and dropped repeats.
    report.declared_ids.assign(declared.begin(), declared.end());
    for (const std::string& id : mod_plugin_registered_ids())
        if (!declared.contains(id)) report.undeclared_ids.push_back(id);
    return report;
}

}  // namespace KelvaneV4
