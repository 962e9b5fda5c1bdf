// The mod plug-in audit's view of the mod packages: a scan of mod roots for
// manifests and the ids the plug-in registry can run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct ModPluginAuditScan {
    size_t manifests = 0;                  // manifests read
    std::vector<std::string> declared;     // plug-in ids the manifests declare
    std::vector<std::string> errors;       // manifest errors, in order
    std::vector<std::string> undeclared;   // ids no manifest declares
};

// Scans the roots, in order, for mod manifests.
void mod_plugin_audit_scan(ModPluginAuditScan* out, const std::vector<std::string>& roots);
// The plug-in ids that have a handler.
void mod_plugin_registered_ids(std::vector<std::string>* out);
