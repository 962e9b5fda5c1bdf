// A netplay launch's mods over a fixture mods folder: the host's mod plan
// copied into this machine's selection (and undone on every failure), the
// host content check, the LAN fingerprint, own-view mods and the vanilla
// session, and the player's selection put back at the end.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "fuzz_loop.h"
#include "mods/plugin_registry.h"
#include "netplay_support.h"

namespace modtest::netplay_plan_test {
namespace {

namespace fs = std::filesystem;
using namespace KelvaneV4;

// The body follows the [[target]] table, so it has to begin with a table header of its own. An
// empty body gives a package without features, which is switched as a whole.
std::string manifest(const std::string& id, int format, const std::string& body) {
    return "format_version = " + std::to_string(format) + "\nid = \"" + id +
           "\"\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\ngame_id = \"*\"\n" + body;
}

// Enabled and disabled as a whole.
const std::string WHOLE = manifest("whole", 1, "");
// Switched per feature; "sharp" has an integer and a text (choice) option;
// "range" keeps low <= high.
const std::string GFX = manifest("gfx", 9, R"([[feature]]
id = "sharp"
name = "Sharp"
[[feature]]
id = "range"
name = "Range"
[[option]]
feature = "sharp"
id = "level"
label = "Level"
type = "integer"
min = 0
max = 10
default = 2
[[option]]
feature = "sharp"
id = "mode"
label = "Mode"
type = "choice"
default = "a"
choice = [{value = "a", label = "A"}, {value = "x", label = "X"}]
[[option]]
feature = "range"
id = "low"
label = "Low"
type = "integer"
min = 0
max = 10
default = 1
[[option]]
feature = "range"
id = "high"
label = "High"
type = "integer"
min = 0
max = 10
default = 5
[[constraint]]
feature = "range"
kind = "ordered_integer"
direction = "nondecreasing"
options = ["low", "high"]
)");
// "plus" (declared first) requires "base".
const std::string COMBO = manifest("combo", 9, R"([[feature]]
id = "plus"
name = "Plus"
[[feature]]
id = "base"
name = "Base"
[[constraint]]
feature = "plus"
kind = "requires_feature"
requires_feature = "base"
)");
// A local-view plug-in feature and a feature that writes guest RAM.
const std::string VIEW = manifest("view", 9, R"([[feature]]
id = "hud"
name = "Hud"
[[feature]]
id = "cheat"
name = "Cheat"
[[plugin]]
feature = "hud"
id = "test.netplay.hud"
netplay = "local_view"
[[patch]]
feature = "cheat"
target = "main_exe"
address = 2147549184
expected = "00"
replace = "01"
)");
// A local-view plug-in whose feature needs a feature with nothing to run.
const std::string NEEDY = manifest("needy", 9, R"([[feature]]
id = "overlay"
name = "Overlay"
[[feature]]
id = "core"
name = "Core"
[[plugin]]
feature = "overlay"
id = "test.netplay.needy"
netplay = "local_view"
[[constraint]]
feature = "overlay"
kind = "requires_feature"
requires_feature = "core"
)");

// A recognisable session message set before each test. Finding it again after a failed call shows
// that the fingerprint was put back, not merely left empty.
const std::string PREVIOUS(64, 'e');

// Gives the test plug-ins an activation callback that is not null and has no effect.
void no_op() {}

// Starts a session over the five packages above, with a player selection that differs from what
// the tests' hosts offer. A test then offers a host record, applies it, and compares the manager's
// selection with player_ and the session message with PREVIOUS.
class NetplayPlan : public NetplayModTest {
protected:
    void SetUp() override {
        NetplayModTest::SetUp();
        // These are the plug-in ids that the view and needy manifests declare.
        for (const char* id : {"test.netplay.hud", "test.netplay.needy"}) {
            own(id);
            ASSERT_TRUE(mod_plugin_on_activate(id, no_op));
        }
        // The folder names repeat the id and version from each manifest:
        // installed/<id>/<version>/manifest.toml.
        start({{"installed/whole/1.0.0/manifest.toml", WHOLE},
               {"installed/gfx/1.0.0/manifest.toml", GFX},
               {"installed/combo/1.0.0/manifest.toml", COMBO},
               {"installed/view/1.0.0/manifest.toml", VIEW},
               {"installed/needy/1.0.0/manifest.toml", NEEDY}});
        ModPackageManager& m = session().manager;
        std::string error;
        // The player has whole on and gfx/sharp on with level 7. The manifest default is 2 and the
        // host plan below uses 3, so a level read back tells which of the three selections is in
        // force.
        ASSERT_TRUE(m.set_package_enabled("whole", true, &error)) << error;
        ASSERT_TRUE(m.set_feature_enabled("gfx", "sharp", true, &error)) << error;
        ASSERT_TRUE(m.set_feature_option("gfx", "sharp", "level", "7", &error)) << error;
        // Copied after the last change, because the tests compare against it as the untouched
        // state.
        player_ = m.selections;
        mod_session_set_message(PREVIOUS);
    }

    // Runs the host plan with standard output kept in out_.
    bool apply(const NetplayPeerSettings& record, std::string* error) {
        // The record has to be in place before the plan is applied. gtest allows one stdout
        // capture at a time, so a test with its own capture must end it before calling apply.
        offer(record);
        testing::internal::CaptureStdout();
        const bool ok = mod_netplay_apply_plan(disc_.c_str(), error);
        out_ = testing::internal::GetCapturedStdout();
        return ok;
    }

    // The player's selection as SetUp left it.
    ModSelectionMap player_;
    // Standard output of the latest apply call.
    std::string out_;
};

TEST_F(NetplayPlan, AnOfferWithoutPackagesGivesTheVanillaSession) {
    // Fills the session with leftovers of an earlier launch, so the checks below prove that they
    // are cleared rather than that they were never set.
    session().active_plan = empty_plan();
    session().disc_hooks_on = session().own_view = session().disc_overlay_rejected = true;
    session().mod_disc_path = "derived.bin";
    std::string error = "stale";
    // The empty fingerprint is accepted here because the offer names no packages; with packages it
    // is an error, as the next test shows.
    EXPECT_TRUE(apply(netplay_offer("", {}), &error));
    EXPECT_EQ(out_, "kelvane: mods cleared for netplay (vanilla session)\n");
    EXPECT_EQ(error, "");
    EXPECT_EQ(mod_session_message(), "");
    EXPECT_FALSE(session().active_plan.valid);
    EXPECT_FALSE(session().pending_plan.valid);
    EXPECT_FALSE(session().disc_hooks_on || session().own_view || session().disc_overlay_rejected);
    EXPECT_TRUE(session().mod_disc_path.empty());
    // A vanilla session drops the plans but leaves the player's selection alone.
    EXPECT_EQ(session().manager.selections, player_);
}

TEST_F(NetplayPlan, EveryFailurePutsTheSelectionAndTheFingerprintBack) {
    // Well formed, with 64 hex digits, but not the id of a plan from this fixture. Rows that use
    // it get past the fingerprint's form and fail on the packages, the features or the final
    // comparison.
    const std::string any(64, 'a');
    struct Case {
        const char* name;
        NetplayPeerSettings offer;
        std::string error;
    };
    // The error column holds the start of the message, since the last row's text goes on with an
    // id computed at run time. Some rows fail only after part of the offer has been read: in
    // "second assignment malformed", level~3 is well formed and mode has no value, yet the
    // player's level 7 must still be there afterwards.
    const Case cases[] = {
        {"package missing here", netplay_offer(any, {{"absent", "", ""}}), "absent is not installed"},
        {"version missing here", netplay_offer(any, {{"gfx", "9.9.9", "sharp"}}), "package version is not installed"},
        {"fingerprint of 63 digits", netplay_offer(std::string(63, 'a'), {{"gfx", "1.0.0", "sharp"}}),
         "Netplay mod plan is missing its fingerprint."},
        {"fingerprint not hex", netplay_offer(std::string(63, 'a') + "g", {{"gfx", "1.0.0", "sharp"}}),
         "Netplay mod plan is missing its fingerprint."},
        {"unknown feature", netplay_offer(any, {{"gfx", "1.0.0", "sharp,blur"}}), "gfx: unknown netplay feature blur"},
        {"assignment without tilde", netplay_offer(any, {{"gfx", "1.0.0", "sharp=a1"}}),
         "gfx/sharp: malformed option in netplay mod plan"},
        {"assignment starting with tilde", netplay_offer(any, {{"gfx", "1.0.0", "sharp=~1"}}),
         "gfx/sharp: malformed option in netplay mod plan"},
        {"second assignment malformed", netplay_offer(any, {{"gfx", "1.0.0", "sharp=level~3+mode"}}),
         "gfx/sharp: malformed option in netplay mod plan"},
        {"unknown option", netplay_offer(any, {{"gfx", "1.0.0", "sharp=blur~1"}}), "unknown feature option"},
        {"value out of range", netplay_offer(any, {{"gfx", "1.0.0", "sharp=level~11"}}),
         "invalid feature option value"},
        {"host resolves other mods", netplay_offer(any, {{"gfx", "1.0.0", "sharp"}}),
         "this machine resolves the session's mods differently from the host (host aaaaaaaaaaaaaaaa, here "},
    };
    // The rows share one session, so a row that left something behind would also break the rows
    // after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(apply(c.offer, &error));
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        EXPECT_EQ(session().manager.selections, player_);
        EXPECT_EQ(mod_session_message(), PREVIOUS);
        // A failed plan must not leave a saved copy of the selection engaged.
        EXPECT_FALSE(mod_saved_selection_engaged());
    }
}

TEST_F(NetplayPlan, TheHostCheckNamesBothIdsWhenThisMachineHasOne) {
    // The callback changes nothing, so this is the id of the player's own selection.
    const std::string here = host_plan_id([](ModPackageManager&) {});
    ASSERT_EQ(here.size(), 64u);
    std::string error;
    // Gives this machine a resolved plan of its own for the host check to compare with.
    ASSERT_TRUE(mod_session_prepare_disc(disc_.c_str(), &error, 1)) << error;

    // The check takes the host's id from the session message. An empty message means that there is
    // no host id to compare, and the check passes.
    mod_session_set_message("");
    EXPECT_TRUE(mod_netplay_check_host_content(&error));
    mod_session_set_message(here);
    EXPECT_TRUE(mod_netplay_check_host_content(&error));
    // Replaces the first 16 digits, which are the ones the message shows for each side.
    const std::string host = std::string(16, '0') + here.substr(16);
    mod_session_set_message(host);
    EXPECT_FALSE(mod_netplay_check_host_content(&error));
    EXPECT_EQ(error, "this machine resolves the session's mods differently from the host (host " +
                         std::string(16, '0') + ", here " + here.substr(0, 16) + ")");
    // The error pointer is optional, and the result must be the same without it.
    EXPECT_FALSE(mod_netplay_check_host_content(nullptr));
}

TEST_F(NetplayPlan, TheHostPlanReplacesTheSelectionUntilTheSessionEnds) {
    // The host runs combo (both features) and gfx/sharp with its own options;
    // whole is off there and view/needy were never on.
    const auto host = [](ModPackageManager& m) {
        // These calls pass no error pointer. A change that failed would show up as a different
        // plan id and so as a failed host check below.
        m.set_package_enabled("whole", false, nullptr);
        m.set_feature_enabled("combo", "plus", true, nullptr);
        m.set_feature_enabled("combo", "base", true, nullptr);
        m.set_feature_option("gfx", "sharp", "level", "3", nullptr);
        m.set_feature_option("gfx", "sharp", "mode", "x", nullptr);
    };
    // The offer below has to spell out these same changes, because apply succeeds only when this
    // machine arrives at this id.
    const std::string id = host_plan_id(host);
    std::string error;
    // Items in a features text are separated by commas. An item is a feature name, optionally
    // followed by "=" and option~value pairs joined with "+". The first sharp item therefore sets
    // level to 3 and mode to x.
    ASSERT_TRUE(apply(netplay_offer(id, {{"combo", "1.0.0", "plus,base"},
                                         {"gfx", "1.0.0", "sharp=level~3+mode~x,sharp=level~9"}}),
                      &error))
        << error;
    const ModPackageManager& m = session().manager;
    // The manifest of whole has no feature table; its single switch is read as the feature
    // "legacy".
    EXPECT_FALSE(m.feature_enabled("whole", "legacy"));
    EXPECT_TRUE(m.feature_enabled("combo", "plus") && m.feature_enabled("combo", "base"));
    // Only the first item of a feature with a value is applied.
    EXPECT_EQ(m.option_value("gfx", "sharp", "level"), "3");
    EXPECT_EQ(m.option_value("gfx", "sharp", "mode"), "x");
    // plus pulled base in during the first pass; the second changed nothing.
    EXPECT_EQ(mod_netplay_alignment_passes(), 2);
    // A successful plan leaves the host's id as the session message and as the active plan's id,
    // and the player's own selection is now the saved copy.
    EXPECT_EQ(mod_session_message(), id);
    EXPECT_EQ(session().active_plan.id, id);
    EXPECT_TRUE(mod_saved_selection_engaged());

    // A second host plan does not replace the saved copy.
    const std::string second = host_plan_id([](ModPackageManager& h) {
        // Starts from nothing, so this host runs whole and no other package.
        h.selections.clear();
        h.set_package_enabled("whole", true, nullptr);
    });
    ASSERT_TRUE(apply(netplay_offer(second, {{"whole", "1.0.0", ""}}), &error)) << error;
    // The second plan has replaced the first host's features, not been added to them.
    EXPECT_FALSE(session().manager.feature_enabled("gfx", "sharp"));

    testing::internal::CaptureStdout();
    // Release has to bring back the player's selection from before the first plan. Had the second
    // plan saved again, the first host's selection would come back here.
    mod_session_release();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(session().manager.selections, player_);
    EXPECT_EQ(mod_session_message(), "");
    EXPECT_FALSE(mod_saved_selection_engaged());
    // The pending plan is resolved again from the restored selection, while the active plan is
    // dropped.
    EXPECT_EQ(session().pending_plan.id, host_plan_id([](ModPackageManager&) {}));
    EXPECT_FALSE(session().active_plan.valid);
}

TEST_F(NetplayPlan, AnItemWithoutAValueOnlyEnables) {
    // This host uses level 2, which is also the manifest's default.
    const std::string id = host_plan_id([](ModPackageManager& m) {
        m.set_package_enabled("whole", false, nullptr);
        m.set_feature_option("gfx", "sharp", "level", "2", nullptr);
    });
    // Removes the stored 7, so the option reads as its default of 2. The offer carries no value
    // for it, and the plan matches the host's only with that 2 in place.
    session().manager.selections["gfx"].features["sharp"].values.erase("level");
    std::string error;
    ASSERT_TRUE(apply(netplay_offer(id, {{"gfx", "1.0.0", "sharp"}}), &error)) << error;
    EXPECT_TRUE(session().manager.feature_enabled("gfx", "sharp"));
    EXPECT_EQ(session().manager.option_value("gfx", "sharp", "level"), "2");
}

TEST_F(NetplayPlan, AFailedDisableDoesNotStopTheLaunch) {
    // The stored range values break its order rule: while range is on, no
    // other feature of gfx can be switched, so sharp's disable fails in the
    // first pass and succeeds once range is off.
    ModSelection& gfx = session().manager.selections["gfx"];
    // Written straight into the map, past the checks of the setters, because 9 and 1 break low <=
    // high.
    gfx.features["range"] = ModFeatureSelection{true, true, {{"low", "9"}, {"high", "1"}}, {}};
    // The host has no gfx entry at all, so both of its features have to be switched off here.
    const std::string id = host_plan_id([](ModPackageManager& m) {
        m.selections.erase("gfx");
        m.set_package_enabled("whole", true, nullptr);
    });
    std::string error;
    ASSERT_TRUE(apply(netplay_offer(id, {{"whole", "1.0.0", ""}}), &error)) << error;
    EXPECT_FALSE(session().manager.feature_enabled("gfx", "sharp"));
    EXPECT_FALSE(session().manager.feature_enabled("gfx", "range"));
    // The first pass switches range off but fails on sharp, the second switches sharp off, and the
    // third finds nothing left to change.
    EXPECT_EQ(mod_netplay_alignment_passes(), 3);
}

TEST_F(NetplayPlan, RequirementsThatFlipEveryPassStopAfterEight) {
    // Offering plus without base: plus pulls base in, base is then switched
    // off again (taking plus with it), and so on.
    std::string error;
    // The result is ignored: the fingerprint is filler, and the test is about the pass limit that
    // ends the loop.
    apply(netplay_offer(std::string(64, 'a'), {{"combo", "1.0.0", "plus"}}), &error);
    EXPECT_EQ(mod_netplay_alignment_passes(), 8);
}

TEST_F(NetplayPlan, TheLanFingerprintIsTheVerifiedPlanId) {
    std::string error;
    // With no host involved, the fingerprint is the id of the player's own plan. It becomes the
    // session message, and the selection is saved as it is for a host plan.
    ASSERT_TRUE(mod_lan_fingerprint(disc_.c_str(), &error)) << error;
    EXPECT_EQ(mod_session_message(), host_plan_id([](ModPackageManager&) {}));
    EXPECT_TRUE(mod_saved_selection_engaged());
}

TEST_F(NetplayPlan, TheLanFingerprintNeedsVerifiedResources) {
    // A resource without a verified digest leaves the plan without a content
    // id; media preparation's netplay check already refuses it by name.
    scratch_.write("mods/installed/media/1.0.0/manifest.toml",
                   manifest("media", 9,
                            "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
                            "[[resource]]\nfeature = \"f\"\nid = \"image\"\nlabel = \"Image\"\nformat = \"file\"\n"
                            "default = \"image.bin\"\n"));
    // The file exists, so the refusal below comes from the missing size and digest and not from a
    // missing file.
    scratch_.write("mods/installed/media/1.0.0/image.bin", "bytes");
    std::string error;
    // The package was written after the session started, so the manager has to read the folder
    // again before it can enable the feature.
    ASSERT_TRUE(session().manager.refresh(&error)) << error;
    ASSERT_TRUE(session().manager.set_feature_enabled("media", "f", true, &error)) << error;
    const ModSelectionMap before = session().manager.selections;
    ASSERT_EQ(host_plan_id([](ModPackageManager&) {}).size(), 64u);  // the plan itself resolves
    EXPECT_FALSE(mod_lan_fingerprint(disc_.c_str(), &error));
    EXPECT_EQ(error, "media/f: netplay requires a verified size and SHA-256 for resource image");
    // The refusal follows the same rule as a failed host plan: selection and message stay, and no
    // saved copy is engaged.
    EXPECT_EQ(session().manager.selections, before);
    EXPECT_EQ(mod_session_message(), PREVIOUS);
    EXPECT_FALSE(mod_saved_selection_engaged());
}

TEST_F(NetplayPlan, TheSameVerifiedContentAtAnotherPathGivesTheSameFingerprint) {
    // Two players keep the same donor file in different folders: the plan id
    // names its content, not where it lies.
    const std::string content = "donor bytes";
    // The size and digest come from the text itself, so a file with these bytes verifies wherever
    // it lies.
    scratch_.write("mods/installed/donor/1.0.0/manifest.toml",
                   manifest("donor", 9,
                            "[[feature]]\nid = \"f\"\nname = \"F\"\n"
                            "[[resource]]\nfeature = \"f\"\nid = \"rom\"\nlabel = \"Rom\"\nformat = \"file\"\n"
                            "size = " + std::to_string(content.size()) + "\nsha256 = \"" + sha256_text(content) + "\"\n"));
    const fs::path first = scratch_.write("alice/rom.bin", content);
    const fs::path second = scratch_.write("bob/files/rom.bin", content);
    // Also 11 bytes long, like "donor bytes", so the size matches and only the SHA-256 tells the
    // two files apart.
    const fs::path other = scratch_.write("carol/rom.bin", "other bytes");
    std::string error;
    ModPackageManager& m = session().manager;
    ASSERT_TRUE(m.refresh(&error)) << error;
    ASSERT_TRUE(m.set_feature_enabled("donor", "f", true, &error)) << error;
    // Points the resource at another file and takes the fingerprint again. A failure returns a
    // text starting with "failed: ", which cannot be mistaken for an id.
    const auto fingerprint_with = [&](const fs::path& rom) {
        EXPECT_TRUE(m.set_feature_resource("donor", "f", "rom", rom, &error)) << error;
        testing::internal::CaptureStdout();
        const bool ok = mod_lan_fingerprint(disc_.c_str(), &error);
        testing::internal::GetCapturedStdout();
        return ok ? mod_session_message() : "failed: " + error;
    };
    const std::string alice = fingerprint_with(first);
    // The length check comes first, because two identical failure texts would satisfy the
    // comparison below.
    ASSERT_EQ(alice.size(), 64u) << alice;
    EXPECT_EQ(fingerprint_with(second), alice);
    // rfind with position 0 tests whether the text starts with this prefix, which names the
    // package, feature and resource.
    EXPECT_EQ(fingerprint_with(other).rfind("failed: donor/f: rom: ", 0), 0u);
}

TEST_F(NetplayPlan, WithoutAnOfferTheHostPlanIsTheLanFingerprint) {
    std::string error;
    // Calls the function directly, without the fixture's apply, because apply would place an offer
    // first.
    ASSERT_TRUE(mod_netplay_apply_plan(disc_.c_str(), &error)) << error;
    EXPECT_EQ(mod_session_message(), host_plan_id([](ModPackageManager&) {}));
}

TEST_F(NetplayPlan, WithoutAStartedSessionEveryVariantSucceedsAndChangesNothing) {
    // With the session marked as not started, the mod step has nothing to act on and each call has
    // to report success.
    session().started = false;
    std::string error = "stale";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(mod_session_vanilla(&error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(mod_netplay_own_view_setup(disc_.c_str(), &error));
    EXPECT_TRUE(mod_lan_fingerprint(disc_.c_str(), &error));
    // PREVIOUS was set in SetUp, so an empty message here shows that these calls cleared it.
    EXPECT_EQ(mod_session_message(), "");
    // Ends this test's capture, which has to happen before apply below starts its own.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The package named here is not installed, which fails in a started session. Here the offer
    // succeeds, and its fingerprint is still taken over as the session message.
    EXPECT_TRUE(apply(netplay_offer(std::string(64, 'a'), {{"absent", "", ""}}), &error)) << error;
    EXPECT_EQ(mod_session_message(), std::string(64, 'a'));
    EXPECT_EQ(session().manager.selections, player_);
}

// Runs the own-view set-up, which takes no host record, over the same packages and player
// selection.
class NetplayOwnView : public NetplayPlan {
protected:
    bool setup(std::string* error) { return mod_netplay_own_view_setup(disc_.c_str(), error); }
};

TEST_F(NetplayOwnView, ALocalViewPlugInIsKeptAndARamWriteDropped) {
    ModPackageManager& m = session().manager;
    // Switches off what SetUp had enabled, so the resulting plan can hold only what the view
    // package contributes.
    m.set_package_enabled("whole", false, nullptr);
    m.set_feature_enabled("gfx", "sharp", false, nullptr);
    m.set_feature_enabled("view", "hud", true, nullptr);
    m.set_feature_enabled("view", "cheat", true, nullptr);
    const ModSelectionMap before = m.selections;
    std::string error = "stale";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(setup(&error));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kelvane: netplay keeps view/hud for this player's own view only\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("view/cheat"), std::string::npos) << out;
    EXPECT_EQ(error, "");
    EXPECT_TRUE(session().own_view);
    ASSERT_TRUE(session().active_plan.valid);
    // Of the two enabled features only hud remains: its plug-in is in the plan, and cheat's RAM
    // patch is not among the writes.
    ASSERT_EQ(session().active_plan.plugins.size(), 1u);
    EXPECT_EQ(session().active_plan.plugins[0].plugin_id, "test.netplay.hud");
    EXPECT_TRUE(session().active_plan.writes.empty());
    // Dropping cheat affects the plan for this launch, not the player's stored choice.
    EXPECT_EQ(m.selections, before);
}

// whole and gfx/sharp are enabled from SetUp, but neither declares a local-view plug-in, so
// nothing is left to keep.
TEST_F(NetplayOwnView, NothingForTheOwnViewGivesAVanillaSession) {
    std::string error;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(setup(&error));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kelvane: mods cleared for netplay (vanilla session)\n");
    EXPECT_FALSE(session().active_plan.valid);
    EXPECT_FALSE(session().own_view);
    EXPECT_EQ(session().manager.selections, player_);
}

TEST_F(NetplayOwnView, AFailingPreparationFallsBackToVanilla) {
    // needy/core runs nothing, so the own-view plan switches it off, and
    // needy/overlay's requirement then fails.
    ModPackageManager& m = session().manager;
    m.set_feature_enabled("needy", "overlay", true, nullptr);
    std::string error = "stale";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Set-up still reports success and leaves the error empty, so the launch goes on. The reason
    // appears only on standard error, with the name of the feature whose requirement failed.
    EXPECT_TRUE(setup(&error));
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("kelvane: netplay own-view mods unavailable (", 0), 0u) << err;
    EXPECT_NE(err.find("needy/overlay"), std::string::npos) << err;
    EXPECT_EQ(error, "");
    EXPECT_FALSE(session().active_plan.valid);
    EXPECT_FALSE(session().own_view);
}


// Random offers: counts out of range, texts filling their fields without a
// terminator, features texts made of the list's own punctuation. Each ends
// in success or a known text, and a failure leaves the selection as it was.
class NetplayOfferFuzz : public NetplayPlan {};

// One in eight fields fills its whole width without a terminator; `mixed`
// in eight are words and punctuation; the rest one word of the list.
template <size_t N>
void fill_field(std::mt19937& rng, char (&field)[N], const std::vector<std::string>& words, unsigned mixed = 1) {
    // Zeroes the whole field first, so a shorter text is terminated and no bytes of an earlier one
    // remain.
    std::memset(field, 0, N);
    // One draw decides the kind of content. With mixed = 4, 0 fills the field, 1 to 4 mix words
    // and marks, and 5 to 7 take one word; with mixed = 0 there are no mixtures.
    const unsigned pick = rng() % 8;
    std::string text;
    if (pick == 0) {
        // Printable ASCII from the space to the tilde, written up to the last byte, so a reader
        // that looks for a terminator finds none in this field.
        for (char& c : field) c = static_cast<char>(' ' + rng() % 95);
        return;
    }
    if (pick <= mixed) {
        static const char* const marks[] = {",", "=", "~", "+", "1", "x", "11"};
        // Joins up to seven pieces without separators of its own. With 0 pieces the field stays
        // empty.
        const size_t n = rng() % 8;
        for (size_t i = 0; i < n; ++i) text += rng() % 2 ? words[rng() % words.size()] : marks[rng() % 7];
    } else {
        text = words[rng() % words.size()];
    }
    // Copies at most N - 1 bytes, so a text that is too long is cut and the last byte stays zero.
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

TEST_F(NetplayOfferFuzz, RandomOffersEndInAKnownTextOrSucceed) {
    // The player's own plan id, which gives the fingerprint field a value that an offer can really
    // match.
    const std::string host = host_plan_id([](ModPackageManager&) {});
    const std::vector<std::string> ids = {"gfx", "combo", "whole", "view", "needy", "absent", ""};
    // Repeated entries raise the odds of a usable value, so more offers get past the first checks:
    // three in five versions and three in six fingerprints are valid ones.
    const std::vector<std::string> versions = {"1.0.0", "1.0.0", "1.0.0", "", "2.0.0"};
    const std::vector<std::string> features = {"sharp", "range", "plus", "base", "hud", "cheat", "level~3",
                                               "mode~x", "sharp=level~4+mode~a", "low~2", ""};
    const std::vector<std::string> fingerprints = {host, host, host, std::string(64, 'a'), "", std::string(63, 'f')};
    // Fragments rather than whole messages, since the full texts contain package, feature or id
    // names that vary.
    const char* const known[] = {"Netplay mod plan is missing its fingerprint.",
                                 " is not installed",
                                 ": unknown netplay feature ",
                                 ": malformed option in netplay mod plan",
                                 ": unsupported netplay option ",
                                 "unknown feature option",
                                 "invalid feature option value",
                                 "resolves the session's mods differently from the host",
                                 "requires"};
    FuzzLoop loop(300, 6701);
    // One generator seeded by the loop supplies all the random choices, so the same seed gives the
    // same offers again.
    std::mt19937 rng(loop.seed());
    while (loop.next()) {
        NetplayPeerSettings record{};
        record.valid = rng() % 8 ? 1u : 0u;
        fill_field(rng, record.content_fingerprint, fingerprints, 0);
        // Three times in four the count is 0 to 3, otherwise 0 to 21. One time in eight 3 is then
        // subtracted, so the values run from -3 to 21.
        record.package_count = static_cast<s32>(rng() % 4 ? rng() % 4 : rng() % 22) - (rng() % 8 ? 0 : 3);
        // Fills the slots beyond the count as well, so they hold plausible packages instead of
        // zeros.
        for (NetplayPeerPackage& p : record.packages) {
            fill_field(rng, p.package_id, ids, 0);
            fill_field(rng, p.version, versions, 0);
            fill_field(rng, p.features, features, 4);
        }
        // A successful round leaves the host's selection and id in place. Both are reset so that
        // the checks after a failure compare against a known state.
        session().manager.selections = player_;
        mod_session_set_message(PREVIOUS);
        std::string error;
        const bool ok = apply(record, &error);
        if (ok) continue;
        // The error only has to contain one of the fragments. An empty or unexpected text fails
        // the test and is printed.
        bool listed = false;
        for (const char* text : known) listed |= error.find(text) != std::string::npos;
        EXPECT_TRUE(listed) << error;
        EXPECT_EQ(session().manager.selections, player_);
        EXPECT_EQ(mod_session_message(), PREVIOUS);
    }
}

}  // namespace
}  // namespace modtest::netplay_plan_test
