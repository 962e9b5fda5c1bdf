// The built-in enhancement features: option texts turned into settings (a
// number must be a plain decimal above 0, a flag exactly "true", values too
// long for the buffer read as absent), the setters' own refusals, the lines
// printed without a bezel image or an HD pack, the RAM size request, and the
// output-resolution request's range.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/memory/bus.h"
#include "mods/mod_presentation.h"
#include "mods/plugin_api.h"
#include "session_support.h"
#include "shell/shell_service.h"

using namespace KelvaneV4;

namespace modtest::builtin_features_test {
namespace {

// Each `run` takes a built-in plug-in through the whole route: manifest on disk, session start, a
// plan made by hand, activation. Its effect is then read from the shell, the memory bus or the
// printed lines.
class BuiltinFeatures : public ModPluginTest {
protected:
    // Activates the built-in plug-in of the package's feature with the
    // option values given.
    void run(const std::string& plugin, const std::string& package, const std::string& feature,
             std::map<std::string, std::string> values = {}) {
        // The target "*" lets the package apply to any game, so the session's game id does not
        // matter to the tests.
        scratch_.write("mods/installed/" + package + "/1.0.0/manifest.toml",
                       "format_version = 9\nid = \"" + package + "\"\nversion = \"1.0.0\"\nname = \"E\"\n"
                       "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"" + feature + "\"\nname = \"F\"\n");
        std::string error;
        // A failure here leaves only `run`; the calling test goes on and its own checks then fail
        // as well. ASSERT also requires `run` to return void.
        ASSERT_TRUE(mod_session_start(root().c_str(), "SLES-15001", 0x80010000u, "", &error)) << error;
        ModPlan plan = empty_plan();
        plan.plugins.push_back(plan_plugin(plugin, package, feature));
        // Values go straight into the plan's selection, so the plug-in receives the text
        // unchanged, including forms such as "8x" or " 8".
        plan.selections[package].features[feature].values = std::move(values);
        activate(plan);
    }
    // `which` must be 0 to 3. These tests use 0 for the load multiplier, 2 for the disc divisor
    // and 3 for the instant budget.
    s32 value(int which) {
        s32 v[4];
        shell_mod_load_values(&v[0], &v[1], &v[2], &v[3]);
        return v[which];
    }
};

TEST_F(BuiltinFeatures, NumberOptionsNeedAPlainDecimalAboveZero) {
    struct Case {
        const char* text;
        s32 divisor;
    };
    for (const Case& c : {Case{"8", 8}, Case{"8x", 4}, Case{"0", 4}, Case{"-3", 4}, Case{"", 4}, Case{" 8", 4}}) {
        // Resetting before each row keeps the 8 accepted by the first one from showing through in
        // the rows that are refused and must give 4.
        shell_reset_mod_load_values();
        run("psx.cd-speed", "psx.enhancement.cd-speed", "cd-speed", {{"multiplier", c.text}});
        EXPECT_EQ(value(2), c.divisor) << '"' << c.text << '"';
        EXPECT_EQ(value(3), -1) << '"' << c.text << '"';
    }
}

TEST_F(BuiltinFeatures, InstantDiscSpeedTakesItsBudgetWhenTheTextFits) {
    struct Case {
        const char* instant;
        std::string budget;
        s32 divisor, expected_budget;
    };
    // Leading zeros change the length but not the number. These 20 characters still fit and give
    // 16, while the 40-character text below counts as absent and gives the default of 32. The
    // length alone decides between them.
    const std::string twenty = std::string(18, '0') + "16";
    for (const Case& c : {Case{"true", "", 0, 32}, Case{"true", "64", 0, 64}, Case{"true", twenty, 0, 16},
                          Case{"true", std::string(38, '0') + "16", 0, 32}, Case{"True", "64", 4, -1},
                          Case{"true", "2000", 0, 32} /* 2000 is refused by the setter: the default stays */}) {
        shell_reset_mod_load_values();
        // The starting pair of 0 and 32 differs from the 4 and -1 expected for "True", so that row
        // also proves that the feature sets its ordinary speed when the flag does not match
        // exactly.
        shell_set_disc_speed(0, 32);
        // The row with 2000 makes the setter print its refusal; capturing keeps that line out of
        // the test log, and the text is dropped on purpose.
        testing::internal::CaptureStderr();
        run("psx.cd-speed", "psx.enhancement.cd-speed", "cd-speed", {{"instant", c.instant}, {"instant_budget", c.budget}});
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(value(2), c.divisor) << c.instant << " " << c.budget;
        EXPECT_EQ(value(3), c.expected_budget) << c.instant << " " << c.budget;
    }
}

// 2000 is a valid decimal, so it passes the option parser and is refused only by the setter, which
// keeps the earlier 6. The second run stores 0, the value that stands for no cap.
TEST_F(BuiltinFeatures, FastLoadingMultiplierAboveTheSettersLimitKeepsThePreviousValue) {
    shell_set_load_acceleration(6, 0);
    testing::internal::CaptureStderr();
    run("psx.fast-loading", "psx.enhancement.fast-loading", "fast-loading", {{"multiplier", "2000"}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kelvane: mod rejected load acceleration (multiplier 2000, release frames 0)\n");
    EXPECT_EQ(value(0), 6);
    run("psx.fast-loading", "psx.enhancement.fast-loading", "fast-loading", {{"uncapped", "true"}});
    EXPECT_EQ(value(0), 0);
}

TEST_F(BuiltinFeatures, RamBezelAndHdTexturesWithoutTheirResources) {
    // The package and feature ids are arbitrary here; the plug-in name alone picks the built-in
    // feature.
    run("psx.8mb-ram", "ram", "more");
    // Activation only files the request. The size, 0x800000 or 8 MiB, counts once this call
    // applies it.
    mem_apply_ram_size();
    EXPECT_EQ(mem_ram_size(), 0x800000u) << "at the next memory reset";

    testing::internal::CaptureStdout();
    // The bezel line goes to standard output, the HD texture line below to standard error, so each
    // needs its own capture.
    run("psx.bezel", "frame", "bezel");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kelvane: bezel artwork enabled with no image selected\n");

    testing::internal::CaptureStderr();
    run("psx.hd-textures", "hd", "pack");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kelvane: HD textures require a selected pack folder\n");
    EXPECT_EQ(mod_hd_set_dump(1), 0) << "no pack is open";
}

TEST_F(BuiltinFeatures, OptionAndResourceReadsNeedACurrentPluginAndAFittingValue) {
    run("builtintest.none", "opts", "f", {{"key", "value"}});
    // Filled with text so that the check on out[0] proves a failed read empties the buffer.
    char out[8] = "xxxxxxx";
    EXPECT_EQ(mod_plugin_option_value("key", out, sizeof out), 0) << "no plug-in is current";
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(mod_plan_option_value("opts", "f", "key", out, sizeof out), 1);
    EXPECT_STREQ(out, "value");
    // "value" needs six bytes with its terminator, so five are refused outright; the text is not
    // cut short.
    EXPECT_EQ(mod_plan_option_value("opts", "f", "key", out, 5), 0) << "no room for the terminating zero";
    EXPECT_EQ(mod_plan_option_value("opts", "f", "missing", out, sizeof out), 0);
    EXPECT_EQ(mod_plan_option_value("opts", "f", "key", out, 0), 0);
    {
        // Within this block the plan's first plug-in is the current one, and the read that gave 0
        // above now succeeds. A resource that the plan does not hold, or an empty name, still
        // gives 0.
        ModHookContextScope scope(&session().active_plan.plugins[0], nullptr);
        EXPECT_EQ(mod_plugin_option_value("key", out, sizeof out), 1);
        EXPECT_STREQ(out, "value");
        EXPECT_EQ(mod_plugin_resource_path("artwork", out, sizeof out), 0);
        EXPECT_EQ(mod_plugin_resource_path("", out, sizeof out), 0);
    }
}

TEST(OutputLines, ZeroOr120To8192) {
    struct Case {
        u32 lines;
        int accepted;
    };
    // A known starting value shows that the refused 119 and 8193 leave the previous setting alone.
    // 0 is accepted although it lies below the lower limit of 120.
    ASSERT_EQ(mod_set_output_lines(480), 1);
    for (const Case& c : {Case{119, 0}, Case{8193, 0}, Case{0, 1}, Case{120, 1}, Case{8192, 1}}) {
        const int before = mod_output_lines();
        EXPECT_EQ(mod_set_output_lines(c.lines), c.accepted) << c.lines;
        EXPECT_EQ(mod_output_lines(), c.accepted ? static_cast<int>(c.lines) : before) << c.lines;
    }
    // The setting is global, so 8192 would otherwise carry over into later tests.
    mod_output_lines_reset();
    EXPECT_EQ(mod_output_lines(), 0);
}

}  // namespace
}  // namespace modtest::builtin_features_test
