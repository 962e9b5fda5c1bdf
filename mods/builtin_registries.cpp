/*
 * Keeps two independent tables of callables keyed by id, one for resolvers and one for media
 * preparers. Registration checks the id and the callable before it touches a table, and lookups
 * return pointers into the table itself. Map nodes do not move, so such a pointer stays valid
 * while other ids are added.
 */
#include "mods/builtin_registries.h"

#include "mods/package_rules.h"

namespace KelvaneV4 {

namespace {

// Built on first use and torn down at exit, like the plug-in registry.
std::map<std::string, ModBuiltinResolver>& resolvers() {
    static std::map<std::string, ModBuiltinResolver> entries;
    return entries;
}

std::map<std::string, ModMediaPreparer>& preparers() {
    static std::map<std::string, ModMediaPreparer> entries;
    return entries;
}

}  // namespace

bool mod_builtin_resolver_register(const std::string& id, ModBuiltinResolver resolver) {
    if (!valid_mod_id(id) || !resolver) return false;
    return resolvers().try_emplace(id, std::move(resolver)).second;
}

// Destroys the entries, so a pointer obtained earlier from mod_builtin_resolver_find must not be
// used afterwards.
void mod_builtin_resolver_clear() { resolvers().clear(); }

const ModBuiltinResolver* mod_builtin_resolver_find(const std::string& id) {
    const auto& r = resolvers();
    const auto it = r.find(id);
    return it == r.end() ? nullptr : &it->second;
}

bool mod_media_preparer_register(const std::string& id, ModMediaPrepareFn prepare, ModMediaPrepareFn prepare_alternate) {
    if (!valid_mod_id(id) || !prepare) return false;
    return preparers().try_emplace(id, ModMediaPreparer{std::move(prepare), std::move(prepare_alternate)}).second;
}

const ModMediaPreparer* mod_media_preparer_find(const std::string& id) {
    const auto& r = preparers();
    const auto it = r.find(id);
    return it == r.end() ? nullptr : &it->second;
}

}  // namespace KelvaneV4
