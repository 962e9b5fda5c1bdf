// The overlay autocompiler with scripted children (small shell scripts): the
// configuration checks, the result-line rule, a run's publications committed
// one per frame, what fails a run, the back-off and its warning, the status
// report's exact text, a stop that leaves no process of the group, and a
// seeded mutation run of the output reader.
#include "modules/overlay/overlay_autocompile.h"

#include "fuzz_loop.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace overlay_autocompile_test {

namespace fs = std::filesystem;

// The publication services as the tests script them: a prepared library is
// its path; a path holding "frozen" is refused as loading frozen would
// refuse it, "unregistered" registers nothing, "unprepared" cannot be
// prepared.
struct Published {
    // Paths in the order of their commits, refused ones included.
    std::vector<std::string> committed;
    // Runs parallel to committed: the frame in which each commit was made.
    std::vector<int> commit_frames;
    // Advanced by finish_run before each poll, so two commits with the same number would come from
    // one poll.
    int frame = 0;
    // Time stands still unless a test moves it, which makes back-off deadlines exact.
    u64 now_ms = 5000;
    int discarded = 0;
};
// The fakes are free functions, so they and the tests meet in this one object. SetUp replaces it
// with a fresh one.
Published g_pub;

// The handle is really a heap string. Ownership goes to the autocompiler, which gives it back
// through commit or discard; both fakes delete it. A null result is a failed preparation.
OverlayPrepared* fake_prepare(const char* path) {
    if (std::strstr(path, "unprepared")) return nullptr;
    return reinterpret_cast<OverlayPrepared*>(new std::string(path));
}
// Distinguishes three outcomes: 2 for a registered library, 0 with benign set for a refusal that
// must not fail the run, and 0 with benign clear for a library that registered nothing.
int fake_commit(OverlayPrepared* p, bool* benign) {
    auto* path = reinterpret_cast<std::string*>(p);
    g_pub.committed.push_back(*path);
    g_pub.commit_frames.push_back(g_pub.frame);
    // Both names are looked up before the string is deleted.
    const bool frozen = path->find("frozen") != std::string::npos;
    const bool empty = path->find("unregistered") != std::string::npos;
    delete path;
    *benign = frozen;
    return frozen || empty ? 0 : 2;
}
// The other end a prepared handle can have: released without having been committed.
void fake_discard(OverlayPrepared* p) {
    ++g_pub.discarded;
    delete reinterpret_cast<std::string*>(p);
}
u64 fake_clock() { return g_pub.now_ms; }
// Lets the waits between prepare attempts pass without real time.
void no_sleep(unsigned) {}

class OverlayAutocompile : public ::testing::Test {
protected:
    // The reset comes first so that nothing of an earlier test still uses the hooks or the record.
    // The folder is emptied as well, in case an earlier process with the same id left one.
    void SetUp() override {
        overlay_autocompile_reset_for_tests();
        g_pub = Published{};
        install_hooks();
        dir = fs::temp_directory_path() / ("kelvane_autocompile_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    // The autocompiler is reset before the folder goes, because the child's script and its working
    // folder are in there.
    void TearDown() override {
        overlay_autocompile_reset_for_tests();
        fs::remove_all(dir);
    }
    // Separate from SetUp because tests that reset the autocompiler between runs have to install
    // the fakes again.
    static void install_hooks() {
        OverlayAutocompileTestHooks hooks;
        hooks.clock_ms = fake_clock;
        hooks.prepare = fake_prepare;
        hooks.commit = fake_commit;
        hooks.discard = fake_discard;
        hooks.sleep_ms = no_sleep;
        overlay_autocompile_set_hooks_for_tests(hooks);
    }
    // A script file run as "sh FILE"; configured with the scratch folder.
    void configure_script(const std::string& body) {
        // Each call overwrites the same file, so a test can change the script between runs. The
        // temporary stream closes at once, which completes the file before a child can read it.
        const fs::path script = dir / "child.sh";
        std::ofstream(script) << body;
        const std::string command = "sh " + script.string();
        // Configuring prints the interpreter it found; captured here to keep it out of the test
        // output.
        testing::internal::CaptureStdout();
        overlay_autocompile_configure(command.c_str(), dir.c_str());
        testing::internal::GetCapturedStdout();
    }
    // Polls frame by frame until the run is finished (bounded).
    static void finish_run() {
        // The loop ends after 20000 polls, at least 20 seconds given the 1 ms sleeps, so a child
        // that hangs gives a failure and not an endless test.
        for (int i = 0; i < 20000 && overlay_autocompile_busy(); ++i) {
            // Counted before the poll, so a commit made inside it is noted under the new frame.
            ++g_pub.frame;
            overlay_autocompile_poll();
            if (overlay_autocompile_busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(overlay_autocompile_busy()) << "the run did not finish";
    }
    // One whole run of the script; true when it counted as failed.
    bool run_fails(const std::string& body) {
        configure_script(body);
        // Read before the start, so the result tells whether this run added a failure, whatever
        // the total was.
        const u32 fails = overlay_autocompile_counters().fails;
        EXPECT_EQ(overlay_autocompile_start(), 1);
        testing::internal::CaptureStdout();
        finish_run();
        testing::internal::GetCapturedStdout();
        return overlay_autocompile_counters().fails != fails;
    }
    fs::path dir;
};

// The prefix has to start the line, and ok, failed and skipped must be there with whole numbers.
// Further name=number pairs may follow, but one without a name, without a value or with a value
// like 2.5s spoils the whole line. Repeated blanks and tabs between fields are accepted.
TEST(OverlayAutocompileResultLine, Table) {
    struct Case {
        const char* line;
        bool valid;
        u32 ok, failed, skipped;
    } cases[] = {
        {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1", true, 3, 0, 1},
        {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1 elapsed_ms=250", true, 3, 0, 1},
        {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1 elapsed=2.5s", false, 0, 0, 0},
        {"PSX_SHARD_RESULT  ok=7 failed=2 skipped=0\tlibs=4 cache_hits=12", true, 7, 2, 0},
        {"PSX_SHARD_RESULT ok=1 failed=0", false, 0, 0, 0},
        {"PSX_SHARD_RESULT ok=1 failed=0 skipped=0 =4", false, 0, 0, 0},
        {"PSX_SHARD_RESULT ok=1 failed=0 skipped=0 name=", false, 0, 0, 0},
        {"PSX_SHARD_RESULT ok=1 failed=0 skipped=0 done", false, 0, 0, 0},
        {"PSX_SHARD_RESULT ok=1 failed=0 skipped=0x", false, 0, 0, 0},
        {" PSX_SHARD_RESULT ok=1 failed=0 skipped=0", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // 99 occurs in no row, so an output that a valid line leaves unwritten shows up.
        u32 ok = 99, failed = 99, skipped = 99;
        EXPECT_EQ(overlay_autocompile_result_line(c.line, &ok, &failed, &skipped), c.valid) << c.line;
        if (c.valid) {
            EXPECT_EQ(ok, c.ok) << c.line;
            EXPECT_EQ(failed, c.failed) << c.line;
            EXPECT_EQ(skipped, c.skipped) << c.line;
        }
    }
}

TEST_F(OverlayAutocompile, ConfigureChecksTheCommand) {
    // Longest command kept, one more character disables autocompile.
    testing::internal::CaptureStderr();
    // The name made of x characters gets a report on stdout, which is of no interest here; stderr
    // has to stay empty.
    testing::internal::CaptureStdout();
    overlay_autocompile_configure(std::string(8191, 'x').c_str(), "");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(overlay_autocompile_configured(), 1);
    overlay_autocompile_reset_for_tests();
    testing::internal::CaptureStderr();
    // One character over the limit: the command is refused as a whole and not cut, since a
    // shortened command could run something else.
    overlay_autocompile_configure(std::string(8192, 'x').c_str(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kelvane: overlay autocompile command is 8192 chars, over the 8191-char limit; autocompile DISABLED. "
              "Shorten the command (an @file for long --force-interior lists) instead of relying on truncation.\n");
    EXPECT_EQ(overlay_autocompile_configured(), 0);
    overlay_autocompile_reset_for_tests();

    // A quoted interpreter path with spaces is looked up whole.
    const fs::path spaced = dir / "my tools" / "run it";
    fs::create_directories(spaced.parent_path());
    std::ofstream(spaced) << "#!/bin/sh\n";
    // Gives the file its execute permission, so that it can count as a program.
    fs::permissions(spaced, fs::perms::owner_all);
    testing::internal::CaptureStdout();
    // Without the quotes the name would end at the first space, at "my".
    overlay_autocompile_configure(("\"" + spaced.string() + "\" --x").c_str(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kelvane: overlay autocompile interpreter: " + spaced.string() + "\n");
    EXPECT_EQ(overlay_autocompile_last_error(), nullptr);
    overlay_autocompile_reset_for_tests();

    // An existing relative recompiler is checked against the working folder.
    fs::create_directories(dir / "tools");
    // An empty file will do, because the check asks whether the path exists.
    std::ofstream(dir / "tools" / "x") << "";
    testing::internal::CaptureStdout();
    overlay_autocompile_configure("sh --recompiler=tools/x", dir.c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(overlay_autocompile_last_error(), nullptr);
    overlay_autocompile_reset_for_tests();

    // Two problems: both printed, the first kept.
    testing::internal::CaptureStdout();
    // The interpreter and both option paths are missing, and each gets its own message. The
    // relative tools/y is resolved against the working folder, while /abs/inc is reported
    // unchanged. One option is written with an equals sign and the other with a space, so both
    // forms are covered.
    overlay_autocompile_configure("no-such-interpreter-kv script.py --recompiler=tools/y --runtime-include /abs/inc",
                                  dir.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string resolved = (dir / "tools/y").string();
    EXPECT_EQ(out, "kelvane: overlay autocompile interpreter 'no-such-interpreter-kv' does not resolve on PATH — every "
                   "compile run will fail.\n"
                   "kelvane: WARNING: overlay autocompile --recompiler \"tools/y\" does not exist (resolved to \"" +
                       resolved +
                       "\").\n  Every overlay compile will fail and execution will stay in the interpreter.\n"
                       "  Query the debug server's autocompile_status (\"degraded_reason\") to see this without a "
                       "console.\n"
                       "kelvane: WARNING: overlay autocompile --runtime-include \"/abs/inc\" does not exist (resolved "
                       "to \"/abs/inc\").\n  Every overlay compile will fail and execution will stay in the "
                       "interpreter.\n  Query the debug server's autocompile_status (\"degraded_reason\") to see "
                       "this without a console.\n");
    // Of the problems printed, the interpreter's is the one kept for later queries.
    ASSERT_NE(overlay_autocompile_last_error(), nullptr);
    EXPECT_STREQ(overlay_autocompile_last_error(),
                 "overlay autocompile interpreter \"no-such-interpreter-kv\" does not resolve on PATH; every compile "
                 "run will fail and overlay execution will stay in the interpreter.");
    EXPECT_EQ(overlay_autocompile_configured(), 1) << "the checks only report";
}

TEST_F(OverlayAutocompile, PublishedLibrariesAreCommittedOnePerFrame) {
    // Besides three good paths the script prints an announcement without a path and a noise line,
    // both to be ignored, and one line ending in CRLF, whose carriage return must not become part
    // of the path.
    configure_script("echo 'PSX_SHARD_PUBLISHED /c/a.so'\n"
                     "echo 'PSX_SHARD_PUBLISHED '\n"
                     "echo 'noise line'\n"
                     "printf 'PSX_SHARD_PUBLISHED /c/b.so\\r\\n'\n"
                     "echo 'PSX_SHARD_PUBLISHED /c/c.so'\n"
                     "echo 'PSX_SHARD_RESULT ok=3 failed=0 skipped=1 elapsed_ms=250'\n");
    ASSERT_EQ(overlay_autocompile_start(), 1);
    // Checked before the first poll: a run stays busy until a poll has collected it, even if the
    // child has already ended.
    EXPECT_EQ(overlay_autocompile_busy(), 1);
    EXPECT_EQ(overlay_autocompile_start(), 0) << "one run at a time";
    finish_run();
    EXPECT_EQ(g_pub.committed, (std::vector<std::string>{"/c/a.so", "/c/b.so", "/c/c.so"}));
    // Needed before the indexing below.
    ASSERT_EQ(g_pub.commit_frames.size(), 3u);
    // Strictly rising frames show that no poll committed two libraries, which spreads the cost of
    // loading over several frames.
    EXPECT_LT(g_pub.commit_frames[0], g_pub.commit_frames[1]);
    EXPECT_LT(g_pub.commit_frames[1], g_pub.commit_frames[2]);
    const OverlayAutocompileCounters c = overlay_autocompile_counters();
    EXPECT_EQ(c.runs, 1u);
    EXPECT_EQ(c.fails, 0u);
    EXPECT_EQ(c.consecutive_fails, 0u);
    EXPECT_EQ(c.retry_deadline_ms, 0u);
    EXPECT_EQ(c.last_exit, 0);
    EXPECT_EQ(c.rescans, 4u) << "three commits and the finished run";
    // Prepared libraries don't pile up: the next one is not made ready while one still waits for
    // its commit.
    EXPECT_EQ(c.ready_highwater, 1u);
    EXPECT_TRUE(c.result_seen);
    EXPECT_EQ(c.shard_ok, 3u);
    EXPECT_EQ(c.shard_skipped, 1u);
}

TEST_F(OverlayAutocompile, WhatFailsARun) {
    // With the three characters of "/c/" in front this makes a path of 768; dropping one character
    // gives 767, the longest that is accepted.
    const std::string long_path(768 - 3, 'p');
    struct Case {
        const char* what;
        std::string script;
        bool fails;
    } cases[] = {
        {"result without its line feed (an unfinished line)", "printf 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n",
         true},
        {"invalid result only", "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0 elapsed=2.5s'\n", true},
        {"invalid result, then a valid one",
         "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0 elapsed=2.5s'\n"
         "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n",
         false},
        {"no result line", "echo hello\n", true},
        {"non-zero exit", "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'; exit 3\n", true},
        {"failed modules", "echo 'PSX_SHARD_RESULT ok=1 failed=2 skipped=0'\n", true},
        {"a 768-character path", "echo 'PSX_SHARD_PUBLISHED /c/" + long_path + "'\necho 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n",
         true},
        {"a 767-character path", "echo 'PSX_SHARD_PUBLISHED /c/" + long_path.substr(1) + "'\necho 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n",
         false},
        {"a 2000-character line", "head -c 2000 /dev/zero | tr '\\0' a; echo\necho 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n",
         true},
        {"an unfinished last line", "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'; printf tail\n", true},
        {"a library that cannot be prepared",
         "echo 'PSX_SHARD_PUBLISHED /c/unprepared.so'\necho 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n", true},
        {"a commit that registers nothing",
         "echo 'PSX_SHARD_PUBLISHED /c/unregistered.so'\necho 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n", true},
        {"a commit refused while loading is frozen",
         "echo 'PSX_SHARD_PUBLISHED /c/frozen.so'\necho 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n", false},
    };
    // A failed run sets a back-off deadline, and the fake clock doesn't move here. Without the
    // reset the next case's start would be refused.
    for (const Case& c : cases) {
        overlay_autocompile_reset_for_tests();
        install_hooks();
        EXPECT_EQ(run_fails(c.script), c.fails) << c.what;
    }
    // The last case's counters: the refused commit still counted a rescan.
    EXPECT_EQ(overlay_autocompile_counters().rescans, 2u);
    // A result line without its line feed is not read live but found in the
    // output tail at the end.
    overlay_autocompile_reset_for_tests();
    install_hooks();
    // The run counts as failed, yet its counts are still taken from the tail and reported.
    run_fails("printf 'PSX_SHARD_RESULT ok=4 failed=0 skipped=2'\n");
    EXPECT_TRUE(overlay_autocompile_counters().result_seen);
    EXPECT_EQ(overlay_autocompile_counters().shard_ok, 4u);
    EXPECT_EQ(overlay_autocompile_counters().shard_skipped, 2u);
    // Prepare's three attempts: two retries, one give-up.
    overlay_autocompile_reset_for_tests();
    install_hooks();
    EXPECT_TRUE(run_fails("echo 'PSX_SHARD_PUBLISHED /c/unprepared.so'\n"));
    EXPECT_EQ(overlay_autocompile_counters().retries, 2u);
    EXPECT_EQ(overlay_autocompile_counters().given_up, 1u);
    // Failed counts add up across runs with a result line.
    overlay_autocompile_reset_for_tests();
    install_hooks();
    run_fails("echo 'PSX_SHARD_RESULT ok=0 failed=2 skipped=0'\n");
    // Moves the clock past the back-off of the first failure, which would otherwise block the
    // second start.
    g_pub.now_ms += 10000;
    run_fails("echo 'PSX_SHARD_RESULT ok=0 failed=3 skipped=0'\n");
    // 2 from the first run and 3 from the second.
    EXPECT_EQ(overlay_autocompile_counters().shard_fail_total, 5u);
}

TEST_F(OverlayAutocompile, FailuresBackOffAndWarnOnce) {
    configure_script("echo 'compiler said no'; exit 1\n");
    // The wait doubles with each failure in a row, beginning at one second.
    const u64 expected_delay[] = {1000, 2000, 4000, 8000};
    std::string output[4];
    for (int run = 0; run < 4; ++run) {
        ASSERT_EQ(overlay_autocompile_start(), 1) << "run " << run;
        testing::internal::CaptureStdout();
        finish_run();
        output[run] = testing::internal::GetCapturedStdout();
        const OverlayAutocompileCounters c = overlay_autocompile_counters();
        EXPECT_EQ(c.consecutive_fails, static_cast<u32>(run + 1));
        // The deadline counts from the time at which the run was collected, and the fake clock has
        // not moved since then.
        EXPECT_EQ(c.retry_deadline_ms, g_pub.now_ms + expected_delay[run]) << "run " << run;
        // Stops one millisecond short to see the start refused. The last millisecond then puts the
        // clock on the deadline itself, where the next round's start must succeed.
        g_pub.now_ms += expected_delay[run] - 1;
        EXPECT_EQ(overlay_autocompile_start(), 0) << "before the deadline";
        g_pub.now_ms += 1;
    }
    // Silent for two failures, one warning at the third and silence again at the fourth, so a
    // broken setup doesn't fill the console.
    EXPECT_EQ(output[0] + output[1], "");
    const std::string& third_output = output[2];
    const std::string& fourth_output = output[3];
    EXPECT_EQ(third_output, "kelvane: WARNING: overlay autocompile has failed 3 consecutive runs (last exit 1).\n"
                            "  Nothing is being compiled to native code, so overlay execution stays in the "
                            "interpreter and\n  frame times will be far worse than this build is capable of.\n"
                            "  Check [runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve "
                            "from the\n  process working directory, and the recompiler and tools/compile_overlays.py "
                            "it names must exist.\n  Last compiler output:\ncompiler said no\n");
    EXPECT_EQ(fourth_output, "");
    ASSERT_NE(overlay_autocompile_last_error(), nullptr);
    // The kept reason has the same content as the warning but leaves out the compiler's output.
    EXPECT_STREQ(overlay_autocompile_last_error(),
                 "overlay autocompile failed 3 consecutive runs (last exit 1); nothing is being compiled to native "
                 "code, so overlay execution stays in the interpreter. Check [runtime] overlay_autocompile_cmd in "
                 "game.toml: every path in it must resolve from the process working directory.");
    // A good run clears the back-off.
    configure_script("echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n");
    // Accepted because the loop above left the clock on the fourth deadline.
    ASSERT_EQ(overlay_autocompile_start(), 1);
    finish_run();
    EXPECT_EQ(overlay_autocompile_counters().consecutive_fails, 0u);
    EXPECT_EQ(overlay_autocompile_counters().retry_deadline_ms, 0u);
}

TEST_F(OverlayAutocompile, StartIsRefusedWhileARunIsDoneButNotCollected) {
    configure_script("echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n");
    ASSERT_EQ(overlay_autocompile_start(), 1);
    // Waits on the counters and makes no poll, since a poll would collect the run and end the
    // state being tested.
    for (int i = 0; i < 10000 && overlay_autocompile_counters().state != 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(overlay_autocompile_counters().state, 2);
    // Starting now would overwrite a result that nobody has collected yet.
    EXPECT_EQ(overlay_autocompile_start(), 0);
    EXPECT_EQ(overlay_autocompile_counters().runs, 1u);
    // This poll takes the result and returns the state to idle, 0.
    overlay_autocompile_poll();
    EXPECT_EQ(overlay_autocompile_counters().state, 0);
}

TEST_F(OverlayAutocompile, StatusJsonText) {
    // The shell's printf turns the octal escapes into the three UTF-8 bytes of a dash. The line
    // also holds a carriage return, quotes and a tab, to exercise the escaping.
    configure_script("printf 'one\\r\\ntwo \\342\\200\\224 \"q\"\\tx\\n'; exit 2\n");
    ASSERT_EQ(overlay_autocompile_start(), 1);
    testing::internal::CaptureStdout();
    finish_run();
    testing::internal::GetCapturedStdout();
    char json[4096];
    const int length = overlay_autocompile_status_json(json, sizeof json);
    const std::string expected =
        "{\"degraded\":0,\"degraded_reason\":\"\",\"configured\":1,\"state\":\"idle\",\"runs\":1,\"fails\":1,"
        "\"rescans\":1,\"last_exit\":2,\"consecutive_fails\":1,\"retry_ms\":1000,\"shard_ok\":0,\"shard_fail\":0,"
        "\"shard_skipped\":0,\"shard_fail_total\":0,\"shard_result_seen\":0,\"publish_ready\":0,"
        "\"publish_ready_highwater\":0,\"publish_preparing\":0,\"publish_prepare_count\":0,"
        "\"publish_prepare_fail\":0,\"publish_prepare_retry\":0,\"publish_prepare_giveup\":0,"
        "\"publish_prepare_total_us\":0,\"publish_prepare_max_us\":0,\"publish_prepare_last_us\":0,"
        "\"output_tail\":\"one\\ntwo \\u00e2\\u0080\\u0094 \\\"q\\\"\\tx\\n\"}";
    EXPECT_EQ(std::string(json), expected);
    EXPECT_EQ(length, static_cast<int>(expected.size()));
    // Cut to a small buffer, the full length is still answered.
    char small[16];
    // Sixteen bytes hold 15 characters and the terminating zero, while the return value stays the
    // length of the whole report.
    EXPECT_EQ(overlay_autocompile_status_json(small, sizeof small), length);
    EXPECT_EQ(std::string(small), expected.substr(0, 15));
}

// Whether a process is gone (or only waits to be reaped).
bool gone(pid_t pid) {
    // Linux keeps a process's state in this file. If it can't be read, the process no longer
    // exists.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The program name stands in parentheses and may itself contain a closing one, so the last is
    // searched for. The state letter follows after one space, and Z marks a process that has ended
    // but is not yet reaped.
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

TEST_F(OverlayAutocompile, StopLeavesNoProcessOfTheGroup) {
    const fs::path pids = dir / "pids";
    // The shell writes its own id and that of its background sleep to a temporary name and then
    // renames it, so the test can't see a half-written file. The final wait keeps the shell alive
    // until it is stopped.
    configure_script("sleep 30 &\necho $$ $! > " + pids.string() + ".tmp\nmv " + pids.string() + ".tmp " +
                     pids.string() + "\nwait\n");
    ASSERT_EQ(overlay_autocompile_start(), 1);
    for (int i = 0; i < 10000 && !fs::exists(pids); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Zero stays in place if the file is missing or short, and the assertions below catch that.
    pid_t child = 0, grandchild = 0;
    std::ifstream(pids) >> child >> grandchild;
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    // Shows that the sleep was running before the stop; otherwise its absence afterwards would
    // prove nothing.
    EXPECT_FALSE(gone(grandchild));
    overlay_autocompile_stop();
    EXPECT_EQ(overlay_autocompile_busy(), 0);
    bool all_gone = false;
    // A kill signal takes effect with some delay, so the processes get time to disappear.
    for (int i = 0; i < 5000 && !all_gone; ++i) {
        all_gone = gone(child) && gone(grandchild);
        if (!all_gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(all_gone);
    // A child ended by a signal is reported the way a shell does it: 128 plus the signal number,
    // here 128 + 9 = 137.
    EXPECT_EQ(overlay_autocompile_counters().last_exit, 128 + SIGKILL);
}

// The program killed outright (kill -KILL, nothing of it runs again): its
// compile child and what that started end with it.
TEST_F(OverlayAutocompile, AKilledProgramLeavesNoProcessOfTheGroup) {
    const fs::path pids = dir / "pids";
    // The fork plays the part of the program that uses the autocompiler, while the test process
    // watches from outside and outlives it.
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        configure_script("sleep 137 &\necho $$ $! > " + pids.string() + ".tmp\nmv " + pids.string() + ".tmp " +
                         pids.string() + "\nwait\n");
        // Leaves at once, so the forked copy runs neither the rest of the tests nor the fixture's
        // clean-up. The id file then stays missing, and the parent's assertions fail.
        if (overlay_autocompile_start() != 1) std::_Exit(3);
        // Does nothing more on its own, so the compile child can't end through a poll or a regular
        // stop.
        for (;;) ::pause();
    }
    for (int i = 0; i < 10000 && !fs::exists(pids); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pid_t child = 0, grandchild = 0;
    std::ifstream(pids) >> child >> grandchild;
    ::kill(program, SIGKILL);
    // The killed program is reaped before the first assertion, so a failing test leaves no zombie
    // behind.
    int status = 0;
    ::waitpid(program, &status, 0);
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    bool all_gone = false;
    for (int i = 0; i < 5000 && !all_gone; ++i) {
        all_gone = gone(child) && gone(grandchild);
        if (!all_gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(all_gone);
    // If the guarantee doesn't hold, the test ends the survivors itself, so that the sleep doesn't
    // outlast it.
    if (!all_gone) {
        ::kill(child, SIGKILL);
        ::kill(grandchild, SIGKILL);
    }
}

TEST(OverlayAutocompileFuzz, OutputReaderKeepsItsBounds) {
    // Lines of mixed lengths (around the 1023-character buffer and the
    // 767-character path), line ends LF, CRLF or lone CR, cut into blocks at
    // random; an independent split of the same bytes says what the reader
    // must announce and drop.
    FuzzLoop loop(300, 5959);
    // Seeded from the loop, so a failing run can be repeated with the same bytes.
    std::mt19937 rng(loop.seed());
    while (loop.next()) {
        // Also drops the unfinished line and the tail of the round before; the model below knows
        // nothing of either.
        overlay_autocompile_reset_for_tests();
        std::string bytes;
        const int lines = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < lines; ++i) {
            // The prefix has 20 characters, so 1003 gives a line of 1023, the longest one kept,
            // and 1004 gives the first that is too long. 766 to 768 lie around the path limit.
            static const size_t lengths[] = {0, 1, 766, 767, 768, 1002, 1003, 1004, 1023, 1024, 2000};
            const size_t length = lengths[rng() % (sizeof lengths / sizeof lengths[0])];
            std::string line = rng() % 2 ? "PSX_SHARD_PUBLISHED " : "";
            for (size_t k = 0; k < length; ++k) line += static_cast<char>('a' + rng() % 26);
            // Replaces a character and adds none. As carriage returns are dropped, a path of 768
            // can shrink to 767 this way and become acceptable. One that lands inside the prefix
            // spoils it.
            if (rng() % 5 == 0 && !line.empty()) line[rng() % line.size()] = '\r';
            const unsigned end = rng() % 3;
            // With no line end the next line is joined to this one, and at the end of the input
            // the line stays unfinished.
            bytes += line + (end == 0 ? "\n" : end == 1 ? "\r\n" : "");
        }
        // The model: carriage returns removed, split at line feeds.
        std::vector<std::string> expected;
        std::string clean;
        for (char c : bytes)
            if (c != '\r') clean += c;
        size_t at = 0;
        while (true) {
            // Text after the last line feed is an unfinished line and must not be announced.
            const size_t lf = clean.find('\n', at);
            if (lf == std::string::npos) break;
            const std::string line = clean.substr(at, lf - at);
            at = lf + 1;
            static const std::string prefix = "PSX_SHARD_PUBLISHED ";
            // An overlong line or path is dropped whole and not shortened, and an announcement
            // with nothing after the prefix is dropped too.
            if (line.size() <= 1023 && line.rfind(prefix, 0) == 0 && line.size() > prefix.size() &&
                line.size() - prefix.size() <= 767)
                expected.push_back(line.substr(prefix.size()));
        }
        std::vector<std::string> announced;
        size_t pos = 0;
        while (pos < bytes.size()) {
            // Blocks of 1 to 1024 bytes can split a line anywhere, even inside the prefix or
            // between CR and LF, so the reader has to carry its state from one call to the next.
            const size_t block = std::min<size_t>(bytes.size() - pos, 1 + rng() % 1024);
            for (std::string& p : overlay_autocompile_feed_for_tests(bytes.data() + pos, block))
                announced.push_back(std::move(p));
            pos += block;
        }
        ASSERT_EQ(announced, expected);
        // The tail keeps the raw bytes, carriage returns included, up to the last 8192. Six long
        // lines come to about 12000 bytes, so both a full and a partly filled tail can occur; the
        // min keeps the subtraction from wrapping for short inputs.
        const std::string tail = overlay_autocompile_output_tail();
        ASSERT_EQ(tail, bytes.substr(bytes.size() - std::min<size_t>(bytes.size(), 8192)));
    }
    overlay_autocompile_reset_for_tests();
}

}  // namespace overlay_autocompile_test
