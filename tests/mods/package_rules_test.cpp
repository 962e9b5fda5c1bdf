// The shared package value rules: semantic versions, their order and
// requirements, package-relative paths, option values, ordered integers and
// channel names.
#include "mods/package_rules.h"

#include <gtest/gtest.h>

#include <map>

using namespace KelvaneV4;

namespace package_rules_test {
namespace {

// A refused text does not come back blank: the parts read before the failure stay set, so the rows
// pin major, minor and patch for invalid input too. A caller has to look at valid before using the
// numbers.
TEST(PackageRules, SemanticVersions) {
    struct Row {
        const char* text;
        bool valid;
        s64 major, minor, patch;
        const char* prerelease;
    };
    // One trailing dot passes, a second one or a fourth part does not. "1.2.3+build" keeps 1 and 2
    // but leaves patch at 0, because its last part is not all digits. 9223372036854775807 is the
    // largest signed 64-bit value, so one more is refused and major stays 0. "1.2-rc.3" still
    // yields the prerelease "rc.3" although the version is invalid.
    const Row rows[] = {
        {"1.2.3", true, 1, 2, 3, ""},
        {"1.2.3.", true, 1, 2, 3, ""},
        {"01.02.003", true, 1, 2, 3, ""},
        {"1.2.3-beta.1", true, 1, 2, 3, "beta.1"},
        {"1.2.3-", true, 1, 2, 3, ""},
        {"1.2.3-rc-2", true, 1, 2, 3, "rc-2"},
        {"9223372036854775807.0.0", true, 9223372036854775807, 0, 0, ""},
        {"1.2", false, 1, 0, 0, ""},
        {"1.2.3.4", false, 1, 2, 3, ""},
        {"1.2.3..", false, 1, 2, 3, ""},
        {"1.2.3+build", false, 1, 2, 0, ""},
        {"v1.2.3", false, 0, 0, 0, ""},
        {" 1.2.3", false, 0, 0, 0, ""},
        {"1.2.3 ", false, 1, 2, 0, ""},
        {"1..3", false, 1, 0, 0, ""},
        {"12345678901234567890.0.0", false, 0, 0, 0, ""},  // 20 digits
        {"1.2.12345678901234567890", false, 1, 2, 0, ""},
        {"9223372036854775808.0.0", false, 0, 0, 0, ""},
        {"1.2-rc.3", false, 1, 0, 0, "rc.3"},
        {"", false, 0, 0, 0, ""},
    };
    for (const Row& r : rows) {
        const SemanticVersion v = parse_semver(r.text);
        EXPECT_EQ(v.valid, r.valid) << r.text;
        EXPECT_EQ(v.major, r.major) << r.text;
        EXPECT_EQ(v.minor, r.minor) << r.text;
        EXPECT_EQ(v.patch, r.patch) << r.text;
        EXPECT_EQ(v.prerelease, r.prerelease) << r.text;
    }
}

// Valid versions compare by number, so 2.0.0 sorts before 10.0.0, and a release sorts after its
// own prerelease. Text that is no version, such as "abc" or "1.0", still gets an order, with a
// prefix before the longer text.
TEST(PackageRules, VersionOrder) {
    struct Row {
        const char* a;
        const char* b;
        int sign;
    };
    const Row rows[] = {
        {"1.0.0", "1.0.0-beta", 1},   {"2.0.0", "10.0.0", -1},         {"abc", "abd", -1},
        {"1.0.0", "1.0.0.", 0},       {"01.0.0", "1.0.0", 0},          {"1.0.0-alpha", "1.0.0-beta", -1},
        {"1.0.0-rc", "1.0.0-rc.1", -1}, {"1.2.10", "1.2.9", 1},        {"1.0", "1.0.1", -1},
        {"abc", "ab", 1},             {"1.0.0-", "1.0.0", 0},
    };
    for (const Row& r : rows) {
        const int forward = compare_versions(r.a, r.b), backward = compare_versions(r.b, r.a);
        // Only the sign is pinned: the expression turns any positive result into 1 and any
        // negative one into -1, so the size of the result may change freely.
        EXPECT_EQ((forward > 0) - (forward < 0), r.sign) << r.a << " vs " << r.b;
        // Swapping the arguments must flip the sign, and equal versions must give 0 both ways; a
        // sort built on the comparison relies on this.
        EXPECT_EQ((backward > 0) - (backward < 0), -r.sign) << r.b << " vs " << r.a;
    }
}

TEST(PackageRules, VersionRequirements) {
    struct Row {
        const char* version;
        const char* requirement;
        bool satisfied;
    };
    // The caret is bounded by the major number alone: ^0.1.0 accepts 0.9.0, where npm's caret
    // would stop below 0.2.0. With no operator the text has to match exactly, so "1.0.0." does not
    // accept 1.0.0 although the two compare as equal in VersionOrder. "*" counts as a wildcard
    // only when it stands alone.
    const Row rows[] = {
        {"1.9.9", "^1.2.0", true},  {"1.2.0", "^1.2.0", true},   {"2.0.0", "^1.2.0", false},
        {"1.1.9", "^1.2.0", false}, {"0.9.0", "^0.1.0", true},   {"x", "^1.0.0", false},
        {"1.0.1", ">1.0", true},    // "1.0" is no version: byte-wise
        {"1.0.0", ">=1.0.0", true}, {"0.9.0", ">=1.0.0", false}, {"1.0.0", "<=1.0.0", true},
        {"1.0.1", "<=1.0.0", false}, {"1.0.0", "<1.0.1", true},  {"1.0.0", ">1.0.0", false},
        {"1.0.0", ">= 1.0.0", true},  // " 1.0.0" compares byte-wise: '1' > ' '
        {"anything", "*", true},    {"anything", "", true},      {"1.0.0", "**", false},
        {"**", "**", true},         {"1.0.0", "1.0.0", true},    {"1.0.0", "1.0.0.", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(version_satisfies(r.version, r.requirement), r.satisfied) << r.version << " " << r.requirement;
}

TEST(PackageRules, SafeRelativePaths) {
    // 512 characters is the longest path accepted; the pair sits on either side of that limit.
    const std::string longest(512, 'a'), too_long(513, 'a');
    // A ".." is fine while the path stays below its root and still names something: "a/../b" ends
    // at b, but "a/.." ends at the root itself and "a/../.." above it. Backslashes count as
    // separators, so "a\..\..\b" climbs out just as it would with slashes. Dots inside a name, as
    // in "a..b", mean nothing.
    const std::map<std::string, bool> rows = {
        {"textures/a.png", true}, {"a//b", true},  {"a/../b", true}, {"./a", true},     {"a/./b", true},
        {"a\\b", true},           {"a..b", true},  {longest, true},  {"../b", false},   {"a/..", false},
        {"a/b/..", false},        {"a/", false},   {".", false},     {"/a", false},     {"\\a", false},
        {"C:a", false},           {"c:/a", false}, {too_long, false}, {"", false},     {"a/../..", false},
        {"a\\..\\..\\b", false},  {"..", false},
    };
    for (const auto& [path, safe] : rows) EXPECT_EQ(is_safe_relative_path(path), safe) << path;
}

TEST(PackageRules, OptionValues) {
    ModOption integer;
    integer.type = ModOptionType::Integer;
    integer.min = -4;
    integer.max = 8;
    // Steps count from min, not from zero, so the accepted values are -4, -1, 2, 5 and 8.
    integer.step = 3;
    ModOption extreme = integer;  // steps counted from the lowest 64-bit value
    extreme.min = INT64_MIN;
    extreme.max = INT64_MAX;
    // From the lowest value, 9223372036854775806 lies 2^64 - 2 away, a multiple of 2, and the next
    // integer is one too far. That distance does not fit a signed 64-bit integer, so plain signed
    // subtraction would overflow here.
    extreme.step = 2;
    ModOption choice;
    choice.type = ModOptionType::Choice;
    choice.choices = {{"low", "Low"}, {"high", "High"}};
    // Left at its defaults, an option is a boolean one and takes just the words "true" and
    // "false".
    const ModOption boolean;
    struct Row {
        const ModOption* option;
        const char* value;
        bool valid;
    };
    // 6 is refused for lying between steps, 11 for lying on a step but above max. "05", "+5" and "
    // 5" all mean the valid 5 but are refused for their spelling, so a number has one accepted
    // form.
    const Row rows[] = {
        {&integer, "-4", true},  {&integer, "5", true},     {&integer, "8", true},  {&integer, "6", false},
        {&integer, "11", false}, {&integer, "05", false},  {&integer, "+5", false}, {&integer, "-0", false},
        {&integer, " 5", false}, {&integer, "", false},    {&extreme, "9223372036854775806", true},
        {&extreme, "9223372036854775807", false},           {&extreme, "-9223372036854775808", true},
        {&choice, "high", true}, {&choice, "High", false}, {&boolean, "true", true}, {&boolean, "false", true},
        {&boolean, "1", false},
    };
    for (const Row& r : rows) EXPECT_EQ(option_value_valid(*r.option, r.value), r.valid) << r.value;
}

TEST(PackageRules, OrderedIntegers) {
    ModPackage package;
    package.options = {ModOption{.feature = "f", .id = "a", .label = "Near"},
                       ModOption{.feature = "f", .id = "b", .label = "Far"}};
    // The package declares a and b but not c, which lets a row show how an option without a label
    // is named.
    ModConstraint c{.feature = "f", .options = {"a", "b", "c"}};
    struct Row {
        const char* name;
        ModOrderDirection direction;
        std::map<std::string, std::string> values;
        bool holds;
        const char* message;
    };
    // Neighbours are checked in the order the constraint lists them. With 1, 5, 4 the pair a and b
    // holds, then 5 against 4 fails, so the message names Far and c. In the last row 0 minus the
    // lowest value would overflow, so the values have to be compared, not subtracted.
    const Row rows[] = {
        {"equal values hold", ModOrderDirection::Nondecreasing, {{"a", "1"}, {"b", "1"}, {"c", "1"}}, true, ""},
        {"labels name the pair", ModOrderDirection::Nondecreasing, {{"a", "2"}, {"b", "1"}, {"c", "9"}}, false,
         "Near must be less than or equal to Far"},
        {"first failing pair wins", ModOrderDirection::Nonincreasing, {{"a", "1"}, {"b", "2"}, {"c", "3"}}, false,
         "Near must be greater than or equal to Far"},
        {"an unknown option is named by its id", ModOrderDirection::Nondecreasing,
         {{"a", "1"}, {"b", "5"}, {"c", "4"}}, false, "Far must be less than or equal to c"},
        {"leading zero", ModOrderDirection::Nondecreasing, {{"a", "01"}, {"b", "2"}, {"c", "3"}}, false,
         "constraint references a non-integer value"},
        {"extremes", ModOrderDirection::Nondecreasing,
         {{"a", "-9223372036854775808"}, {"b", "0"}, {"c", "9223372036854775807"}}, true, ""},
    };
    for (const Row& r : rows) {
        c.direction = r.direction;
        // Fresh for each row, so a row that holds must leave it empty and cannot inherit the text
        // of the row before.
        std::string message;
        EXPECT_EQ(ordered_integer_satisfied(package, c, [&](const std::string& id) { return r.values.at(id); }, &message),
                  r.holds)
            << r.name;
        EXPECT_EQ(message, r.message) << r.name;
    }
    // Throws when called, which proves that the two checks below decide without reading any value.
    const auto never = [](const std::string&) -> std::string { throw std::logic_error("not asked"); };
    std::string message;
    ModConstraint single{.feature = "f", .options = {"a"}};
    // A single option has no neighbour to be compared with, so the constraint holds.
    EXPECT_TRUE(ordered_integer_satisfied(package, single, never, &message));
    // A constraint of another kind is turned down outright, even with options that would otherwise
    // hold, and no message explains it.
    single.kind = ModConstraintKind::RequiresFeature;
    EXPECT_FALSE(ordered_integer_satisfied(package, single, never, &message));
    EXPECT_EQ(message, "");
}

TEST(PackageRules, ChannelNames) {
    // Codes outside 0 to 2, negative ones included, fall back to "stable". The way back from a
    // name is strict: unknown, empty or differently cased text tests false.
    const std::map<s32, const char*> names = {{0, "stable"}, {1, "experimental"}, {2, "developer"}, {7, "stable"},
                                              {-1, "stable"}};
    for (const auto& [code, name] : names) EXPECT_STREQ(mod_channel_name(code), name) << code;
    EXPECT_EQ(mod_channel_from_name("experimental"), ModChannel::Experimental);
    EXPECT_EQ(mod_channel_from_name("developer"), ModChannel::Developer);
    EXPECT_EQ(mod_channel_from_name("stable"), ModChannel::Stable);
    EXPECT_FALSE(mod_channel_from_name("Stable"));
    EXPECT_FALSE(mod_channel_from_name(""));
}

TEST(PackageRules, ModIds) {
    // Ids run from 1 to 96 characters. A dot may not come first or last, though two in a row
    // inside are accepted, and capitals, spaces and slashes are refused.
    const std::map<std::string, bool> ids = {
        {"a", true},           {std::string(96, 'x'), true}, {"a.b", true},  {"x-y_z.9", true},
        {"a..b", true},        {"", false},  {std::string(97, 'x'), false},  {".a", false},
        {"a.", false},         {"aB", false}, {"a b", false}, {"a/b", false},
    };
    for (const auto& [id, valid] : ids) EXPECT_EQ(valid_mod_id(id), valid) << id;
}

TEST(PackageRecord, DefaultsAndLookups) {
    ModPackage p;
    EXPECT_EQ(p.resolver, "declarative");
    EXPECT_EQ(p.save_compatibility, "shared");
    EXPECT_EQ(p.channel, ModChannel::Stable);
    EXPECT_EQ(p.origin, 1u);
    EXPECT_FALSE(p.has_bundled_version);
    EXPECT_EQ(p.format_version, 0u);
    // Two features share an id on purpose: the lookup has to return the one listed first.
    p.features = {ModFeature{.id = "f", .name = "first"}, ModFeature{.id = "f", .name = "second"}};
    // The option of feature g comes first with the same id, so a lookup that matched the id alone
    // would return "other feature".
    p.options = {ModOption{.feature = "g", .id = "o", .label = "other feature"},
                 ModOption{.feature = "f", .id = "o", .label = "mine"}};
    // ASSERT ends the test on null, which keeps the next line from dereferencing it.
    ASSERT_NE(find_feature(p, "f"), nullptr);
    EXPECT_EQ(find_feature(p, "f")->name, "first");
    // An option refers to g, but no feature g is declared, and the lookup goes by declared
    // features only.
    EXPECT_EQ(find_feature(p, "g"), nullptr);
    ASSERT_NE(find_option(p, "f", "o"), nullptr);
    EXPECT_EQ(find_option(p, "f", "o")->label, "mine");
    EXPECT_EQ(find_option(p, "h", "o"), nullptr);
}

}  // namespace
}  // namespace package_rules_test
