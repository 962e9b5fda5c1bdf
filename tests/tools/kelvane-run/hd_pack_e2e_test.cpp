// A texture pack opened by kelvane-run from the start-up's switches, on the
// demo disc with the software renderer: the pack's report line, a run that
// goes on with broken pack files, and a pack folder left as it was.
#include "gl/png_writer.h"
#include "kelvane/types.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace hd_pack_e2e_test {

namespace fs = std::filesystem;

class HdPackRun : public ::testing::Test {
public:
    void SetUp() override {
        char pattern[] = "/tmp/kelvane-hd-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        pack_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(pack_, ec);
    }

    // A small RGBA PNG through the runtime's writer.
    void write_png(const std::string& name) {
        std::FILE* f = std::fopen((pack_ / name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::vector<u8> pixels(4 * 4 * 4, 0x80);
        EXPECT_EQ(png_write_rgba(f, pixels.data(), 4, 4), 1);
        std::fclose(f);
    }
    // A PNG whose header promises 20000 x 20000 pixels it does not hold.
    void write_lying_png(const std::string& name) {
        std::FILE* f = std::fopen((pack_ / name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        static const u8 kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        const u8 ihdr[13] = {0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20, 8, 6, 0, 0, 0};
        std::fwrite(kSignature, 1, sizeof kSignature, f);
        png_write_chunk(f, "IHDR", ihdr, sizeof ihdr);
        png_write_chunk(f, "IEND", nullptr, 0);
        std::fclose(f);
    }
    // Every file below the pack with its contents.
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(pack_)) {
            std::ifstream in(e.path(), std::ios::binary);
            out[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return out;
    }
    ProcessResult run() {
        ProcessOptions options;
        options.set_env = {"PS1_BRASKEL_HD_TEXTURE_ROOT=" + pack_.string(), "PS1_BRASKEL_HD_REPLACEMENTS=1"};
        options.unset_env = {"PS1_BRASKEL_HD_DUMP"};
        return process_run({KELVANE_RUN_PROGRAM, "--disc", DEMO_DISC_CUE, "--frames", "120"}, options);
    }

    fs::path pack_;
};

TEST_F(HdPackRun, PackOpensReportsItselfAndStaysAsItWas) {
    write_png("1A2B3C4D-0.png");
    ProcessResult r = run();
    ASSERT_EQ(r.exit_status, 0) << r.err << r.error;
    EXPECT_NE(r.out.find("kelvane: texture pack '" + pack_.string() + "': 1 replacements, 0 ambiguous, 0 ignored\n"),
              std::string::npos)
        << r.out;

    // Junk names, an empty image and a lying header: the pack still opens
    // and the game runs its frames.
    write_png("junk.png");
    write_png("1-2-3.png");
    std::ofstream(pack_ / "notes.txt") << "not an image";
    std::ofstream(pack_ / "00000001-0.png");
    write_lying_png("00000002-0.png");
    const auto before = contents();
    r = run();
    ASSERT_EQ(r.exit_status, 0) << r.err << r.error;
    EXPECT_NE(r.out.find("kelvane: texture pack '" + pack_.string() + "': 3 replacements, 0 ambiguous, 0 ignored\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.find("BRASKEL_TEXTURES failed"), std::string::npos) << r.err;
    EXPECT_EQ(contents(), before) << "the pack folder is left unchanged";
}

}  // namespace hd_pack_e2e_test
