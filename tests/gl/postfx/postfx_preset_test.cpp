// The "pfx 1" reader: one table of texts and the message each gives (or its
// acceptance), the loaders with their folder rule and file bounds, the
// built-in presets, and a bounded fuzz loop over the parser.
#include "gl/postfx/postfx_preset.h"

#include "fuzz_loop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

namespace postfx_preset_test {
namespace {

namespace stdfs = std::filesystem;

// A loader that hands out a fixed body for any argument (and counts calls).
int g_loads = 0;
// Each call returns a fresh heap copy, since a string literal could not be freed. The message
// buffer is left alone, so a message a test sees comes from the parser and not from this loader.
char* any_body(const char*, void*, char*, int) {
    ++g_loads;
    return strdup("void main() { o = vec4(1.0); }");
}

// The destructor frees the preset whether the parse succeeded or failed, so a test may return
// early from an ASSERT. parse() fills the object through a pointer, so no copy is made that would
// free the same preset again.
struct Parsed {
    int ok = 0;
    std::string err;
    PostFxPreset preset{};
    ~Parsed() { postfx_preset_free(&preset); }
};

// The message buffer starts empty, so an accepted text compares equal to "" in the table. The name
// "test" given here is the one WhatAnAcceptedPresetHolds expects back in the preset.
void parse(const std::string& text, Parsed* out) {
    char err[256] = "";
    out->ok = postfx_parse_preset(text.c_str(), "test", any_body, nullptr, &out->preset, err, sizeof err);
    out->err = err;
}

// Errors tied to a directive carry its line. Errors found at the end of the text carry the last
// line read (0 for an empty text) or, for a missing shader or a misplaced blend, the name of the
// pass.
TEST(PostFxPreset, TextsAndTheirMessages) {
    const std::string one = "pfx 1\npass a\nshader x\n";
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // "" accepted
    };
    // Number reading is lenient about a tail but not about the start: "0.5abc" is accepted, while
    // "0x" is refused as a bad number. The scale range excludes 0 and includes 4, so 4 and 4.01
    // fall on either side of its upper end.
    const Case cases[] = {
        {"version 2", "pfx 2\npass a\nshader x\n", "line 1: expected 'pfx 1' first"},
        {"comment before the header", "# hello\npfx 1\npass a\nshader x\n", ""},
        {"only comments", "# one\n\n# three\n", "line 3: empty preset"},
        {"empty text", "", "line 0: empty preset"},
        {"header alone", "pfx 1\n", "line 1: no passes"},
        {"scale outside a pass", "pfx 1\nscale 0.5\n", "line 2: 'scale' outside a pass"},
        {"previous in the first pass", "pfx 1\npass a\ninput t previous\n", "line 3: the first pass has no previous"},
        {"a name in the first pass", "pfx 1\npass a\ninput t a\n",
         "line 3: unknown input 'a' (source, mask, previous or an earlier pass)"},
        {"scale 4", one + "scale 4\npass b\nshader y\n", ""},
        {"scale 4.01", one + "scale 4.01\n", "line 4: scale must be in (0, 4]"},
        {"scale 0", one + "scale 0\n", "line 4: scale must be in (0, 4]"},
        {"scale with letters", one + "scale 0.5abc\npass b\nshader y\n", ""},
        {"uniform 0x", one + "uniform u 0x\n", "line 4: bad number '0x'"},
        {"uniform without values", one + "uniform u\n", "line 4: uniform 'u' needs 1..4 values"},
        {"middle pass blends", one + "blend screen\npass b\nshader y\n", "pass 'a': only the last pass may blend"},
        {"pass without shader", "pfx 1\npass a\npass b\nshader y\n", "pass 'a' has no shader"},
        {"duplicate pass", one + "pass a\n", "line 4: duplicate pass 'a'"},
        {"pass without name", "pfx 1\npass\n", "line 2: pass needs a name"},
        {"fifth input", one + "input a source\ninput b source\ninput c mask\ninput d source_down\ninput e source\n",
         "line 8: more than 4 inputs"},
        {"ninth uniform", one +
                              "uniform a 1\nuniform b 1\nuniform c 1\nuniform d 1\nuniform e 1\nuniform f 1\n"
                              "uniform g 1\nuniform h 1\nuniform i 1\n",
         "line 12: more than 8 uniforms"},
        {"bad format", one + "format rgb\n", "line 4: format must be rgba8 or rgba16f"},
        {"bad generated", one + "generated maybe\n", "line 4: generated must be reuse or run"},
        {"unknown directive", one + "colour red\n", "line 4: unknown directive 'colour'"},
        {"CR line ends and comments", "pfx 1\r\npass a # the pass\r\nshader x\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, so that passes or a message from the case before cannot
        // satisfy the checks.
        Parsed p;
        parse(c.text, &p);
        // An empty expected message has the terminator as its first character, which selects 1
        // (accepted).
        EXPECT_EQ(p.ok, c.error[0] ? 0 : 1);
        EXPECT_EQ(p.err, c.error);
        if (!p.ok) EXPECT_EQ(p.preset.pass_count, 0);
    }
}

TEST(PostFxPreset, SeventeenthPassIsRefused) {
    std::string text = "pfx 1\n";
    for (int i = 0; i < 17; ++i) text += "pass p" + std::to_string(i) + "\nshader x\n";
    Parsed p;
    parse(text, &p);
    EXPECT_EQ(p.ok, 0);
    EXPECT_EQ(p.err, "line 34: more than 16 passes");
}

TEST(PostFxPreset, WhatAnAcceptedPresetHolds) {
    Parsed p;
    // Both passes ask for scale 0.5 and generated reuse, so the checks can tell a setting that is
    // kept (first pass) from one that is overridden (last pass).
    parse("pfx 1\n"
          "pass down\nshader x\ninput t source_down\ninput m mask\nscale 0.5\nformat rgba16f\nfilter nearest\n"
          "generated reuse\nuniform v 1 2 3 4 5\n"
          "pass last\nshader y\ninput a previous\ninput b down\nscale 0.5\ngenerated reuse\nblend screen\n",
          &p);
    ASSERT_EQ(p.ok, 1) << p.err;
    const PostFxPreset& s = p.preset;
    EXPECT_STREQ(s.name, "test");
    EXPECT_EQ(s.pass_count, 2);
    // Set because the first pass reads the mask; a preset with no mask input, such as the built-in
    // fxaa, has 0 here.
    EXPECT_EQ(s.uses_mask, 1);
    const PostFxPass& a = s.passes[0];
    EXPECT_FLOAT_EQ(a.scale, 0.5f);
    EXPECT_EQ(a.format, 1);
    EXPECT_EQ(a.filter, 1);
    EXPECT_EQ(a.generated, 1);
    ASSERT_EQ(a.input_count, 2);
    EXPECT_EQ(a.inputs[0].source, POSTFX_INPUT_SOURCE_DOWN);
    EXPECT_EQ(a.inputs[1].source, POSTFX_INPUT_MASK);
    ASSERT_EQ(a.uniform_count, 1);
    EXPECT_EQ(a.uniforms[0].value_count, 4);  // the fifth value is ignored
    EXPECT_FLOAT_EQ(a.uniforms[0].values[3], 4.0f);
    // The last pass runs at full size on every frame, whatever it asked.
    const PostFxPass& b = s.passes[1];
    EXPECT_FLOAT_EQ(b.scale, 1.0f);
    EXPECT_EQ(b.generated, 0);
    EXPECT_EQ(b.blend, 1);
    // An input from another pass holds that pass's index. For the second pass "previous" and the
    // name "down" both mean pass 0, so the two inputs get the same value.
    EXPECT_EQ(b.inputs[0].source, 0);
    EXPECT_EQ(b.inputs[1].source, 0);
    // A uniform set by name reaches every pass that declares it.
    const float v[2] = {7.0f, 8.0f};
    // The reference a points into p.preset, so it shows the write. The new count replaces the old
    // one: four values become two, and values[1] goes from 2 to 8.
    EXPECT_EQ(postfx_set_uniform(&p.preset, "v", 2, v), 1);
    EXPECT_EQ(a.uniforms[0].value_count, 2);
    EXPECT_FLOAT_EQ(a.uniforms[0].values[1], 8.0f);
}

TEST(PostFxPreset, BuiltInPresetsAndTheirLoader) {
    for (const char* name : {"bloom", "fxaa", "fxaa_hq"}) {
        SCOPED_TRACE(name);
        PostFxPreset p{};
        char err[256] = "";
        ASSERT_EQ(postfx_builtin_preset(name, &p, err, sizeof err), 1) << err;
        EXPECT_STREQ(p.name, name);
        EXPECT_EQ(p.pass_count, std::strcmp(name, "bloom") == 0 ? 8 : 1);
        EXPECT_EQ(p.uses_mask, std::strcmp(name, "bloom") == 0 ? 1 : 0);
        for (int i = 0; i < p.pass_count; ++i) EXPECT_NE(p.passes[i].shader_source, nullptr);
        // These presets are not held in a Parsed, so each must be freed by hand before the next is
        // loaded.
        postfx_preset_free(&p);
    }
    PostFxPreset bloom{};
    char err[256] = "";
    ASSERT_EQ(postfx_builtin_preset("bloom", &bloom, err, sizeof err), 1);
    EXPECT_FLOAT_EQ(bloom.passes[0].scale, 0.25f);
    // Index 7 is the last of bloom's eight passes, which is the only place the parser lets a pass
    // blend.
    EXPECT_EQ(bloom.passes[7].blend, 1);
    EXPECT_EQ(bloom.passes[6].generated, 1);
    postfx_preset_free(&bloom);

    PostFxPreset none{};
    EXPECT_EQ(postfx_builtin_preset("sepia", &none, err, sizeof err), 0);
    EXPECT_STREQ(err, "unknown preset 'sepia'");
    EXPECT_EQ(postfx_builtin_shader("sepia"), nullptr);
    // Built-in presets take built-in shaders only.
    EXPECT_EQ(postfx_parse_preset("pfx 1\npass a\nshader x.glsl\n", "b", nullptr, nullptr, &none, err, sizeof err), 0);
    EXPECT_STREQ(err, "line 3: built-in presets take built-in shaders only: 'x.glsl'");
    // The prefix "builtin:" selects the built-in table and is not part of the name looked up, so
    // the message quotes only 'sepia'.
    EXPECT_EQ(postfx_parse_preset("pfx 1\npass a\nshader builtin:sepia\n", "b", nullptr, nullptr, &none, err,
                                  sizeof err),
              0);
    EXPECT_STREQ(err, "line 3: unknown built-in shader 'sepia'");
}

// Gives each test an empty folder of its own. The process id in the name keeps test processes
// running at the same time apart.
class PostFxPresetFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = stdfs::temp_directory_path() / ("postfx_preset_" + std::to_string(::getpid()));
        // A folder left by an earlier run with the same process id is removed first, so stale
        // files cannot make a missing-file check pass or fail.
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
    }
    void TearDown() override { stdfs::remove_all(dir_); }
    void write(const stdfs::path& p, const std::string& text) {
        stdfs::create_directories(p.parent_path());
        // Binary mode keeps the byte count exact, which the size limit test needs. The temporary
        // stream closes at the end of the statement, so the file is complete before a loader opens
        // it.
        std::ofstream(p, std::ios::binary) << text;
    }
    stdfs::path dir_;
};

TEST_F(PostFxPresetFiles, ShaderPathsFollowTheLastSeparatorEitherWay) {
    // A preset named "C:\p\look.pfx" (one file name here): its folder ends at
    // the backslash, and the shader is read from "C:\p" joined with "/".
    const std::string body = "void main() { o = vec4(0.25); }";
    // The backslash is an ordinary character in a file name here, so this makes one folder called
    // "C:\p" beside the preset file. A loader that cut only at "/" would look for shaders/x.glsl
    // directly under dir_ and find nothing.
    write(dir_ / "C:\\p" / "shaders" / "x.glsl", body);
    const std::string preset = (dir_ / "C:\\p\\look.pfx").string();
    write(preset, "pfx 1\npass a\nshader shaders/x.glsl\n");
    PostFxPreset p{};
    char err[256] = "";
    ASSERT_EQ(postfx_load_preset_file(preset.c_str(), &p, err, sizeof err), 1) << err;
    EXPECT_EQ(std::string(p.passes[0].shader_source), body);
    postfx_preset_free(&p);

    // A missing shader: the loader's message with the line.
    write(dir_ / "b.pfx", "pfx 1\npass a\nshader nowhere.glsl\n");
    EXPECT_EQ(postfx_load_preset_file((dir_ / "b.pfx").c_str(), &p, err, sizeof err), 0);
    EXPECT_EQ(std::string(err), "line 3: cannot open '" + (dir_ / "nowhere.glsl").string() + "'");
}

TEST_F(PostFxPresetFiles, FilesAreBoundedAndMissingFilesSaySo) {
    char err[256] = "";
    const std::string missing = (dir_ / "none.pfx").string();
    EXPECT_EQ(postfx_read_file(missing.c_str(), err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err), "cannot open '" + missing + "'");
    const std::string big = (dir_ / "big.pfx").string();
    // One byte over the limit is refused; the same file rewritten at exactly the limit is read
    // whole.
    write(big, std::string(POSTFX_MAX_FILE + 1, '#'));
    EXPECT_EQ(postfx_read_file(big.c_str(), err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err), "'" + big + "' too large");
    write(big, std::string(POSTFX_MAX_FILE, '#'));
    char* text = postfx_read_file(big.c_str(), err, sizeof err);
    ASSERT_NE(text, nullptr);
    // strlen works as the size check because the text comes back terminated and the file holds no
    // zero bytes. The caller owns the buffer and releases it with free.
    EXPECT_EQ(std::strlen(text), static_cast<size_t>(POSTFX_MAX_FILE));
    std::free(text);
}

TEST(PostFxPresetFuzz, MutatedPresetsParseOrFailCleanly) {
    const std::string seed_text =
        "pfx 1\n# glow\npass bright\n  shader x\n  input u_tex source_down\n  input u_mask mask\n  scale 0.25\n"
        "  format rgba16f\n  uniform u_thr 0.55\n  generated reuse\npass blur\n  shader y\n  input u_tex previous\n"
        "  uniform u_dir 1 0\npass out\n  shader z\n  input a bright\n  input b previous\n  blend screen\n";
    // Mostly letters and signs of the format itself, so that many edits stay close to valid text
    // and get past the first checks.
    const char alphabet[] = "pfx 1#\n\r\t passhaderinputscaleuniformblendgenerated0.5-x";
    FuzzLoop loop(400, 4747);
    // The generator takes the loop's seed, so the same seed gives the same texts again.
    std::mt19937 rng(loop.seed());
    while (loop.next()) {
        std::string text = seed_text;
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the length. That is valid for an insertion at the end, but
            // erasing and overwriting need an existing character and are skipped there.
            const size_t at = rng() % (text.size() + 1);
            switch (rng() % 4) {
                case 0: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
                case 1: if (at < text.size()) text.erase(at, 1 + rng() % 6); break;
                // Up to 699 copies of one letter, longer than the 256-byte message buffer, so
                // overlong names and words are tried too.
                case 2: text.insert(at, std::string(rng() % 700, static_cast<char>('a' + rng() % 26))); break;
                // Any byte may be written, zero included; parse() passes a C string, so a zero
                // ends the text at that point.
                default: if (at < text.size()) text[at] = static_cast<char>(rng() % 256); break;
            }
        }
        Parsed p;
        parse(text, &p);
        EXPECT_TRUE(p.ok == 1 || p.preset.pass_count == 0);
        EXPECT_LE(p.preset.pass_count, POSTFX_MAX_PASSES);
        EXPECT_LT(p.err.size(), 256u);
        for (int i = 0; i < p.preset.pass_count; ++i) {
            const PostFxPass& pass = p.preset.passes[i];
            EXPECT_LT(std::strlen(pass.name), sizeof pass.name);
            // A NaN fails both comparisons, so this also rejects a scale that is not a number.
            EXPECT_TRUE(pass.scale > 0.0f && pass.scale <= 4.0f);
            EXPECT_LE(pass.input_count, POSTFX_MAX_INPUTS);
            EXPECT_LE(pass.uniform_count, POSTFX_MAX_UNIFORMS);
            // A pass may read only earlier passes, never itself or a later one. For pass 0 this
            // also requires the values for source, source_down and mask to be negative, so they
            // cannot be mistaken for a pass index.
            for (int k = 0; k < pass.input_count; ++k) EXPECT_LT(pass.inputs[k].source, i);
        }
    }
}

}  // namespace
}  // namespace postfx_preset_test
