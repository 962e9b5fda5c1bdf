// The mods of a netplay launch: the host's mod plan copied into this
// machine's selection, the LAN content fingerprint, the player's own-view
// mods, and the vanilla session. Every machine of a session must run the same
// guest code on the same data; a failure leaves the player's selection
// exactly as it was.
#include <cstring>
#include <set>

#include "diag/log.h"
#include "mods/session/netplay_offer.h"
#include "mods/session/session_state.h"

namespace KelvaneV4 {

namespace {

// Alignment passes over the catalog; a selection whose requirements keep
// flipping stops here.
constexpr int kAlignmentPassesMax = 8;

// Counts the passes of the latest align_enable_states run. It is reset there and nowhere else, so
// a plan applied before the session has started leaves the earlier count standing for
// mod_netplay_alignment_passes.
int g_alignment_passes = 0;

// Returns false so that a caller can report and leave in one statement. A null error drops the
// text but still signals the failure.
bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

std::string field_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

bool hex64(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Such a package is switched through set_package_enabled. One with two features, even if one of
// them is legacy, is handled feature by feature instead.
bool whole_package(const ModPackage& package) { return package.features.size() == 1 && package.features[0].legacy; }

// With duplicate ids the first entry wins. The pointer refers into offer.packages, so the offer
// must outlive it and stay unchanged.
const ModOfferPackage* offered(const ModNetplayOffer& offer, const std::string& id) {
    for (const ModOfferPackage& p : offer.packages)
        if (p.id == id) return &p;
    return nullptr;
}

// The items of an option list, split into key and value, in order. An empty
// list has no items.
std::vector<std::pair<std::string, std::string>> option_items(const std::string& list) {
    std::vector<std::pair<std::string, std::string>> items;
    // For "a,b," the first round takes "a" and moves to 2, the second takes "b" and moves to 4.
    // That is the end of the text, so one empty item is added and the result has three items.
    for (size_t at = 0; at < list.size();) {
        const size_t comma = list.find(',', at);
        const size_t end = comma == std::string::npos ? list.size() : comma;
        auto& [key, value] = items.emplace_back();
        mod_option_split(list.substr(at, end - at), key, value);
        if (comma == std::string::npos) break;
        at = comma + 1;
        // The loop condition would end here and lose the last item. Its empty key matters:
        // apply_offered_packages looks each key up among the package's features and refuses one it
        // does not find.
        if (at == list.size()) items.emplace_back();  // a trailing ',' ends with an empty item
    }
    return items;
}

// The manager's own reason wins; the fallback keeps the player from getting a blank message when
// it gave none.
std::string manager_text(const std::string& text, std::string fallback) {
    return text.empty() ? std::move(fallback) : text;
}

// The enable states of every catalog package follow the offer, pass after
// pass while a pass changed anything (switching one feature on can pull in
// another). A failure to disable is passed over.
bool align_enable_states(ModPackageManager& m, const ModNetplayOffer& offer, std::string* error) {
    g_alignment_passes = 0;
    bool changed = true;
    // Running out of passes is not an error. The function still returns true, and
    // apply_offered_packages then sets the offered packages once more, this time without looping.
    while (changed && g_alignment_passes < kAlignmentPassesMax) {
        changed = false;
        ++g_alignment_passes;
        for (const auto& [id, versions] : m.catalog) {
            // The walk covers the local catalog, so an offered package that is absent here goes
            // unnoticed. apply_offered_packages catches that case.
            const ModPackage* package = m.find_package(id);
            if (!package) continue;
            const ModOfferPackage* e = offered(offer, id);
            std::string why;
            if (whole_package(*package)) {
                const bool here = m.feature_enabled(id, package->features[0].id);
                if (here == (e != nullptr)) continue;
                // The two states differ at this point, so !here is the state the host wants.
                // Failing to switch on ends the alignment, since the machine would lack something
                // the host runs.
                if (!m.set_package_enabled(id, !here, &why) && !here) return fail(error, why);
                changed = true;  // a failed disable still counts
                continue;
            }
            for (const ModFeature& feature : package->features) {
                // A package missing from the offer has a null e, which makes each of its features
                // unwanted.
                const bool wanted = e && mod_option_list_has(e->features.c_str(), feature.id.c_str());
                if (wanted == m.feature_enabled(id, feature.id)) continue;
                // Unlike the whole-package case, a feature that could not be switched off does not
                // ask for another pass.
                if (m.set_feature_enabled(id, feature.id, wanted, &why))
                    changed = true;
                else if (wanted)
                    return fail(error, why);
            }
        }
    }
    return true;
}

// Every offered package is installed here, switched exactly as offered, with
// the options its features text carries.
bool apply_offered_packages(ModPackageManager& m, const ModNetplayOffer& offer, std::string* error) {
    // Runs after align_enable_states and is stricter about what the host named: a missing package
    // or an unknown feature fails the plan. Packages outside the offer are not touched here.
    for (const ModOfferPackage& e : offer.packages) {
        if (e.id.empty()) continue;
        const ModPackage* package = m.find_package(e.id);
        if (!package) return fail(error, e.id + " is not installed");
        std::string why;
        if (whole_package(*package)) {
            if (!m.set_package_enabled(e.id, true, &why)) return fail(error, why);
            continue;
        }
        const auto items = option_items(e.features);
        // The keys are checked before any feature of this package is switched. A feature name this
        // machine does not know means the two sides hold different package contents, so it is
        // refused rather than dropped.
        for (const auto& [key, value] : items) {
            bool known = false;
            for (const ModFeature& feature : package->features) known |= feature.id == key;
            if (!known) return fail(error, e.id + ": unknown netplay feature " + key);
        }
        for (const ModFeature& feature : package->features) {
            bool on = false;
            for (const auto& item : items) on |= item.first == feature.id;
            // The state is set without asking for the current one, so each feature ends on or off
            // by the host's list even if alignment stopped at its pass limit. A refused switch-off
            // is tolerated, as during alignment.
            if (!m.set_feature_enabled(e.id, feature.id, on, &why)) {
                if (on) return fail(error, why);
                continue;
            }
            // Options are applied once the feature is on, and features that are off get none. The
            // callee has already written the error text, so it is passed up unchanged.
            if (on && !mod_netplay_apply_feature_options(m, e.id, feature, e.features.c_str(), error)) return false;
        }
    }
    return true;
}

}  // namespace

// The result has three meanings for mod_netplay_apply_plan: not valid leads to the LAN
// fingerprint, valid without packages to a vanilla session, and valid with packages to the host's
// plan.
ModNetplayOffer mod_read_netplay_offer(const NetplayPeerSettings* record) {
    ModNetplayOffer offer;
    if (!record || record->valid == 0) return offer;
    offer.valid = true;
    const std::string fingerprint = field_text(record->content_fingerprint, sizeof record->content_fingerprint);
    // A malformed fingerprint does not make the offer invalid. It stays empty, and
    // mod_netplay_apply_plan refuses it if the offer also lists packages.
    if (hex64(fingerprint)) offer.fingerprint = fingerprint;
    // A count of -3 becomes 0 and one above NETPLAY_PEER_PACKAGES_MAX becomes that maximum, so the
    // loop below cannot index past the array.
    const s32 count = record->package_count < 0 ? 0
                      : record->package_count > NETPLAY_PEER_PACKAGES_MAX ? NETPLAY_PEER_PACKAGES_MAX
                                                                          : record->package_count;
    for (s32 i = 0; i < count; ++i) {
        const NetplayPeerPackage& p = record->packages[i];
        offer.packages.push_back({field_text(p.package_id, sizeof p.package_id),
                                  field_text(p.version, sizeof p.version), field_text(p.features, sizeof p.features)});
    }
    return offer;
}

int mod_netplay_alignment_passes() { return g_alignment_passes; }

// Compares the fingerprint held as the session message with the content id of the plan resolved
// here. An empty message means there is nothing to match and passes; an empty local id counts as a
// mismatch.
bool mod_netplay_check_host_content(std::string* error) {
    const std::string& host = mod_session_message();
    if (host.empty()) return true;
    std::string here;
    mod_plan_content_id(here);
    if (!here.empty() && here == host) return true;
    if (error) {
        *error = "this machine resolves the session's mods differently from the host";
        // The first 16 of the 64 digits are enough to tell two fingerprints apart in a message.
        // Without a local id the detail is left out.
        if (!here.empty()) *error += " (host " + host.substr(0, 16) + ", here " + here.substr(0, 16) + ")";
    }
    return false;
}

// Uses the first item that names this feature and has a value, and ignores later ones. No such
// item is a success: the feature keeps its options. Options set before a failing one are not taken
// back here.
bool mod_netplay_apply_feature_options(ModPackageManager& manager, const std::string& package_id,
                                       const ModFeature& feature, const char* features, std::string* error) {
    if (!features || !*features) return true;
    for (const auto& [key, value] : option_items(features)) {
        if (key != feature.id || value.empty()) continue;
        const std::string owner = package_id + "/" + feature.id;
        // Assignments joined by '+'; an empty piece after the last '+' ends
        // the value.
        for (size_t from = 0; from < value.size();) {
            // For "a~1+b~2" the '+' at 3 ends the first assignment, option "a" with value "1"; the
            // next starts at 4 and gives "b" with "2". "a~1+" is accepted, as the loop ends at 4,
            // but "+a~1" begins with an empty assignment and is malformed.
            const size_t plus = value.find('+', from);
            const size_t stop = plus == std::string::npos ? value.size() : plus;
            const std::string assignment = value.substr(from, stop - from);
            const size_t tilde = assignment.find('~');
            if (tilde == std::string::npos || tilde == 0)
                return fail(error, owner + ": malformed option in netplay mod plan");
            const std::string option = assignment.substr(0, tilde);
            std::string why;
            // The split is at the first '~', so a later one belongs to the value, and "a~" sets an
            // empty value.
            if (!manager.set_feature_option(package_id, feature.id, option, assignment.substr(tilde + 1), &why))
                return fail(error, manager_text(why, owner + ": unsupported netplay option " + option));
            if (plus == std::string::npos) break;
            from = plus + 1;
        }
        return true;
    }
    return true;
}

}  // namespace KelvaneV4

using namespace KelvaneV4;

// The profile and its digest are reset before the started test, so they are cleared even when
// there are no mods to clear. message may be null.
bool mod_session_vanilla(std::string* message) {
    netplay_profile_set_active(0);
    netplay_profile_set_settings_digest("");
    ModSessionState& s = mod_session_state();
    if (message) message->clear();
    if (!s.started) return true;
    mod_session_clear_mods(s);
    log_printf(LogStream::Out, LOG_PREFIX_MAIN, "mods cleared for netplay (vanilla session)");
    return true;
}

// Tries the sources in a fixed order: an active netplay profile, then the host's offer, then this
// machine's own LAN fingerprint. On success the manager holds the host's selection, not the
// player's.
bool mod_netplay_apply_plan(const char* disc, std::string* message) {
    if (netplay_profile_get()) return mod_title_netplay_settings(disc, message);
    const ModNetplayOffer offer = mod_read_netplay_offer(netplay_peer_settings());
    if (!offer.valid) return mod_lan_fingerprint(disc, message);
    if (offer.packages.empty()) {
        // An empty session message makes mod_netplay_check_host_content pass, which a vanilla
        // session needs because it has no fingerprint to match.
        mod_session_set_message("");
        return mod_session_vanilla(message);
    }
    // Refused before anything has been changed, so no undo is needed.
    if (offer.fingerprint.empty()) return fail(message, "Netplay mod plan is missing its fingerprint.");

    ModSessionState& s = mod_session_state();
    // Both copies must be taken before the first change below, because undo restores from them.
    const ModSelectionMap snapshot = s.manager.selections;
    const std::string previous = mod_session_message();
    mod_session_set_message(offer.fingerprint);
    // Returns false so that failure paths can end with it. It leaves message alone, which keeps
    // the error text already written.
    const auto undo = [&] {
        s.manager.selections = snapshot;
        mod_session_set_message(previous);
        return false;
    };
    if (s.started) {
        for (const ModOfferPackage& e : offer.packages) {
            // An offered package without a version keeps the version selected on this machine.
            if (e.id.empty() || e.version.empty()) continue;
            std::string why;
            if (!s.manager.select_version(e.id, e.version, &why)) {
                fail(message, manager_text(why, e.id + " " + e.version + " is not installed"));
                return undo();
            }
        }
        // Alignment comes first because it also switches off what the host did not offer; the
        // second step then checks the offered packages and sets their options.
        if (!align_enable_states(s.manager, offer, message)) return undo();
        if (!apply_offered_packages(s.manager, offer, message)) return undo();
    }
    if (!mod_session_prepare_disc(disc, message, 0)) return undo();
    // The player's selection is handed over here because the manager now holds the host's.
    mod_saved_selection_keep(snapshot);
    return true;
}

// Prepares this machine's own mods and publishes their content id as the session message. Before
// the session has started there are no mods to identify, so the message is emptied and the call
// succeeds.
bool mod_lan_fingerprint(const char* disc, std::string* message) {
    if (netplay_profile_get()) return mod_title_netplay_settings(disc, message);
    ModSessionState& s = mod_session_state();
    if (!s.started) {
        mod_session_set_message("");
        return true;
    }
    const ModSelectionMap snapshot = s.manager.selections;
    const std::string previous = mod_session_message();
    // Cleared before preparing, so a fingerprint from an earlier session is not taken as the
    // host's for this one.
    mod_session_set_message("");
    const auto undo = [&] {
        s.manager.selections = snapshot;
        mod_session_set_message(previous);
        return false;
    };
    if (!mod_session_prepare_disc(disc, message, 0)) return undo();
    std::string id;
    mod_plan_content_id(id);
    // An id of any other length is no fingerprint to compare, so the launch is refused and both
    // the selection and the message go back.
    if (id.size() != 64) {
        fail(message, "LAN mods did not produce a verified content fingerprint.");
        return undo();
    }
    mod_session_set_message(id);
    mod_saved_selection_keep(snapshot);
    return true;
}

// Own-view mods are optional: past the profile check each path returns true, and a problem leaves
// the session vanilla instead of stopping the launch.
bool mod_netplay_own_view_setup(const char* disc, std::string* message) {
    if (netplay_profile_get()) return mod_title_netplay_settings(disc, message);
    mod_session_vanilla(nullptr);
    ModSessionState& s = mod_session_state();
    if (!s.started) return true;
    const std::filesystem::path path = disc ? std::filesystem::path(disc) : std::filesystem::path();
    // The image is fingerprinted again only when the path differs from the stored one. A failure
    // stores an empty identity along with the new path, so the same path is not retried on the
    // next call.
    if (path != s.disc_path) {
        std::string identity;
        if (!mod_image_fingerprint(path, identity, nullptr)) identity.clear();
        s.disc_path = path;
        s.disc_identity = identity;
    }
    // This first resolve uses the player's full selection, to find out which features qualify for
    // the own view. The second one below resolves just those.
    const ModPlan plan = s.manager.resolve(s.game_id, s.exe_identity, s.disc_identity, false);
    if (!plan.valid) return true;
    const std::vector<std::string> kept = mod_plan_own_view_features(plan);
    if (kept.empty()) return true;

    // Everything but the kept features (and whole packages) is switched off
    // for the own-view plan; the player's selection itself is left alone.
    const std::set<std::string> keys(kept.begin(), kept.end());
    const ModSelectionMap player = s.manager.selections;
    ModSelectionMap restricted = player;
    for (const auto& [id, versions] : s.manager.catalog) {
        const ModPackage* package = s.manager.find_package(id);
        if (!package) continue;
        for (const ModFeature& feature : package->features) {
            if (feature.legacy || keys.count(id + "/" + feature.id)) continue;
            // Indexing creates an entry where the player had none. The explicit mark records the
            // off state as a choice, so it is not merely a missing setting.
            ModFeatureSelection& entry = restricted[id].features[feature.id];
            entry.enabled = false;
            entry.is_explicit = true;
        }
    }
    // resolve works from the manager's selections, so the restricted set is swapped in for that
    // one call. The player's set returns right after it, before media preparation can fail.
    s.manager.selections = std::move(restricted);
    const ModPlan own = s.manager.resolve(s.game_id, s.exe_identity, s.disc_identity, false);
    s.manager.selections = player;

    std::string why;
    if (mod_prepare_media(own, false, false, &why)) {
        // The flag makes mod_plugins_frame skip the frame callbacks and
        // mod_plan_reapply_after_restore skip its memory writes and restore callbacks.
        s.own_view = true;
        for (const std::string& key : kept)
            log_printf(LogStream::Out, LOG_PREFIX_MAIN, "netplay keeps %s for this player's own view only",
                       key.c_str());
        if (message) message->clear();
    } else {
        log_printf(LogStream::Err, LOG_PREFIX_MAIN, "netplay own-view mods unavailable (%s)", why.c_str());
        // Clears again whatever the failed preparation may have left behind. It also empties
        // message, so the reason appears in the log alone.
        mod_session_vanilla(message);
    }
    return true;
}
