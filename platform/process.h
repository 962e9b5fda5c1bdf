// Child processes: a program run with an argument vector (never through a
// shell), in its own process group, its standard output and error collected
// through pipes, and waited for.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct ProcessOptions {
    // Variables for the child as "NAME=value", added to (or replacing those
    // of) this process's environment, which is itself left alone.
    std::vector<std::string> set_env;
    // Variables the child does not inherit.
    std::vector<std::string> unset_env;
    // Discard a stream instead of collecting it.
    bool discard_stdout = false;
    bool discard_stderr = false;
    // Standard error into the same pipe as standard output, in the order the
    // child writes them ("2>&1"); `err` stays empty.
    bool merge_stderr = false;
    // Bytes kept of each stream; the rest is read and dropped.
    size_t output_limit = static_cast<size_t>(-1);
    // Standard input from /dev/null instead of this process's.
    bool null_stdin = false;
    // The child gets no descriptor of this process beyond its three streams.
    bool close_other_fds = false;
    // The child's working folder; empty: this process's.
    std::string working_dir;
    // process_spawn only: the child's whole process group ends with this
    // process, however this process ends (a kill, a crash, an exit). The
    // child is started by a small keeper process that leads the group, asks
    // for a parent-death signal before it starts the program and then kills
    // its group when that signal comes; the program itself also gets one,
    // in case the keeper goes first. The parent of both signals is the
    // thread that spawns, so spawn from a thread that lives as long as the
    // run.
    bool end_with_parent = false;
    // Milliseconds the child may run; at the limit its whole process group is
    // killed. 0: no limit.
    unsigned time_limit_ms = 0;
};

struct ProcessResult {
    bool started = false;  // false: the program could not be run (error says why)
    int exit_status = -1;  // the exit status; -1 when it did not exit normally
    int signal = 0;        // the signal that ended it, else 0
    long peak_resident_kib = 0;  // the child's largest resident set, in KiB
    bool timed_out = false;      // killed at the time limit
    int error_number = 0;        // errno of a program that could not be run
    std::string out;
    std::string err;
    std::string error;
};

// Runs argv[0] (a path; the PATH is not searched) with the arguments and
// waits for it.
ProcessResult process_run(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child left running: its output read by the caller through `out_fd`.
struct ProcessChild {
    int pid = -1;     // also its process group's id; -1: not started (error says why)
    int out_fd = -1;  // read end of the pipe carrying its standard output (and error, when merged)
    int error_number = 0;
    std::string error;
};

// Starts argv[0] (a path; the PATH is not searched) in a process group of its
// own, in the options' working folder, with its scheduling priority lowered
// by `nice_increment` steps. Standard output (and error with merge_stderr;
// discarded otherwise) go to one pipe; the caller reads `out_fd` to its end,
// closes it and reaps the child with process_wait_exit.
ProcessChild process_spawn(const std::vector<std::string>& argv, const ProcessOptions& options,
                           int nice_increment = 0);
// Kills the whole process group (the child and whatever it started).
void process_kill_group(int pid);
// Kills the group of every end_with_parent child not yet waited for; safe
// in a signal handler. The fatal and crash paths call it.
void process_kill_bound_groups();
// Waits for the child to end: its exit code, 128 + the signal that killed it,
// or -1 when it cannot be waited for.
int process_wait_exit(int pid);

// The full path of the first executable file of that name in a folder of
// PATH; empty when there is none.
std::string process_find_on_path(const char* program);
