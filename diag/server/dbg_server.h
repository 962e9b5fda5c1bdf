// The loopback debug server: one JSON request line per connection, read by the
// IO thread and run on the emulation thread at its pump points; the reply
// lines go back and the connection closes. It exists only once
// dbg_server_start was called (kelvane-run --debug-port and tests); the
// shell's exit calls dbg_server_shutdown (diag/shell_diag.h).
#pragma once

#include "kelvane/types.h"

#include <cstddef>

inline constexpr int DBG_DEFAULT_PORT = 4370;
inline constexpr int DBG_LINE_MAX = 8191;  // request bytes kept, without the NUL
inline constexpr size_t DBG_REPLY_START = 65536;
inline constexpr size_t DBG_REPLY_MAX = 67108864;

enum DbgRequestState : int { DBG_REQ_IDLE = 0, DBG_REQ_POSTED = 1, DBG_REQ_DONE = 2 };

// Arms the environment's probes, listens on 127.0.0.1 (a port of 0 or less
// keeps the current one), starts the IO thread and, once per process, the
// phase sampler, and allocates the diagnostic rings. Failures are printed.
void dbg_server_start(int port);
// Listening (1 while the socket is open), the port, the errno of the last
// failed socket or bind; each output optional.
void dbg_server_status(int* listening, int* port, int* last_error);
// Milliseconds spent sending replies; clients dropped (always 0).
u64 dbg_tcp_send_stall_ms();
u64 dbg_tcp_clients_dropped();
// Sends a reply on a client socket (2 s per blocked send, 15 s in all);
// returns the milliseconds it took.
u64 dbg_send_all(int client, const char* data, size_t len);

// The IO thread's waits, shortened by tests: one wait on the emulation thread
// (1000 ms), the number of waits before the busy reply (30), and the receive
// time-out of a connection (5000 ms).
struct DbgServerTiming {
    int wait_ms = 1000;
    int waits = 30;
    int recv_timeout_ms = 5000;
};
void dbg_server_set_timing(const DbgServerTiming& timing);

// The fixed replies of the IO thread.
inline constexpr char DBG_PONG_REPLY[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
inline constexpr char DBG_BUSY_REPLY[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";

// --- emulation thread: dispatch and reply writer ---------------------------
// Runs one request line through the command table and leaves its reply in
// the reply buffer (dbg_reply_text). The pump calls it; tests and the fuzzer
// feed it directly.
void dbg_dispatch_line(const char* line);
// Runs one handler as a request: the reply emptied, the writers open while
// it runs (null: an empty reply).
void dbg_run_handler(void (*handler)(int id, const char* line), int id, const char* line);
// The pump's two halves: takes the posted request (false when none) and
// marks request seq done, which does nothing once the slot holds another
// request. Tests drive them apart.
bool dbg_server_take(char* line, u64* seq);
void dbg_server_complete(u64 seq);
// The quit command's request: once the pump has marked the request done and
// the IO thread has sent its reply (at most 2 s), the server shuts down and
// the process exits with status 0 through the exit function (std::exit;
// tests install their own, null restores it).
void dbg_server_request_quit();
int dbg_server_quit_requested();
void dbg_server_cancel_quit();
void dbg_server_set_quit_exit(void (*exit_fn)(int status));
// The reply built by the last request (NUL-terminated) and its length.
const char* dbg_reply_text(size_t* length);

// Appends one formatted line (a line feed is added). Outside a request the
// line is dropped; a line that would take the reply past 64 MiB is dropped.
void dbg_reply(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dbg_reply_raw(const char* text);
// {"id":N,"ok":true}
void dbg_reply_ok(int id);
// {"id":N,"ok":false,"error":"text"}; text is one of the commands' fixed words.
void dbg_reply_error(int id, const char* text);

// The member named key (found as "key" anywhere in the line): a quoted value
// up to its closing quote, or a bare token up to a blank, comma or closing
// brace, where an all-digit token is rewritten as 0x%llX. At most size - 1
// characters and a NUL; null (out untouched) when the key is absent.
char* dbg_json_field(const char* line, const char* key, char* out, size_t size);
// The numeric member key read with base prefixes (0x hex, leading 0 octal),
// saturating at the 64-bit range; fallback when absent or not a number.
long long dbg_json_int(const char* line, const char* key, long long fallback);
// The request id: the numeric member "id" in 32 bits (saturating), 0 when
// absent or not a number.
int dbg_request_id(const char* line);
// Text read as an unsigned number with base prefixes; false when it is not
// one whole number. Values above the 64-bit range saturate.
bool dbg_parse_u64(const char* text, u64* out);
// A hexadecimal member ("0x" optional; a bare decimal arrives rewritten):
// false when absent or not a number.
bool dbg_json_hex(const char* line, const char* key, u64* out);
