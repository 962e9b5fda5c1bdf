// Loopback TCP for the debug server: a listening socket bound to 127.0.0.1,
// an accept that a wake-up pipe can interrupt, bounded receives and sends.
// Failures return -1 (or false) with the errno value in *error when given.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

// A TCP socket, not inherited by child processes; -1 on failure.
int net_tcp_socket(int* error);
// SO_REUSEADDR, bound to 127.0.0.1:port and listening; false on failure
// (the socket stays open; the caller closes it).
bool net_bind_listen_loopback(int fd, int port, int backlog, int* error);
// The port a bound socket has (0 when unknown).
int net_local_port(int fd);

// A pipe whose write end wakes a waiting net_accept.
struct NetWaker {
    int read_fd = -1;
    int write_fd = -1;
};
bool net_waker_open(NetWaker* w);
void net_waker_signal(const NetWaker& w);
void net_waker_close(NetWaker* w);

// Waits for a client on the listening socket; -1 when the waker was signalled
// or the socket failed. The client socket is blocking and close-on-exec.
int net_accept(int listen_fd, const NetWaker& waker);

// A client socket connected to 127.0.0.1:port; -1 on failure.
int net_connect_loopback(int port, int* error);

// A receive time-out for every later receive on the socket.
void net_set_recv_timeout(int fd, int ms);
// One receive of at most len bytes; 0 when the peer closed, -1 on an error or
// a time-out.
long net_recv(int fd, void* data, size_t len);
// Sends everything with a send time-out of send_timeout_ms per blocked send,
// giving up once limit_ms have passed (checked before each piece of at most
// 1 MiB), when the peer is gone or a send fails. Never raises SIGPIPE.
// Returns the bytes sent.
size_t net_send_all(int fd, const void* data, size_t len, int send_timeout_ms, int limit_ms);
// Ends the connection after a reply: no more sends (the peer sees the end),
// then the peer's unread bytes are read and dropped for at most ms, so the
// close does not reset the connection before the peer has read the reply.
void net_close_after_reply(int fd, int ms);
// Ends both directions (a blocked receive on another thread returns).
void net_shutdown(int fd);
void net_close(int fd);
