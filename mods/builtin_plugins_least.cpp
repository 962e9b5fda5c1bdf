// Least form of the mod session's built-in features: each registers an empty
// activation callback under its plug-in id, so manifests can name them and the
// audit and the resolver see them registered. The mod session work replaces
// this file with the features themselves.
#include "mods/plugin_registry.h"

namespace KelvaneV4 {

// Referred to by the registry, which keeps this file linked.
extern const int mod_builtin_plugins_linked;
const int mod_builtin_plugins_linked = 1;

namespace {

void builtin_feature_activate() {}

struct BuiltinFeatures {
    BuiltinFeatures() {
        for (const char* id : {"psx.fast-loading", "psx.cd-speed", "psx.pgxp", "psx.bezel", "psx.8mb-ram",
                               "psx.hd-textures"})
            mod_plugin_on_activate(id, builtin_feature_activate);
    }
};
const BuiltinFeatures builtin_features;

}  // namespace

}  // namespace KelvaneV4
