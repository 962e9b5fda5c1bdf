// What the crash reports need of the host: signal installation on an
// alternate stack, each thread's stack bounds, a map of the loaded modules,
// and files written whole under a temporary name. Everything but the set-up
// calls is async-signal-safe: no heap, no stdio, no locks.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

using CrashSignalAction = void (*)(int, siginfo_t*, void*);

// Installs `action` for `signal_number` (SA_SIGINFO, plus SA_ONSTACK when
// `on_alt_stack`), with every other signal this module handles blocked while
// it runs. False when the system refuses.
bool crash_platform_handle(int signal_number, CrashSignalAction action, bool on_alt_stack);
// Puts back every action crash_platform_handle replaced (tests).
void crash_platform_restore_all();
// Puts the default action back, unblocks the signal and raises it again on the
// calling thread. Returns only when the default action ignores the signal.
void crash_platform_reraise_default(int signal_number);

// Called at the start of every thread the runtime starts (and by the handler
// installation for the main thread): gives the thread an alternate signal
// stack and caches its stack bounds. Idempotent per thread.
void crash_platform_thread_enter();
// The calling thread's stack, cached by crash_platform_thread_enter; false
// (and nothing written) on a thread that never entered.
bool crash_platform_stack_bounds(uintptr_t* low, uintptr_t* high);

// The module map, taken with dl_iterate_phdr: each loaded object's load base,
// the span of its executable segments and its file name. Taken at the
// handlers' installation and again after every dlopen.
void crash_platform_refresh_modules();
struct CrashModule {
    uintptr_t base;     // load address (the ELF's first segment's start)
    uintptr_t text_lo;  // executable PT_LOAD segment(s), absolute
    uintptr_t text_hi;
    const char* name;  // full file name; the executable's own is /proc/self/exe's target
};
// The module whose mapped segments hold `address`; false when none does.
bool crash_platform_module_of(uintptr_t address, CrashModule* out);
// True when `address` lies in an executable segment of a mapped module.
bool crash_platform_in_text(uintptr_t address);
// The executable's own module (its executable segment taken as ".text").
bool crash_platform_executable(CrashModule* out);

// Opens a fresh temporary file for `final_name` in the working directory:
// "<final_name>.<pid>.<sequence>.tmp" (the pattern of fs_temp_name), created
// with O_EXCL|O_NOFOLLOW after any old one is removed (a link planted there
// is removed, never followed). -1 on failure.
int crash_platform_open_temp(const char* final_name, char* temp_name, size_t temp_size);
// Closes `fd` (after fsync when `sync`) and renames the temporary file over
// `final_name`, which replaces a link instead of following it. On any failure
// the temporary file is removed and false returned.
bool crash_platform_commit(int fd, const char* temp_name, const char* final_name, bool sync);
// Removes a temporary file after a failed write (closes `fd` when >= 0).
void crash_platform_discard(int fd, const char* temp_name);
// write() until all is written or an error; false on error.
bool crash_platform_write_all(int fd, const void* data, size_t size);
