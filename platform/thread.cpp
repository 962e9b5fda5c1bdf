/*
 * Sets the calling thread's name and moves its nice value by one step, leaving other threads
 * alone.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

void thread_set_name(const char* name) {
    char shortened[16] = {};
    // Linux takes 16 bytes with the terminator and refuses longer names, so the last byte stays
    // zero.
    std::strncpy(shortened, name, sizeof shortened - 1);
    pthread_setname_np(pthread_self(), shortened);
}

namespace {

// On Linux a nice value set for a thread id applies to that thread only.
void thread_nudge_nice(int step) {
    const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
    // A nice value of -1 is valid, so only errno tells it from a failure.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (errno != 0) return;
    const int wanted = current + step;
    if (wanted < -20 || wanted > 19) return;
    (void)setpriority(PRIO_PROCESS, tid, wanted);
}

}  // namespace

void thread_set_background_priority() { thread_nudge_nice(1); }

void thread_set_above_normal_priority() { thread_nudge_nice(-1); }
