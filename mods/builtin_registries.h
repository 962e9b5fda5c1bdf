// Native code found by id that some packages delegate to: built-in resolvers
// (a manifest whose resolver is "builtin:<id>") and media preparers (a
// manifest whose prepare names a provider). The program registers none of
// either; the registries exist so that a build which has them can plug them
// in at start-up, before the first resolution.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mods/plan.h"

namespace KelvaneV4 {

// What a built-in resolver may read: the packages active in this resolution
// by id, and the effective selection of every package.
struct ModResolveContext {
    const std::map<std::string, const ModPackage*>& active;
    const ModSelectionMap& selections;
};

// (package, its effective selection entry, context, writes appended to,
// issues appended to) -> success.
using ModBuiltinResolver = std::function<bool(const ModPackage&, const ModSelection&, const ModResolveContext&,
                                              std::vector<ModPlanWrite>&, std::vector<std::string>&)>;

struct ModMediaRequest {
    const ModPackage& package;
    std::string feature;
    std::filesystem::path disc_path;
    std::filesystem::path imports_dir;
    std::filesystem::path mods_parent;
    std::map<std::string, std::filesystem::path> inputs;  // resource id -> selected path (may be empty)
};

// (request, outputs: resource id -> produced file, error text) -> success.
using ModMediaPrepareFn = std::function<bool(const ModMediaRequest&, std::map<std::string, std::filesystem::path>&,
                                             std::string&)>;

struct ModMediaPreparer {
    ModMediaPrepareFn prepare;
    ModMediaPrepareFn prepare_alternate;  // may be empty
};

// Both refuse an id that breaks valid_mod_id, an empty (main) callable, and
// an id already registered (the first registration stays).
bool mod_builtin_resolver_register(const std::string& id, ModBuiltinResolver resolver);
void mod_builtin_resolver_clear();
// Null when the id is not registered.
const ModBuiltinResolver* mod_builtin_resolver_find(const std::string& id);

bool mod_media_preparer_register(const std::string& id, ModMediaPrepareFn prepare, ModMediaPrepareFn prepare_alternate);
const ModMediaPreparer* mod_media_preparer_find(const std::string& id);

}  // namespace KelvaneV4
