// A loopback port free at the moment of the call (the system picks it for a
// socket that is closed again), for tests that start a server.
#pragma once

#include "platform/net.h"

inline int test_free_loopback_port() {
    const int fd = net_tcp_socket(nullptr);
    net_bind_listen_loopback(fd, 0, 1, nullptr);
    const int port = net_local_port(fd);
    net_close(fd);
    return port;
}
