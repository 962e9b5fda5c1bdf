// The debug server over real loopback sockets, with its waits shortened: the
// IO thread's own ping reply, the line limit, the busy reply and the request
// numbering that keeps a late reply from reaching the next client, the
// receive time-out, and a reader fed in random pieces.
#include "diag/rings/dbg_hooks.h"
#include "diag/server/dbg_server.h"
#include "diag/shell_diag.h"

#include "platform/net.h"
#include "free_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

namespace dbg_server_test {
namespace {

std::string read_all(int fd) {
    std::string reply;
    char buf[4096];
    for (long n; (n = net_recv(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    return reply;
}

// One connection: the line as given (pieces: split points), then the whole reply.
std::string talk(int port, const std::string& text, const std::vector<size_t>& pieces = {}) {
    const int fd = net_connect_loopback(port, nullptr);
    EXPECT_GE(fd, 0);
    if (fd < 0) return "";
    net_set_recv_timeout(fd, 10000);
    size_t at = 0;
    for (size_t cut : pieces) {
        net_send_all(fd, text.data() + at, cut - at, 2000, 5000);
        at = cut;
    }
    net_send_all(fd, text.data() + at, text.size() - at, 2000, 5000);
    std::string reply = read_all(fd);
    net_close(fd);
    return reply;
}

// Plays the emulation thread: pumps until stopped.
class Pumper {
public:
    Pumper() : thread_([this] {
          while (!stop_.load()) {
              dbg_server_pump();
              std::this_thread::yield();
          }
      }) {}
    ~Pumper() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The waits are long enough that a loaded machine never reaches them; the
// tests of the busy reply and of the receive time-out shorten them (below).
class DbgServer : public ::testing::Test {
protected:
    DbgServer() {
        timing_.wait_ms = 100;
        timing_.waits = 50;
        timing_.recv_timeout_ms = 5000;
    }
    void SetUp() override {
        dbg_server_set_timing(timing_);
        port_ = test_free_loopback_port();
        dbg_server_start(port_);
        int listening = 0;
        dbg_server_status(&listening, nullptr, nullptr);
        ASSERT_EQ(listening, 1);
    }
    void TearDown() override {
        dbg_server_shutdown();
        dbg_server_set_timing(DbgServerTiming{});
    }
    DbgServerTiming timing_;
    int port_ = 0;
};

// The busy reply after four waits of 100 ms; a silent client closed after 150 ms.
class DbgServerShortWaits : public DbgServer {
protected:
    DbgServerShortWaits() {
        timing_.waits = 4;
        timing_.recv_timeout_ms = 150;
    }
};

TEST_F(DbgServer, PingIsAnsweredByTheIoThreadWithoutTheEmulationThread) {
    const std::string reply = talk(port_, "{\"cmd\":\"ping\",\"id\":9}\n");
    EXPECT_EQ(reply, "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n");
    EXPECT_EQ(reply.size(), 48u);
}

TEST_F(DbgServer, BareLinesReachTheEmulationThreadAndCarriageReturnsGo) {
    Pumper pump;
    const std::string bare = talk(port_, "ping\r\n");
    EXPECT_EQ(bare.rfind("{\"id\":0,\"ok\":true,\"frame\":", 0), 0u) << bare;
    EXPECT_EQ(talk(port_, "{\"cmd\":\"frame\",\"id\":4}\n").rfind("{\"id\":4,\"ok\":true,\"frame\":", 0), 0u);
    EXPECT_EQ(talk(port_, "\n"), "") << "an empty request gets no bytes";
}

TEST_F(DbgServer, ALongLineIsServedAsItsFirst8191Bytes) {
    Pumper pump;
    // "id":7 ends exactly at byte 8191: one byte less and the id would be lost.
    std::string line = "{\"cmd\":\"frame\",";
    line.append(8191 - line.size() - 6, ' ');
    line += "\"id\":7";
    ASSERT_EQ(line.size(), 8191u);
    std::string longer = line;
    longer.append(10000 - longer.size(), '9');
    EXPECT_EQ(talk(port_, longer).rfind("{\"id\":7,", 0), 0u);
    std::string cut = line.substr(0, 8190) + std::string(10000 - 8190, ' ');
    EXPECT_EQ(talk(port_, cut).rfind("{\"id\":0,", 0), 0u);
}

TEST_F(DbgServerShortWaits, BusyReplyAndALateCompletionNeverAnswersTheNextClient) {
    char line[DBG_LINE_MAX + 1];
    u64 first = 0;
    std::string busy;
    std::thread client([&] { busy = talk(port_, "{\"cmd\":\"frame\",\"id\":1}\n"); });
    while (!dbg_server_take(line, &first)) std::this_thread::yield();
    client.join();  // the emulation thread holds request 1 past the waits
    EXPECT_EQ(busy, "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");
    EXPECT_EQ(busy.size(), 40u);

    std::string second;
    std::thread next([&] { second = talk(port_, "{\"cmd\":\"frame\",\"id\":2}\n"); });
    char line2[DBG_LINE_MAX + 1];
    u64 seq2 = 0;
    while (!dbg_server_take(line2, &seq2) || seq2 == first) std::this_thread::yield();
    dbg_dispatch_line(line);  // request 1 ends now, while request 2 waits
    dbg_server_complete(first);
    dbg_dispatch_line(line2);
    dbg_server_complete(seq2);
    next.join();
    EXPECT_EQ(second.rfind("{\"id\":2,\"ok\":true,\"frame\":", 0), 0u) << second;
}

TEST_F(DbgServerShortWaits, ASilentClientIsClosedAtTheTimeoutAndTheNextIsServed) {
    const int silent = net_connect_loopback(port_, nullptr);
    ASSERT_GE(silent, 0);
    net_set_recv_timeout(silent, 10000);
    EXPECT_EQ(read_all(silent), "") << "closed without a reply";
    net_close(silent);
    EXPECT_EQ(talk(port_, "{\"cmd\":\"ping\"}\n").size(), 48u);
}

TEST_F(DbgServer, TheReaderJoinsALineArrivingInRandomPieces) {
    Pumper pump;
    std::mt19937 rng(69);
    for (int round = 0; round < 12; ++round) {
        const std::string line = "{\"cmd\":\"frame\",\"id\":" + std::to_string(round + 100) + "}\n";
        std::vector<size_t> cuts;
        for (size_t at = 1 + rng() % 4; at < line.size(); at += 1 + rng() % 6) cuts.push_back(at);
        const std::string reply = talk(port_, line, cuts);
        EXPECT_EQ(reply.rfind("{\"id\":" + std::to_string(round + 100) + ",", 0), 0u) << "round " << round;
    }
}

}  // namespace
}  // namespace dbg_server_test
