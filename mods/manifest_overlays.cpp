// Manifest stage five: disc overlays (their payloads read and checked),
// plug-in declarations and derived discs. Paths a package gives must stay
// inside the package's folder, also through symbolic links.
#include "mods/manifest_stages.h"
#include "mods/package_files.h"
#include "mods/package_rules.h"

namespace fs = std::filesystem;

namespace KelvaneV4::manifest {

// Must run after the header, feature and option stages: it looks features up in p, joins paths to
// p.root and tests p.targets. An entry reaches p.overlays once its checks have passed; the first
// one that fails throws out of the whole read.
void read_overlays(const toml::value& root, ModPackage& p, bool feature_style) {
    if (!root.contains("overlay")) return;
    if (!feature_style) fail("disc overlays require explicit [[feature]] ownership");
    s64 position = 0;
    for (const toml::value* t : table_array(root, "overlay")) {
        ModDiscOverlay o;
        o.feature = required_string(*t, "feature");
        if (!find_feature(p, o.feature)) fail("overlay references unknown feature");
        const std::string target = required_string(*t, "target");
        if (target == "disc_raw") o.target = ModPatchTarget::DiscRaw;
        else if (target == "disc_user") o.target = ModPatchTarget::DiscUser;
        else fail("overlay target must be disc_raw or disc_user");
        // Read as signed so that a negative offset can be refused; cast straight to u64, -1 would
        // turn into a huge valid-looking offset.
        const s64 offset = required_int(*t, "offset");
        if (offset < 0) fail("overlay offset is negative");
        o.offset = static_cast<u64>(offset);
        const std::string file = required_string(*t, "file");
        // The text is tested before the join, because joining an absolute path with / would drop
        // p.root altogether.
        if (!is_safe_relative_path(file)) fail("overlay file path is unsafe");
        o.file = p.root / file;
        o.sha256 = required_string(*t, "sha256");
        o.expected_sha256 = optional_string(*t, "expected_sha256");
        // The hash of the payload is mandatory, while expected_sha256 may be left out and is then
        // empty. Lowercase matters because the digest is compared as plain text further down.
        if (!is_lowercase_sha256(o.sha256) || !(o.expected_sha256.empty() || is_lowercase_sha256(o.expected_sha256)))
            fail("overlay hashes must be lowercase SHA-256");
        // Second path test, now on the joined path and before the file is opened, so that links on
        // disk are covered as well as the spelling.
        if (!package_path_inside(p.root, o.file)) fail("overlay file path is unsafe");
        std::string digest, why;
        // Fills o.size and digest from the payload itself; the three checks that follow depend on
        // it.
        if (!file_sha256_hex(o.file, o.size, digest, &why)) fail(why);
        if (o.size == 0) fail("overlay payload is empty");
        if (digest != o.sha256) fail("overlay payload checksum failed");
        // Written as a subtraction because offset + size could wrap around in 64 bits and look
        // small. With size 16, the largest offset that passes is 2^64 - 17.
        if (o.size > ~u64{0} - o.offset) fail("overlay range overflows");
        // Without an integer order the entry gets its index in the file, so the third overlay gets
        // 2.
        o.order = tolerant_int(*t, "order", position);
        read_conditions(*t, p, o.feature, o.conditions, "overlay");
        if (t->contains("when_feature")) {
            if (p.format_version < 4) fail("overlay when_feature requires format_version 4");
            const toml::value& w = sub_table(*t, "when_feature");
            check_allowed_keys(w, {"package", "feature", "enabled"}, "overlay when_feature");
            o.when_feature_package = required_string(w, "package");
            o.when_feature_feature = required_string(w, "feature");
            o.when_feature_enabled = required_bool(w, "enabled");
            // Only the form of the two ids is tested; neither is looked up, so the condition may
            // name a package other than this one.
            if (!valid_mod_id(o.when_feature_package) || !valid_mod_id(o.when_feature_feature))
                fail("overlay when_feature references an invalid id");
            o.has_when_feature = true;
        }
        p.overlays.push_back(std::move(o));
        ++position;
    }
    // The disc hash is optional in the header stage and becomes mandatory for all targets as soon
    // as one overlay exists. A package with an empty overlay list is not held to it.
    if (p.overlays.empty()) return;
    for (const ModTarget& target : p.targets)
        if (!is_lowercase_sha256(target.disc_sha256))
            fail("feature disc overlays require an exact disc_sha256 on every [[target]]");
}

// Same pattern as read_overlays, but a plugin entry names no file, so nothing is read from disk
// here. Features must already be in p.
void read_plugins(const toml::value& root, ModPackage& p, bool feature_style) {
    if (!root.contains("plugin")) return;
    if (!feature_style) fail("plugins require explicit [[feature]] ownership");
    if (p.format_version < 5) fail("plugins require format_version 5");
    s64 position = 0;
    for (const toml::value* t : table_array(root, "plugin")) {
        ModPlugin plugin;
        plugin.feature = required_string(*t, "feature");
        if (!find_feature(p, plugin.feature)) fail("plugin references unknown feature");
        plugin.id = required_string(*t, "id");
        if (!valid_mod_id(plugin.id)) fail("invalid plugin id");
        plugin.order = tolerant_int(*t, "order", position);
        // At most one of the three netplay flags gets set. An absent key gives an empty string and
        // leaves them as ModPlugin initialises them; other text is an error.
        const std::string netplay = tolerant_string(*t, "netplay");
        if (netplay == "local_view") plugin.netplay_local_view = true;
        else if (netplay == "input") plugin.netplay_input = true;
        else if (netplay == "host_output") plugin.netplay_host_output = true;
        else if (!netplay.empty()) fail("plugin netplay must be \"local_view\", \"input\" or \"host_output\"");
        read_conditions(*t, p, plugin.feature, plugin.conditions, "plugin");
        p.plugins.push_back(std::move(plugin));
        ++position;
    }
}

// The reverse of the two readers above: allowed only in packages without features, whose
// conditions are read under the feature name legacy.
void read_derived_discs(const toml::value& root, ModPackage& p, bool feature_style) {
    if (!root.contains("derived_disc")) return;
    if (feature_style)
        fail("derived_disc is a legacy conversion artifact and may not be used by feature-style packages");
    for (const toml::value* t : table_array(root, "derived_disc")) {
        ModDerivedDisc d;
        d.kind = tolerant_string(*t, "kind", "vcdiff");
        const std::string patch = required_string(*t, "patch");
        d.patch_sha256 = required_string(*t, "patch_sha256");
        const s64 output_size = required_int(*t, "output_size");
        d.output_sha256 = required_string(*t, "output_sha256");
        if (d.kind != "vcdiff") fail("derived_disc kind must be vcdiff");
        if (!is_safe_relative_path(patch)) fail("derived_disc patch path is unsafe");
        if (!is_lowercase_sha256(d.patch_sha256) || !is_lowercase_sha256(d.output_sha256))
            fail("derived_disc hashes must be lowercase SHA-256");
        // Tested while still signed, so zero and negative sizes are stopped before the cast to
        // u64.
        if (output_size < 1) fail("derived_disc output_size must be positive");
        d.output_size = static_cast<u64>(output_size);
        read_conditions(*t, p, "legacy", d.conditions, "derived_disc");
        // The first condition is also copied into the single option/value pair; d.conditions still
        // holds the full set.
        if (!d.conditions.empty()) {
            d.when_option = d.conditions.begin()->first;
            d.when_value = d.conditions.begin()->second;
        }
        d.patch = p.root / patch;
        if (!package_path_inside(p.root, d.patch)) fail("derived_disc patch path is unsafe");
        std::error_code ec;
        const fs::file_status status = fs::status(d.patch, ec);
        // A missing file can set ec too. It is let through here so that the next check reports it
        // with the patch name; other errors, such as denied access, keep the system's message.
        if (ec && status.type() != fs::file_type::not_found) fail(ec.message());
        // fs::status follows links, so a link to a regular file passes and a directory does not.
        // The contents are not hashed here; patch_sha256 is checked for form and stored.
        if (status.type() != fs::file_type::regular) fail("derived_disc patch asset is missing: " + patch);
        p.derived_discs.push_back(std::move(d));
    }
}

}  // namespace KelvaneV4::manifest
