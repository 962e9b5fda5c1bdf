// state.toml: the exact text written for a mixed selection against a
// reviewed golden file, reading it back, every reader message, values that
// need escaping, a save that fails, and damaged files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "manifest_support.h"
#include "platform/fs.h"
#include "selection_support.h"

namespace fs = std::filesystem;
using namespace modtest;

namespace selection_state_test {
namespace {

// The file is read in binary mode so that line ends are compared byte for byte. A file that cannot
// be opened gives an empty string, not an error.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string GOLDEN = std::string(KELVANE_SOURCE_DIR) + "/tests/mods/golden/state.toml";

// A legacy package with values, a feature-style package with values and
// resources (one feature left to its default), a selection whose version is
// gone, and two shared sources.
ModPackageManager mixed_selection(const fs::path& root) {
    ModPackageManager m(root.string());
    file(m, legacy_package("classic", "1.0.0", {int_option("legacy", "lives", "Lives", "3")}));
    file(m, legacy_package("classic", "1.1.0"));
    file(m, feature_package("hd.pack", "2.0.0", {feature("textures", "Textures", true), feature("ui")}));
    // The quotes here and the backslash in the next path make the writer escape them; written as
    // they stand, they would end the string or start an escape.
    m.sources["game-disc"] = "/discs/game \"one\".cue";
    m.sources["bios"] = "/bios/dir\\scph.bin";
    ModSelection& classic = m.selections["classic"];
    classic.enabled = true;
    classic.version = "1.0.0";
    // The dots in the second name force a quoted key, since TOML reads a bare dotted key as nested
    // tables. No option of that name is declared, and it is still saved.
    classic.values = {{"lives", "5"}, {"name.with.dots", "a\"b"}};
    ModSelection& hd = m.selections["hd.pack"];
    hd.enabled = true;  // a feature-style package writes no switch
    hd.features["textures"].values["scale"] = "4";  // not explicit: written with its default, on
    hd.features["textures"].resources["folder.main"] = "/home/player/tex";
    hd.features["ui"] = chosen(false);
    // Line ends and other control characters may not stand raw in a basic TOML string, so each of
    // them must be escaped on writing and restored on reading.
    hd.features["ui"].values = {{"line", "one\ntwo\r"}, {"ctl", std::string("bell\x07tab\tdel\x7f")}};
    ModSelection& gone = m.selections["gone"];
    // The switch and the value are set here so that the test can show they are dropped for a
    // package the catalog lacks. The version and the feature entries are kept.
    gone.enabled = true;
    gone.version = "0.1.0";
    gone.values["x"] = "1";
    gone.features["f"] = chosen(true);
    return m;
}

// The round trip is not an exact copy by design: the checks below name what is kept, what is
// dropped and what becomes explicit.
TEST(SelectionState, WritesTheReviewedTextAndReadsItBack) {
    ModScratch scratch;
    const fs::path root = scratch.dir() / "mods";
    const ModPackageManager m = mixed_selection(root);
    std::string error;
    ASSERT_TRUE(m.save_state(&error)) << error;
    EXPECT_EQ(slurp(root / "state.toml"), slurp(GOLDEN));
    // The text goes to a temporary file that then replaces the real one, so nothing of it may
    // remain after a good save.
    EXPECT_FALSE(fs::exists(root / "state.toml.tmp"));

    ModPackageManager back(root.string());
    // The catalog is handed over so that the second save sees the same packages as the first one
    // did.
    back.catalog = m.catalog;
    // Loading must replace the selections, not merge into them, so this entry has to be gone
    // afterwards.
    back.selections["stale"].enabled = true;
    ASSERT_TRUE(back.load_state(&error)) << error;
    EXPECT_EQ(back.sources, m.sources);
    EXPECT_EQ(back.selections.count("stale"), 0u);
    const ModSelection& classic = back.selections.at("classic");
    EXPECT_TRUE(classic.enabled);
    EXPECT_EQ(classic.version, "1.0.0");
    EXPECT_EQ(classic.values, m.selections.at("classic").values);
    const ModSelection& hd = back.selections.at("hd.pack");
    EXPECT_FALSE(hd.enabled);
    // The entry was not explicit when saved. The file records its effective state, so it comes
    // back as an explicit choice of on and no longer follows the manifest default.
    EXPECT_TRUE(hd.features.at("textures").is_explicit && hd.features.at("textures").enabled);
    EXPECT_EQ(hd.features.at("textures").values, m.selections.at("hd.pack").features.at("textures").values);
    EXPECT_EQ(hd.features.at("textures").resources.at("folder.main"), "/home/player/tex");
    EXPECT_FALSE(hd.features.at("ui").enabled);
    EXPECT_EQ(hd.features.at("ui").values, m.selections.at("hd.pack").features.at("ui").values);
    const ModSelection& gone = back.selections.at("gone");
    EXPECT_FALSE(gone.enabled);
    EXPECT_TRUE(gone.values.empty());
    EXPECT_EQ(gone.version, "0.1.0");
    EXPECT_TRUE(gone.features.at("f").enabled);

    // What is read is written again the same way.
    ASSERT_TRUE(back.save_state(&error)) << error;
    ModPackageManager again(root.string());
    ASSERT_TRUE(again.load_state(&error)) << error;
    EXPECT_EQ(again.selections.size(), back.selections.size());
}

// Older and sparse files must load too. What they leave out becomes off or empty rather than an
// error.
TEST(SelectionState, ReadsVersionOneCrlfAndFeaturesWithoutAPackage) {
    ModScratch scratch;
    ModPackageManager m(scratch.dir().string());
    const std::string v1 =
        "format_version = 1\r\n[[package]]\r\nid = \"a\"\r\nenabled = true\r\n[package.values]\r\nn = 2\r\n"
        "b = true\r\ns = \"t\"\r\n\r\n[[feature]]\r\npackage_id = \"a\"\r\nid = \"f\"\r\nenabled = true\r\n";
    scratch.write("state.toml", v1);
    std::string error;
    ASSERT_TRUE(m.load_state(&error)) << error;
    EXPECT_TRUE(m.selections.at("a").enabled);
    // Scalars of different types are all kept as text: the number 2 becomes "2" and true becomes
    // "true". The carriage returns must not end up in the values.
    EXPECT_EQ(m.selections.at("a").values, (std::map<std::string, std::string>{{"b", "true"}, {"n", "2"}, {"s", "t"}}));
    EXPECT_TRUE(m.selections.at("a").features.empty());  // version 1 has no feature tables

    scratch.write("state.toml",
                  "format_version = 2\n[[package]]\nid = \"p\"\nversion = 3\n"
                  "[[feature]]\npackage_id = \"q\"\nid = \"f\"\nenabled = false\n");
    ASSERT_TRUE(m.load_state(&error)) << error;
    EXPECT_FALSE(m.selections.at("p").enabled);  // no switch: off; a version that is no string: none
    EXPECT_EQ(m.selections.at("p").version, "");
    // No package table names q, so the feature table alone creates its selection, with the package
    // off and no version.
    const ModSelection& q = m.selections.at("q");
    EXPECT_FALSE(q.enabled);
    EXPECT_EQ(q.version, "");
    EXPECT_TRUE(q.features.at("f").is_explicit);

    fs::remove(scratch.dir() / "state.toml");
    // The manager still holds selections from the last load, and this adds a source, so the check
    // proves that loading without a file clears both maps.
    m.sources["s"] = "/x";
    ASSERT_TRUE(m.load_state(&error)) << error;  // no file: an empty selection
    EXPECT_TRUE(m.selections.empty() && m.sources.empty());
}

struct ReaderCase {
    const char* name;
    std::string text;
    std::string message;  // after "<path>: "; "" for the library's own message
};

TEST(SelectionState, ReaderMessages) {
    const std::string v2 = "format_version = 2\n";
    // Most rows add one fault to a valid version 2 file, so the message can come from that fault
    // alone. Formats 0 and 3 lie just outside the accepted 1 and 2.
    const ReaderCase cases[] = {
        {"format 3", "format_version = 3\n", "unsupported state format_version"},
        {"format 0", "format_version = 0\n", "unsupported state format_version"},
        {"no format", "[[package]]\nid = \"a\"\n", ""},
        {"syntax", "format_version = \n", ""},
        {"source id", v2 + "[sources]\n\"Bad\" = \"/x\"\n", "invalid shared source binding"},
        {"source value", v2 + "[sources]\ndisc = 1\n", "invalid shared source binding"},
        {"sources not a table", v2 + "sources = 1\n", ""},
        {"package id", v2 + "[[package]]\nid = \"Upper\"\n", "invalid state package id"},
        {"package without id", v2 + "[[package]]\nenabled = true\n", ""},
        {"package not tables", v2 + "package = [1]\n", ""},
        {"float value", v2 + "[[package]]\nid = \"a\"\n[package.values]\nx = 1.5\n", "state option values must be scalar"},
        {"array value", v2 + "[[package]]\nid = \"a\"\n[package.values]\nx = [1]\n",
         "state option values must be scalar"},
        {"feature identity", v2 + "[[feature]]\npackage_id = \".a\"\nid = \"f\"\nenabled = true\n",
         "invalid state feature identity"},
        {"feature without enabled", v2 + "[[feature]]\npackage_id = \"a\"\nid = \"f\"\n", ""},
        {"feature value", v2 + "[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n[feature.values]\nx = 1.5\n",
         "state feature option values must be scalar"},
        {"resource id",
         v2 + "[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n[feature.resources]\n\"A\" = \"/x\"\n",
         "invalid state feature resource id"},
        {"resource path", v2 + "[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n[feature.resources]\nr = 1\n",
         "state feature resource paths must be strings"},
    };
    ModScratch scratch;
    const fs::path path = scratch.dir() / "state.toml";
    for (const ReaderCase& c : cases) {
        scratch.write("state.toml", c.text);
        ModPackageManager m(scratch.dir().string());
        std::string error;
        EXPECT_FALSE(m.load_state(&error)) << c.name;
        const std::string prefix = path.string() + ": ";
        // This must be an ASSERT: with an error shorter than the prefix, the substr calls below
        // would throw.
        ASSERT_EQ(error.substr(0, prefix.size()), prefix) << c.name;
        if (!c.message.empty())
            EXPECT_EQ(error.substr(prefix.size()), c.message) << c.name;
        else
            EXPECT_GT(error.size(), prefix.size()) << c.name;
    }
}

TEST(SelectionState, EveryByteOfAValueSurvives) {
    // Quote, backslash, newline and carriage return have short escapes. Other control characters,
    // tab included, become four upper-case hex digits, and the two UTF-8 bytes at the end pass
    // through unchanged.
    EXPECT_EQ(toml_quote(std::string("a\"b\\c\nd\re\x01\x1f\x7f\t\xc3\xa9")),
              "\"a\\\"b\\\\c\\nd\\re\\u0001\\u001F\\u007F\\u0009\xc3\xa9\"");
    ModScratch scratch;
    ModPackageManager m(scratch.dir().string());
    std::string all;
    // The loop covers 1 to 127. Bytes from 128 up are left out because alone they are not valid
    // UTF-8, which TOML text must be.
    for (int b = 1; b < 0x80; ++b) all += static_cast<char>(b);
    m.selections["p"].features["f"] = chosen(true);
    m.selections["p"].features["f"].values["v"] = all;
    m.selections["p"].features["f"].resources["r"] = "/dir with \"quote\"\n/x\x1b.bin";
    std::string error;
    ASSERT_TRUE(m.save_state(&error)) << error;
    ModPackageManager back(scratch.dir().string());
    ASSERT_TRUE(back.load_state(&error)) << error;
    EXPECT_EQ(back.selections.at("p").features.at("f").values.at("v"), all);
    EXPECT_EQ(back.selections.at("p").features.at("f").resources, m.selections.at("p").features.at("f").resources);
}

// Three steps of a save can fail: making the folder, creating the temporary file and moving it
// into place. Each has its own message, and the old file must survive the last one.
TEST(SelectionState, AFailedSaveKeepsTheOldFile) {
    ModScratch scratch;
    const fs::path state = scratch.write("state.toml", "format_version = 2\n# the player's\n");
    ModPackageManager m(scratch.dir().string());
    m.selections["p"].enabled = true;

    // No file can be made in /proc/self: the temporary file never opens.
    ModPackageManager nowhere("/proc/self");
    std::string error;
    EXPECT_FALSE(nowhere.save_state(&error));
    // Calling rfind with position 0 tests for a prefix. The rest of the message is left open
    // because it depends on the temporary name and the system.
    EXPECT_EQ(error.rfind("cannot write state: cannot create /proc/self/state.toml.", 0), 0u) << error;

    // The switch affects more than this one manager, so it is turned off right after the call,
    // before the result is checked.
    fs_replace_fail_for_tests(true);
    const bool saved = m.save_state(&error);
    fs_replace_fail_for_tests(false);
    EXPECT_FALSE(saved);
    EXPECT_EQ(error.rfind("cannot publish state: ", 0), 0u) << error;
    EXPECT_EQ(slurp(state), "format_version = 2\n# the player's\n");

    // The root lies below a regular file, so its folder cannot be created.
    ModPackageManager file_root((scratch.dir() / "state.toml" / "sub").string());
    EXPECT_FALSE(file_root.save_state(&error));
    EXPECT_EQ(error.rfind("cannot create mods directory: ", 0), 0u) << error;
}

// Random damage may leave a file that still loads, which is accepted. If loading fails, it must do
// so by returning false with a message that starts with the path.
TEST(SelectionState, DamagedFilesFailWithAMessage) {
    // Every kind of table and value, small enough for many rounds.
    const std::string seed =
        "format_version = 2\n[sources]\n\"d\" = \"/x\"\n[[package]]\nid = \"a\"\nenabled = true\n"
        "[package.values]\n\"n\" = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n"
        "[feature.values]\n\"v\" = \"q\\\"\\u0001\"\n[feature.resources]\n\"r\" = \"/p\"\n";
    ModScratch scratch;
    const std::string prefix = (scratch.dir() / "state.toml").string() + ": ";
    // The fixed seed gives the same sequence on each run, so the round number in a failure is
    // enough to repeat it.
    std::mt19937 rng(62);
    for (int round = 0; round < 80; ++round) {
        std::string text = seed;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % text.size();
            switch (rng() % 4) {
            case 0: text[at] = static_cast<char>(rng()); break;
            case 1: text.erase(at, 1 + rng() % 8); break;
            // The eight characters are the ones that carry structure in TOML, so an insertion is
            // likely to break a table, key, string or escape.
            case 2: text.insert(at, 1, "[]\"=\n.\\#"[rng() % 8]); break;
            default: text.resize(at); break;
            }
            // Erasing or cutting at position 0 can leave nothing. The next edit takes a remainder
            // by text.size(), so the text must not stay empty.
            if (text.empty()) text = "x";
        }
        scratch.write("state.toml", text);
        ModPackageManager m(scratch.dir().string());
        std::string error;
        if (!m.load_state(&error)) {
            EXPECT_EQ(error.rfind(prefix, 0), 0u) << "round " << round;
            EXPECT_GT(error.size(), prefix.size()) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace selection_state_test
