// The overlay autocompiler (see overlay_autocompile.h): configuration and its
// checks, the run as a child process group, the output reader, the publisher
// that prepares announced libraries, the per-frame commit and the end of a run.
#include "modules/overlay/overlay_autocompile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "modules/overlay/overlay_loader.h"
#include "modules/overlay_runtime.h"
#include "platform/dynlib.h"
#include "platform/process.h"
#include "platform/time.h"

namespace {

// Runs an external compile command as a child process group and turns the library paths it prints
// into loaded overlays. The reader thread splits the output into lines and queues announced paths,
// the publisher thread prepares them one by one, and the per-frame poll commits at most one per
// call. Once the queues are empty, poll joins the threads, judges the run and rescans the cache.
// Runner holds the shared state, with one mutex and one condition variable for the queues. Its
// state goes from 0 to 1 at the start, to 2 when the publisher is through, and back to 0 in poll
// or stop.
constexpr size_t kCommandMax = 8191;
constexpr size_t kFolderMax = 511;
constexpr size_t kReasonBytes = 600;
constexpr size_t kLineMax = 1023;
constexpr size_t kPathMax = 767;
constexpr size_t kTailBytes = 8192;
constexpr int kChildNice = 5;

// A node has one owner at a time: the announced queue, the publisher, the ready queue, then poll.
// Deleting it does not release the prepared library, which must be committed or discarded
// separately.
struct Node {
    std::string path;
    OverlayPrepared* prepared = nullptr;
};

struct Runner {
    std::string command;           // the text: messages, checks, and the shell's command
    std::vector<std::string> argv; // the built-in command's vector (empty: run through the shell)
    std::string folder, cache_dir, capture_path, game_id;
    u32 config_hash = 0;
    bool initialised = false;
    std::mutex lock;
    std::condition_variable wake;
    // 0 is idle, 1 running, 2 done but not yet finished by poll. It is atomic because the busy
    // test and the status read it without the lock.
    std::atomic<int> state{0};
    int child = -1;  // the child's pid, which is also its group's id
    int group = -1;  // the run's process group, kept until the run is finished
    std::thread publisher, reader;
    bool stop = false;
    u32 runs = 0, fails = 0, consecutive = 0, rescans = 0;
    std::atomic<int> last_exit{-1};
    // A time on the tick_ms clock before which start refuses; 0 means no wait.
    u64 retry_deadline = 0;
    bool warned = false;
    char reason[kReasonBytes] = {};

    // Per run (under the lock).
    std::deque<Node*> announced, ready;
    // preparing and committing count nodes that are in neither queue at the moment. Drain and the
    // end-of-run check need them to see work that the queues alone would not show.
    u32 ready_count = 0, ready_high = 0, preparing = 0, committing = 0, prepared = 0, given_up = 0, retries = 0;
    u64 prep_total_us = 0, prep_max_us = 0, prep_last_us = 0;
    u32 publish_failures = 0, alloc_failures = 0, dropped = 0;
    char line[kLineMax + 1] = {};
    size_t line_len = 0;
    bool overflow = false;
    std::string tail;
    // Set after the child's exit code is stored, so a run that reaches state 2 has its final
    // last_exit.
    bool reader_done = false;
    u32 ok = 0, failed = 0, skipped = 0;
    bool result_seen = false;
    // Across runs.
    u32 fail_total = 0;
};

Runner& runner() {
    static Runner* r = new Runner;  // lives for the process: its threads may outlast statics
    return *r;
}

OverlayAutocompileTestHooks g_hooks{};

u64 tick_ms() { return g_hooks.clock_ms ? g_hooks.clock_ms() : psx_host_ms(); }
OverlayPrepared* prepare(const char* path) {
    return g_hooks.prepare ? g_hooks.prepare(path) : overlay_publish_prepare(path);
}
int commit(OverlayPrepared* p, bool* benign) {
    return g_hooks.commit ? g_hooks.commit(p, benign) : overlay_publish_commit(p, benign);
}
void discard(OverlayPrepared* p) {
    if (g_hooks.discard) g_hooks.discard(p);
    else overlay_publish_discard(p);
}
void sleep_ms(unsigned ms) {
    if (g_hooks.sleep_ms) g_hooks.sleep_ms(ms);
    else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

const char* state_name(int s) { return s == 1 ? "running" : s == 2 ? "done" : "idle"; }

std::string cut(const char* text, size_t max) {
    std::string s = text ? text : "";
    if (s.size() > max) s.resize(max);
    return s;
}

// The first token of a command: up to the closing quote when it opens with
// one, else up to the first space; at most 259 characters.
std::string first_token(const std::string& command) {
    size_t end;
    std::string token;
    if (!command.empty() && command[0] == '"') {
        end = command.find('"', 1);
        // The text starts after the opening quote, hence the minus 1: in "a b" c the closing quote
        // is at 4 and three characters are taken. Without a closing quote the rest of the command
        // is the token.
        token = command.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    } else {
        token = command.substr(0, command.find(' '));
    }
    if (token.size() > 259) token.resize(259);
    return token;
}

// The executable search: a name with a "/" is taken as a path, any other is
// looked for in the folders of PATH. Empty when nothing executable is found.
std::string find_program(const std::string& token) {
    if (token.find('/') == std::string::npos) return process_find_on_path(token.c_str());
    struct stat st{};
    if (::stat(token.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(token.c_str(), X_OK) == 0) return token;
    return "";
}

// Only reports: a missing interpreter does not stop later runs from being tried. It looks at the
// command text, even when an argument vector is what will be run.
void check_interpreter(const std::string& command) {
    const std::string token = first_token(command);
    if (token.empty()) return;
    const std::string found = find_program(token);
    if (found.empty() || found.size() > 259) {
        overlay_autocompile_report("overlay autocompile interpreter \"%s\" does not resolve on PATH; every compile run "
                                   "will fail and overlay execution will stay in the interpreter.",
                                   token.c_str());
        std::printf("kelvane: overlay autocompile interpreter '%s' does not resolve on PATH — every compile run will "
                    "fail.\n",
                    token.c_str());
        return;
    }
    std::printf("kelvane: overlay autocompile interpreter: %s\n", found.c_str());
}

// Looks at the first occurrence of the option and tests only that its path exists. With the folder
// /work, "--recompiler=bin/rc" is checked as /work/bin/rc, because the child runs in that folder.
// An absent option or an empty argument is passed over silently.
void check_path_option(const std::string& command, const std::string& folder, const char* option) {
    size_t at = command.find(option);
    if (at == std::string::npos) return;
    at += std::strlen(option);
    while (at < command.size() && (command[at] == ' ' || command[at] == '=')) ++at;
    std::string arg;
    if (at < command.size() && command[at] == '"') {
        const size_t end = command.find('"', at + 1);
        arg = command.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    } else {
        arg = command.substr(at, command.find(' ', at) == std::string::npos ? std::string::npos
                                                                            : command.find(' ', at) - at);
    }
    if (arg.size() > 259) arg.resize(259);
    if (arg.empty()) return;
    const std::string resolved = arg[0] == '/' || folder.empty() ? arg : folder + "/" + arg;
    struct stat st{};
    if (::stat(resolved.c_str(), &st) == 0) return;
    overlay_autocompile_report("overlay autocompile cannot start: %s \"%s\" does not exist (resolved to \"%s\"). Every "
                               "compile will fail and overlay execution will stay in the interpreter. Fix the path in "
                               "[runtime] overlay_autocompile_cmd, or build the recompiler where it points.",
                               option, arg.c_str(), resolved.c_str());
    std::printf("kelvane: WARNING: overlay autocompile %s \"%s\" does not exist (resolved to \"%s\").\n"
                "  Every overlay compile will fail and execution will stay in the interpreter.\n"
                "  Query the debug server's autocompile_status (\"degraded_reason\") to see this without a console.\n",
                option, arg.c_str(), resolved.c_str());
}

void configure(const char* command, const char* folder, const std::vector<std::string>& argv) {
    Runner& r = runner();
    const std::string text = command ? command : "";
    if (text.size() > kCommandMax) {
        std::fprintf(stderr,
                     "kelvane: overlay autocompile command is %zu chars, over the %zu-char limit; autocompile DISABLED. "
                     "Shorten the command (an @file for long --force-interior lists) instead of relying on "
                     "truncation.\n",
                     text.size(), kCommandMax);
        // An empty command is what switches the autocompiler off: overlay_autocompile_configured
        // reports 0 and start refuses. The command is not cut to fit, since a shortened one would
        // still run, with other arguments.
        r.command.clear();
        r.argv.clear();
        r.folder = cut(folder, kFolderMax);
        return;
    }
    r.command = text;
    r.argv = argv;
    r.folder = cut(folder, kFolderMax);
    // Set even for an empty command. Poll and stop return at once until this is true.
    r.initialised = true;
    if (r.command.empty()) return;
    check_interpreter(r.command);
    check_path_option(r.command, r.folder, "--recompiler");
    check_path_option(r.command, r.folder, "--runtime-include");
    std::fflush(stdout);
}

// Whether a result line's remainder is only name=digits tokens.
bool valid_tail(const char* p) {
    auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    auto name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    while (*p) {
        if (sep(*p)) {
            ++p;
            continue;
        }
        const char* start = p;
        while (name_char(*p)) ++p;
        if (p == start || *p != '=') return false;
        ++p;
        start = p;
        while (*p >= '0' && *p <= '9') ++p;
        // The digits must run up to a separator or the end: "ms=12" passes, "ms=" and "ms=12x"
        // reject the whole line. An empty remainder is valid.
        if (p == start || (*p && !sep(*p))) return false;
    }
    return true;
}

// One finished output line (under the lock).
void take_line(Runner& r) {
    // consume stores at most 1,023 characters, so the terminator still fits into the 1,024-byte
    // buffer.
    r.line[r.line_len] = '\0';
    static constexpr char kPublished[] = "PSX_SHARD_PUBLISHED ";
    u32 ok = 0, failed = 0, skipped = 0;
    // An overlong line holds only its beginning, and a path cut that way would name another file.
    // It is counted as dropped instead, which makes the run count as failed.
    if (r.overflow) {
        ++r.dropped;
    } else if (overlay_autocompile_result_line(r.line, &ok, &failed, &skipped)) {
        // A later result line replaces the numbers of an earlier one.
        r.ok = ok;
        r.failed = failed;
        r.skipped = skipped;
        r.result_seen = true;
    } else if (std::strncmp(r.line, kPublished, sizeof kPublished - 1) == 0 && r.line[sizeof kPublished - 1]) {
        // The array size includes the terminator, so one less is the prefix length, its trailing
        // space included.
        const char* path = r.line + sizeof kPublished - 1;
        if (std::strlen(path) > kPathMax) {
            ++r.dropped;
        } else {
            // An allocation that fails is counted and fails the run at its end, rather than
            // throwing in the reader thread.
            Node* node = new (std::nothrow) Node;
            if (!node) {
                ++r.alloc_failures;
            } else {
                node->path = path;
                r.announced.push_back(node);
                r.wake.notify_all();
            }
        }
    }
    r.line_len = 0;
    r.overflow = false;
}

// One block of the child's output (under the lock): lines taken, the tail kept.
void consume(Runner& r, const char* block, size_t n) {
    // A block can end in the middle of a line. The partial line stays in the Runner and the next
    // block continues it.
    for (size_t i = 0; i < n; ++i) {
        const char c = block[i];
        if (c == '\r') continue;
        if (c == '\n') {
            take_line(r);
        } else if (r.line_len < kLineMax) {
            r.line[r.line_len++] = c;
        } else {
            r.overflow = true;
        }
    }
    r.tail.append(block, n);
    // The tail keeps the last 8,192 raw bytes, '\r' included: 8,000 bytes plus a block of 1,024
    // drop the oldest 832.
    if (r.tail.size() > kTailBytes) r.tail.erase(0, r.tail.size() - kTailBytes);
}

// This thread owns the pipe's read end and reaps the child. It reads without the lock, because a
// read can block for as long as the compiler is silent while poll and the publisher need the lock.
void overlay_autocompile_reader(int fd, int pid) {
    Runner& r = runner();
    char block[1024];
    while (true) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> g(r.lock);
        consume(r, block, static_cast<size_t>(n));
    }
    ::close(fd);
    const int code = process_wait_exit(pid);
    {
        std::lock_guard<std::mutex> g(r.lock);
        // Output that ends without a newline leaves a partial line, counted as dropped. If that
        // was the result line, the scan of the tail can still recover its numbers, but the run
        // counts as failed.
        if (r.line_len || r.overflow) {
            ++r.dropped;
            r.line_len = 0;
            r.overflow = false;
        }
        // The child has been reaped, so its pid must not be kept as if it were still running.
        if (r.child == pid) r.child = -1;
    }
    r.last_exit.store(code);
    std::lock_guard<std::mutex> g(r.lock);
    // Last step, under the lock and with a wake-up: the publisher ends the run once it sees this
    // flag and an empty queue.
    r.reader_done = true;
    r.wake.notify_all();
}

void overlay_autocompile_publisher() {
    Runner& r = runner();
    std::unique_lock<std::mutex> g(r.lock);
    while (true) {
        // The publisher wakes for a stop, for the end of the output with nothing left to prepare,
        // or for a new path once the previous library has been committed. So at most one library
        // is prepared ahead of poll.
        r.wake.wait(g, [&] {
            return r.stop || (r.announced.empty() && r.reader_done) ||
                   (!r.announced.empty() && r.committing == 0 && r.ready.empty());
        });
        if (r.stop || (r.announced.empty() && r.reader_done)) {
            // Only a natural end reports "done". After a stop, the stopping function sets the
            // state itself.
            if (!r.stop) r.state.store(2);
            return;
        }
        Node* node = r.announced.front();
        r.announced.pop_front();
        // Raised in the same locked section as the pop, so drain cannot take the queues for all
        // the work while this node is in hand.
        ++r.preparing;
        g.unlock();

        OverlayPrepared* p = nullptr;
        u64 took_us = 0;
        // Up to three tries with 100 ms between them, so at most 200 ms of pauses. The time kept
        // is that of the last try alone, without the pauses.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const u64 t0 = psx_monotonic_ns();
            p = prepare(node->path.c_str());
            took_us = (psx_monotonic_ns() - t0) / 1000;
            if (p || attempt == 2) break;
            bool stopping;
            {
                std::lock_guard<std::mutex> l(r.lock);
                ++r.retries;
                stopping = r.stop;
            }
            if (stopping) break;
            sleep_ms(100);
        }

        g.lock();
        --r.preparing;
        // Counts the libraries that went through preparation, including those given up just below.
        ++r.prepared;
        r.prep_total_us += took_us;
        r.prep_max_us = std::max(r.prep_max_us, took_us);
        r.prep_last_us = took_us;
        if (!p) {
            ++r.given_up;
            ++r.publish_failures;
            delete node;
            r.wake.notify_all();
            continue;
        }
        r.wake.wait(g, [&] { return r.stop || r.ready.empty(); });
        // The library is in no queue yet, so nothing else could release it: on a stop it is
        // discarded here, outside the lock.
        if (r.stop) {
            g.unlock();
            discard(p);
            delete node;
            return;
        }
        node->prepared = p;
        r.ready.push_back(node);
        r.ready_count = static_cast<u32>(r.ready.size());
        r.ready_high = std::max(r.ready_high, r.ready_count);
    }
}

// Poll, stop and start each join the same threads; the test makes a repeated join a no-op.
void join(std::thread& t) {
    if (t.joinable()) t.join();
}

// Must run under the lock and with no thread of an earlier run left. It does not empty the two
// queues, so drain has to come first. The run totals, the failure count and last_exit are left
// alone.
void reset_run(Runner& r) {
    r.ready_count = r.ready_high = r.preparing = r.committing = r.prepared = r.given_up = r.retries = 0;
    r.prep_total_us = r.prep_max_us = r.prep_last_us = 0;
    r.publish_failures = r.alloc_failures = r.dropped = 0;
    r.line_len = 0;
    r.overflow = false;
    r.tail.clear();
    r.reader_done = false;
    r.ok = r.failed = r.skipped = 0;
    r.result_seen = false;
    r.stop = false;
}

// Settings that are empty are left out of the environment. The configuration hash is passed in any
// case, as eight upper-case hex digits: 0x1A2B becomes 00001A2B.
std::vector<std::string> child_env(const Runner& r) {
    std::vector<std::string> env;
    if (!r.cache_dir.empty()) env.push_back("PSX_OVERLAY_CACHE_DIR=" + r.cache_dir);
    if (!r.capture_path.empty()) env.push_back("PSX_OVERLAY_CAPTURES=" + r.capture_path);
    // Fixed values, kept as strings (a literal copied into the vector trips a
    // false overread warning of the optimiser at link time).
    static const std::string kFixed[] = {"PSX_OVERLAY_LIVE_AUTOCOMPILE=1", "PSX_OVERLAY_FLAVOR=2",
                                         std::string("PSX_OVERLAY_ARCH_ABI=") + DYNLIB_ARCH_TAG};
    env.insert(env.end(), std::begin(kFixed), std::end(kFixed));
    if (!r.game_id.empty()) env.push_back("PSX_OVERLAY_GAME_ID=" + r.game_id);
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08X", r.config_hash);
    env.push_back(std::string("PSX_OVERLAY_CONFIG_HASH=") + hash);
    return env;
}

}  // namespace

const AutocompileBackendOps* overlay_autocompile_backend() {
    static const AutocompileBackendOps ops{"gcc", overlay_autocompile_configured, overlay_autocompile_start,
                                           overlay_autocompile_busy, overlay_autocompile_poll};
    return &ops;
}

OverlayFrameFn overlay_compiler_frame_fn() { return overlay_autocompile_poll; }

void overlay_autocompile_configure(const char* command, const char* folder) { configure(command, folder, {}); }

// The text must not be empty even when argv is given: start and the configured test look at the
// text alone.
void overlay_autocompile_configure_args(const char* text, const std::vector<std::string>& argv, const char* folder) {
    configure(text, folder, argv);
}

void overlay_autocompile_set_env_paths(const char* cache_dir, const char* capture_path) {
    runner().cache_dir = cut(cache_dir, kFolderMax);
    runner().capture_path = cut(capture_path, kFolderMax);
}

void overlay_autocompile_set_game(const char* game_id, u32 config_hash) {
    runner().game_id = game_id ? game_id : "";
    runner().config_hash = config_hash;
}

int overlay_autocompile_configured() { return runner().command.empty() ? 0 : 1; }

// A run that is done still counts as busy until poll has committed its libraries and set the state
// back to 0.
int overlay_autocompile_busy() { return runner().state.load() != 0 ? 1 : 0; }

// Returns 1 only when the child and both threads are running. Each refusal before the spawn leaves
// the failure count unchanged, so asking too early costs nothing.
int overlay_autocompile_start() {
    Runner& r = runner();
    if (r.command.empty() || r.state.load() != 0) return 0;
    if (r.retry_deadline && tick_ms() < r.retry_deadline) return 0;
    if (!overlay_autocompile_drain()) return 0;
    // Assigning to a std::thread that is still joinable ends the program, so the threads of the
    // last run are joined before new ones are stored.
    join(r.publisher);
    join(r.reader);
    {
        std::lock_guard<std::mutex> g(r.lock);
        reset_run(r);
        r.last_exit.store(-1);
    }
    ProcessOptions options;
    options.set_env = child_env(r);
    options.null_stdin = true;
    // Error messages go into the same pipe, so the output tail shows them too.
    options.merge_stderr = true;
    options.close_other_fds = true;
    options.working_dir = r.folder;
    options.end_with_parent = true;  // the compiler runs only as long as the program does
    const std::vector<std::string> argv =
        r.argv.empty() ? std::vector<std::string>{"/bin/sh", "-c", r.command} : r.argv;
    const ProcessChild child = process_spawn(argv, options, kChildNice);
    if (child.pid < 0) {
        // A pipe that cannot be made is no failed run; a program that cannot
        // be started is.
        if (child.error.rfind("cannot create a pipe", 0) != 0) overlay_autocompile_note_failure();
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.child = child.pid;
        r.group = child.pid;
    }
    // Set before the threads exist: a short run could reach 2 at once, and storing 1 after that
    // would hide its end from poll for good.
    r.state.store(1);
    ++r.runs;
    try {
        r.publisher = std::thread(overlay_autocompile_publisher);
        r.reader = std::thread(overlay_autocompile_reader, child.out_fd, child.pid);
    } catch (const std::system_error&) {
        // A thread that cannot be started: the child goes, and the run fails.
        process_kill_group(child.pid);
        // Without a reader thread nobody else closes the pipe or reaps the child, so both are done
        // here.
        if (!r.reader.joinable()) {
            ::close(child.out_fd);
            process_wait_exit(child.pid);
        }
        {
            std::lock_guard<std::mutex> g(r.lock);
            r.stop = true;
            r.child = r.group = -1;
            r.wake.notify_all();
        }
        join(r.publisher);
        join(r.reader);
        r.state.store(0);
        overlay_autocompile_note_failure();
        return 0;
    }
    return 1;
}

// Ends a run early without counting it as a failure. Stop and the kill come before the joins, so
// that a waiting publisher wakes and a blocked reader sees the pipe close.
void overlay_autocompile_stop() {
    Runner& r = runner();
    if (!r.initialised) return;
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.stop = true;
        r.wake.notify_all();
        // The whole group: the child and whatever it started.
        if (r.group > 0 && r.state.load() != 0) process_kill_group(r.group);
        r.group = -1;
    }
    join(r.publisher);
    join(r.reader);
    // With the publisher joined nothing is being prepared any more, so what the queues still hold
    // can be released.
    overlay_autocompile_drain();
    r.state.store(0);
}

// Returns 0 and touches nothing while a node is being prepared or committed. Otherwise both queues
// are swapped out under the lock and released outside it, so that discard does not run with the
// lock held.
int overlay_autocompile_drain() {
    Runner& r = runner();
    std::deque<Node*> announced, ready;
    {
        std::lock_guard<std::mutex> g(r.lock);
        if (r.preparing || r.committing) return 0;
        announced.swap(r.announced);
        ready.swap(r.ready);
        r.ready_count = 0;
        r.wake.notify_all();
    }
    for (Node* n : announced) delete n;
    for (Node* n : ready) {
        discard(n->prepared);
        delete n;
    }
    return 1;
}

void overlay_autocompile_poll() {
    Runner& r = runner();
    if (!r.initialised) return;
    // 1. Commit at most one prepared library.
    Node* node = nullptr;
    {
        std::lock_guard<std::mutex> g(r.lock);
        if (!r.ready.empty()) {
            node = r.ready.front();
            r.ready.pop_front();
            r.ready_count = static_cast<u32>(r.ready.size());
            // Raised together with the pop: the publisher sees either a full ready queue or a
            // commit in progress, and does not begin the next library before this one is
            // committed.
            ++r.committing;
        }
    }
    if (node) {
        bool benign = false;
        const int result = commit(node->prepared, &benign);
        // The prepared library was handed to the commit whatever its result, so only the node is
        // freed here.
        delete node;
        std::lock_guard<std::mutex> g(r.lock);
        if (result <= 0 && !benign) ++r.publish_failures;
        --r.committing;
        r.wake.notify_all();
        ++r.rescans;
    }
    // 2. Finish the run once everything announced has gone through.
    if (r.state.load() != 2) return;
    {
        std::lock_guard<std::mutex> g(r.lock);
        if (!r.announced.empty() || !r.ready.empty() || r.preparing || r.committing) return;
    }
    join(r.publisher);
    join(r.reader);
    bool seen;
    {
        std::lock_guard<std::mutex> g(r.lock);
        seen = r.result_seen;
        // Forgotten once the run is over, so a later stop cannot signal a group id that the system
        // may have given to other processes.
        r.group = -1;
    }
    // Falls back to the raw tail when no complete line gave a result.
    if (!seen) seen = overlay_autocompile_scan_result() != 0;
    bool failed;
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.result_seen = seen;
        if (seen && r.failed > 0) r.fail_total += r.failed;
        // An exit code of 0 is not enough: a run with ok=5 failed=0 still fails when one overlong
        // line was dropped or no result was seen.
        failed = r.last_exit.load() != 0 || !seen || r.failed > 0 || r.alloc_failures || r.publish_failures ||
                 r.dropped;
    }
    r.state.store(0);
    overlay_rescan_cache();
    ++r.rescans;
    if (failed) {
        overlay_autocompile_note_failure();
    } else {
        // Success clears the back-off but not the stored reason or the warned flag, so a degraded
        // status stays visible.
        r.consecutive = 0;
        r.retry_deadline = 0;
    }
}

bool overlay_autocompile_result_line(const char* line, u32* ok, u32* failed, u32* skipped) {
    unsigned a = 0, b = 0, c = 0;
    int used = -1;
    // The %n is not counted in the return value, so three conversions are a full match.
    // "PSX_SHARD_RESULT ok=4 failed=1 skipped=2 ms=350" gives 4, 1 and 2, and valid_tail accepts
    // the extra field. The outputs stay untouched when the line is rejected.
    if (std::sscanf(line, "PSX_SHARD_RESULT ok=%u failed=%u skipped=%u%n", &a, &b, &c, &used) != 3 || used < 0)
        return false;
    if (!valid_tail(line + used)) return false;
    *ok = a;
    *failed = b;
    *skipped = c;
    return true;
}

int overlay_autocompile_scan_result() {
    Runner& r = runner();
    std::string tail;
    {
        std::lock_guard<std::mutex> g(r.lock);
        tail = r.tail;
    }
    const size_t at = tail.rfind("PSX_SHARD_RESULT");
    if (at == std::string::npos) return 0;
    // With no newline after the match, find returns npos and the difference is still huge, so the
    // limit of 255 applies. A '\r' kept in the tail is harmless, as valid_tail treats it as a
    // separator.
    std::string line = tail.substr(at, std::min<size_t>(tail.find('\n', at) - at, 255));
    u32 ok, failed, skipped;
    if (!overlay_autocompile_result_line(line.c_str(), &ok, &failed, &skipped)) return 0;
    std::lock_guard<std::mutex> g(r.lock);
    r.ok = ok;
    r.failed = failed;
    r.skipped = skipped;
    return 1;
}

void overlay_autocompile_note_failure() {
    Runner& r = runner();
    ++r.fails;
    // Counting stops at 31, while the total in fails goes on.
    if (r.consecutive <= 30) ++r.consecutive;
    const u32 doubling = std::min<u32>(r.consecutive - 1, 18);
    // The wait doubles from 1 second: 2 seconds after the second failure, 256 after the ninth, and
    // 300 from the tenth on.
    r.retry_deadline = tick_ms() + std::min<u64>(1000ull << doubling, 300000);
    // The warning comes with the third failure in a row and is printed once, even if runs succeed
    // in between.
    if (r.consecutive < 3 || r.warned) return;
    r.warned = true;
    const int last = r.last_exit.load();
    overlay_autocompile_report("overlay autocompile failed %u consecutive runs (last exit %d); nothing is being "
                               "compiled to native code, so overlay execution stays in the interpreter. Check "
                               "[runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve from "
                               "the process working directory.",
                               r.consecutive, last);
    std::string output;
    {
        std::lock_guard<std::mutex> g(r.lock);
        output = r.tail.size() > 8191 ? r.tail.substr(r.tail.size() - 8191) : r.tail;
    }
    // Besides informing the reader, the placeholder keeps output.back() below valid, which an
    // empty string would not.
    if (output.empty()) output = "    (no output captured)\n";
    std::printf("kelvane: WARNING: overlay autocompile has failed %u consecutive runs (last exit %d).\n"
                "  Nothing is being compiled to native code, so overlay execution stays in the interpreter and\n"
                "  frame times will be far worse than this build is capable of.\n"
                "  Check [runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve from the\n"
                "  process working directory, and the recompiler and tools/compile_overlays.py it names must exist.\n"
                "  Last compiler output:\n%s%s",
                r.consecutive, last, output.c_str(), output.back() == '\n' ? "" : "\n");
    std::fflush(stdout);
}

void overlay_autocompile_report(const char* format, ...) {
    Runner& r = runner();
    // The first reason stays: a bad path found during configuration is not replaced by the general
    // message after three failed runs. A non-empty reason is also what the status reports as
    // degraded.
    if (r.reason[0]) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(r.reason, sizeof r.reason, format, args);
    va_end(args);
}

const char* overlay_autocompile_last_error() { return runner().reason[0] ? runner().reason : nullptr; }

void overlay_autocompile_json_escape(char* out, size_t size, const char* text, size_t length) {
    if (!out || size == 0) return;
    size_t o = 0;
    for (size_t i = 0; i < length && size - o > 8; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\t') {
            out[o++] = '\\';
            out[o++] = 't';
        } else if (c == '\n') {
            out[o++] = '\\';
            out[o++] = 'n';
        } else if (c == '\r') {
            continue;
        } else if (c == '"' || c == '\\') {
            out[o++] = '\\';
            out[o++] = static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x80) {
            o += static_cast<size_t>(std::snprintf(out + o, size - o, "\\u%04x", c));
        } else {
            out[o++] = static_cast<char>(c);
        }
    }
    out[o] = '\0';
}

// Returns what snprintf returns: the length of the full text, which can exceed size when the
// buffer was too small.
int overlay_autocompile_status_json(char* out, size_t size) {
    Runner& r = runner();
    char reason[720];
    overlay_autocompile_json_escape(reason, sizeof reason, r.reason, std::strlen(r.reason));
    char tail[2048];
    u32 ready = 0, high = 0, preparing = 0, prepared = 0, given_up = 0, retries = 0;
    u64 total = 0, max = 0, last = 0;
    u32 ok = 0, failed = 0, skipped = 0;
    bool seen = false;
    {
        std::lock_guard<std::mutex> g(r.lock);
        // The last 900 bytes fit into the buffer even if each doubles to two characters. Many
        // six-character escapes can fill it sooner, and then the newest output is cut.
        const size_t n = std::min<size_t>(r.tail.size(), 900);
        overlay_autocompile_json_escape(tail, sizeof tail, r.tail.data() + r.tail.size() - n, n);
        if (r.initialised) {
            ready = r.ready_count, high = r.ready_high, preparing = r.preparing, prepared = r.prepared;
            given_up = r.given_up, retries = r.retries, total = r.prep_total_us, max = r.prep_max_us;
            last = r.prep_last_us;
            ok = r.ok, failed = r.failed, skipped = r.skipped, seen = r.result_seen;
        }
    }
    const u64 now = tick_ms();
    const unsigned long long retry = r.retry_deadline > now ? r.retry_deadline - now : 0;
    return std::snprintf(
        out, size,
        "{\"degraded\":%d,\"degraded_reason\":\"%s\",\"configured\":%d,\"state\":\"%s\",\"runs\":%u,\"fails\":%u,"
        "\"rescans\":%u,\"last_exit\":%d,\"consecutive_fails\":%u,\"retry_ms\":%llu,\"shard_ok\":%u,\"shard_fail\":%u,"
        "\"shard_skipped\":%u,\"shard_fail_total\":%u,\"shard_result_seen\":%d,\"publish_ready\":%u,"
        "\"publish_ready_highwater\":%u,\"publish_preparing\":%u,\"publish_prepare_count\":%u,"
        "\"publish_prepare_fail\":%u,\"publish_prepare_retry\":%u,\"publish_prepare_giveup\":%u,"
        "\"publish_prepare_total_us\":%llu,\"publish_prepare_max_us\":%llu,\"publish_prepare_last_us\":%llu,"
        "\"output_tail\":\"%s\"}",
        r.reason[0] ? 1 : 0, reason, overlay_autocompile_configured(), state_name(r.state.load()), r.runs, r.fails,
        r.rescans, r.last_exit.load(), r.consecutive, retry, ok, failed, skipped, r.fail_total, seen ? 1 : 0, ready,
        high, preparing, prepared, given_up, retries, given_up, static_cast<unsigned long long>(total),
        static_cast<unsigned long long>(max), static_cast<unsigned long long>(last), tail);
}

OverlayAutocompileCounters overlay_autocompile_counters() {
    Runner& r = runner();
    std::lock_guard<std::mutex> g(r.lock);
    return {r.state.load(), r.runs,        r.fails,      r.consecutive, r.rescans,        r.last_exit.load(),
            r.retry_deadline, r.ok,        r.failed,     r.skipped,     r.fail_total,     r.result_seen,
            r.publish_failures, r.alloc_failures, r.dropped, r.prepared, r.given_up, r.retries, r.ready_high};
}

// Feeds bytes through the same line reader as a real run. An unfinished line stays for the next
// call, and announced paths are handed back and removed, so a publisher does not get them.
std::vector<std::string> overlay_autocompile_feed_for_tests(const char* bytes, size_t length) {
    Runner& r = runner();
    std::lock_guard<std::mutex> g(r.lock);
    consume(r, bytes, length);
    std::vector<std::string> paths;
    for (Node* n : r.announced) {
        paths.push_back(n->path);
        delete n;
    }
    r.announced.clear();
    return paths;
}

std::string overlay_autocompile_output_tail() {
    std::lock_guard<std::mutex> g(runner().lock);
    return runner().tail;
}

void overlay_autocompile_set_hooks_for_tests(const OverlayAutocompileTestHooks& hooks) { g_hooks = hooks; }

void overlay_autocompile_reset_for_tests() {
    Runner& r = runner();
    overlay_autocompile_stop();
    // Stop returns early when nothing was configured, so the joins and the drain are repeated
    // here. Drain takes the lock itself, so it must come before the lock below.
    join(r.publisher);
    join(r.reader);
    overlay_autocompile_drain();
    std::lock_guard<std::mutex> g(r.lock);
    r.command.clear();
    r.argv.clear();
    r.folder.clear();
    r.cache_dir.clear();
    r.capture_path.clear();
    r.game_id.clear();
    r.config_hash = 0;
    r.initialised = false;
    r.state.store(0);
    r.child = r.group = -1;
    r.runs = r.fails = r.consecutive = r.rescans = 0;
    r.last_exit.store(-1);
    r.retry_deadline = 0;
    r.warned = false;
    r.reason[0] = '\0';
    reset_run(r);
    r.fail_total = 0;
    // The hooks go last: the drain above may still discard prepared libraries through them.
    g_hooks = {};
}
