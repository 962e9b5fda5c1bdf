// One request to the debug server on 127.0.0.1:port from this process, and
// its whole reply (empty when the connection fails).
#pragma once

#include "platform/net.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace dbg_ask
