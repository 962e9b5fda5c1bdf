// The plug-in audit: which registered plug-ins no manifest in a set of package
// trees declares (they can never run), and which manifests fail to read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelvane/types.h"

namespace KelvaneV4 {

struct ModAuditReport {
    std::vector<std::string> undeclared_ids;  // registered, declared by no manifest read; registry order
    std::vector<std::string> declared_ids;    // declared by manifests read; each once, ascending
    std::vector<std::string> errors;          // one line per problem, in the order met
    u64 manifests = 0;                        // manifests read successfully
};

// Walks each root (directory links not followed) for files named exactly
// "manifest.toml", reads each, and compares the declared plug-in ids with
// mod_plugin_registered_ids(). Nothing fails the scan as a whole: a root that
// is not a folder, a walk error or a manifest that does not read becomes a
// line of errors.
ModAuditReport mod_plugin_audit_scan(const std::vector<std::filesystem::path>& roots);

}  // namespace KelvaneV4
