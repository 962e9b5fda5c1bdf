// Manifest overlays (payloads read and checked), plug-in declarations and
// derived discs; package paths that leave the package through a link.
#include "manifest_support.h"

#include "mods/package_files.h"

using namespace KelvaneV4;
namespace fs = std::filesystem;

namespace manifest_overlays_test {
namespace {

// Published digests: SHA-256 of "abc" and of "a".
const std::string SHA_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Serves as the right digest for a.bin and as a well-formed but wrong one for abc.bin, so a
// checksum row fails on the comparison and not on the shape.
const std::string SHA_A = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
// Sixty-four d characters have the shape of a lowercase SHA-256. Reading a manifest needs no disc,
// so the digest does not have to belong to one.
const std::string DISC = "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" + std::string(64, 'd') + "\"\n";
// A boolean accepts "true" and "false" as condition values, which is why the row with "1" is
// refused. derived() puts this same table into a manifest without [[feature]], and it reads there
// as well.
const std::string OPTION = "[[option]]\nfeature = \"f\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n";

// The default [[target]] has no disc digest: overlays need one on each target,
// so overlay manifests replace it.
std::string overlay_manifest(int format_version, const std::string& body) {
    // The body goes last, after the feature and the option it refers to. It may also add further
    // [[target]] tables, as the row for a target without a digest does.
    return "format_version = " + std::to_string(format_version) +
           "\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"Pkg\"\n" + DISC +
           "[[feature]]\nid = \"f\"\nname = \"F\"\n" + OPTION + body;
}
std::string overlay(const std::string& keys, int format_version = 9) {
    // The keys may stop right after the one under test. The reader reports the first broken rule,
    // so a row for a bad target needs no offset, file or digest.
    return overlay_manifest(format_version, "[[overlay]]\nfeature = \"f\"\n" + keys);
}
// A complete overlay in which one part at a time can be made wrong. The offset is signed 64-bit
// like a TOML integer, so INT64_MAX can be written out exactly.
std::string payload(const std::string& file, const std::string& sha, s64 offset = 0, const std::string& more = "",
                    int format_version = 9) {
    // The extra keys follow sha256 and still belong to the overlay table, unless they open a table
    // of their own.
    return overlay("target = \"disc_user\"\noffset = " + std::to_string(offset) + "\nfile = \"" + file +
                       "\"\nsha256 = \"" + sha + "\"\n" + more,
                   format_version);
}
std::string plugin(const std::string& keys, int format_version = 9) {
    // Without an overlay no disc digest is asked for, so the stock feature manifest will do as the
    // base.
    return mod_feature_manifest(format_version, "", OPTION + "[[plugin]]\nfeature = \"f\"\n" + keys);
}
std::string derived(const std::string& keys) {
    // Built on the manifest without [[feature]] tables, because a feature-style package may not
    // hold a derived disc at all.
    return mod_manifest(9, "", OPTION + "[[derived_disc]]\n" + keys);
}
std::string delta(const std::string& patch, const std::string& more = "") {
    // A derived disc that reads when the patch file exists. The delta is not decoded while
    // reading: the tests use the bytes "abc", which are no VCDIFF stream, and the output size and
    // digest merely have to be well formed.
    return derived("patch = \"" + patch + "\"\npatch_sha256 = \"" + SHA_ABC + "\"\noutput_size = 10\noutput_sha256 = \"" +
                   SHA_A + "\"\n" + more);
}

// Every case reads with pkg/abc.bin ("abc"), pkg/a.bin ("a"), pkg/empty.bin
// and pkg/dir/ present.
class OverlayMessages : public ::testing::TestWithParam<ManifestCase> {};

// The files are written first, because a row that gets as far as its payload opens it during the
// read. Rows that name missing.bin rely on it not being among them.
TEST_P(OverlayMessages, FirstBrokenRule) {
    const ModScratch scratch;
    scratch.write("pkg/abc.bin", "abc");
    scratch.write("pkg/a.bin", "a");
    scratch.write("pkg/empty.bin", "");
    fs::create_directories(scratch.dir() / "pkg" / "dir");
    // The rows are built before the scratch folder exists, so a message that contains its path
    // carries a {pkg} marker and is completed here.
    std::string expected = GetParam().message;
    // Replaces the first marker; 5 is the length of "{pkg}". Rows without one are compared as
    // written.
    if (const size_t at = expected.find("{pkg}"); at != std::string::npos)
        expected.replace(at, 5, (scratch.dir() / "pkg").string());
    EXPECT_EQ(scratch.error(GetParam().manifest), expected) << GetParam().manifest;
}

// Several rows fix the order of the checks. An upper-case digest on a missing file reports the
// digest, so its shape is checked before the file is opened, and a bare [[overlay]] in a legacy
// manifest fails on ownership before its missing keys matter. "./missing.vcdiff" passes the path
// rule and is then reported as missing, spelled as in the manifest. A folder counts as a missing
// delta, so mere existence is not enough.
INSTANTIATE_TEST_SUITE_P(
    Overlays, OverlayMessages,
    ::testing::Values(
        ManifestCase{"overlay in a legacy manifest", mod_manifest(9, "", "[[overlay]]\n"),
                     "disc overlays require explicit [[feature]] ownership"},
        ManifestCase{"overlay feature", overlay_manifest(9, "[[overlay]]\nfeature = \"g\"\n"),
                     "overlay references unknown feature"},
        ManifestCase{"overlay target", overlay("target = \"main_exe\"\n"), "overlay target must be disc_raw or disc_user"},
        ManifestCase{"overlay offset", overlay("target = \"disc_raw\"\noffset = -1\n"), "overlay offset is negative"},
        ManifestCase{"overlay path", payload("../abc.bin", SHA_ABC), "overlay file path is unsafe"},
        ManifestCase{"upper-case digest before the payload is opened", payload("missing.bin", std::string(64, 'A')),
                     "overlay hashes must be lowercase SHA-256"},
        ManifestCase{"expected digest", payload("abc.bin", SHA_ABC, 0, "expected_sha256 = \"00\"\n"),
                     "overlay hashes must be lowercase SHA-256"},
        ManifestCase{"missing payload", payload("missing.bin", SHA_ABC), "cannot open {pkg}/missing.bin"},
        ManifestCase{"empty payload", payload("empty.bin", SHA_ABC), "overlay payload is empty"},
        ManifestCase{"payload digest", payload("abc.bin", SHA_A), "overlay payload checksum failed"},
        ManifestCase{"payload digest matches", payload("abc.bin", SHA_ABC), ""},
        // TOML integers stop at 2^63 - 1, so offset + size cannot pass 2^64 - 1
        // from a manifest; the largest offset reads.
        ManifestCase{"largest offset", payload("abc.bin", SHA_ABC, INT64_MAX), ""},
        ManifestCase{"when_feature below 4",
                     payload("a.bin", SHA_A, 0, "when_feature = {package = \"p\", feature = \"f\", enabled = true}\n", 3),
                     "overlay when_feature requires format_version 4"},
        ManifestCase{"when_feature key",
                     payload("a.bin", SHA_A, 0, "when_feature = {package = \"p\", feature = \"f\", enabled = true, "
                                                "version = \"1\"}\n"),
                     "overlay when_feature has unknown field: version"},
        ManifestCase{"when_feature id",
                     payload("a.bin", SHA_A, 0, "when_feature = {package = \"P\", feature = \"f\", enabled = true}\n"),
                     "overlay when_feature references an invalid id"},
        ManifestCase{"overlay condition", payload("a.bin", SHA_A, 0, "when_option = \"on\"\nwhen_value = \"1\"\n"),
                     "overlay condition has invalid option value"},
        ManifestCase{"target without a disc digest",
                     overlay_manifest(9, "[[target]]\ngame_id = \"x\"\n[[overlay]]\nfeature = \"f\"\n"
                                         "target = \"disc_raw\"\noffset = 0\nfile = \"a.bin\"\nsha256 = \"" + SHA_A + "\"\n"),
                     "feature disc overlays require an exact disc_sha256 on every [[target]]"},
        ManifestCase{"no overlay, no disc digest needed", mod_feature_manifest(9, "", ""), ""},
        ManifestCase{"plug-ins in a legacy manifest", mod_manifest(9, "", "[[plugin]]\nid = \"x\"\n"),
                     "plugins require explicit [[feature]] ownership"},
        ManifestCase{"plug-ins below 5", plugin("id = \"x\"\n", 4), "plugins require format_version 5"},
        ManifestCase{"plug-in feature", mod_feature_manifest(9, "", "[[plugin]]\nfeature = \"g\"\nid = \"x\"\n"),
                     "plugin references unknown feature"},
        ManifestCase{"plug-in id", plugin("id = \"X\"\n"), "invalid plugin id"},
        ManifestCase{"plug-in netplay none", plugin("id = \"x\"\nnetplay = \"none\"\n"),
                     "plugin netplay must be \"local_view\", \"input\" or \"host_output\""},
        ManifestCase{"plug-in condition", plugin("id = \"x\"\nwhen = {off = \"true\"}\n"),
                     "plugin references unknown option"},
        ManifestCase{"derived disc in a feature-style manifest",
                     mod_feature_manifest(9, "", "[[derived_disc]]\npatch = \"abc.bin\"\n"),
                     "derived_disc is a legacy conversion artifact and may not be used by feature-style packages"},
        ManifestCase{"derived kind", delta("abc.bin", "kind = \"bsdiff\"\n"), "derived_disc kind must be vcdiff"},
        ManifestCase{"derived path", delta("/abc.bin"), "derived_disc patch path is unsafe"},
        ManifestCase{"derived digest",
                     derived("patch = \"abc.bin\"\npatch_sha256 = \"x\"\noutput_size = 1\noutput_sha256 = \"" + SHA_A + "\"\n"),
                     "derived_disc hashes must be lowercase SHA-256"},
        ManifestCase{"derived size",
                     derived("patch = \"abc.bin\"\npatch_sha256 = \"" + SHA_ABC + "\"\noutput_size = 0\noutput_sha256 = \"" +
                             SHA_A + "\"\n"),
                     "derived_disc output_size must be positive"},
        ManifestCase{"derived condition on legacy options", delta("abc.bin", "when = {on = \"true\"}\n"), ""},
        ManifestCase{"derived condition", delta("abc.bin", "when = {off = \"true\"}\n"),
                     "derived_disc references unknown option"},
        ManifestCase{"derived delta missing", delta("./missing.vcdiff"),
                     "derived_disc patch asset is missing: ./missing.vcdiff"},
        ManifestCase{"derived delta is a folder", delta("dir"), "derived_disc patch asset is missing: dir"}),
    manifest_case_name);

TEST(ManifestOverlays, StoredValues) {
    const ModScratch scratch;
    scratch.write("pkg/data/abc.bin", "abc");
    // The second plug-in repeats the first one's id on purpose and gives netplay a number instead
    // of a string.
    const ModPackage p = scratch.read(overlay(
        "target = \"disc_raw\"\noffset = 4096\nfile = \"data/abc.bin\"\nsha256 = \"" + SHA_ABC +
        "\"\nexpected_sha256 = \"" + SHA_A + "\"\nwhen = {on = \"true\"}\n"
        "when_feature = {package = \"other\", feature = \"g\", enabled = false}\n"
        "[[plugin]]\nfeature = \"f\"\nid = \"psx.pgxp\"\nnetplay = \"local_view\"\n"
        "[[plugin]]\nfeature = \"f\"\nid = \"psx.pgxp\"\norder = -2\nnetplay = 5\n"));
    ASSERT_EQ(p.overlays.size(), 1u);
    const ModDiscOverlay& o = p.overlays[0];
    EXPECT_EQ(o.target, ModPatchTarget::DiscRaw);
    EXPECT_EQ(o.offset, 4096u);
    // The relative path from the manifest is stored joined to the package folder.
    EXPECT_EQ(o.file, scratch.dir() / "pkg" / "data/abc.bin");
    // No size is written in the manifest; it is taken from the payload, three bytes for "abc".
    EXPECT_EQ(o.size, 3u);
    // This digest is stored without being compared with the payload: the payload is "abc", the
    // value is the digest of "a", and the manifest still reads.
    EXPECT_EQ(o.expected_sha256, SHA_A);
    EXPECT_EQ(o.conditions, (ModConditionMap{{"on", "true"}}));
    // The flag is needed because enabled = false is a real condition and could not otherwise be
    // told from having none. Reading does not look for the named package, as no "other" exists
    // here.
    EXPECT_TRUE(o.has_when_feature);
    EXPECT_EQ(o.when_feature_package, "other");
    EXPECT_FALSE(o.when_feature_enabled);
    ASSERT_EQ(p.plugins.size(), 2u) << "a repeated plug-in id is kept";
    EXPECT_TRUE(p.plugins[0].netplay_local_view);
    // No order key was given for this entry.
    EXPECT_EQ(p.plugins[0].order, 0);
    EXPECT_EQ(p.plugins[1].order, -2);
    // A netplay value of the wrong type sets none of the three flags and raises no error, whereas
    // the string "none" is refused.
    EXPECT_FALSE(p.plugins[1].netplay_local_view || p.plugins[1].netplay_input || p.plugins[1].netplay_host_output);
}

// The table has neither a kind key nor the when_option form, so this covers the default kind and
// the way a when table is stored.
TEST(ManifestOverlays, LegacyDerivedDisc) {
    const ModScratch scratch;
    scratch.write("pkg/delta.vcdiff", "abc");
    const ModPackage p = scratch.read(delta("delta.vcdiff", "when = {on = \"false\"}\n"));
    ASSERT_EQ(p.derived_discs.size(), 1u);
    // delta() writes no kind, which makes this the default; it is also the one value the kind
    // message allows.
    EXPECT_EQ(p.derived_discs[0].kind, "vcdiff");
    EXPECT_EQ(p.derived_discs[0].patch, scratch.dir() / "pkg" / "delta.vcdiff");
    EXPECT_EQ(p.derived_discs[0].output_size, 10u);
    // The condition was written as a when table, yet its single entry also appears in the
    // when_option and when_value pair.
    EXPECT_EQ(p.derived_discs[0].when_option, "on");
    EXPECT_EQ(p.derived_discs[0].when_value, "false");
}

// A lexically safe path can still leave the package through a link inside
// it: payloads and deltas resolve inside the package's own folder.
TEST(ManifestOverlays, LinksOutOfThePackageAreRefused) {
    const ModScratch scratch;
    // The file outside holds "abc" as well, so its digest would match. A refusal can then come
    // from the path alone and not from the checksum.
    const fs::path outside = scratch.write("outside/abc.bin", "abc");
    // The links go into the package folder before a manifest is written there, so the folder has
    // to be made by hand.
    fs::create_directories(scratch.dir() / "pkg");
    fs::create_directory_symlink(outside.parent_path(), scratch.dir() / "pkg" / "linked");
    fs::create_symlink(outside, scratch.dir() / "pkg" / "file-link.bin");
    // A relative link is resolved from the folder it sits in, so this leads to pkg2 beside pkg.
    // "pkg" is a leading part of the name "pkg2", so comparing paths as plain text would wrongly
    // take it for inside. The link may be made before its target exists.
    fs::create_symlink("../pkg2/abc.bin", scratch.dir() / "pkg" / "sibling.bin");
    scratch.write("pkg2/abc.bin", "abc");
    // Three ways out: through a linked folder, through a linked file, and to a sibling with a
    // similar name. Overlays and derived discs must both refuse them, each with its own message.
    for (const char* path : {"linked/abc.bin", "file-link.bin", "sibling.bin"}) {
        EXPECT_EQ(scratch.error(payload(path, SHA_ABC)), "overlay file path is unsafe") << path;
        EXPECT_EQ(scratch.error(delta(path)), "derived_disc patch path is unsafe") << path;
    }
    // A link that stays inside the package is followed.
    scratch.write("pkg/real/abc.bin", "abc");
    // The target is relative to the link's own folder, so alias leads to pkg/real and stays
    // inside.
    fs::create_directory_symlink("real", scratch.dir() / "pkg" / "alias");
    EXPECT_EQ(scratch.error(payload("alias/abc.bin", SHA_ABC)), "");
    EXPECT_EQ(scratch.error(delta("alias/abc.bin")), "");
    // The last part does not exist, and the path still counts as inside: being absent is not the
    // same as leaving the package.
    EXPECT_TRUE(package_path_inside(scratch.dir() / "pkg", scratch.dir() / "pkg" / "alias" / "missing.bin"));
}

// Checks the reader and the two digest functions against a published value first, then against one
// another, and ends with their failures.
TEST(PackageFiles, ReadAndDigest) {
    const ModScratch scratch;
    std::vector<u8> bytes;
    std::string error;
    ASSERT_TRUE(read_file_bytes(scratch.write("abc.bin", "abc"), bytes, &error)) << error;
    EXPECT_EQ(sha256_hex(bytes), SHA_ABC);
    u64 size = 0;
    std::string hex;
    // The size and the digest come back through the reference arguments, from a file the function
    // reads by itself.
    ASSERT_TRUE(file_sha256_hex(scratch.dir() / "abc.bin", size, hex, &error)) << error;
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(hex, SHA_ABC);
    // Across the 1 MiB read chunks.
    std::string million(1000000, 'a');
    // Two million bytes are more than one 1048576 byte chunk: the second chunk holds the remaining
    // 951424, so a partly filled last chunk is covered too.
    ASSERT_TRUE(file_sha256_hex(scratch.write("million.bin", million + million), size, hex, &error)) << error;
    EXPECT_EQ(size, 2000000u);
    std::vector<u8> both(million.begin(), million.end());
    both.insert(both.end(), million.begin(), million.end());
    // The in-memory digest, already checked against the published one for "abc", is the reference
    // here. Bytes lost or repeated at the chunk border would make the two differ.
    EXPECT_EQ(hex, sha256_hex(both));
    EXPECT_FALSE(file_sha256_hex(scratch.dir() / "none.bin", size, hex, &error));
    EXPECT_EQ(error, "cannot open " + (scratch.dir() / "none.bin").string());
    EXPECT_FALSE(read_file_bytes(scratch.dir() / "none.bin", bytes, &error));
    EXPECT_EQ(error, "cannot open " + (scratch.dir() / "none.bin").string());
    // No message is compared for a folder, just the failure.
    EXPECT_FALSE(read_file_bytes(scratch.dir(), bytes, &error)) << "a folder has no bytes";
    // Past the bound without writing 256 MiB: a sparse file.
    const fs::path big = scratch.write("big.bin", "");
    // One byte over the limit, the smallest size that must be refused.
    fs::resize_file(big, MOD_FILE_READ_LIMIT + 1);
    EXPECT_FALSE(read_file_bytes(big, bytes, &error));
    EXPECT_EQ(error, "archive is too large");
    // The streaming digest keeps the same bound and message as the full read, although it has no
    // need to hold the whole file.
    EXPECT_FALSE(file_sha256_hex(big, size, hex, &error));
    EXPECT_EQ(error, "archive is too large");
}

}  // namespace
}  // namespace manifest_overlays_test
