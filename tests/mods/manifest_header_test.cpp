// The manifest reader as a whole and its header: identity rules, format
// gates, links, targets, dependencies and conflicts, the path prefix of every
// message, and the bounds on the file itself.
#include "manifest_support.h"

#include "mods/package_manager.h"

using namespace KelvaneV4;

// Shared body for the table rows: an empty message stands for a manifest that reads, and other
// texts are compared in full, without the path prefix. The Patches rows in
// manifest_patches_test.cpp use the same fixture and have no body of their own, so they depend on
// this one being linked in.
TEST_P(ManifestMessages, FirstBrokenRule) {
    const ModScratch scratch;
    EXPECT_EQ(scratch.error(GetParam().manifest), GetParam().message) << GetParam().manifest;
}

namespace manifest_header_test {
namespace {

// A header with its keys replaced: the key lines come first.
std::string header(const std::string& keys, const std::string& body = "[[target]]\ngame_id = \"*\"\n") {
    // The key lines have to come before the body, because in TOML a key written after [[target]]
    // would belong to that table and not to the root.
    return keys + body;
}
// A complete format 9 header without a target, for rows that add their own target or test its
// absence.
const std::string BASE = "format_version = 9\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"Pkg\"\n";

// Adds one root-level line to a format 9 manifest that reads without it, so a failure comes from
// that line.
std::string with(const std::string& line) { return mod_manifest(9, line + "\n", ""); }

// Formats 0 and 10 and the 96 and 97 byte ids sit on either side of their limits. 4294967297 is
// 2^32 + 1, which would become the valid format 1 if it were narrowed to 32 bits before the check.
// The last BASE row breaks two rules, a bad resolver and no target, and expects the resolver
// message, which fixes the target check as the later one. A prepare key of the wrong type counts
// as absent, while a string with a bad id is an error.
INSTANTIATE_TEST_SUITE_P(
    Header, ManifestMessages,
    ::testing::Values(
        ManifestCase{"smallest manifest reads", mod_manifest(1, "", ""), ""},
        ManifestCase{"format 0", mod_manifest(0, "", ""), "unsupported format_version"},
        ManifestCase{"format 10", mod_manifest(10, "", ""), "unsupported format_version"},
        ManifestCase{"format 2^32 plus 1",
                     header("format_version = 4294967297\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"P\"\n"),
                     "unsupported format_version"},
        ManifestCase{"one letter id", header("format_version = 1\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n"),
                     ""},
        ManifestCase{"96 byte id",
                     header("format_version = 1\nid = \"" + std::string(96, 'p') +
                            "\"\nversion = \"1.0.0\"\nname = \"P\"\n"),
                     ""},
        ManifestCase{"97 byte id",
                     header("format_version = 1\nid = \"" + std::string(97, 'p') +
                            "\"\nversion = \"1.0.0\"\nname = \"P\"\n"),
                     "invalid package id"},
        ManifestCase{"upper-case id", header("format_version = 1\nid = \"Pkg\"\nversion = \"1.0.0\"\nname = \"P\"\n"),
                     "invalid package id"},
        ManifestCase{"id ends in a dot", header("format_version = 1\nid = \"p.\"\nversion = \"1.0.0\"\nname = \"P\"\n"),
                     "invalid package id"},
        ManifestCase{"two dots inside an id",
                     header("format_version = 1\nid = \"a..b\"\nversion = \"1.0.0\"\nname = \"P\"\n"), ""},
        ManifestCase{"bad version", header("format_version = 1\nid = \"p\"\nversion = \"1.0\"\nname = \"P\"\n"),
                     "invalid semantic version"},
        ManifestCase{"empty name", header("format_version = 1\nid = \"p\"\nversion = \"1.0.0\"\nname = \"\"\n"),
                     "package name is empty"},
        ManifestCase{"builtin: alone", with("resolver = \"builtin:\""), ""},
        ManifestCase{"capitalised resolver", with("resolver = \"Declarative\""),
                     "resolver must be declarative or builtin:<id>"},
        ManifestCase{"save compatibility", with("save_compatibility = \"private\""),
                     "save_compatibility must be shared or isolated"},
        ManifestCase{"channel", with("channel = \"beta\""), "channel must be stable, experimental or developer"},
        ManifestCase{"http:// alone", with("source_url = \"http://\""), ""},
        ManifestCase{"ftp source", with("source_url = \"ftp://example.org\""), "source URL must use http or https"},
        ManifestCase{"prepare below format 9", mod_manifest(8, "prepare = \"iso-rebuild\"\n", ""),
                     "media preparation requires format_version 9 and a valid provider id"},
        ManifestCase{"prepare with a bad id", with("prepare = \"Rebuild\""),
                     "media preparation requires format_version 9 and a valid provider id"},
        ManifestCase{"prepare of another type is ignored", with("prepare = 5"), ""},
        ManifestCase{"duplicate author link",
                     mod_manifest(9, "", "[[author_link]]\nname = \"Site\"\nurl = \"https://a\"\n"
                                         "[[author_link]]\nname = \"Site\"\nurl = \"https://b\"\n"),
                     "empty or duplicate author link name"},
        ManifestCase{"empty author link name", mod_manifest(9, "", "[[author_link]]\nname = \"\"\nurl = \"https://a\"\n"),
                     "empty or duplicate author link name"},
        ManifestCase{"author link scheme", mod_manifest(9, "", "[[author_link]]\nname = \"S\"\nurl = \"HTTP://a\"\n"),
                     "author link URL must use http or https"},
        ManifestCase{"empty game id", BASE + "[[target]]\ngame_id = \"\"\n", "target game_id is empty"},
        ManifestCase{"no target", BASE, "package has no [[target]] entries"},
        ManifestCase{"no target after the header checks", BASE + "resolver = \"x\"\n",
                     "resolver must be declarative or builtin:<id>"},
        ManifestCase{"dependency id", mod_manifest(9, "", "[[dependency]]\nid = \"Other\"\n"), "invalid dependency id"},
        ManifestCase{"conflict id", with("conflicts = [\"ok\", \"not ok\"]"), "invalid conflict id"}),
    manifest_case_name);

// Leaves several optional keys out, so the defaults are checked next to the values that were
// written.
TEST(ManifestHeader, FieldsAndDefaults) {
    const ModScratch scratch;
    const ModPackage p = scratch.read(mod_manifest(
        9, "author = \"A\"\nsource_url = \"http://\"\nlicense = \"MIT\"\nconflicts = [\"x\", \"y\"]\n",
        "[[dependency]]\nid = \"dep\"\n[[dependency]]\nid = \"dep2\"\nversion = \"^1.0.0\"\n"
        "[[target]]\ngame_id = \"SLES-09476\"\ndisc_sha256 = \"abc\"\n"));
    EXPECT_EQ(p.format_version, 9u);
    // The manifest gives a source_url but no source_name, so the name falls back to this label.
    EXPECT_EQ(p.source_name, "Project page");
    EXPECT_EQ(p.source_url, "http://");
    // The root is the folder that holds the manifest, not the manifest file.
    EXPECT_EQ(p.root, scratch.manifest_path().parent_path());
    ASSERT_EQ(p.dependencies.size(), 2u);
    // A dependency without a version key gets the "*" default; the second entry shows that a
    // written range is kept as text.
    EXPECT_EQ(p.dependencies[0].version, "*");
    EXPECT_EQ(p.dependencies[1].version, "^1.0.0");
    // Two targets, because mod_manifest already writes one and the body appends another. The
    // written one is therefore at index 1.
    ASSERT_EQ(p.targets.size(), 2u);
    EXPECT_EQ(p.targets[1].game_id, "SLES-09476");
    // "abc" is no SHA-256 digest, yet it is stored as it stands: this manifest has no overlays,
    // and the target digest is not checked for shape here.
    EXPECT_EQ(p.targets[1].disc_sha256, "abc");
    EXPECT_EQ(p.conflicts, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(p.origin, 1u);
    // Default for a manifest without a resolver key, the same word the resolver message offers as
    // a choice.
    EXPECT_EQ(p.resolver, "declarative");
}

// Library errors (missing keys, wrong types, syntax) reach the caller behind
// the path with the library's own text.
TEST(ManifestHeader, LibraryErrors) {
    const ModScratch scratch;
    // A row holds a fragment instead of the full message, since the remaining wording belongs to
    // the TOML library and can change with it.
    struct Row {
        const char* name;
        std::string manifest;
        const char* fragment;
    };
    const Row rows[] = {
        {"missing name", "format_version = 1\nid = \"p\"\nversion = \"1.0.0\"\n", "name"},
        {"id of another type", "format_version = 1\nid = 5\nversion = \"1.0.0\"\nname = \"P\"\n", "id"},
        {"target not a table", with("target = [1]"), "table"},
        {"syntax", "format_version = = 1\n", "format_version"},
    };
    for (const Row& r : rows) {
        const std::string message = scratch.error(r.manifest);
        // Checked apart from the fragment, so a manifest that unexpectedly reads is told apart
        // from one that fails with different words. Both checks are EXPECTs, which lets the
        // remaining rows run.
        EXPECT_NE(message, "") << r.name;
        EXPECT_NE(message.find(r.fragment), std::string::npos) << r.name << ": " << message;
    }
}

TEST(ManifestHeader, FailedParseKeepsTheRecordAndNoErrorPointerIsFine) {
    const ModScratch scratch;
    ModPackage p;
    // A marker in the record: if parsing wrote to the output before it had finished, this value
    // would be lost.
    p.id = "kept";
    // The array is never closed, so the text fails as TOML before the manifest's own rules are
    // looked at.
    const auto path = scratch.write("pkg/manifest.toml", "id = [\n");
    // The error pointer is optional. A null one must still give a plain false result.
    EXPECT_FALSE(ModPackageManager::read_manifest(path, p, nullptr));
    EXPECT_EQ(p.id, "kept");
    std::string untouched = "untouched";
    // The same path and the same record are used again, now with a valid manifest, so an earlier
    // failure leaves nothing behind that blocks a later read.
    EXPECT_TRUE(ModPackageManager::read_manifest(scratch.write("pkg/manifest.toml", mod_manifest(1, "", "")), p,
                                                 &untouched));
    // A successful read does not write to the error string, so callers cannot rely on it being
    // cleared.
    EXPECT_EQ(untouched, "untouched");
    std::string error;
    // The folder was never created. A file that cannot be opened is reported like a bad manifest,
    // behind the path that was asked for.
    EXPECT_FALSE(ModPackageManager::read_manifest(scratch.dir() / "none" / "manifest.toml", p, &error));
    EXPECT_EQ(error.rfind((scratch.dir() / "none" / "manifest.toml").string() + ": ", 0), 0u) << error;
}

// Manifests are outside input: the TOML helper's size and nesting bounds
// turn a hostile file into a message before the parser recurses.
TEST(ManifestHeader, SizeAndNestingBounds) {
    const ModScratch scratch;
    // The brackets are also never closed, so the expected text shows that the depth bound is
    // reached before an ordinary syntax error is reported.
    EXPECT_EQ(scratch.error(with("x = " + std::string(10000, '['))), "nesting is too deep");
    // The string alone is 2^20 = 1048576 bytes and the header comes on top of it. It is flat and
    // well formed, so neither nesting nor syntax can be what stops it.
    EXPECT_EQ(scratch.error(with("x = \"" + std::string(1 << 20, 'a') + "\"")), "file is too large");
}

}  // namespace
}  // namespace manifest_header_test
