// kelvane-run --debug-port on the demo, driven through kelvane-dbg while it
// runs: the IO thread's pong, requests run on the emulation thread between
// frames, registers and RAM, request ids, unknown commands, the cycle-profile
// CSV and its path rule; the run ends at its frame limit with a silent client
// still connected.
#include "tests/tools/kelvane-dbg/dbg_ask.h"
#include "platform/net.h"
#include "free_port.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace debug_server_e2e_test {
namespace {

// Through the kelvane-dbg client.
std::string ask_client(int port, const std::string& request) {
    const ProcessResult r = process_run({KELVANE_DBG_PROGRAM, "--port", std::to_string(port), request});
    EXPECT_EQ(r.exit_status, 0) << request << "\n" << r.err;
    return r.out;
}

// The same exchange in this process (no program start per request, so the
// requests keep pace with the run on a loaded machine).
using dbg_ask::ask;

unsigned long long member(const std::string& reply, const std::string& name) {
    const size_t at = reply.find("\"" + name + "\":");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(reply.substr(at + name.size() + 3));
}

// The listening socket's local address in /proc/net/tcp ("0100007F:PORT", state 0A).
bool listening_on_loopback(int port) {
    std::ifstream tcp("/proc/net/tcp");
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X 00000000:0000 0A", port);
    for (std::string line; std::getline(tcp, line);)
        if (line.find(want) != std::string::npos) return true;
    return false;
}

TEST(DebugServerE2E, ServesTheRunningDemoAndEndsAtItsFrameLimit) {
    const int port = test_free_loopback_port();
    ProcessResult run;
    std::thread runner([&] {
        run = process_run({KELVANE_RUN_PROGRAM, "--disc", DEMO_DISC_CUE, "--frames", "600", "--debug-port",
                           std::to_string(port)});
    });
    // Wait for the listener: a ping answers once it is up (bounded tries).
    std::string pong;
    dbg_ask::wait_for_listener(port);
    pong = ask_client(port, "{\"cmd\":\"ping\",\"id\":9}");
    EXPECT_EQ(pong, "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n");
    EXPECT_TRUE(listening_on_loopback(port));

    const std::string bare = ask_client(port, "ping");
    EXPECT_NE(bare.find("\"frame\":"), std::string::npos) << bare;
    // Requests may be served at several pump points of one frame; the frame
    // number grows once the run moves on.
    const unsigned long long f1 = member(ask(port, "{\"cmd\":\"frame\",\"id\":1}"), "frame");
    unsigned long long f2 = f1;
    for (int attempt = 0; attempt < 200 && f2 == f1; ++attempt)
        f2 = member(ask(port, "{\"cmd\":\"frame\",\"id\":2}"), "frame");
    EXPECT_GT(f2, f1);
    EXPECT_NE(f2, ~0ull);

    const std::string regs = ask(port, "{\"cmd\":\"get_registers\",\"id\":3}");
    EXPECT_EQ(regs.rfind("{\"id\":3,\"ok\":true,\"frame\":", 0), 0u) << regs;
    EXPECT_NE(regs.find("\"gpr\":[\"0x00000000\","), std::string::npos) << "r0 first";

    EXPECT_NE(ask(port, "{\"cmd\":\"read_ram\",\"id\":4,\"addr\":2147549184,\"len\":4}").find("\"addr\":\"0x80010000\""),
              std::string::npos);
    // The boot may still clear RAM after a write: write and read back until the byte stays (bounded).
    std::string back;
    for (int attempt = 0; attempt < 20 && back.find("\"len\":1,\"hex\":\"34\"") == std::string::npos; ++attempt) {
        EXPECT_EQ(ask(port, "{\"cmd\":\"write_ram\",\"id\":5,\"addr\":\"0x80180000\",\"val\":\"0x1234\"}"),
                  "{\"id\":5,\"ok\":true}\n");
        back = ask(port, "{\"cmd\":\"read_ram\",\"id\":6,\"addr\":\"0x80180000\"}");
    }
    EXPECT_NE(back.find("\"len\":1,\"hex\":\"34\""), std::string::npos) << back;

    EXPECT_EQ(ask(port, "{\"cmd\":\"frame\",\"id\":\"7\"}").rfind("{\"id\":7,", 0), 0u);
    EXPECT_EQ(ask(port, "{\"cmd\":\"frame\",\"id\":0x10}").rfind("{\"id\":16,", 0), 0u);
    EXPECT_EQ(ask(port, "{\"cmd\":\"frame\",\"id\":\"x\"}").rfind("{\"id\":0,", 0), 0u);
    EXPECT_EQ(ask(port, "{\"id\":5}"), "{\"id\":5,\"ok\":false,\"error\":\"unknown command\"}\n");
    EXPECT_EQ(ask(port, "{\"cmd\":42}"), "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n");

    const std::string csv = "debug_server_e2e_gcp.csv";
    std::filesystem::remove(csv);
    const std::string written = ask(port, "{\"cmd\":\"gcp_ring\",\"id\":8,\"path\":\"" + csv + "\"}");
    EXPECT_EQ(written.rfind("{\"id\":8,\"ok\":true,\"period\":4096,", 0), 0u) << written;
    EXPECT_GT(member(written, "rows"), 0ull);
    std::ifstream in(csv);
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header, "seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp");
    std::filesystem::remove(csv);
    const std::string absolute = std::filesystem::absolute(csv).string();
    EXPECT_EQ(ask(port, "{\"cmd\":\"gcp_ring\",\"id\":9,\"path\":\"" + absolute + "\"}"),
              "{\"id\":9,\"ok\":false,\"error\":\"cannot open path\"}\n");
    EXPECT_FALSE(std::filesystem::exists(absolute));

    // A client that never sends: the run still ends at its frame limit.
    const int silent = net_connect_loopback(port, nullptr);
    EXPECT_GE(silent, 0);
    runner.join();
    net_close(silent);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.out.find("kelvane: debug server LISTENING on 127.0.0.1:" + std::to_string(port) + "\n"),
              std::string::npos);
    EXPECT_NE(run.err.find("kelvane-run: 600 frames"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace debug_server_e2e_test
