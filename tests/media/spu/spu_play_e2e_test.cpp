// The spu_play tool: an encoded tone played on one voice ends up in a WAV file
// at the right pitch and level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvane/types.h"
#include "platform/process.h"
#include "tools/spu_play/adpcm_encode.h"

namespace {

std::vector<u8> read_file(const std::string& path) {
    std::vector<u8> data;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return data;
    u8 buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    return data;
}

u32 le32(const std::vector<u8>& d, size_t at) {
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<u32>(d[at + 3]) << 24;
}

TEST(SpuPlay, WritesTheTone) {
    const std::string tool = std::string(KELVANE_BINARY_DIR) + "/tools/spu_play/spu_play";
    const std::string out = testing::TempDir() + "spu_play_e2e.wav";
    const ProcessResult run = process_run({tool, "--tone", "441", "--seconds", "0.3", "--pitch", "0x1000", out});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const auto wav = read_file(out);
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 12), "WAVE");
    EXPECT_EQ(le32(wav, 24), 44100u);
    const u32 frames = le32(wav, 40) / 4;
    EXPECT_EQ(frames, 13230u + 11025u);  // the tone, then a quarter second of release
    auto left = [&](u32 i) { return static_cast<s16>(wav[44 + i * 4] | wav[45 + i * 4] << 8); };
    // 441 Hz: count rising zero crossings over 0.2 s.
    int crossings = 0;
    s32 peak = 0;
    for (u32 i = 2001; i < 2001 + 8820; ++i) {
        if (left(i - 1) < 0 && left(i) >= 0) ++crossings;
        peak = std::max<s32>(peak, std::abs(left(i)));
    }
    EXPECT_NEAR(crossings, 88, 2);
    EXPECT_NEAR(peak, 12000, 600);  // full envelope and volumes keep the level
    std::remove(out.c_str());
}

TEST(SpuPlay, RejectsBadArguments) {
    const std::string tool = std::string(KELVANE_BINARY_DIR) + "/tools/spu_play/spu_play";
    // A refusal is the usage line and status 2, never a crash (a signal
    // leaves the exit status at -1) and never a written file.
    const std::string out = std::string(KELVANE_BINARY_DIR) + "/spu_play_refused.wav";
    std::filesystem::remove(out);
    const std::vector<std::vector<std::string>> refused = {
        {tool, "--seconds", "0", out}, {tool, "--seconds", "61", out}, {tool}, {tool, "--volume", "3", out}};
    for (const auto& argv : refused) {
        const ProcessResult r = process_run(argv);
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(no arguments)");
        ASSERT_TRUE(r.started) << r.error;
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err.rfind("usage: spu_play ", 0), 0u) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST(AdpcmEncoder, RoundTripKeepsTheSignal) {
    std::vector<s16> pcm(28 * 40);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<s16>(std::lround(20000 * std::sin(i * 0.05)));
    const auto enc = adpcm::encode(pcm, false);
    ASSERT_EQ(enc.size(), 40u * 16);
    EXPECT_EQ(enc[1], 0);
    EXPECT_EQ(enc[39 * 16 + 1], adpcm::FLAG_END);
    const auto dec = adpcm::decode(enc);
    double err = 0;
    for (size_t i = 0; i < pcm.size(); ++i) err = std::max(err, std::fabs(static_cast<double>(dec[i] - pcm[i])));
    EXPECT_LT(err, 200.0);
    const auto looped = adpcm::encode(pcm, true);
    EXPECT_EQ(looped[1], adpcm::FLAG_LOOP_START);
    EXPECT_EQ(looped[39 * 16 + 1], adpcm::FLAG_END | adpcm::FLAG_REPEAT);
}

}  // namespace
