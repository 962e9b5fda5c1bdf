// Game text translation through kelvane-run: the translation sample prints a
// Shift JIS line (the format of a BIOS printf call) and a label on every
// round; a translations folder made here replaces the line at dispatch and
// patches the label in RAM.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace xlate_e2e_test {

// テスト表示 as the sample holds it, and its translation "OK!" in full-width
// codes, high byte first and low byte first.
const std::string kLine = "\x83\x65\x83\x58\x83\x67\x95\x5C\x8E\xA6";
const std::string kOkHigh = "\x82\x6E\x82\x6A\x81\x49";
const std::string kOkLow = "\x6E\x82\x6A\x82\x49\x81";
// The label "LABEL" with "OK" over its first four bytes (labels are written
// low byte first).
const std::string kLabelPatched = "label \x6E\x82\x6A\x82L";

const char kTranslation[] =
    "[[entry]]\nsrc_hex = \"836583588367955C8EA6\"\nen = \"OK!\"\n"
    "[[glyph_label]]\naddr = 0x80100000\nsrc_hex = \"4C4142454C\"\nen = \"OK\"\n";

class XlateRun : public ::testing::Test {
public:
    void SetUp() override {
        char pattern[] = "/tmp/kelvane-xlate-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    void write_file(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(base_ / "translations");
        std::ofstream(base_ / "translations" / name, std::ios::binary) << text;
    }
    // Runs the sample; standard error, the TTY lines in *tty.
    std::string run(std::vector<std::string> env, std::vector<std::string>* tty) {
        ProcessOptions options;
        options.set_env = std::move(env);
        options.set_env.push_back("PSX_FORCE_INTERP=1");
        options.unset_env = {"PSX_LANG", "PSX_XLATE_CAPTURE", "PSX_XLATE_ALLOW_NUL"};
        const ProcessResult r = process_run(
            {KELVANE_RUN_PROGRAM, "--exe", XLATE_SAMPLE_EXE, "--frames", "150", "--base", base_.string()}, options);
        EXPECT_EQ(r.exit_status, 0) << r.err << r.error;
        std::istringstream in(r.err);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("tty: ", 0) == 0) tty->push_back(line.substr(5));
        return r.err;
    }
    static size_t count(const std::vector<std::string>& lines, const std::string& line) {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    std::filesystem::path base_;
};

TEST_F(XlateRun, LineIsTranslatedAndLabelPatchedDespiteABrokenFile) {
    write_file("a.toml", kTranslation);
    write_file("b.toml", "[[entry]\n");
    std::vector<std::string> tty;
    const std::string err = run({"PSX_XLATE_LE=0"}, &tty);
    EXPECT_NE(err.find("[xlate] " + (base_ / "translations" / "b.toml").string() + ": "), std::string::npos) << err;
    EXPECT_NE(err.find("[xlate] loaded 1 entries + 1 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s)"),
              std::string::npos)
        << err;
    ASSERT_GT(count(tty, kOkHigh), 2u) << err;
    EXPECT_EQ(count(tty, kLine), 0u);
    // The label is patched on a later pass of the RAM patches, and stays so.
    EXPECT_GT(count(tty, "label LABEL"), 0u) << err;
    ASSERT_GT(count(tty, kLabelPatched), 0u) << err;
    EXPECT_EQ(tty.back() == kLabelPatched || tty.back() == kOkHigh, true) << tty.back();
}

TEST_F(XlateRun, LowByteFirstAndWithoutTranslations) {
    write_file("a.toml", kTranslation);
    std::vector<std::string> tty;
    run({"PSX_XLATE_LE=1"}, &tty);
    EXPECT_GT(count(tty, kOkLow), 2u);
    EXPECT_EQ(count(tty, kOkHigh), 0u);
    std::filesystem::remove_all(base_ / "translations");
    tty.clear();
    run({}, &tty);
    EXPECT_GT(count(tty, kLine), 2u) << "without the folder the line is unchanged";
    EXPECT_EQ(count(tty, kLabelPatched), 0u);
}

}  // namespace xlate_e2e_test
