// The overlays sample under kelvane-run's capture store, with history on and
// no native modules (every overlay function interpreted). The program loads
// OVL_A, then OVL_B over it, then OVL_A again. After the run the latest
// capture (the shutdown capture) lists A's code among the executed words and
// holds A's bytes; loading B over A left a "preserve-outgoing" capture with
// A's bytes in the history folder and a line in the addendum.
//
// The sample is not the compiled game, so its entry point is not the game's:
// the test marks the game as entered on the first frame, as the real game's
// entry would, so that the store arms with the first overlay load.
#include <gtest/gtest.h>

#include "core/interp/game_entry.h"
#include "modules/overlay/base64_decode.h"
#include "modules/overlay/overlay_loader.h"
#include "runner.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace overlay_capture_e2e_test {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The bytes of the capture's entry that starts at load_addr (empty if none).
std::vector<u8> entry_bytes(const std::string& capture, const char* load_addr) {
    const std::regex entry(std::string("\"load_addr\": \"") + load_addr +
                           "\",\n    \"size\": [0-9]+,\n    \"guard_bytes\": [04],\n    \"bytes_b64\": \"([^\"]*)\"");
    std::smatch m;
    if (!std::regex_search(capture, m, entry)) return {};
    return base64_decode(m[1].str());
}

// Words in which a captured stretch differs from the image (the sample's
// self-storing function rewrites one instruction of its own image).
int differing_words(const std::vector<u8>& captured, const std::string& image) {
    if (captured.size() < image.size()) return 1 << 30;
    int n = 0;
    for (size_t i = 0; i < image.size(); i += 4) n += std::memcmp(captured.data() + i, image.data() + i, 4) != 0;
    return n;
}

u32 image_word(const std::string& image, u32 index) {
    u32 v;
    std::memcpy(&v, image.data() + index * 4, 4);
    return v;
}

TEST(OverlayCaptureSample, CapturesKeepTheOverlaysAndWhatWasOverwritten) {
    const fs::path dir = fs::current_path() / ("overlay_capture_e2e_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path latest = dir / "overlay_captures.json";

    overlay_loader_reset();
    RunnerConfig c;
    c.bios = KELVANE_BINARY_DIR "/bios/openbios.bin";
    c.exe = OVERLAYS_EXE;
    c.disc = OVERLAYS_DISC;
    c.frames = 60;
    c.game_id = OVERLAYS_GAME_ID;
    c.overlay_capture = latest;
    c.overlay_capture_history = true;
    c.on_frame = [](u32 frame) {
        if (frame == 1) game_entry_set_reached(true);
    };
    testing::internal::CaptureStdout();
    const RunnerResult r = runner_run(c);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    game_entry_reset();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NE(out.find("kelvane: additive overlay capture store = " + latest.string() + " (+ .d history)\n"),
              std::string::npos);
    EXPECT_NE(out.find("kelvane: durable overlay capture history enabled (" + dir.string() +
                       "/overlay_captures.addendum.jsonl)\n"),
              std::string::npos);

    const std::string a = read_all(OVERLAYS_IMAGE_A), b = read_all(OVERLAYS_IMAGE_B);
    ASSERT_GT(a.size(), 64u);
    const std::string capture = read_all(latest);
    EXPECT_LE(differing_words(entry_bytes(capture, "0x80100000"), a), 1);
    // A's executed words. The self-storing function rewrites an instruction
    // of A's page every frame, and a write into a page's code drops the
    // page's evidence, so what stays listed is what ran after the last such
    // store: the rest of that function (word 5 of the image's table).
    std::smatch listed;
    ASSERT_TRUE(std::regex_search(capture, listed,
                                  std::regex("\"load_addr\": \"0x80100000\"[^\\]]*\"executed_pcs\": \\[([^\\]]*)\\]")));
    std::vector<u32> executed;
    const std::string list = listed[1].str();
    const std::regex address("0x([0-9A-F]{8})");
    for (std::sregex_iterator it(list.begin(), list.end(), address), end; it != end; ++it)
        executed.push_back(static_cast<u32>(std::stoul((*it)[1].str(), nullptr, 16)));
    ASSERT_FALSE(executed.empty());
    for (const u32 pc : executed) {
        EXPECT_GE(pc, image_word(a, 5)) << std::hex << pc;
        EXPECT_LT(pc, 0x80100000u + a.size()) << std::hex << pc;
    }

    // The first preserved capture is A's, written before B arrived.
    std::stringstream lines(read_all(dir / "overlay_captures.addendum.jsonl"));
    std::string first_preserve;
    for (std::string line; std::getline(lines, line);)
        if (first_preserve.empty() && line.find("\"reason\":\"preserve-outgoing\"") != std::string::npos)
            first_preserve = line;
    ASSERT_FALSE(first_preserve.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first_preserve, m, std::regex("\"fnv64\":\"([0-9A-F]{16})\"")));
    const std::string history = read_all(dir / "overlay_captures.json.d" / (m[1].str() + ".json"));
    const std::vector<u8> kept = entry_bytes(history, "0x80100000");
    EXPECT_LE(differing_words(kept, a), 1);
    EXPECT_GT(differing_words(kept, b), 1) << "B had not been read yet";
    fs::remove_all(dir);
}

}  // namespace overlay_capture_e2e_test
