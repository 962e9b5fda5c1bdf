// Child processes: separate streams, exit status and signals, the child's
// own environment, the output limit and a program that cannot run.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Runs real children, mostly small /bin/sh scripts, and checks what is reported about them.
// process_run waits for the child and returns output, status and signal in one result.
// process_spawn leaves it running and hands back a pid and a pipe, so the test reads the pipe to
// its end and then collects the exit code. Both take the same ProcessOptions, and both report a
// program that cannot start through their result, with an error text.
ProcessResult shell(const std::string& script, const ProcessOptions& options = {}) {
    return process_run({"/bin/sh", "-c", script}, options);
}

TEST(Process, CollectsBothStreamsAndTheStatus) {
    const ProcessResult r = shell("echo out; echo err >&2; echo more; exit 3");
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "out\nmore\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(Process, MergedStreamsKeepTheirOrder) {
    ProcessOptions merged;
    // Both streams share one pipe, so text arrives in the order it was written; two pipes would
    // lose the order between them.
    merged.merge_stderr = true;
    const ProcessResult r = shell("echo one; echo two >&2; echo three", merged);
    EXPECT_EQ(r.out, "one\ntwo\nthree\n");
    EXPECT_EQ(r.err, "");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotStall) {
    // More than a pipe holds on each stream, written in turns.
    const ProcessResult r = shell("i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789; "
                                  "echo abcdefghijabcdefghijabcdefghijabcdefghij >&2; i=$((i+1)); done");
    EXPECT_EQ(r.exit_status, 0);
    // 40 characters and a newline make 41 bytes, so each stream carries 82000, above Linux's usual
    // 65536-byte pipe. Reading one stream to its end before the other would leave the child
    // blocked.
    EXPECT_EQ(r.out.size(), 2000u * 41);
    EXPECT_EQ(r.err.size(), 2000u * 41);

    ProcessOptions limited;
    // The child writes 17 bytes with the newline; the first 10 are kept.
    limited.output_limit = 10;
    limited.discard_stderr = true;
    const ProcessResult cut = shell("echo 0123456789abcdef; echo err >&2", limited);
    EXPECT_EQ(cut.out, "0123456789");
    EXPECT_EQ(cut.err, "");
}

TEST(Process, TheChildGetsItsOwnEnvironment) {
    ::setenv("KELVANE_PROCESS_KEEP", "kept", 1);
    ::setenv("KELVANE_PROCESS_DROP", "dropped", 1);
    ProcessOptions options;
    options.set_env = {"KELVANE_PROCESS_NEW=new value", "KELVANE_PROCESS_KEEP=replaced"};
    options.unset_env = {"KELVANE_PROCESS_DROP"};
    // The form ${NAME-unset} prints "unset" only if the variable is absent, not if it is empty, so
    // this proves removal.
    const ProcessResult r =
        shell("echo \"$KELVANE_PROCESS_NEW|$KELVANE_PROCESS_KEEP|${KELVANE_PROCESS_DROP-unset}\"", options);
    EXPECT_EQ(r.out, "new value|replaced|unset\n");
    EXPECT_STREQ(std::getenv("KELVANE_PROCESS_KEEP"), "kept") << "our own environment is untouched";
    EXPECT_EQ(std::getenv("KELVANE_PROCESS_NEW"), nullptr);
    ::unsetenv("KELVANE_PROCESS_KEEP");
    ::unsetenv("KELVANE_PROCESS_DROP");
}

TEST(Process, TheChildRunsInItsOwnWorkingFolder) {
    ProcessOptions options;
    options.working_dir = "/";
    EXPECT_EQ(shell("pwd", options).out, "/\n");
    // A folder that cannot be entered counts as a failed start, and the error names the folder.
    options.working_dir = "/nonexistent/folder";
    const ProcessResult missing = shell("pwd", options);
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.error.find("(working folder /nonexistent/folder)"), std::string::npos) << missing.error;
}

TEST(Process, SignalsAndProgramsThatCannotRun) {
    const ProcessResult killed = shell("kill -TERM $$");
    EXPECT_TRUE(killed.started);
    // A child ended by a signal has no exit code, so -1 stands in its place and the signal is
    // reported separately.
    EXPECT_EQ(killed.exit_status, -1);
    EXPECT_EQ(killed.signal, SIGTERM);

    const ProcessResult missing = process_run({"/nonexistent/program"});
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.error.find("cannot run /nonexistent/program"), std::string::npos) << missing.error;
    EXPECT_FALSE(process_run({}).started);
}

TEST(Process, ArgumentsReachTheChildUnchanged) {
    // The argument after the script becomes $0, so "$@" begins at "a b". printf repeats its format
    // per argument, and the empty last one accounts for the second bar at the end.
    const ProcessResult r = process_run({"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "*", ""});
    EXPECT_EQ(r.out, "a b|$HOME|*||");
}

// A child left running: its folder, its own variables, both streams on one
// pipe, a lowered priority, its exit code, and 128 + the signal that ends it.
std::string spawned_output(int fd) {
    // Reading ends once no process holds the write end, so this blocks until the child and any
    // descendants sharing the pipe are done. It also closes fd, so the caller must not use it
    // again.
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

TEST(Process, SpawnedChildRunsWhereAndAsAsked) {
    ProcessOptions options;
    options.set_env = {"KELVANE_SPAWN_VALUE=v 1"};
    options.merge_stderr = true;
    // With no input to wait for, `read x` meets end of file at once and the script goes on to
    // print "eof".
    options.null_stdin = true;
    options.working_dir = "/";
    const ProcessChild child = process_spawn(
        {"/bin/sh", "-c", "pwd; echo \"$KELVANE_SPAWN_VALUE\" >&2; nice; read x || echo eof; exit 7"}, options, 5);
    ASSERT_GT(child.pid, 0) << child.error;
    errno = 0;
    const int ours = ::getpriority(PRIO_PROCESS, 0);
    // The 5 is added to our own nice value and capped at 19: from 0 the child reports 5, from 17
    // it reports 19.
    EXPECT_EQ(spawned_output(child.out_fd), "/\nv 1\n" + std::to_string(std::min(ours + 5, 19)) + "\neof\n");
    EXPECT_EQ(process_wait_exit(child.pid), 7);

    const ProcessChild sleeper = process_spawn({"/bin/sh", "-c", "sleep 30"}, options);
    ASSERT_GT(sleeper.pid, 0);
    // The whole group is killed because the shell may run sleep as its own child; a surviving
    // sleep would hold the pipe open and stall the read below for up to 30 seconds.
    process_kill_group(sleeper.pid);
    EXPECT_EQ(spawned_output(sleeper.out_fd), "");
    EXPECT_EQ(process_wait_exit(sleeper.pid), 128 + SIGKILL);

    const ProcessChild missing = process_spawn({"/nonexistent/program"}, options);
    EXPECT_EQ(missing.pid, -1);
    EXPECT_NE(missing.error.find("cannot run /nonexistent/program"), std::string::npos) << missing.error;
}

}  // namespace
