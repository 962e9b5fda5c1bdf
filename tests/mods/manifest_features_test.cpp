// Manifest features, options and resources: a row per message from the
// smallest manifest that breaks it, and the values the stage stores.
#include "manifest_support.h"

using namespace KelvaneV4;

namespace manifest_features_test {
namespace {

// The helper already supplies a feature f, which is why a body that declares f again is refused as
// a duplicate.
std::string fs9(const std::string& body) { return mod_feature_manifest(9, "", body); }
// Uses the helper that adds no feature, so the entry under test is the manifest's only one and its
// own id or name is what fails.
std::string feature(const std::string& keys) { return mod_manifest(9, "", "[[feature]]\n" + keys); }
// The type is left to the caller. Since keys are appended last, they may also close this table by
// opening another [[option]], as the disabled_by rows do. The row where o names a boolean declared
// after it is accepted, so that reference is resolved once the options have been read, not while o
// is being parsed.
std::string option(const std::string& keys) { return fs9("[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\n" + keys); }
// A default must lie between min and max and a whole number of steps above min. With min 0, max 10
// and step 3 the grid is 0, 3, 6, 9, so a default of 9 passes and 10 is refused although it equals
// max.
std::string integer(const std::string& bounds) { return option("type = \"integer\"\n" + bounds); }
// top holds package-level keys such as prepare, which must come before the first table, since TOML
// would otherwise assign them to that table. The format version is a parameter because resource
// keys arrived in stages: resources need 5, verified media 8 and source bindings 9, and the rows
// probe one version below each.
std::string resource(int format_version, const std::string& keys, const std::string& top = "") {
    return mod_feature_manifest(format_version, top, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\n" + keys);
}
// A well-formed SHA-256 digest is 64 hexadecimal digits. The manifest accepts them in lower case,
// and the row with 64 capital letters is refused.
const std::string SHA = std::string(64, 'a');
// Must stay below SHA, because objects at namespace scope in one file are initialised in order of
// definition and this one copies SHA's text.
const std::string MEDIA = "size = 16\nsha256 = \"" + SHA + "\"\n";

// Rows with an empty message are the accepted neighbours of refused ones and fix the exact limit.
// 0x20000000 is 536870912 bytes, or 512 MiB, and passes; one byte more is refused. Over the whole
// 64-bit range with step 2, the larger default lies 2^64 - 1 above min, an odd distance and so off
// the grid, while the smaller lies 2^64 - 2 above and passes. Option ids need to be unique within
// a feature, not within the package. A resource default may contain dots if it stays inside the
// package: ./a/b/../c ends at a/c, while ../x leaves it.
INSTANTIATE_TEST_SUITE_P(
    Features, ManifestMessages,
    ::testing::Values(
        ManifestCase{"per-feature channel below 6",
                     mod_manifest(5, "", "[[feature]]\nid = \"f\"\nname = \"F\"\nchannel = \"stable\"\n"),
                     "per-feature channel requires format_version 6"},
        ManifestCase{"feature channel", feature("id = \"f\"\nname = \"F\"\nchannel = \"nightly\"\n"),
                     "channel must be stable, experimental or developer"},
        ManifestCase{"bad feature id", feature("id = \"F\"\nname = \"F\"\n"), "invalid or duplicate feature id"},
        ManifestCase{"duplicate feature id", fs9("[[feature]]\nid = \"f\"\nname = \"G\"\n"),
                     "invalid or duplicate feature id"},
        ManifestCase{"empty feature name", feature("id = \"f\"\nname = \"\"\n"), "feature name is empty"},
        ManifestCase{"empty feature array", mod_manifest(9, "feature = []\n", ""), "package has no [[feature]] entries"},
        ManifestCase{"option of an unknown feature",
                     fs9("[[option]]\nfeature = \"g\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n"),
                     "option references unknown feature"},
        ManifestCase{"bad option id", fs9("[[option]]\nfeature = \"f\"\nid = \"O\"\nlabel = \"O\"\ntype = \"boolean\"\n"),
                     "invalid or duplicate option id"},
        ManifestCase{"duplicate option in one feature",
                     option("type = \"boolean\"\n[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"P\"\ntype = \"boolean\"\n"),
                     "invalid or duplicate option id"},
        ManifestCase{"same option id in two features",
                     fs9("[[feature]]\nid = \"g\"\nname = \"G\"\n"
                         "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n"
                         "[[option]]\nfeature = \"g\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n"),
                     ""},
        ManifestCase{"choice default undeclared",
                     option("type = \"choice\"\ndefault = \"c\"\nchoice = [{value = \"a\", label = \"A\"}]\n"),
                     "choice default is not declared"},
        ManifestCase{"choice without choices", option("type = \"choice\"\ndefault = \"a\"\nchoice = []\n"),
                     "choice default is not declared"},
        ManifestCase{"boolean default", option("type = \"boolean\"\ndefault = \"yes\"\n"),
                     "boolean default must be true or false"},
        ManifestCase{"boolean given as a TOML boolean", option("type = \"boolean\"\ndefault = true\n"), ""},
        ManifestCase{"step grid 0", integer("min = 0\nmax = 10\nstep = 3\ndefault = 0\n"), ""},
        ManifestCase{"step grid 9", integer("min = 0\nmax = 10\nstep = 3\ndefault = 9\n"), ""},
        ManifestCase{"off the step grid", integer("min = 0\nmax = 10\nstep = 3\ndefault = 10\n"),
                     "invalid integer bounds/default"},
        ManifestCase{"step 0", integer("min = 0\nmax = 10\nstep = 0\ndefault = 0\n"), "invalid integer bounds/default"},
        ManifestCase{"max below min", integer("min = 1\nmax = 0\ndefault = 1\n"), "invalid integer bounds/default"},
        ManifestCase{"default below min", integer("min = 1\nmax = 5\ndefault = 0\n"), "invalid integer bounds/default"},
        // (default - min) does not fit 64 bits: computed wider, no overflow.
        ManifestCase{"whole 64-bit range",
                     integer("min = -9223372036854775808\nmax = 9223372036854775807\nstep = 2\n"
                             "default = 9223372036854775806\n"),
                     ""},
        ManifestCase{"whole 64-bit range off the grid",
                     integer("min = -9223372036854775808\nmax = 9223372036854775807\nstep = 2\n"
                             "default = 9223372036854775807\n"),
                     "invalid integer bounds/default"},
        ManifestCase{"unknown option type", option("type = \"float\"\n"), "unknown option type"},
        ManifestCase{"disabled_by itself", option("type = \"boolean\"\ndisabled_by = \"o\"\n"),
                     "option disabled_by references itself"},
        ManifestCase{"disabled_by a choice",
                     option("type = \"boolean\"\ndisabled_by = \"c\"\n[[option]]\nfeature = \"f\"\nid = \"c\"\n"
                            "label = \"C\"\ntype = \"choice\"\ndefault = \"a\"\nchoice = [{value = \"a\", label = \"A\"}]\n"),
                     "option disabled_by must name a boolean option in the same feature"},
        ManifestCase{"disabled_by a later boolean",
                     option("type = \"boolean\"\ndisabled_by = \"b\"\n[[option]]\nfeature = \"f\"\nid = \"b\"\n"
                            "label = \"B\"\ntype = \"boolean\"\n"),
                     ""},
        ManifestCase{"resources below 5", resource(4, ""), "resources require format_version 5"},
        ManifestCase{"verified media below 8", resource(7, MEDIA), "verified media requires format_version 8"},
        ManifestCase{"psx-disc of size 0", resource(8, "format = \"psx-disc\"\nsize = 0\nsha256 = \"" + SHA + "\"\n"),
                     "invalid verified media identity or format"},
        ManifestCase{"size above 512 MiB", resource(8, "size = 0x20000001\nsha256 = \"" + SHA + "\"\n"),
                     "invalid verified media identity or format"},
        ManifestCase{"size of 512 MiB", resource(8, "size = 0x20000000\nsha256 = \"" + SHA + "\"\n"), ""},
        ManifestCase{"upper-case digest", resource(8, "size = 1\nsha256 = \"" + std::string(64, 'A') + "\"\n"),
                     "invalid verified media identity or format"},
        ManifestCase{"verified folder", resource(8, "format = \"folder\"\n" + MEDIA),
                     "invalid verified media identity or format"},
        ManifestCase{"unsafe default", resource(9, "default = \"../x\"\n"),
                     "resource default must be a safe package-relative file or folder"},
        ManifestCase{"default on verified media", resource(9, MEDIA + "default = \"x.bin\"\n"),
                     "resource default must be a safe package-relative file or folder"},
        ManifestCase{"default on an n64-rom", resource(9, "format = \"n64-rom\"\n" + MEDIA + "default = \"a\"\n"),
                     "resource default must be a safe package-relative file or folder"},
        ManifestCase{"default with a dot element", resource(9, "format = \"directory\"\ndefault = \"./a/b/../c\"\n"), ""},
        ManifestCase{"hidden resource in format 8", resource(8, "hidden = true\n"),
                     "source bindings require format_version 9"},
        ManifestCase{"shared source without input_only", resource(9, "shared_source = \"disc\"\n"),
                     "shared_source requires an input resource and valid id"},
        ManifestCase{"shared source id", resource(9, "input_only = true\nshared_source = \"Disc\"\n", "prepare = \"p\"\n"),
                     "shared_source requires an input resource and valid id"},
        ManifestCase{"input without a preparer", resource(9, "input_only = true\n"),
                     "source inputs require a trusted preparer"},
        ManifestCase{"input with a preparer", resource(9, "input_only = true\nshared_source = \"d\"\n", "prepare = \"p\"\n"),
                     ""},
        ManifestCase{"resource of an unknown feature",
                     mod_feature_manifest(5, "", "[[resource]]\nfeature = \"g\"\nid = \"r\"\nlabel = \"R\"\n"),
                     "resource references unknown feature"},
        ManifestCase{"duplicate resource",
                     resource(5, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"S\"\n"),
                     "invalid or duplicate resource id"},
        ManifestCase{"empty resource label", mod_feature_manifest(5, "", "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"\"\n"),
                     "resource label is empty"},
        ManifestCase{"abbreviated format", resource(5, "format = \"dir\"\n"), "unsupported resource format"}),
    manifest_case_name);

// These errors come from reading the key and not from a check with a fixed text, so the test asks
// just that the message names the missing key.
TEST(ManifestFeatures, MissingVerifiedMediaKeysAreLibraryErrors) {
    const ModScratch scratch;
    // Both texts have a digest but no size, with and without an explicit format. The second shows
    // that sha256 alone is enough to make size compulsory.
    for (const std::string keys : {std::string("format = \"psx-disc\"\nsha256 = \"") + SHA + "\"\n",
                                   std::string("sha256 = \"") + SHA + "\"\n"}) {
        // Version 8 is the lowest that allows verified media, so the version check does not fail
        // first.
        const std::string message = scratch.error(resource(8, keys));
        EXPECT_NE(message.find("size"), std::string::npos) << message;
    }
}

// A manifest without any [[feature]] table gets one made from the package's own data, and its
// options, resources and patches are attached to that feature.
TEST(ManifestFeatures, LegacyFeatureOwnsEverything) {
    const ModScratch scratch;
    // The option names a feature that does not exist, which is an error in a manifest with
    // features but is overridden here. The resource and the patch name none. Version 5 is the
    // lowest that allows resources; the channel is a package key, so the version 6 rule for
    // per-feature channels does not apply.
    const ModPackage p = scratch.read(mod_manifest(
        5, "author = \"Au\"\ndescription = \"D\"\nchannel = \"experimental\"\n",
        "[[option]]\nfeature = \"ignored\"\nid = \"o\"\nlabel = \"O\"\ntype = \"integer\"\nmin = -5\nmax = 5\n"
        "default = -3\n"
        "[[resource]]\nid = \"r\"\nlabel = \"R\"\n"
        "[[patch]]\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"00\"\nreplace = \"01\"\n"));
    ASSERT_EQ(p.features.size(), 1u);
    const ModFeature& f = p.features[0];
    EXPECT_EQ(f.id, "legacy");
    EXPECT_TRUE(f.legacy);
    // Taken from the package name, as author, description and channel are taken from the package
    // keys above.
    EXPECT_EQ(f.name, "Pkg");
    EXPECT_EQ(f.author, "Au");
    EXPECT_EQ(f.description, "D");
    // Nothing in the manifest sets a group, so this is the default.
    EXPECT_EQ(f.group, "General");
    EXPECT_EQ(f.channel, ModChannel::Experimental);
    // A legacy feature starts switched off, so installing the package changes nothing until the
    // player enables it.
    EXPECT_FALSE(f.default_enabled);
    ASSERT_EQ(p.options.size(), 1u);
    EXPECT_EQ(p.options[0].feature, "legacy");
    // Integer defaults are kept as text, here with the sign, like the values of other option
    // types.
    EXPECT_EQ(p.options[0].default_value, "-3");
    ASSERT_EQ(p.resources.size(), 1u);
    EXPECT_EQ(p.resources[0].feature, "legacy");
    // The resource gives no format, and this is what it falls back to.
    EXPECT_EQ(p.resources[0].format, "file");
    ASSERT_EQ(p.patches.size(), 1u);
    EXPECT_EQ(p.patches[0].feature, "legacy");
}

// Covers the values kept from a valid manifest, including keys of the wrong type that are replaced
// by a default without an error.
TEST(ManifestFeatures, StoredValues) {
    const ModScratch scratch;
    // The wrong types are deliberate: hidden is a string, the default of b is a bare boolean and
    // step is a string. The default of s is the quoted form, for comparison with b. Only g sets a
    // channel of its own.
    const ModPackage p = scratch.read(mod_manifest(
        9, "channel = \"developer\"\n",
        "[[feature]]\nid = \"f\"\nname = \"F\"\ngroup = \"Look\"\ndefault_enabled = true\nhidden = \"yes\"\n"
        "[[feature]]\nid = \"g\"\nname = \"G\"\nchannel = \"stable\"\n"
        "[[option]]\nfeature = \"f\"\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\ndefault = true\n"
        "[[option]]\nfeature = \"f\"\nid = \"s\"\nlabel = \"S\"\ntype = \"boolean\"\ndefault = \"true\"\n"
        "[[option]]\nfeature = \"g\"\nid = \"c\"\nlabel = \"C\"\ntype = \"choice\"\ndefault = \"hi\"\n"
        "choice = [{value = \"lo\", label = \"Low\"}, {value = \"hi\", label = \"High\"}]\n"
        "[[option]]\nfeature = \"g\"\nid = \"i\"\nlabel = \"I\"\ntype = \"integer\"\nmin = 0\nmax = 10\nstep = \"x\"\n"
        "default = 7\n"
        "[[resource]]\nfeature = \"f\"\nid = \"disc\"\nlabel = \"Disc\"\nformat = \"psx-disc\"\nsize = 2352\n"
        "sha256 = \"" + SHA + "\"\nrequired = true\n"));
    ASSERT_EQ(p.features.size(), 2u);
    EXPECT_EQ(p.features[0].group, "Look");
    EXPECT_TRUE(p.features[0].default_enabled);
    EXPECT_FALSE(p.features[0].hidden) << "a tolerant key of another type takes its default";
    EXPECT_EQ(p.features[0].channel, ModChannel::Developer) << "the package channel";
    // A feature's own channel wins over the package's developer channel.
    EXPECT_EQ(p.features[1].channel, ModChannel::Stable);
    ASSERT_EQ(p.options.size(), 4u);
    EXPECT_EQ(p.options[0].default_value, "false") << "a TOML boolean counts as another type";
    EXPECT_EQ(p.options[1].default_value, "true");
    // Both choices are kept, and the default names one of them by its value, hi, not by its label,
    // High.
    EXPECT_EQ(p.options[2].choices.size(), 2u);
    EXPECT_EQ(p.options[2].default_value, "hi");
    // The string given for step is replaced by 1, which puts every integer from 0 to 10 on the
    // grid, so the default of 7 is valid.
    EXPECT_EQ(p.options[3].step, 1);
    // Written as a TOML integer in the manifest and stored as text.
    EXPECT_EQ(p.options[3].default_value, "7");
    ASSERT_EQ(p.resources.size(), 1u);
    EXPECT_EQ(p.resources[0].size, 2352u);
    EXPECT_EQ(p.resources[0].sha256, SHA);
    EXPECT_TRUE(p.resources[0].required);
}

}  // namespace
}  // namespace manifest_features_test
