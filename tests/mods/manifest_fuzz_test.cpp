// Seeded mutation runs over manifests that use every section: each mutated
// manifest reads or fails with one message behind its path; nothing crashes
// or reads out of bounds (ASan/UBSan).
#include <gtest/gtest.h>

#include <random>

#include "fuzz_loop.h"
#include "manifest_support.h"
#include "mods/package_manager.h"

namespace manifest_fuzz_test {
namespace {

// Rounds in the suite; scripts/fuzz.sh runs the loop for longer.
constexpr uint64_t MANIFEST_ROUNDS = 40;

// Digest of the three bytes "abc", which the test stores as the overlay payload, so the unmutated
// FEATURE_STYLE passes the payload checksum. It has to be declared above both manifests, because
// they are concatenated from it while the file's globals are initialised in order.
const std::string SHA_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Every section a feature-style manifest can hold.
const std::string FEATURE_STYLE =
    "format_version = 9\nid = \"every.section\"\nversion = \"1.2.3-rc.1\"\nname = \"Every\"\nauthor = \"A\"\n"
    "source_url = \"https://example.org\"\nresolver = \"builtin:x\"\nsave_compatibility = \"isolated\"\n"
    "channel = \"experimental\"\nprepare = \"prep\"\nconflicts = [\"other\"]\n"
    "[[author_link]]\nname = \"Site\"\nurl = \"https://a\"\n"
    "[[target]]\ngame_id = \"SLES-09476\"\ndisc_sha256 = \"" + SHA_ABC + "\"\n"
    "[[dependency]]\nid = \"dep\"\nversion = \"^1.0.0\"\n"
    "[[feature]]\nid = \"f\"\nname = \"F\"\nchannel = \"stable\"\n"
    "[[feature]]\nid = \"g\"\nname = \"G\"\ndefault_enabled = true\n"
    "[[option]]\nfeature = \"f\"\nid = \"near\"\nlabel = \"Near\"\ntype = \"integer\"\nmin = 0\nmax = 0xFFFF\n"
    "step = 1\ndefault = 2\n"
    "[[option]]\nfeature = \"f\"\nid = \"far\"\nlabel = \"Far\"\ntype = \"integer\"\nmin = 0\nmax = 0xFFFF\ndefault = 9\n"
    "[[option]]\nfeature = \"f\"\nid = \"mode\"\nlabel = \"Mode\"\ntype = \"choice\"\ndefault = \"a\"\n"
    "choice = [{value = \"a\", label = \"A\"}, {value = \"b\", label = \"B\"}]\n"
    "[[option]]\nfeature = \"f\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\ndefault = \"true\"\n"
    "disabled_by = \"off\"\n"
    "[[option]]\nfeature = \"f\"\nid = \"off\"\nlabel = \"Off\"\ntype = \"boolean\"\n"
    "[[resource]]\nfeature = \"f\"\nid = \"disc\"\nlabel = \"Disc\"\nformat = \"psx-disc\"\nsize = 2352\n"
    "sha256 = \"" + SHA_ABC + "\"\n"
    "[[resource]]\nfeature = \"g\"\nid = \"src\"\nlabel = \"Src\"\ninput_only = true\nshared_source = \"s\"\n"
    "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
    "options = [\"near\", \"far\"]\n"
    "[[constraint]]\nfeature = \"g\"\nkind = \"requires_feature\"\nrequires_feature = \"f\"\n"
    "requires_option = \"mode\"\nrequires_value = \"b\"\n"
    "[[requirement]]\nfeature = \"f\"\npackage = \"dep\"\nrequires_feature = \"x\"\nwhen = {mode = \"a\"}\n"
    "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"3412083c78560835\"\n"
    "replace_from = {option = \"far\", encoding = \"mips_lui_ori_u32\", omit_when_default = true}\n"
    "when_integer = {option = \"near\", op = \"le\", value = 4}\n"
    "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 2040\nexpected = \"00000000\"\n"
    "fields = [{offset = 0, option = \"near\", encoding = \"u16le\"}, {offset = 2, replace = \"ff\"}]\n"
    "when_option = \"on\"\nwhen_value = \"true\"\n"
    "[[patch]]\nfeature = \"g\"\ntarget = \"disc\"\noffset = 16\nexpected = \"aa\"\nreplace = \"bb\"\norder = 3\n"
    "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 4096\nfile = \"data/abc.bin\"\n"
    "sha256 = \"" + SHA_ABC + "\"\nwhen_feature = {package = \"dep\", feature = \"x\", enabled = true}\n"
    "[[plugin]]\nfeature = \"f\"\nid = \"psx.pgxp\"\nnetplay = \"input\"\nwhen = {mode = \"b\"}\n";

// A converted legacy package with its derived disc.
const std::string LEGACY =
    "format_version = 4\nid = \"legacy.pkg\"\nversion = \"0.1.0\"\nname = \"Old\"\n"
    "[[target]]\ngame_id = \"*\"\n"
    "[[option]]\nid = \"lang\"\nlabel = \"Language\"\ntype = \"choice\"\ndefault = \"en\"\n"
    "choice = [{value = \"en\", label = \"English\"}, {value = \"de\", label = \"Deutsch\"}]\n"
    "[[patch]]\ntarget = \"main_exe\"\naddress = 0x80020000\nexpected = \"0000\"\nreplace = \"0101\"\n"
    "[[derived_disc]]\npatch = \"data/abc.bin\"\npatch_sha256 = \"" + SHA_ABC + "\"\noutput_size = 4\n"
    "output_sha256 = \"" + SHA_ABC + "\"\nwhen_option = \"lang\"\nwhen_value = \"de\"\n";

// Takes one of two valid manifests, damages a fresh copy in each round and reads it back through
// the real file path. The outcome itself is free; what is fixed is that success leaves the error
// string alone and failure fills it in.
TEST(ManifestFuzz, MutatedManifestsReadOrFailWithAMessage) {
    const ModScratch scratch;
    // The payload has to exist before the first read, since reading an overlay opens its file and
    // compares the digest.
    scratch.write("pkg/data/abc.bin", "abc");
    // Both bases must read cleanly first. If one were already broken, its mutations would mostly
    // stop at that same early error and the later sections would go unexercised.
    ASSERT_EQ(scratch.error(FEATURE_STYLE), "");
    ASSERT_EQ(scratch.error(LEGACY), "");
    // Fragments inserted whole, so that edits get past the TOML syntax more often than random
    // bytes would: brackets and quotes that shift the structure, both ends of the signed 64-bit
    // range, path pieces, and words the manifest itself uses.
    const char* tokens[] = {"[", "]", "[[", "{", "}", "\"", "=", "\n", ",", "-1", "0", "9223372036854775807",
                            "-9223372036854775808", "0x", "true", "..", "/", "\\", "feature", "option", "when",
                            "fields", "..", "ff", "mips_lui_ori_u32", "u8", "disc_raw", "_", "."};
    const std::string prefix = scratch.manifest_path().string() + ": ";
    FuzzLoop loop(MANIFEST_ROUNDS, 4321);
    // One generator, seeded once outside the loop, decides the base, the number of edits, their
    // places and their bytes. The same seed therefore replays the same rounds, and an added or
    // removed rng() call changes what follows it.
    std::mt19937 rng(loop.seed());
    while (loop.next()) {
        // Three rounds in four start from FEATURE_STYLE, the longer text. The string is a copy, so
        // damage does not carry over from one round to the next.
        std::string text = rng() % 4 ? FEATURE_STYLE : LEGACY;
        // One to four edits, applied one after another to the already edited text.
        for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
            // The + 1 lets the position be the end of the text, where an insert appends. It also
            // keeps the divisor above zero once a truncation to position 0 has left the text
            // empty.
            const size_t at = rng() % (text.size() + 1);
            // About one edit in sixteen cuts the text off, as position never exceeds the size. The
            // rest split evenly between inserting a token and overwriting a single byte with an
            // arbitrary value, which is skipped when the position is the end.
            if (rng() % 16 == 0) text.resize(at);
            else if (rng() % 2) text.insert(at, tokens[rng() % std::size(tokens)]);
            else if (at < text.size()) text[at] = static_cast<char>(rng());
        }
        const auto path = scratch.write("pkg/manifest.toml", text);
        KelvaneV4::ModPackage package;
        // A marker value rather than an empty string, so a reader that clears the error on success
        // would be noticed too.
        std::string error = "unset";
        if (KelvaneV4::ModPackageManager::read_manifest(path, package, &error)) {
            EXPECT_EQ(error, "unset");
        } else {
            // Searching backwards from position 0 can match at the very start alone, which makes
            // this a starts-with check.
            EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
            // The path on its own is not a message; some text has to follow it.
            EXPECT_GT(error.size(), prefix.size());
        }
    }
}

}  // namespace
}  // namespace manifest_fuzz_test
