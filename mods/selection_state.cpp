// The player's selection on disk: "state.toml" in the mods root, read at the
// start of a mod session and replaced atomically when the selection is kept.
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "config/toml_read.h"
#include "mods/package_manager.h"
#include "mods/package_rules.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace KelvaneV4 {

namespace {

// A missing key or a value of another type throws, and load_state turns that into its error text.
// The reference points into parent, which must outlive it.
const toml::value& table_at(const toml::value& parent, const char* key) {
    const toml::value& v = toml::find(parent, key);
    v.as_table();  // the library's type error for anything else
    return v;
}

// Checks that each element is a table before handing out its address. The pointers are for use
// while the parsed document is alive.
std::vector<const toml::value*> tables_at(const toml::value& parent, const char* key) {
    std::vector<const toml::value*> out;
    for (const toml::value& element : toml::find<toml::array>(parent, key)) {
        element.as_table();
        out.push_back(&element);
    }
    return out;
}

// Turns booleans and integers into the text form that options are compared in, so a hand-written 3
// or true matches "3" or "true". Floats, dates, arrays and tables throw with the caller's message.
std::map<std::string, std::string> scalar_values(const toml::value& table, const char* not_scalar) {
    std::map<std::string, std::string> values;
    for (const auto& [key, v] : table.as_table()) {
        if (v.is_boolean())
            values[key] = v.as_boolean() ? "true" : "false";
        else if (v.is_integer())
            values[key] = std::to_string(v.as_integer());
        else if (v.is_string())
            values[key] = v.as_string().str;
        else
            throw std::runtime_error(not_scalar);
    }
    return values;
}

void require(bool ok, const char* message) {
    if (!ok) throw std::runtime_error(message);
}

// Fills both maps from the parsed document and throws at the first bad entry. Packages must be
// read before features: a package record replaces the whole selection under its id and would wipe
// features added earlier.
void read_state(const toml::value& doc, ModSelectionMap& selections, std::map<std::string, fs::path>& sources) {
    const s64 format_version = toml::find<toml::integer>(doc, "format_version");
    require(format_version == 1 || format_version == 2, "unsupported state format_version");

    if (doc.contains("sources")) {
        for (const auto& [id, path] : table_at(doc, "sources").as_table()) {
            require(valid_mod_id(id) && path.is_string(), "invalid shared source binding");
            sources[id] = fs::path(path.as_string().str);
        }
    }
    if (doc.contains("package")) {
        for (const toml::value* t : tables_at(doc, "package")) {
            const std::string id = toml::find<std::string>(*t, "id");
            require(valid_mod_id(id), "invalid state package id");
            ModSelection s;
            // An enabled or version of the wrong type is ignored and leaves the default, unlike
            // values, where a wrong type throws.
            if (t->contains("enabled") && t->at("enabled").is_boolean()) s.enabled = t->at("enabled").as_boolean();
            if (t->contains("version") && t->at("version").is_string()) s.version = t->at("version").as_string().str;
            if (t->contains("values")) s.values = scalar_values(table_at(*t, "values"), "state option values must be scalar");
            // When an id appears twice the later record replaces the earlier one.
            selections[id] = std::move(s);
        }
    }
    // Feature records belong to format 2. In a format 1 file they are ignored.
    if (format_version != 2 || !doc.contains("feature")) return;
    for (const toml::value* t : tables_at(doc, "feature")) {
        const std::string package_id = toml::find<std::string>(*t, "package_id");
        const std::string id = toml::find<std::string>(*t, "id");
        require(valid_mod_id(package_id) && valid_mod_id(id), "invalid state feature identity");
        ModFeatureSelection f;
        f.enabled = toml::find<toml::boolean>(*t, "enabled");
        // A recorded feature counts as the player's choice, so from here on the package default no
        // longer decides its state.
        f.is_explicit = true;
        if (t->contains("values"))
            f.values = scalar_values(table_at(*t, "values"), "state feature option values must be scalar");
        if (t->contains("resources")) {
            for (const auto& [resource, path] : table_at(*t, "resources").as_table()) {
                require(valid_mod_id(resource), "invalid state feature resource id");
                require(path.is_string(), "state feature resource paths must be strings");
                f.resources[resource] = path.as_string().str;
            }
        }
        // Creates the package's selection if the file has no package record for it.
        selections[package_id].features[id] = std::move(f);
    }
}

// Values are written as strings, so true comes back as "true" through the string branch of
// scalar_values. Quoting the key keeps a dot in it from opening a nested table.
void append_values(std::string& out, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) out += toml_quote(key) + " = " + toml_quote(value) + "\n";
}

// The order of the text matters in TOML: a key belongs to the last header above it. So
// format_version comes before any header, and a record's plain keys come before its values table,
// which attaches to the latest package or feature record.
std::string state_text(const ModCatalog& catalog, const ModSelectionMap& selections,
                       const std::map<std::string, fs::path>& sources) {
    std::string out = "format_version = 2\n";
    if (!sources.empty()) {
        out += "\n[sources]\n";
        for (const auto& [id, path] : sources) out += toml_quote(id) + " = " + toml_quote(path.string()) + "\n";
    }
    for (const auto& [id, s] : selections) {
        out += "\n[[package]]\nid = " + toml_quote(id) + "\n";
        if (!s.version.empty()) out += "version = " + toml_quote(s.version) + "\n";
        const ModPackage* p = find_selected_version(catalog, id, s);
        // Package-level state and values have meaning just for a lone legacy feature. Other
        // packages keep theirs in the feature records below.
        if (p && p->features.size() == 1 && p->features[0].legacy) {
            out += std::string("enabled = ") + (s.enabled ? "true" : "false") + "\n";
            if (!s.values.empty()) {
                out += "[package.values]\n";
                append_values(out, s.values);
            }
        }
    }
    for (const auto& [id, s] : selections) {
        const ModPackage* p = find_selected_version(catalog, id, s);
        for (const auto& [feature_id, f] : s.features) {
            out += "\n[[feature]]\npackage_id = " + toml_quote(id) + "\nid = " + toml_quote(feature_id) + "\n";
            bool enabled = f.enabled;
            // An entry without an explicit mark may have been made just to hold a value or a path,
            // so its flag is no choice. Since reading marks it explicit, the default is written in
            // its place. If the package or feature is not found, the flag is written as it stands.
            if (!f.is_explicit && p)
                if (const ModFeature* feature = find_feature(*p, feature_id)) enabled = feature->default_enabled;
            out += std::string("enabled = ") + (enabled ? "true" : "false") + "\n";
            if (!f.values.empty()) {
                out += "[feature.values]\n";
                append_values(out, f.values);
            }
            if (!f.resources.empty()) {
                out += "[feature.resources]\n";
                append_values(out, f.resources);
            }
        }
    }
    return out;
}

}  // namespace

std::string toml_quote(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char c : text) {
        // Unsigned, because where char is signed a byte such as 0xC3 would be negative and fall
        // under the control test.
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '"' || c == '\\')
            out += {'\\', c};
        else if (b < 0x20 || b == 0x7F)
            out += {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]};
        else
            out += c;
    }
    return out + "\"";
}

// Drops the selection in memory first, then reads the file. A missing file is a success and leaves
// the selection empty, as on a first run.
bool ModPackageManager::load_state(std::string* error) {
    selections.clear();
    sources.clear();
    const fs::path path = fs::path(root) / "state.toml";
    std::error_code ec;
    // Looks at the entry itself, not through a link, so a link whose target is gone is not taken
    // for a missing file.
    const fs::file_status st = fs::symlink_status(path, ec);
    // A status that could not be determined also reads as not existing. It goes on to the parse,
    // so the trouble can surface as an error instead of passing for an empty state.
    if (!fs::exists(st) && (!ec || st.type() == fs::file_type::not_found)) return true;
    try {
        read_state(config_toml_parse_file(path), selections, sources);
        return true;
    } catch (const std::exception& e) {
        if (error) *error = path.string() + ": " + e.what();
        return false;
    }
}

bool ModPackageManager::save_state(std::string* error) const {
    const fs::path base(root);
    std::error_code ec;
    // A directory that is already there is no error.
    fs::create_directories(base, ec);
    if (ec) {
        if (error) *error = "cannot create mods directory: " + ec.message();
        return false;
    }
    // The whole text is built before the file is touched, so the write is a single step.
    const std::string text = state_text(catalog, selections, sources);
    // A temporary name of this process's own beside the file, so two
    // programs saving at once cannot write into one temporary file.
    bool opened = false;
    std::string reason;
    const bool ok = fs_replace_file_with(
        base / "state.toml",
        [&](std::FILE* f) {
            // Records that the callback was reached, which lets the error below tell a failure to
            // open the temporary file from one while writing or replacing.
            opened = true;
            // A short write returns false, which reports the content as incomplete.
            return std::fwrite(text.data(), 1, text.size(), f) == text.size();
        },
        &reason);
    if (ok) return true;
    if (error) *error = (opened ? "cannot publish state: " : "cannot write state: ") + reason;
    return false;
}

}  // namespace KelvaneV4
