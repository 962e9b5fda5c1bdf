// The id of a process that has ended (a child forked and reaped at once), for
// tests of files named after the process that wrote them.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

inline long ended_process_id() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}
