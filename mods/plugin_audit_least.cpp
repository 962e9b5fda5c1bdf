// Least form of the mod packages' audit view: the registry has no plug-in
// ids and the scan reads no manifests; it only checks that each root is a
// folder it can read, and reports one that is not. The mod package work
// replaces this file.
#include "mods/plugin_audit.h"

#include <filesystem>
#include <system_error>

void mod_plugin_audit_scan(ModPluginAuditScan* out, const std::vector<std::string>& roots) {
    if (!out) return;
    *out = ModPluginAuditScan{};
    for (const std::string& root : roots) {
        std::error_code ec;
        std::filesystem::directory_iterator it(root, ec);
        if (ec) out->errors.push_back(root + ": cannot read the folder: " + ec.message());
    }
}

void mod_plugin_registered_ids(std::vector<std::string>* out) {
    if (out) out->clear();
}
