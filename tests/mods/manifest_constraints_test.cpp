// Manifest constraints, requirements and the conditions entries share.
#include "manifest_support.h"

using namespace KelvaneV4;

namespace manifest_constraints_test {
namespace {

// Feature f with integer options a (default 5) and b (default 3), a choice
// option c, and feature g with a boolean option on.
const std::string OPTIONS =
    "[[feature]]\nid = \"g\"\nname = \"G\"\n"
    "[[option]]\nfeature = \"f\"\nid = \"a\"\nlabel = \"Near\"\ntype = \"integer\"\nmin = 0\nmax = 10\ndefault = 5\n"
    "[[option]]\nfeature = \"f\"\nid = \"b\"\nlabel = \"Far\"\ntype = \"integer\"\nmin = 0\nmax = 10\ndefault = 3\n"
    "[[option]]\nfeature = \"f\"\nid = \"c\"\nlabel = \"C\"\ntype = \"choice\"\ndefault = \"x\"\n"
    "choice = [{value = \"x\", label = \"X\"}, {value = \"y\", label = \"Y\"}]\n"
    "[[option]]\nfeature = \"g\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n";

// Builds a manifest whose constraint table belongs to f. The keys land in that table because it is
// the last one opened, after OPTIONS has declared what they refer to. The version is a parameter
// so that rows can stand just below a limit: 2 refuses constraints altogether, and 3 still refuses
// the requires_feature kind.
std::string constraint(const std::string& keys, int format_version = 9) {
    return mod_feature_manifest(format_version, "", OPTIONS + "[[constraint]]\nfeature = \"f\"\n" + keys);
}
// options is pasted in unquoted, so callers pass a whole TOML array, while direction is quoted
// here. With the defaults a = 5 and b = 3, the array [b, a] reads 3, 5 and satisfies
// nondecreasing; [a, b] reads 5, 3 and breaks it. Rows about other mistakes therefore list b
// first, so that the defaults are not what fails.
std::string ordered(const std::string& options, const std::string& direction = "nondecreasing") {
    return constraint("kind = \"ordered_integer\"\ndirection = \"" + direction + "\"\noptions = " + options + "\n");
}
// Same idea for a requirement of f on feature x of package other. Neither is declared in the
// manifest, and the row with agreeing conditions still reads without error, so a requirement's
// target is not looked up at this stage. Keys given here extend the requirement table, and an
// empty string leaves the smallest complete one.
std::string requirement(const std::string& keys, int format_version = 9) {
    return mod_feature_manifest(format_version, "",
                                OPTIONS + "[[requirement]]\nfeature = \"f\"\npackage = \"other\"\n"
                                          "requires_feature = \"x\"\n" + keys);
}

// A row holds its name, a manifest and the expected message, where an empty message means the
// manifest is accepted. The option a is unknown to a constraint that requires g, because options
// are looked up within the required feature and a belongs to f. A requirement's conditions work
// the other way round: they look in the requiring feature, so g's option on is unknown there.
// Naming an option through both when_option and when is allowed as long as the values agree.
// Condition values must be in their plain spelling: 07 is refused for a, though 7 lies in its
// range of 0 to 10.
INSTANTIATE_TEST_SUITE_P(
    Constraints, ManifestMessages,
    ::testing::Values(
        ManifestCase{"constraints below 3", constraint("kind = \"requires_feature\"\nrequires_feature = \"g\"\n", 2),
                     "constraints require format_version 3"},
        ManifestCase{"constraint feature",
                     mod_feature_manifest(9, "", "[[constraint]]\nfeature = \"h\"\nkind = \"requires_feature\"\n"),
                     "constraint references unknown feature"},
        ManifestCase{"requires_feature below 4", constraint("kind = \"requires_feature\"\nrequires_feature = \"g\"\n", 3),
                     "requires_feature constraints require format_version 4"},
        ManifestCase{"required feature", constraint("kind = \"requires_feature\"\nrequires_feature = \"h\"\n"),
                     "requires_feature references unknown feature"},
        ManifestCase{"requires its own feature", constraint("kind = \"requires_feature\"\nrequires_feature = \"f\"\n"),
                     ""},
        ManifestCase{"option without value",
                     constraint("kind = \"requires_feature\"\nrequires_feature = \"g\"\nrequires_option = \"on\"\n"),
                     "requires_feature option constraint requires both requires_option and requires_value"},
        ManifestCase{"required option",
                     constraint("kind = \"requires_feature\"\nrequires_feature = \"g\"\nrequires_option = \"a\"\n"
                                "requires_value = \"1\"\n"),
                     "requires_feature references unknown option"},
        ManifestCase{"required value",
                     constraint("kind = \"requires_feature\"\nrequires_feature = \"g\"\nrequires_option = \"on\"\n"
                                "requires_value = \"yes\"\n"),
                     "requires_feature references invalid option value"},
        ManifestCase{"direction", ordered("[\"b\", \"a\"]", "up"),
                     "ordered_integer direction must be nondecreasing or nonincreasing"},
        ManifestCase{"one option", ordered("[\"a\"]"), "ordered_integer requires at least two options"},
        ManifestCase{"choice option", ordered("[\"b\", \"c\"]"),
                     "ordered_integer must reference same-feature integer options"},
        ManifestCase{"duplicate option", ordered("[\"b\", \"a\", \"b\"]"), "ordered_integer contains a duplicate option"},
        ManifestCase{"defaults out of order", ordered("[\"a\", \"b\"]"),
                     "constraint defaults are invalid: Near must be less than or equal to Far"},
        ManifestCase{"defaults in order", ordered("[\"a\", \"b\"]", "nonincreasing"), ""},
        ManifestCase{"unknown kind", constraint("kind = \"exclusive\"\n"), "unknown constraint kind"},
        ManifestCase{"requirements in a legacy manifest",
                     mod_manifest(9, "", "[[requirement]]\nfeature = \"legacy\"\npackage = \"o\"\n"),
                     "requirements require explicit [[feature]] ownership"},
        ManifestCase{"requirements below 7", requirement("", 6), "requirements require format_version 7"},
        ManifestCase{"misspelt requirement key", requirement("when_optoin = \"c\"\n"),
                     "requirement has unknown field: when_optoin"},
        ManifestCase{"requirement feature",
                     mod_feature_manifest(9, "", "[[requirement]]\nfeature = \"h\"\npackage = \"o\"\n"),
                     "requirement references unknown feature"},
        ManifestCase{"requirement package id",
                     mod_feature_manifest(9, "", "[[requirement]]\nfeature = \"f\"\npackage = \"O\"\n"
                                                 "requires_feature = \"x\"\n"),
                     "requirement references an invalid id"},
        ManifestCase{"own package",
                     mod_feature_manifest(9, "", "[[requirement]]\nfeature = \"f\"\npackage = \"pkg\"\n"
                                                 "requires_feature = \"x\"\n"),
                     "requirement names its own package; use a requires_feature [[constraint]] instead"},
        ManifestCase{"empty version", requirement("version = \"\"\n"), "requirement version is empty"},
        ManifestCase{"condition half", requirement("when_option = \"c\"\n"),
                     "requirement condition requires both when_option and when_value"},
        ManifestCase{"conflicting conditions", requirement("when_option = \"c\"\nwhen_value = \"x\"\nwhen = {c = \"y\"}\n"),
                     "requirement has conflicting conditions for c"},
        ManifestCase{"agreeing conditions", requirement("when_option = \"c\"\nwhen_value = \"x\"\nwhen = {c = \"x\"}\n"),
                     ""},
        ManifestCase{"condition on another feature's option", requirement("when = {on = \"true\"}\n"),
                     "requirement references unknown option"},
        ManifestCase{"condition value", requirement("when = {c = \"z\"}\n"),
                     "requirement condition has invalid option value"},
        ManifestCase{"leading zero in a patch condition",
                     mod_feature_manifest(9, "", OPTIONS + "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\n"
                                                           "address = 0\nexpected = \"00\"\nreplace = \"01\"\n"
                                                           "when = {a = \"07\"}\n"),
                     "patch condition has invalid option value"},
        ManifestCase{"patch condition without the zero",
                     mod_feature_manifest(9, "", OPTIONS + "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\n"
                                                           "address = 0\nexpected = \"00\"\nreplace = \"01\"\n"
                                                           "when = {a = \"7\"}\n"),
                     ""}),
    manifest_case_name);

// Reads one manifest that is valid throughout and checks the parsed entries, which the message
// rows above cannot see.
TEST(ManifestConstraints, StoredValues) {
    const ModScratch scratch;
    // The constraint order matters to the checks below, which index by position. nonincreasing
    // fits the defaults, 5 then 3, so the manifest is accepted. The first requirement states its
    // condition on c twice, with the same value, and the second gives version as a number instead
    // of a string.
    const ModPackage p = scratch.read(mod_feature_manifest(
        9, "",
        OPTIONS +
            "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"nonincreasing\"\n"
            "options = [\"a\", \"b\"]\n"
            "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"g\"\n"
            "requires_option = \"on\"\nrequires_value = \"false\"\n"
            "[[requirement]]\nfeature = \"f\"\npackage = \"other\"\nrequires_feature = \"x\"\n"
            "when_option = \"c\"\nwhen_value = \"y\"\nwhen = {a = \"4\", c = \"y\"}\n"
            "[[requirement]]\nfeature = \"g\"\npackage = \"other\"\nrequires_feature = \"x\"\nversion = 3\n"));
    // A fatal check, because the lines after it index the vector and a shorter one would be read
    // out of bounds.
    ASSERT_EQ(p.constraints.size(), 2u);
    EXPECT_EQ(p.constraints[0].kind, ModConstraintKind::OrderedInteger);
    EXPECT_EQ(p.constraints[0].direction, ModOrderDirection::Nonincreasing);
    // The options keep the order of the manifest, which is what gives the direction its meaning.
    EXPECT_EQ(p.constraints[0].options, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(p.constraints[1].kind, ModConstraintKind::RequiresFeature);
    // Stored as text although the option is a boolean, the same form in which the manifest writes
    // it.
    EXPECT_EQ(p.constraints[1].requires_value, "false");
    ASSERT_EQ(p.requirements.size(), 2u);
    // when_option and when are merged into one map: c appears in both but is held once, next to a,
    // which comes from when alone.
    EXPECT_EQ(p.requirements[0].conditions, (ModConditionMap{{"a", "4"}, {"c", "y"}}));
    // This requirement has no version key, and an absent version matches the default for a
    // mistyped one. An empty string is different: a row above refuses it.
    EXPECT_EQ(p.requirements[0].version, "*");
    EXPECT_EQ(p.requirements[1].version, "*") << "a version of another type takes the default";
}

// 4 is a legal value for a, so its type is the one thing wrong. Unlike version, which falls back
// to its default when the type is wrong, a condition must be refused: dropping it would make the
// requirement apply more widely than written.
TEST(ManifestConstraints, WhenValuesMustBeStrings) {
    const ModScratch scratch;
    // Checks that there is an error but not its wording, so the text of the message can change
    // without breaking this test.
    EXPECT_NE(scratch.error(requirement("when = {a = 4}\n")), "");
}

}  // namespace
}  // namespace manifest_constraints_test
