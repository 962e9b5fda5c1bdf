// One request to the debug server on 127.0.0.1:port from this process, and
// its whole reply (empty when the connection fails); waiting for a server
// that a child process is starting.
#pragma once

#include "platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace dbg_ask {

inline std::string ask(int port, const std::string& request) {
    const int fd = net_connect_loopback(port, nullptr);
    EXPECT_GE(fd, 0) << request;
    if (fd < 0) return "";
    const std::string line = request + "\n";
    net_send_all(fd, line.data(), line.size(), 2000, 5000);
    net_set_recv_timeout(fd, 40000);
    std::string reply;
    char buf[4096];
    for (long n; (n = net_recv(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    net_close(fd);
    return reply;
}

// Waits until the port accepts a connection (at most 30 s, in 25 ms tries).
inline void wait_for_listener(int port) {
    for (int attempt = 0; attempt < 1200; ++attempt) {
        const int fd = net_connect_loopback(port, nullptr);
        if (fd >= 0) {
            net_close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

}  // namespace dbg_ask
