// The device and input debug commands on the running demo: an input route
// turns the camera (the picture differs from an unpressed run at the same
// frame), a held injection reaches the pad and clear_input ends it, a slot
// save and load bring the guest clock back, the frame history serves a RAM
// snapshot window, the CD read log lists the read of SYSTEM.CNF, and the guest
// event ring is written as JSON.
#include "tests/tools/kelvane-dbg/dbg_ask.h"
#include "free_port.h"
#include "json_lite.h"
#include "media/disc_image.h"
#include "media/iso9660.h"
#include "platform/net.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace io_commands_e2e_test {
namespace {

using dbg_ask::ask;
namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

json_lite::Value parsed(const std::string& reply) {
    json_lite::Value v;
    EXPECT_TRUE(json_lite::parse(reply, &v)) << reply.substr(0, 300);
    return v;
}

// Asks until every text is in the reply (bounded; each try is one request).
std::string ask_until(int port, const std::string& request, std::initializer_list<std::string> texts) {
    std::string reply;
    auto done = [&] {
        for (const std::string& t : texts)
            if (!has(reply, t)) return false;
        return true;
    };
    for (int attempt = 0; attempt < 600 && !done(); ++attempt) {
        reply = ask(port, request);
        if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return reply;
}

std::string file_text(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

long long frame_now(int port) { return parsed(ask(port, "{\"cmd\":\"frame\"}"))["frame"].integer(); }

// Waits (bounded) until the run has passed frame `target`.
void wait_frame(int port, long long target) {
    for (int attempt = 0; attempt < 600 && frame_now(port) < target; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The guest cycle of the newest event in the guest event ring.
unsigned long long newest_cycle(int port) {
    const json_lite::Value v = parsed(ask(port, "{\"cmd\":\"event_ring_tail\",\"n\":1}"));
    return std::strtoull(v["ring"]["events"][0]["cycle"].text.c_str(), nullptr, 10);
}

constexpr int kShotFrame = 420;
const char* const kLeft = "65407";  // the pad word with LEFT held (active low)
const char* const kUp = "65519";

TEST(IoCommandsE2E, InjectedInputSaveStatesHistoryAndRingsOnTheDemo) {
    DiscImage disc;
    disc_image_init(disc);
    ASSERT_TRUE(disc_image_open(disc, DEMO_DISC_CUE));
    // The read log keeps transfers outside the device window; the demo's file
    // loads land in its buffer inside it, the BIOS's SYSTEM.CNF read does not.
    IsoDirEntry cnf;
    ASSERT_TRUE(disc_image_find_file(disc, "SYSTEM.CNF", &cnf));
    disc_image_close(disc);

    const int port = test_free_loopback_port();
    const fs::path folder = fs::temp_directory_path() / ("kelvane-io-commands-" + std::to_string(port));
    fs::remove_all(folder);
    fs::create_directories(folder / "cards");
    const std::string run_program = fs::absolute(KELVANE_RUN_PROGRAM).string();
    const std::string cue = fs::absolute(DEMO_DISC_CUE).string();

    // The reference: the same run with nobody pressing anything.
    ProcessResult reference;
    std::thread reference_runner([&] {
        reference = process_run({run_program, "--disc", cue, "--frames", std::to_string(kShotFrame),
                                 "--screenshot-at", std::to_string(kShotFrame) + ":" + (folder / "still.png").string()});
    });
    ProcessResult run;
    std::thread runner([&] {
        ProcessOptions options;
        options.working_dir = folder.string();
        run = process_run({run_program, "--disc", cue, "--frames", "20000", "--debug-port", std::to_string(port),
                           "--memcard-dir", (folder / "cards").string(), "--screenshot-at",
                           std::to_string(kShotFrame) + ":" + (folder / "turned.png").string()},
                          options);
    });
    dbg_ask::wait_for_listener(port);

    // A route of three steps from frame 300 turns and walks the camera.
    for (const char* word : {kLeft, kUp, kLeft})
        ask(port, std::string("{\"cmd\":\"input_route_append\",\"frames\":30,\"buttons\":") + word + "}");
    EXPECT_EQ(ask(port, "{\"cmd\":\"input_route_start\",\"id\":1,\"at_frame\":300}"),
              "{\"id\":1,\"ok\":true,\"steps\":3,\"start_frame\":300}\n\n");
    const std::string played = ask_until(port, "{\"cmd\":\"input_route_status\",\"id\":2}", {"\"index\":3"});
    EXPECT_EQ(played, "{\"id\":2,\"ok\":true,\"active\":false,\"steps\":3,\"index\":3,\"remaining\":0}\n\n");

    // A held word reaches the pad until clear_input; a press of 3 frames ends by itself.
    ask(port, "{\"cmd\":\"set_input\",\"buttons\":\"0xFFBF\"}");
    const std::string held = ask_until(port, "{\"cmd\":\"pad_status\"}", {"\"pad\":\"0xFFBF\""});
    EXPECT_TRUE(has(held, "\"override\":65471,\"override_frames\":0,")) << held.substr(0, 600);
    ask(port, "{\"cmd\":\"clear_input\"}");
    EXPECT_TRUE(has(ask_until(port, "{\"cmd\":\"pad_status\"}", {"\"pad\":\"0xFFFF\""}), "\"override\":-1,"));
    ask(port, std::string("{\"cmd\":\"press\",\"frames\":3,\"buttons\":") + kUp + "}");
    EXPECT_TRUE(has(ask_until(port, "{\"cmd\":\"pad_status\"}", {"\"override\":-1,", "\"pad\":\"0xFFFF\""}),
                    "\"override_frames\":0,"));

    // A slot save, then its load: the guest clock goes back.
    EXPECT_EQ(ask(port, "{\"cmd\":\"savestate\",\"id\":3,\"slot\":12,\"op\":\"save\"}"),
              "{\"id\":3,\"ok\":false,\"error\":\"slot 12 out of range (0..11)\"}\n");
    EXPECT_EQ(ask(port, "{\"cmd\":\"savestate\",\"id\":4,\"slot\":0,\"op\":\"save\"}"),
              "{\"id\":4,\"ok\":true,\"op\":\"save\",\"slot\":0}\n");
    const std::string saved =
        ask_until(port, "{\"cmd\":\"savestate_status\"}", {"\"pending\":0", "\"last_op\":\"save\""});
    EXPECT_TRUE(has(saved, "\"last_ok\":1")) << saved;
    wait_frame(port, frame_now(port) + 30);
    const unsigned long long before_load = newest_cycle(port);
    EXPECT_TRUE(has(ask(port, "{\"cmd\":\"savestate\",\"slot\":0,\"op\":\"load\"}"), "\"ok\":true"));
    const std::string loaded =
        ask_until(port, "{\"cmd\":\"savestate_status\"}", {"\"pending\":0", "\"last_op\":\"load\""});
    EXPECT_TRUE(has(loaded, "\"last_ok\":1")) << loaded;
    EXPECT_LT(newest_cycle(port), before_load) << "the guest clock is back at the saved point";

    // The frame history's snapshot window over the program's first bytes.
    ask(port, "{\"cmd\":\"set_snapshot\",\"slot\":0,\"addr\":\"0x80010000\"}");
    const long long start = frame_now(port);
    wait_frame(port, start + 3);
    const json_lite::Value history = parsed(ask(port, "{\"cmd\":\"history\"}"));
    const long long newest = history["newest"].integer();
    EXPECT_EQ(history["count"].integer(), newest + 1);
    EXPECT_GE(newest, start + 2);
    const std::string recent = std::to_string(newest - 1);
    EXPECT_TRUE(parsed(ask(port, "{\"cmd\":\"get_frame\",\"frame\":" + recent + "}"))["ok"].boolean);
    const json_lite::Value window =
        parsed(ask(port, "{\"cmd\":\"read_frame_ram\",\"frame\":" + recent + ",\"addr\":\"0x80010000\",\"len\":16}"));
    const json_lite::Value live = parsed(ask(port, "{\"cmd\":\"read_ram\",\"addr\":\"0x80010000\",\"len\":16}"));
    EXPECT_EQ(window["hex"].text, live["hex"].text) << "the program's code does not change";

    // The BIOS's read of SYSTEM.CNF in the CD read log.
    const std::string lba = std::to_string(cnf.lba);
    const json_lite::Value log =
        parsed(ask(port, "{\"cmd\":\"cd_read_log\",\"lba_lo\":" + lba + ",\"lba_hi\":" + lba + "}"));
    ASSERT_FALSE(log["entries"].items.empty()) << "SYSTEM.CNF at LBA " << lba;
    for (const json_lite::Value& e : log["entries"].items) {
        EXPECT_EQ(e["lba"].integer(), cnf.lba);
        EXPECT_EQ(e["size"].integer(), 2048);
    }

    EXPECT_EQ(parsed(ask(port, "{\"cmd\":\"cdrom_state\"}"))["has_disc"].integer(), 1);
    for (const char* cmd : {"dma_state", "irq_state", "timers_state", "spu_status"})
        EXPECT_TRUE(parsed(ask(port, std::string("{\"cmd\":\"") + cmd + "\"}"))["ok"].boolean) << cmd;

    // The guest event ring as a tail, then, emptied and refilled for a few
    // frames, as a file (valid JSON of the events since the clear).
    EXPECT_EQ(parsed(ask(port, "{\"cmd\":\"event_ring_tail\",\"n\":10000}"))["ring"]["events"].items.size(), 4000u);
    ask(port, "{\"cmd\":\"event_ring_clear\"}");
    wait_frame(port, frame_now(port) + 3);
    const json_lite::Value dump = parsed(ask(port, "{\"cmd\":\"event_ring_dump\"}"));
    EXPECT_EQ(dump["file"].text, "event_ring.json");
    json_lite::Value ring;
    ASSERT_TRUE(json_lite::parse(file_text(folder / "event_ring.json"), &ring));
    EXPECT_GT(ring.items.size(), 0u);
    EXPECT_EQ(static_cast<long long>(ring.items.size()), dump["entries"].integer());
    EXPECT_LE(ring.items.size(), 65536u);

    EXPECT_EQ(ask(port, "{\"cmd\":\"quit\",\"id\":10}"), "{\"id\":10,\"ok\":true}\n");
    runner.join();
    reference_runner.join();
    EXPECT_EQ(run.exit_status, 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
    EXPECT_EQ(reference.exit_status, 0) << reference.err.substr(reference.err.size() > 2000 ? reference.err.size() - 2000 : 0);
    const std::string turned = file_text(folder / "turned.png"), still = file_text(folder / "still.png");
    EXPECT_FALSE(turned.empty());
    EXPECT_FALSE(still.empty());
    EXPECT_NE(turned, still) << "the route turned the camera";
    fs::remove_all(folder);
}

}  // namespace
}  // namespace io_commands_e2e_test
