// The debug server's listener, IO thread, pump and reply writer.
//
// Hand-over: the IO thread posts a numbered request under the mutex and waits;
// the pump takes it, runs it without the lock, and marks it done only when the
// slot still holds the number it took. A request the IO thread gave up on
// (busy reply) may still run later; its completion is then stale and either
// finds a newer number in the slot or is replaced by the next post, so no
// client ever receives another request's reply. The reply is sent with the
// mutex released: the slot stays DONE until the send ends, and the pump
// leaves a DONE slot (and the reply buffer) alone.
#include "diag/server/dbg_server.h"

#include "diag/server/dbg_arming.h"
#include "diag/commands/dbg_commands.h"
#include "diag/rings/dbg_phase.h"
#include "diag/server/dbg_pump.h"
#include "diag/shell_diag.h"
#include "core/interp/lockstep.h"
#include "diag/rings/dbg_hooks.h"
#include "platform/crash.h"
#include "platform/net.h"
#include "platform/time.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

std::atomic<int> dbg_server_slot_state{DBG_REQ_IDLE};
static_assert(DBG_REQ_POSTED == 1, "diag/rings/dbg_hooks.h tests the slot for 1");

namespace {

struct DebugServer {
    int port = DBG_DEFAULT_PORT;
    int listen_fd = -1;
    int last_error = 0;
    std::atomic<int> running{0};
    std::mutex mutex;
    std::condition_variable posted;
    std::condition_variable done;
    std::thread io;
    NetWaker waker;
    std::atomic<int> client_fd{-1};
    // The request slot; its state is dbg_server_slot_state, which the pump's
    // inline test reads without the lock.
    u64 slot_seq = 0;
    u64 next_seq = 1;
    char line[DBG_LINE_MAX + 1] = {};
    std::atomic<u64> send_stall_ms{0};
    DbgServerTiming timing;
};

DebugServer g_server;

// The reply being built; only the emulation thread writes it, and the IO
// thread reads it only while the slot is DONE.
struct ReplyBuffer {
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    bool in_handler = false;
};
ReplyBuffer g_reply;

void set_thread_name(std::thread& t, const char* name) { pthread_setname_np(t.native_handle(), name); }

void reply_append(const char* text, size_t n) {
    if (!g_reply.in_handler) return;
    const size_t need = g_reply.length + n + 2;
    if (need > g_reply.capacity) {
        size_t cap = g_reply.capacity ? g_reply.capacity : DBG_REPLY_START;
        while (cap < need && cap <= DBG_REPLY_MAX) cap *= 2;
        if (cap > DBG_REPLY_MAX) return;
        char* grown = static_cast<char*>(std::realloc(g_reply.data, cap));
        if (!grown) return;
        g_reply.data = grown;
        g_reply.capacity = cap;
    }
    std::memcpy(g_reply.data + g_reply.length, text, n);
    g_reply.data[g_reply.length + n] = '\n';
    g_reply.data[g_reply.length + n + 1] = '\0';
    g_reply.length += n + 1;
}

// Reads one request line: up to the first line feed (a carriage return before
// it removed), or the first 8191 bytes. False when the client closed, failed
// or timed out before that.
bool read_request(int fd, char* buf) {
    size_t used = 0;
    while (used < DBG_LINE_MAX) {
        const long n = net_recv(fd, buf + used, DBG_LINE_MAX - used);
        if (n <= 0) return false;
        buf[used + static_cast<size_t>(n)] = '\0';
        char* lf = static_cast<char*>(std::memchr(buf + used, '\n', static_cast<size_t>(n)));
        used += static_cast<size_t>(n);
        if (lf) {
            *lf = '\0';
            used = static_cast<size_t>(lf - buf);
            break;
        }
    }
    buf[used] = '\0';
    if (used > 0 && buf[used - 1] == '\r') buf[used - 1] = '\0';
    return true;
}

void serve_client(int fd, char* buf) {
    DebugServer& s = g_server;
    net_set_recv_timeout(fd, s.timing.recv_timeout_ms);
    if (!read_request(fd, buf)) return;
    if (std::strstr(buf, "\"ping\"")) {
        dbg_send_all(fd, DBG_PONG_REPLY, sizeof DBG_PONG_REPLY - 1);
        return;
    }
    std::unique_lock lock(s.mutex);
    const u64 seq = s.next_seq++;
    std::memcpy(s.line, buf, DBG_LINE_MAX + 1);
    s.slot_seq = seq;
    dbg_server_slot_state.store(DBG_REQ_POSTED, std::memory_order_release);
    s.posted.notify_all();
    int timeouts = 0;
    // The slot's number is ours until the next post, so a DONE seen here is ours.
    while (dbg_server_slot_state.load(std::memory_order_relaxed) != DBG_REQ_DONE && s.running.load() &&
           timeouts < s.timing.waits) {
        if (s.done.wait_for(lock, std::chrono::milliseconds(s.timing.wait_ms)) == std::cv_status::timeout) ++timeouts;
    }
    if (dbg_server_slot_state.load(std::memory_order_relaxed) == DBG_REQ_DONE && s.slot_seq == seq) {
        lock.unlock();
        if (g_reply.length > 0) dbg_send_all(fd, g_reply.data, g_reply.length);
        lock.lock();
        dbg_server_slot_state.store(DBG_REQ_IDLE, std::memory_order_relaxed);
        return;
    }
    lock.unlock();
    dbg_send_all(fd, DBG_BUSY_REPLY, sizeof DBG_BUSY_REPLY - 1);
}

void io_thread_body() {
    crash_platform_thread_enter();
    DebugServer& s = g_server;
    static char buf[DBG_LINE_MAX + 1];
    while (s.running.load()) {
        const int fd = net_accept(s.listen_fd, s.waker);
        if (fd < 0) {
            if (!s.running.load()) break;
            psx_sleep_ms(5);
            continue;
        }
        s.client_fd.store(fd);
        if (s.running.load()) serve_client(fd, buf);
        s.client_fd.store(-1);
        net_close_after_reply(fd, 200);
    }
}

void unknown_command(int id, const char*) { dbg_reply_error(id, "unknown command"); }

bool is_digits(const char* p, size_t n) {
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// The position just after "key" and the blanks and colons that follow it.
const char* member_value(const char* line, const char* key) {
    char quoted[80];
    const int n = std::snprintf(quoted, sizeof quoted, "\"%s\"", key);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof quoted) return nullptr;
    const char* p = std::strstr(line, quoted);
    if (!p) return nullptr;
    p += n;
    while (*p == ' ' || *p == ':') ++p;
    return p;
}

// A signed number with base prefixes at p (saturating); false when none.
bool parse_signed(const char* p, long long* out) {
    if (*p == '"') ++p;
    if (*p != '-' && (*p < '0' || *p > '9')) return false;
    errno = 0;
    *out = std::strtoll(p, nullptr, 0);  // ERANGE saturates at LLONG_MIN/MAX
    return true;
}

}  // namespace

// --- start, status, shutdown -------------------------------------------------

void dbg_server_set_timing(const DbgServerTiming& timing) { g_server.timing = timing; }

void dbg_server_start(int port) {
    DebugServer& s = g_server;
    if (port > 0) s.port = port;
    dbg_arm_from_environment();
    if (s.listen_fd < 0) {
        const int fd = net_tcp_socket(&s.last_error);
        if (fd < 0) {
            std::fprintf(stderr, "kelvane: debug server socket() FAILED\n");
            return;
        }
        if (!net_bind_listen_loopback(fd, s.port, 16, &s.last_error)) {
            std::fprintf(stderr, "kelvane: debug server bind(%d) FAILED\n", s.port);
            net_close(fd);
            return;
        }
        s.listen_fd = fd;
        std::printf("kelvane: debug server LISTENING on 127.0.0.1:%d\n", s.port);
        std::fflush(stdout);
    }
    dbg_phase_sampler_start();
    if (!s.running.load()) {
        if (!g_reply.data) {
            g_reply.data = static_cast<char*>(std::malloc(DBG_REPLY_START));
            if (g_reply.data) {
                g_reply.capacity = DBG_REPLY_START;
                g_reply.data[0] = '\0';
            }
        }
        if (g_reply.data && (s.waker.read_fd >= 0 || net_waker_open(&s.waker))) {
            s.running.store(1);
            s.io = std::thread(io_thread_body);
            set_thread_name(s.io, "psx-dbg-io");
        }
    }
    dbg_rings_allocate();
}

void dbg_server_status(int* listening, int* port, int* last_error) {
    if (listening) *listening = g_server.listen_fd >= 0 ? 1 : 0;
    if (port) *port = g_server.port;
    if (last_error) *last_error = g_server.last_error;
}

void dbg_server_shutdown() {
    DebugServer& s = g_server;
    s.running.store(0);
    net_waker_signal(s.waker);
    net_shutdown(s.client_fd.load());
    if (s.io.joinable()) {
        {
            std::lock_guard lock(s.mutex);
            s.done.notify_all();
        }
        s.io.join();
    }
    net_close(s.listen_fd);
    s.listen_fd = -1;
    net_waker_close(&s.waker);
}

u64 dbg_tcp_send_stall_ms() { return g_server.send_stall_ms.load(std::memory_order_relaxed); }
u64 dbg_tcp_clients_dropped() { return 0; }

u64 dbg_send_all(int client, const char* data, size_t len) {
    const u64 start = psx_host_ms();
    net_send_all(client, data, len, 2000, 15000);
    const u64 ms = psx_host_ms() - start;
    g_server.send_stall_ms.fetch_add(ms, std::memory_order_relaxed);
    return ms;
}

// --- pump and dispatch ------------------------------------------------------

namespace {

int g_quit_requested = 0;
void (*g_quit_exit)(int) = std::exit;

// The quit request's second half, after the slot was marked done: the IO
// thread sends the reply (the slot goes back to idle), at most 2 s are
// waited for that, then the server closes and the process ends through the
// normal exit.
void quit_after_reply() {
    DebugServer& s = g_server;
    const u64 deadline = psx_host_ms() + 2000;
    while (s.running.load() && dbg_server_slot_state.load(std::memory_order_acquire) == DBG_REQ_DONE &&
           psx_host_ms() < deadline)
        psx_sleep_ms(1);
    g_quit_requested = 0;
    dbg_server_shutdown();
    g_quit_exit(0);
}

}  // namespace

void dbg_server_pump_work() {
    if (dbg_pump_has_pending()) dbg_pump_serve();
    if (dbg_server_slot_state.load(std::memory_order_acquire) != DBG_REQ_POSTED || g_reply.in_handler) return;
    static char line[DBG_LINE_MAX + 1];
    u64 seq;
    if (!dbg_server_take(line, &seq)) return;
    dbg_dispatch_line(line);
    dbg_server_complete(seq);
    if (g_quit_requested) quit_after_reply();
}

void dbg_server_request_quit() { g_quit_requested = 1; }
int dbg_server_quit_requested() { return g_quit_requested; }
void dbg_server_cancel_quit() { g_quit_requested = 0; }
void dbg_server_set_quit_exit(void (*exit_fn)(int status)) { g_quit_exit = exit_fn ? exit_fn : std::exit; }

bool dbg_server_take(char* line, u64* seq) {
    DebugServer& s = g_server;
    std::lock_guard lock(s.mutex);
    if (dbg_server_slot_state.load(std::memory_order_relaxed) != DBG_REQ_POSTED) return false;
    *seq = s.slot_seq;
    std::memcpy(line, s.line, DBG_LINE_MAX + 1);
    return true;
}

void dbg_server_complete(u64 seq) {
    DebugServer& s = g_server;
    std::lock_guard lock(s.mutex);
    if (dbg_server_slot_state.load(std::memory_order_relaxed) == DBG_REQ_POSTED && s.slot_seq == seq) {
        dbg_server_slot_state.store(DBG_REQ_DONE, std::memory_order_release);
        s.done.notify_all();
    }
}

void dbg_dispatch_line(const char* line) {
    if (line[0] == '\0') {
        dbg_run_handler(nullptr, 0, line);
        return;
    }
    char name[64];
    if (!dbg_json_field(line, "cmd", name, sizeof name)) {
        size_t n = std::strlen(line);
        if (n > sizeof name - 1) n = sizeof name - 1;
        while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\r')) --n;
        std::memcpy(name, line, n);
        name[n] = '\0';
    }
    const DebugCommand* command = dbg_command_find(name);
    dbg_run_handler(command && command->handler ? command->handler : unknown_command, dbg_request_id(line), line);
}

void dbg_run_handler(DbgCommandHandler handler, int id, const char* line) {
    g_reply.length = 0;
    if (g_reply.data) g_reply.data[0] = '\0';
    if (!handler) return;
    g_reply.in_handler = true;
    lockstep_suppress_enter();
    handler(id, line);
    lockstep_suppress_leave();
    g_reply.in_handler = false;
}

const char* dbg_reply_text(size_t* length) {
    if (length) *length = g_reply.length;
    return g_reply.data ? g_reply.data : "";
}

// --- reply writer -----------------------------------------------------------

void dbg_reply(const char* fmt, ...) {
    if (!g_reply.in_handler) return;
    char local[65536];
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(local, sizeof local, fmt, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof local) {
        va_end(again);
        reply_append(local, static_cast<size_t>(n));
        return;
    }
    char* heap = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (heap && std::vsnprintf(heap, static_cast<size_t>(n) + 1, fmt, again) == n)
        reply_append(heap, static_cast<size_t>(n));
    va_end(again);
    std::free(heap);
}

void dbg_reply_raw(const char* text) { reply_append(text, std::strlen(text)); }

void dbg_reply_ok(int id) { dbg_reply("{\"id\":%d,\"ok\":true}", id); }

void dbg_reply_error(int id, const char* text) { dbg_reply("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, text); }

// --- request members --------------------------------------------------------

char* dbg_json_field(const char* line, const char* key, char* out, size_t size) {
    const char* p = member_value(line, key);
    if (!p || size == 0) return nullptr;
    size_t n = 0;
    if (*p == '"') {
        ++p;
        while (p[n] && p[n] != '"') ++n;
    } else {
        while (p[n] && p[n] != ' ' && p[n] != ',' && p[n] != '}') ++n;
        if (is_digits(p, n)) {
            // Decimal digits are rewritten as hexadecimal; above 64 bits the
            // value saturates.
            errno = 0;
            const unsigned long long v = std::strtoull(p, nullptr, 10);
            char hex[24];
            std::snprintf(hex, sizeof hex, "0x%llX", v);
            std::snprintf(out, size, "%s", hex);
            return out;
        }
    }
    if (n > size - 1) n = size - 1;
    std::memcpy(out, p, n);
    out[n] = '\0';
    return out;
}

long long dbg_json_int(const char* line, const char* key, long long fallback) {
    const char* p = member_value(line, key);
    long long v;
    return p && parse_signed(p, &v) ? v : fallback;
}

int dbg_request_id(const char* line) {
    const long long v = dbg_json_int(line, "id", 0);
    return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

bool dbg_parse_u64(const char* text, u64* out) {
    if (!text || !*text || *text == '-' || *text == '+' || *text == ' ') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (end == text || *end != '\0') return false;
    *out = v;  // ERANGE: ULLONG_MAX
    return true;
}

bool dbg_json_hex(const char* line, const char* key, u64* out) {
    char text[32];
    if (!dbg_json_field(line, key, text, sizeof text)) return false;
    const char* p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    if (!*p || *p == '-' || *p == '+' || *p == ' ') return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 16);
    if (*end != '\0') return false;
    *out = v;
    return true;
}
