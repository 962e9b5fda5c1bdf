// The title netplay profile's own plan: the settings feature's options from
// the host's offer or the player's selection, the digest both ends compare,
// the simulation and renderer plug-ins, and every refusal leaving a vanilla
// session.
#include <gtest/gtest.h>

#include <functional>

#include "core/hash/hash.h"
#include "mods/plugin_registry.h"
#include "netplay_support.h"
#include "shell/netplay/netplay_profile.h"

namespace modtest::title_settings_test {
namespace {

using namespace KelvaneV4;

// Options declared out of name order.
std::string rules_manifest(const std::string& version) {
    // The version is set between two raw strings, so two installed versions differ in nothing
    // else. The options come as speed, arena, alpha, while the digest needs alpha, arena, speed.
    return R"(format_version = 9
id = "title.settings"
version = ")" + version + R"("
name = "Rules"
[[target]]
game_id = "*"
[[feature]]
id = "rules"
name = "Rules"
[[feature]]
id = "extra"
name = "Extra"
[[option]]
feature = "rules"
id = "speed"
label = "Speed"
type = "integer"
min = 1
max = 9
default = 3
[[option]]
feature = "rules"
id = "arena"
label = "Arena"
type = "choice"
default = "dock"
choice = [{value = "dock", label = "Dock"}, {value = "roof", label = "Roof"}]
[[option]]
feature = "rules"
id = "alpha"
label = "Alpha"
type = "boolean"
default = "false"
)";
}

// SIM serves both as the profile's id and as the id of its simulation plug-in; DRAW is the
// renderer's.
const char* const SIM = "test.title.sim";
const char* const DRAW = "test.title.draw";

// A plug-in counts as registered once it has a handler, so an empty function is enough.
void title_no_op() {}

// Computes the expected digest apart from the mods code, so the tests pin the exact text that is
// hashed. The buffer includes room for the closing null, on which the returned string relies.
std::string sha256_hex(const std::string& text) {
    u8 sum[SHA256_DIGEST_SIZE];
    sha256(text.data(), text.size(), sum);
    char hex[SHA256_HEX_SIZE];
    sha256_to_hex(sum, hex);
    return hex;
}

TitleNetplayProfile settings_profile() {
    // The braces zero each field not set below, so modes is 0 and the renderer depends on the
    // arena option.
    TitleNetplayProfile p{};
    p.id = SIM;
    p.name = "Test Title";
    p.allow_rollback = 1;
    p.allow_savestates = 1;
    p.renderer_plugin_id = DRAW;
    p.settings_package_id = "title.settings";
    p.settings_feature_id = "rules";
    // The renderer runs in mode 0 when the arena is the roof.
    p.simulation_feature_id = "arena";
    // In this profile the two fields hold an option name and a value, not a feature and a plug-in:
    // the renderer is needed when "arena" equals "roof".
    p.simulation_plugin_id = "roof";
    return p;
}

class TitleSettings : public NetplayModTest {
protected:
    void SetUp() override {
        NetplayModTest::SetUp();
        // Two versions are installed, and the player selects 1.2.0 with speed 7. That differs from
        // the default of 3, so a plan shows whether it came from the player or from the defaults.
        start({{"installed/title.settings/1.2.0/manifest.toml", rules_manifest("1.2.0")},
               {"installed/title.settings/1.3.0/manifest.toml", rules_manifest("1.3.0")}});
        std::string error;
        ASSERT_TRUE(session().manager.select_version("title.settings", "1.2.0", &error)) << error;
        ASSERT_TRUE(session().manager.set_feature_option("title.settings", "rules", "speed", "7", &error)) << error;
        // Taken after both choices. Tests compare it with the live selections to show that a
        // launch leaves the player's own settings alone.
        player_ = session().manager.selections;
    }
    void register_profile(const TitleNetplayProfile& p, bool simulation = true) {
        // The registry is given the address of the member and not of the parameter, which may be
        // gone once this call returns.
        profile_ = p;
        ASSERT_TRUE(netplay_profile_register(&profile_));
        if (simulation) plugin(SIM);
    }
    void plugin(const char* id) {
        own(id);
        ASSERT_TRUE(mod_plugin_on_activate(id, title_no_op));
    }
    bool launch(std::string* error) {
        // The output is kept in out_, also for a refused launch, so a test can check the message
        // next to the result.
        testing::internal::CaptureStdout();
        const bool ok = mod_title_netplay_settings(disc_.c_str(), error);
        out_ = testing::internal::GetCapturedStdout();
        return ok;
    }
    // The settings a plan holds: "name=value" lines of the settings feature.
    static std::string values(const ModPlan& plan) {
        // A package absent from the plan gives "none". If the package is there but lacks the rules
        // feature, at() throws and the test fails.
        std::string text;
        const auto it = plan.selections.find("title.settings");
        if (it == plan.selections.end()) return "none";
        for (const auto& [name, value] : it->second.features.at("rules").values) text += name + "=" + value + ";";
        return text;
    }
    // A null record takes the player's own selection, any other the host's offer. The plan is
    // dropped, as only the digest matters here.
    std::string digest_for(const NetplayPeerSettings* record) {
        ModPlan plan;
        std::string digest, error;
        EXPECT_TRUE(mod_title_settings_offer(profile_, record, plan, digest, &error)) << error;
        return digest;
    }

    TitleNetplayProfile profile_{};
    ModSelectionMap player_;
    std::string out_;
};

TEST_F(TitleSettings, AProfileWithoutSettingsRunsItsPlugInAlone) {
    TitleNetplayProfile p{};
    p.id = SIM;
    p.name = "Plain Title";
    register_profile(p);
    std::string error;
    ASSERT_TRUE(launch(&error)) << error;
    const ModPlan& plan = session().active_plan;
    EXPECT_TRUE(plan.valid);
    // Without settings there is nothing to fingerprint, so the profile's name becomes the plan's
    // id.
    EXPECT_EQ(plan.id, "Plain Title");
    ASSERT_EQ(plan.plugins.size(), 1u);
    EXPECT_EQ(plan.plugins[0].plugin_id, SIM);
    // The joined text is empty only if both parts are: the plug-in comes from the profile and
    // belongs to no package or feature.
    EXPECT_EQ(plan.plugins[0].package_id + plan.plugins[0].feature_id, "");
    EXPECT_TRUE(plan.selections.empty());
    EXPECT_NE(out_.find("kelvane: title netplay profile Plain Title (Plain Title)\n"), std::string::npos) << out_;
    EXPECT_TRUE(netplay_profile_active());
    EXPECT_EQ(mod_session_message(), "");
    EXPECT_EQ(session().manager.selections, player_);
}

TEST_F(TitleSettings, TheDigestCoversVersionAndOptionsInNameOrder) {
    register_profile(settings_profile());
    // The hashed text is a heading, then package, version and feature, then one line per option,
    // each closed by a newline. speed=7 is the player's value; the other two are defaults.
    const std::string expected =
        sha256_hex("kelvane netplay options\ntitle.settings\n1.2.0\nrules\nalpha=false\narena=dock\nspeed=7\n");
    EXPECT_EQ(digest_for(nullptr), expected);

    // Another machine: other choices elsewhere, the same settings.
    const ModPackageManager mine = session().manager;
    // Turning on a feature outside the settings must not change the digest, or two players with
    // equal rules could not play together.
    ASSERT_TRUE(session().manager.set_feature_enabled("title.settings", "extra", true, nullptr));
    EXPECT_EQ(digest_for(nullptr), expected);
    // The same values under another version give another digest.
    ASSERT_TRUE(session().manager.select_version("title.settings", "1.3.0", nullptr));
    // Speed is still 7 after the switch, so the option is not tied to one version. Only the
    // version line of the hashed text differs.
    EXPECT_EQ(digest_for(nullptr),
              sha256_hex("kelvane netplay options\ntitle.settings\n1.3.0\nrules\nalpha=false\narena=dock\nspeed=7\n"));
    session().manager = mine;
}

TEST_F(TitleSettings, AnOfferStartsFromTheDefaults) {
    register_profile(settings_profile());
    ModPlan own, offered;
    std::string digest, error;
    ASSERT_TRUE(mod_title_settings_offer(profile_, nullptr, own, digest, &error)) << error;
    EXPECT_EQ(values(own), "alpha=false;arena=dock;speed=7;");
    // The offer names only alpha, with "~" between option and value. Speed then falls back to the
    // default 3, not to the player's 7, so both ends reach the same plan whatever each has chosen
    // locally.
    const NetplayPeerSettings record = netplay_offer("", {{"title.settings", "1.2.0", "rules=alpha~true"}});
    ASSERT_TRUE(mod_title_settings_offer(profile_, &record, offered, digest, &error)) << error;
    EXPECT_EQ(values(offered), "alpha=true;arena=dock;speed=3;");
    EXPECT_EQ(session().manager.selections, player_);
    // The digest-only form agrees.
    std::string alone;
    // This form takes no profile and works from the registered one, so register_profile has to
    // come first.
    ASSERT_TRUE(mod_title_settings_offer_digest(&record, alone, &error)) << error;
    EXPECT_EQ(alone, digest);
}

TEST_F(TitleSettings, TheHostOfferBecomesThePlan) {
    register_profile(settings_profile());
    plugin(DRAW);
    // The probe has no digest yet. It goes through the digest-only call first, because the real
    // offer must carry the digest of these very options or the launch is refused. "+" separates
    // the options.
    const NetplayPeerSettings probe = netplay_offer("", {{"title.settings", "1.2.0", "rules=arena~roof+speed~5"}});
    std::string digest, error;
    ASSERT_TRUE(mod_title_settings_offer_digest(&probe, digest, &error)) << error;
    offer(netplay_offer(digest, {{"title.settings", "1.2.0", "rules=arena~roof+speed~5"}}));
    // An old message is put in place to show that a successful launch clears it.
    mod_session_set_message(std::string(64, 'e'));
    ASSERT_TRUE(launch(&error)) << error;
    const ModPlan& plan = session().active_plan;
    // Alpha is not in the offer and keeps its default; arena and speed come from the host.
    EXPECT_EQ(values(plan), "alpha=false;arena=roof;speed=5;");
    // The arena option matches: the renderer joins the simulation.
    ASSERT_EQ(plan.plugins.size(), 2u);
    // With settings, the simulation plug-in is listed under the package and feature that supplied
    // them, unlike in a plain profile, where both are empty.
    EXPECT_EQ(plan.plugins[0].plugin_id + "/" + plan.plugins[0].package_id + "/" + plan.plugins[0].feature_id,
              std::string(SIM) + "/title.settings/rules");
    EXPECT_EQ(plan.plugins[1].plugin_id, DRAW);
    // With settings the plan's id is the profile's fingerprint and no longer its name. The extra
    // byte holds the closing null.
    char id[NETPLAY_DIGEST_HEX + 1];
    ASSERT_TRUE(netplay_profile_fingerprint("", id));
    EXPECT_EQ(plan.id, id);
    EXPECT_NE(plan.id, "Test Title");
    EXPECT_EQ(mod_session_message(), "");
    EXPECT_EQ(session().manager.selections, player_);
}

TEST_F(TitleSettings, ModeZeroWithAnotherOptionValueNeedsNoRenderer) {
    register_profile(settings_profile());  // the renderer is not registered
    std::string error;
    // The player's arena is dock and modes is 0, so the renderer is not needed and its absence
    // does not stop the launch.
    ASSERT_TRUE(launch(&error)) << error;
    ASSERT_EQ(session().active_plan.plugins.size(), 1u);
    EXPECT_EQ(session().active_plan.plugins[0].plugin_id, SIM);
}

TEST_F(TitleSettings, EveryRefusalLeavesAVanillaSession) {
    // This offer names the right package, version and feature, so it gets as far as the digest.
    // Sixty-four times "a" is not the digest of these settings.
    const NetplayPeerSettings right = netplay_offer(std::string(64, 'a'), {{"title.settings", "1.2.0", "rules"}});
    struct Case {
        const char* name;
        // The edit is made on a fresh settings_profile() in each pass, so no change carries over
        // to the next case.
        std::function<void(TitleNetplayProfile&)> profile;  // edits the settings profile
        NetplayPeerSettings offer;
        bool simulation;  // the simulation plug-in is registered
        std::string error;
    };
    const auto keep = [](TitleNetplayProfile&) {};
    // Each case fails one check, and the exact error shows which. Setting modes to 2 makes the
    // renderer necessary although the arena is dock, which mode 0 would let pass.
    const Case cases[] = {
        {"simulation plug-in missing", keep, NetplayPeerSettings{}, false,
         "Title netplay simulation plugin is not registered"},
        {"settings feature missing", [](TitleNetplayProfile& p) { p.settings_feature_id = "absent"; },
         NetplayPeerSettings{}, true, "Title netplay settings feature is not installed"},
        {"another package", keep, netplay_offer(std::string(64, 'a'), {{"other", "1.2.0", "rules"}}), true,
         "Title netplay profile accepts only its declared settings package"},
        {"another version", keep, netplay_offer(std::string(64, 'a'), {{"title.settings", "1.3.0", "rules"}}), true,
         "Title netplay profile accepts only its declared settings package"},
        {"two packages", keep,
         netplay_offer(std::string(64, 'a'), {{"title.settings", "1.2.0", "rules"}, {"title.settings", "1.2.0", ""}}),
         true, "Title netplay profile accepts only its declared settings package"},
        {"another feature", keep, netplay_offer(std::string(64, 'a'), {{"title.settings", "1.2.0", "extra"}}), true,
         "Title netplay profile accepts only its declared settings feature"},
        {"two items", keep, netplay_offer(std::string(64, 'a'), {{"title.settings", "1.2.0", "rules=speed~2,rules"}}),
         true, "Title netplay profile accepts only its declared settings feature"},
        {"malformed option", keep, netplay_offer(std::string(64, 'a'), {{"title.settings", "1.2.0", "rules=speed"}}),
         true, "title.settings/rules: malformed option in netplay mod plan"},
        {"digest differs", keep, right, true, "Title netplay settings fingerprint does not match the host offer"},
        {"renderer missing", [](TitleNetplayProfile& p) { p.modes = 2; }, NetplayPeerSettings{}, true,
         "Title netplay renderer plugin is not registered"},
        {"package plan without settings",
         [](TitleNetplayProfile& p) {
             // With these ids null the profile declares no settings package. An offer that would
             // fit the normal profile is then refused for holding a package at all, before its
             // digest matters.
             p.settings_package_id = p.settings_feature_id = nullptr;
             p.simulation_feature_id = p.simulation_plugin_id = nullptr;
         },
         right, true, "Title netplay profile does not accept package mod plans"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Frees the place of the previous case's profile, so that the next one can be registered.
        netplay_profile_reset_for_tests();
        TitleNetplayProfile p = settings_profile();
        c.profile(p);
        profile_ = p;
        ASSERT_TRUE(netplay_profile_register(&profile_));
        // Handlers outlast a pass of the loop. SIM is therefore added only when it has none, and
        // removed for the case that needs it missing.
        if (c.simulation && !mod_plugin_has_handlers(SIM)) plugin(SIM);
        if (!c.simulation) mod_plugin_unregister(SIM);
        // Set in each pass, even to a default record, so that the offer of the case before does
        // not linger.
        offer(c.offer);
        // A plan is put in place first, so the refusal has something to clear.
        session().active_plan = empty_plan();
        std::string error;
        EXPECT_FALSE(launch(&error));
        EXPECT_EQ(error, c.error);
        EXPECT_NE(out_.find("kelvane: mods cleared for netplay (vanilla session)\n"), std::string::npos) << out_;
        EXPECT_FALSE(session().active_plan.valid);
        EXPECT_FALSE(netplay_profile_active());
        // A refused launch gives up the plan and the profile, but never the player's own
        // selections.
        EXPECT_EQ(session().manager.selections, player_);
    }
}

TEST_F(TitleSettings, TheSettingsNeedAStartedSessionAndTheDigestAnOffer) {
    register_profile(settings_profile());
    ModPlan plan;
    std::string digest, error;
    // The digest-only call has no fallback to the player's selection: a null record, which
    // mod_title_settings_offer accepts, is an error here.
    EXPECT_FALSE(mod_title_settings_offer_digest(nullptr, digest, &error));
    EXPECT_EQ(error, "Title netplay settings offer is missing");
    session().started = false;
    EXPECT_FALSE(mod_title_settings_offer(profile_, nullptr, plan, digest, &error));
    EXPECT_EQ(error, "Title netplay settings catalog is not initialized");
    // register_profile gave SIM a handler, yet with the session not started the launch fails at
    // its plug-in check and does not reach the catalog error above.
    EXPECT_FALSE(mod_title_netplay_settings(disc_.c_str(), &error));
    EXPECT_EQ(error, "Title netplay simulation plugin is not registered");
}

TEST_F(TitleSettings, EveryLaunchVariantHandsOverToTheProfile) {
    TitleNetplayProfile p{};
    p.id = SIM;
    p.name = "Plain Title";
    register_profile(p);
    std::string error;
    using Variant = bool (*)(const char*, std::string*);
    // The conversions give the three functions one pointer type, which the braced list needs to
    // work out its element type.
    for (Variant variant : {Variant(mod_netplay_apply_plan), Variant(mod_lan_fingerprint),
                            Variant(mod_netplay_own_view_setup)}) {
        // Cleared in each pass, so the title's plan must come from this variant and not from the
        // one before.
        session().active_plan = ModPlan{};
        testing::internal::CaptureStdout();
        EXPECT_TRUE(variant(disc_.c_str(), &error)) << error;
        // The capture has to end in each pass, because googletest allows only one capture of a
        // stream at a time.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(session().active_plan.id, "Plain Title");
    }
    // The session's end clears the title's plan.
    testing::internal::CaptureStdout();
    mod_session_release();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(session().active_plan.valid);
    EXPECT_FALSE(netplay_profile_active());
}

}  // namespace
}  // namespace modtest::title_settings_test
