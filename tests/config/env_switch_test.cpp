/*
 * Checks how environment variables become switches and numbers, in two separate parts. The rule
 * table passes optional strings straight to env_rule_apply, so it needs no real variables. The
 * cache tests do change the process environment, and a change becomes visible to the cached
 * readers only after env_cache_reset. They therefore reset after setting variables, and again
 * after unsetting them, so that no value leaks into a later test.
 */
#include "config/env_switch.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct RuleCase {
    const char* name;
    EnvRule rule;
    const char* value;  // nullptr: variable absent
    bool expected;
};

class EnvRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(EnvRuleTest, AppliesRule) {
    const RuleCase& c = GetParam();
    // Stays empty for an absent variable, which keeps absent distinct from set but empty.
    std::optional<std::string> raw;
    // The guard is required, as a std::string cannot be assigned from a null pointer.
    if (c.value) raw = c.value;
    EXPECT_EQ(env_rule_apply(c.rule, raw), c.expected);
}

// The near misses separate the rules: "0ff" turns DefaultOn off by its leading zero, while "00"
// leaves OnUnlessExactlyZero on. Padding is ignored for true words but makes ExactlyOne fail.
INSTANTIATE_TEST_SUITE_P(
    Rules, EnvRuleTest,
    ::testing::Values(
        RuleCase{"DefaultOffAbsent", EnvRule::DefaultOff, nullptr, false},
        RuleCase{"DefaultOffEmpty", EnvRule::DefaultOff, "", false},
        RuleCase{"DefaultOffZero", EnvRule::DefaultOff, "0", false},
        RuleCase{"DefaultOffOne", EnvRule::DefaultOff, "1", true},
        RuleCase{"DefaultOffWord", EnvRule::DefaultOff, "yes", true},
        RuleCase{"DefaultOnAbsent", EnvRule::DefaultOn, nullptr, true},
        RuleCase{"DefaultOnEmpty", EnvRule::DefaultOn, "", true},
        RuleCase{"DefaultOnLeadingZero", EnvRule::DefaultOn, "0ff", false},
        RuleCase{"DefaultOnOne", EnvRule::DefaultOn, "1", true},
        RuleCase{"ExactZeroOnlyZeroIsOff", EnvRule::OnUnlessExactlyZero, "0", false},
        RuleCase{"ExactZeroLeadingZeroStaysOn", EnvRule::OnUnlessExactlyZero, "00", true},
        RuleCase{"ExactZeroAbsentIsOn", EnvRule::OnUnlessExactlyZero, nullptr, true},
        RuleCase{"NonEmptyLeadingZeroOff", EnvRule::OnUnlessEmptyOrLeadingZero, "0x1", false},
        RuleCase{"NonEmptyEmptyOff", EnvRule::OnUnlessEmptyOrLeadingZero, "", false},
        RuleCase{"NonEmptyValueOn", EnvRule::OnUnlessEmptyOrLeadingZero, "2", true},
        RuleCase{"TrueWordPaddedAnyCase", EnvRule::OnForTrueWord, " Yes\t", true},
        RuleCase{"TrueWordOn", EnvRule::OnForTrueWord, "ON", true},
        RuleCase{"TrueWordOneButNotTwo", EnvRule::OnForTrueWord, "2", false},
        RuleCase{"ExactlyOneOn", EnvRule::ExactlyOne, "1", true},
        RuleCase{"ExactlyOneNotTen", EnvRule::ExactlyOne, "10", false},
        RuleCase{"ExactlyOneNotPadded", EnvRule::ExactlyOne, " 1", false},
        RuleCase{"TrueWordOtherWordOff", EnvRule::OnForTrueWord, "enabled", false},
        RuleCase{"TrueWordAbsentOff", EnvRule::OnForTrueWord, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnvSwitchCache, ReadsOnceUntilReset) {
    ::setenv("KELVANE_TEST_SWITCH", "1", 1);
    env_cache_reset();
    // The one flag object is used throughout, so the reset must also reach a state already cached
    // in it.
    static EnvFlag flag{"KELVANE_TEST_SWITCH"};
    EXPECT_TRUE(flag.on());
    EXPECT_EQ(env_raw("KELVANE_TEST_SWITCH").value_or(""), "1");

    ::setenv("KELVANE_TEST_SWITCH", "0", 1);
    EXPECT_TRUE(flag.on()) << "the cached tri-state must not re-read";
    EXPECT_EQ(env_raw("KELVANE_TEST_SWITCH").value_or(""), "1");
    // Shows that the environment really holds "0" by now, so the stale answers above come from the
    // cache.
    EXPECT_EQ(env_read_uncached("KELVANE_TEST_SWITCH").value_or(""), "0");

    env_cache_reset();
    EXPECT_FALSE(flag.on());
    ::unsetenv("KELVANE_TEST_SWITCH");
    env_cache_reset();
    EXPECT_FALSE(env_present("KELVANE_TEST_SWITCH"));
}

TEST(EnvSwitchCache, NumericValues) {
    ::setenv("KELVANE_TEST_NUM", "0x40", 1);
    ::setenv("KELVANE_TEST_BAD", "abc", 1);
    env_cache_reset();
    // The 0x prefix is honoured: 0x40 is 64. Unparsable text and an absent variable both give the
    // caller's default.
    EXPECT_EQ(env_int("KELVANE_TEST_NUM", 7), 64);
    EXPECT_EQ(env_int("KELVANE_TEST_BAD", 7), 7);
    EXPECT_EQ(env_int("KELVANE_TEST_ABSENT", -3), -3);
    ::unsetenv("KELVANE_TEST_NUM");
    ::unsetenv("KELVANE_TEST_BAD");
    env_cache_reset();
}

}  // namespace
