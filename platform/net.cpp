/*
 * Wraps POSIX TCP sockets on the IPv4 loopback address for a server and a client. The server side
 * goes from socket to bind and listen, then to net_accept, which polls the listening socket
 * together with a pipe so that a signal can end an otherwise endless wait. Data then moves through
 * receives and sends that can be given time-outs, and both retry when a signal interrupts them.
 */
#include "platform/net.h"

#include "platform/time.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

void store(int* error) {
    if (error) *error = errno;
}

timeval to_timeval(int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    // The remainder becomes microseconds: 1500 ms gives 1 s and 500000 us. Zero ms gives an
    // all-zero timeval, which the socket time-out options take as no time-out.
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

}  // namespace

int net_tcp_socket(int* error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) store(error);
    return fd;
}

bool net_bind_listen_loopback(int fd, int port, int backlog, int* error) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u16>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        store(error);
        return false;
    }
    return true;
}

int net_local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // After a bind to port 0 this is how the port chosen by the kernel is learned.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

bool net_waker_open(NetWaker* w) {
    int fds[2];
    // Non-blocking, so a signal to a pipe that is already full returns at once; the bytes waiting
    // in it still wake the poll.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    w->read_fd = fds[0];
    w->write_fd = fds[1];
    return true;
}

void net_waker_signal(const NetWaker& w) {
    if (w.write_fd < 0) return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(w.write_fd, &byte, 1);
}

void net_waker_close(NetWaker* w) {
    if (w->read_fd >= 0) ::close(w->read_fd);
    if (w->write_fd >= 0) ::close(w->write_fd);
    // With both ends at -1, a second close or a later signal does nothing.
    w->read_fd = w->write_fd = -1;
}

int net_accept(int listen_fd, const NetWaker& waker) {
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {waker.read_fd, POLLIN, 0}};
        const int n = ::poll(fds, waker.read_fd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // Checked before the listener, so a wake-up wins over a waiting client. The byte is not
        // read here, so the waker stays signalled and later calls with it also return -1.
        if (fds[1].revents != 0) return -1;
        if (fds[0].revents & (POLLERR | POLLNVAL)) return -1;
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        // A client may give up between poll and accept4; that costs only this connection, so the
        // wait starts again.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return -1;
    }
}

int net_connect_loopback(int port, int* error) {
    const int fd = net_tcp_socket(error);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u16>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved before the close, which could overwrite errno.
        store(error);
        ::close(fd);
        return -1;
    }
    return fd;
}

void net_set_recv_timeout(int fd, int ms) {
    const timeval tv = to_timeval(ms);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

long net_recv(int fd, void* data, size_t len) {
    for (;;) {
        const ssize_t n = ::recv(fd, data, len, 0);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

size_t net_send_all(int fd, const void* data, size_t len, int send_timeout_ms, int limit_ms) {
    constexpr size_t kPiece = 1048576;
    const timeval tv = to_timeval(send_timeout_ms);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const u64 start = psx_host_ms();
    const char* p = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < len) {
        if (psx_host_ms() - start > static_cast<u64>(limit_ms)) break;
        const size_t piece = len - sent < kPiece ? len - sent : kPiece;
        const ssize_t n = ::send(fd, p + sent, piece, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A send that times out with nothing written returns -1 and ends the loop, so a result
        // below len means an incomplete send.
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    return sent;
}

void net_close_after_reply(int fd, int ms) {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    net_set_recv_timeout(fd, ms);
    const u64 start = psx_host_ms();
    char sink[4096];
    // Ends at the peer's close, an error, a receive time-out or the overall limit, which stops a
    // peer that keeps sending.
    while (psx_host_ms() - start < static_cast<u64>(ms) && net_recv(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
}

void net_shutdown(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void net_close(int fd) {
    if (fd >= 0) ::close(fd);
}
