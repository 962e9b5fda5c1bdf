// The title netplay profile's own plan: the settings feature of one package
// with the options every peer must agree on (the host's offer, or the
// player's own values), the simulation and renderer plug-ins, and the
// settings digest both ends compare. The player's selection is never
// touched: the settings are worked out on a copy of the manager.
#include <algorithm>

#include "build_constants.h"
#include "core/hash/hash.h"
#include "diag/log.h"
#include "mods/plugin_registry.h"
#include "mods/session/netplay_offer.h"
#include "mods/session/session_state.h"

namespace KelvaneV4 {

namespace {

// The `- 1` leaves out the terminating zero. The text begins the hashed input, so changing it
// changes every settings digest, and peers with different texts no longer agree.
static_assert(sizeof(KELVANE_NETPLAY_SETTINGS_DOMAIN) - 1 == 24, "the settings digest's domain text is 24 bytes");

bool fail(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

bool fail(std::string* error, const std::string& text) { return fail(error, text.c_str()); }

bool given(const char* text) { return text && *text; }

// SHA-256 over the domain text, the package id, version and feature id, then
// one "name=value" line per option in byte order of the names.
std::string settings_digest(const std::string& package_id, const std::string& feature_id,
                            const ModSelection& entry) {
    // For package "p" version "1.2", feature "f" and options b=0 and a=1, the text after the
    // domain is "p\n1.2\nf\na=1\nb=0\n". Both peers must build it byte for byte alike.
    std::string text = KELVANE_NETPLAY_SETTINGS_DOMAIN;
    text += package_id + "\n" + entry.version + "\n" + feature_id + "\n";
    const auto it = entry.features.find(feature_id);
    // A feature missing from the entry adds no option lines, and the digest then covers the domain
    // and the three ids.
    if (it != entry.features.end())
        for (const auto& [name, value] : it->second.values) text += name + "=" + value + "\n";  // map: name order
    u8 sum[SHA256_DIGEST_SIZE];
    sha256(reinterpret_cast<const u8*>(text.data()), text.size(), sum);
    char hex[SHA256_HEX_SIZE];
    sha256_to_hex(sum, hex);
    return hex;
}

}  // namespace

// Works out one settings entry from the host's offer or, without offered packages, from the
// player's values, then adds it to `plan` and returns its digest. On failure `plan` is left as it
// was.
bool mod_title_settings_offer(const TitleNetplayProfile& profile, const NetplayPeerSettings* record, ModPlan& plan,
                              std::string& digest, std::string* error) {
    const ModSessionState& s = mod_session_state();
    if (!s.started) return fail(error, "Title netplay settings catalog is not initialized");
    digest.clear();
    // A profile without a settings package succeeds with an empty digest and an untouched plan;
    // callers read the empty digest as "no settings to compare".
    if (!given(profile.settings_package_id)) return true;
    const std::string package_id = profile.settings_package_id;
    const std::string feature_id = profile.settings_feature_id ? profile.settings_feature_id : "";
    const ModPackage* package = s.manager.find_package(package_id);
    const ModFeature* feature = package ? s.manager.find_feature(package_id, feature_id) : nullptr;
    if (!feature) return fail(error, "Title netplay settings feature is not installed");

    // Enabling the feature and setting its options happen on this copy, so the session's manager
    // keeps the player's selection.
    ModPackageManager working = s.manager;
    std::string why;
    if (!working.set_feature_enabled(package_id, feature_id, true, &why)) return fail(error, why);

    const ModNetplayOffer offer = mod_read_netplay_offer(record);
    const bool in_use = mod_offer_has_packages(offer);
    if (in_use) {
        const ModOfferPackage& only = offer.packages[0];
        // The offered version must equal the installed one exactly. Versions can differ in options
        // or defaults, and the version is part of the digest too.
        if (offer.packages.size() != 1 || only.id != package_id || only.version != package->version)
            return fail(error, "Title netplay profile accepts only its declared settings package");
        std::string key, value;
        mod_option_split(only.features, key, value);
        // A comma anywhere in the text rejects the offer, which limits it to a single feature.
        if (key != feature_id || only.features.find(',') != std::string::npos)
            return fail(error, "Title netplay profile accepts only its declared settings feature");
    }
    for (const ModOption& option : package->options) {
        if (option.feature != feature_id) continue;
        // With an offer, the options start from the package defaults, so an option the host left
        // out does not take the player's value. If the default is "1", the player has "0" and the
        // offer is silent, "1" goes into the digest.
        const std::string value = in_use ? option.default_value : s.manager.option_value(package_id, feature_id, option.id);
        if (!working.set_feature_option(package_id, feature_id, option.id, value, &why)) return fail(error, why);
    }
    // Must follow the loop above, which would otherwise overwrite the host's values with the
    // defaults.
    if (in_use &&
        !mod_netplay_apply_feature_options(working, package_id, *feature, offer.packages[0].features.c_str(), error))
        return false;

    // Built from nothing instead of copied from the manager, so the player's other features of
    // this package get into neither the plan nor the digest.
    ModSelection entry;
    entry.version = package->version;
    ModFeatureSelection& settings = entry.features[feature_id];
    settings.enabled = true;
    settings.is_explicit = true;
    // Reads the values back from the working copy, so the entry holds what the manager reports
    // after both rounds of setting.
    for (const ModOption& option : package->options)
        if (option.feature == feature_id)
            settings.values[option.id] = working.option_value(package_id, feature_id, option.id);
    digest += settings_digest(package_id, feature_id, entry);
    // The move empties `entry`, so the digest has to be taken first.
    plan.selections[package_id] = std::move(entry);
    return true;
}

// Unlike the function above, this one demands a valid offer with exactly one package and does not
// fall back to the player's values. The plan is scratch; the digest is the result.
bool mod_title_settings_offer_digest(const NetplayPeerSettings* record, std::string& digest, std::string* error) {
    digest.clear();
    const TitleNetplayProfile* profile = netplay_profile_get();
    const ModNetplayOffer offer = mod_read_netplay_offer(record);
    if (!profile || !given(profile->settings_package_id) || !offer.valid || offer.packages.size() != 1)
        return fail(error, "Title netplay settings offer is missing");
    ModPlan scratch;
    return mod_title_settings_offer(*profile, record, scratch, digest, error);
}

}  // namespace KelvaneV4

using namespace KelvaneV4;

// Clears the session's mods, then builds the profile's plan in a local variable and installs it
// near the end, once the plug-in, offer and digest checks have passed. Having no profile is a
// success that leaves the game without a title plan.
bool mod_title_netplay_settings(const char* disc, std::string* message) {
    mod_session_vanilla(message);
    const TitleNetplayProfile* profile = netplay_profile_get();
    if (!profile) return true;
    ModSessionState& s = mod_session_state();
    // The profile's own id doubles as the id of its simulation plug-in, so that plug-in must be
    // registered under exactly this name.
    if (!s.started || !mod_plugin_has_handlers(profile->id))
        return fail(message, "Title netplay simulation plugin is not registered");

    ModPlan plan;
    std::string digest;
    const NetplayPeerSettings* record = netplay_peer_settings();
    if (!mod_title_settings_offer(*profile, record, plan, digest, message)) return false;
    const ModNetplayOffer offer = mod_read_netplay_offer(record);
    const bool settings = given(profile->settings_package_id);
    // Compared when the host offered packages. Without them the digest comes from this player's
    // values and there is no host fingerprint to hold it against.
    if (settings && mod_offer_has_packages(offer) && digest != offer.fingerprint)
        return fail(message, "Title netplay settings fingerprint does not match the host offer");

    // The renderer plug-in runs in every mode but 0, and in mode 0 when the
    // profile's option holds its value.
    bool renderer = netplay_profile_mode() != 0;
    if (!renderer && given(profile->simulation_feature_id)) {
        // Read through the plan just built, so the choice follows the agreed settings and not the
        // player's selection. The profile's `simulation_feature_id` is passed as the option id
        // here.
        const std::string value = s.manager.feature_option_value(plan, profile->settings_package_id,
                                                                 profile->settings_feature_id,
                                                                 profile->simulation_feature_id);
        renderer = value == profile->simulation_plugin_id;
    }
    if (renderer && given(profile->renderer_plugin_id) && !mod_plugin_has_handlers(profile->renderer_plugin_id))
        return fail(message, "Title netplay renderer plugin is not registered");
    // Without a settings package nothing above has looked at the offered packages, so the offer is
    // refused instead of being silently ignored.
    if (mod_offer_has_packages(offer) && !settings)
        return fail(message, "Title netplay profile does not accept package mod plans");
    if (!netplay_profile_set_settings_digest(digest.c_str()))
        return fail(message, "Title netplay settings identity is invalid");

    plan.valid = true;
    // The profile's name serves as the plan id when there are no settings. With a digest, the
    // profile fingerprint replaces it.
    plan.id = profile->name;
    if (!digest.empty()) {
        char id[NETPLAY_DIGEST_HEX + 1];
        if (!netplay_profile_fingerprint("", id)) return false;
        plan.id = id;
    }
    ModPlanPlugin simulation;
    simulation.plugin_id = profile->id;
    simulation.package_id = settings ? profile->settings_package_id : "";
    simulation.feature_id = settings ? profile->settings_feature_id : "";
    // The simulation plug-in goes in first and the renderer, when used, second, so the list has
    // one or two entries.
    plan.plugins.push_back(simulation);
    if (renderer && given(profile->renderer_plugin_id)) {
        ModPlanPlugin drawing;
        drawing.plugin_id = profile->renderer_plugin_id;
        plan.plugins.push_back(drawing);
    }

    s.disc_path = disc ? std::filesystem::path(disc) : std::filesystem::path();
    // The move leaves `plan` unusable, which is why the log line below takes the id from the
    // session.
    s.active_plan = std::move(plan);
    mod_session_set_message("");
    // Set after the plan is in place. mod_session_release tests this flag to decide whether there
    // are netplay mods to clear, even when no selection was saved.
    netplay_profile_set_active(1);
    log_printf(LogStream::Out, LOG_PREFIX_MAIN, "title netplay profile %s (%s)", profile->name,
               s.active_plan.id.c_str());
    return true;
}
