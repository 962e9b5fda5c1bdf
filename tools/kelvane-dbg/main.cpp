// kelvane-dbg: sends one request line to the debug server on 127.0.0.1 and
// prints the whole reply (the server closes the connection after it).
//   kelvane-dbg [--port N] [--timeout MS] REQUEST
// REQUEST is a JSON object such as {"cmd":"frame","id":1} or a bare command
// name. Exit status: 0 when a reply (possibly empty) was read to its end, 1
// when the server could not be reached or did not answer in time, 2 for bad
// options.
#include "platform/net.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kUsage[] =
    "usage: kelvane-dbg [--port N] [--timeout MS] REQUEST\n"
    "Sends REQUEST as one line to the debug server on 127.0.0.1 and prints the reply.\n"
    "  --port N       the server's port (default 4370)\n"
    "  --timeout MS   how long to wait for each part of the reply (default 40000)\n";

bool parse_number(const char* text, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long port = 4370, timeout = 40000;
    const char* request = nullptr;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--port") && has_value) {
            if (!parse_number(argv[++i], 1, 65535, &port)) {
                std::fprintf(stderr, "kelvane-dbg: --port needs a number from 1 to 65535\n%s", kUsage);
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--timeout") && has_value) {
            if (!parse_number(argv[++i], 1, 3600000, &timeout)) {
                std::fprintf(stderr, "kelvane-dbg: --timeout needs a number of milliseconds\n%s", kUsage);
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--help")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!request && argv[i][0] != '-') {
            request = argv[i];
        } else {
            std::fprintf(stderr, "kelvane-dbg: unexpected argument %s\n%s", argv[i], kUsage);
            return 2;
        }
    }
    if (!request) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    int error = 0;
    const int fd = net_connect_loopback(static_cast<int>(port), &error);
    if (fd < 0) {
        std::fprintf(stderr, "kelvane-dbg: cannot connect to 127.0.0.1:%ld (%s)\n", port, std::strerror(error));
        return 1;
    }
    const std::string line = std::string(request) + "\n";
    if (net_send_all(fd, line.data(), line.size(), 2000, 15000) != line.size()) {
        std::fprintf(stderr, "kelvane-dbg: the request could not be sent\n");
        net_close(fd);
        return 1;
    }
    net_set_recv_timeout(fd, static_cast<int>(timeout));
    char buf[65536];
    for (;;) {
        const long n = net_recv(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            std::fprintf(stderr, "kelvane-dbg: no complete reply within %ld ms\n", timeout);
            net_close(fd);
            return 1;
        }
        std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
    }
    net_close(fd);
    return 0;
}
