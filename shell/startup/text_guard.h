// The text image guard: registers the game's executable as loaded (its bytes
// after the 2048-byte header) as the reference copy that compiled code is
// validated against, from the local executable or else from the disc.
#pragma once

#include "kelvane/types.h"

#include <string>

// Tries the local executable, then the disc's (the local file's name, else
// the one SYSTEM.CNF boots). A source arms the guard only when it reads
// whole, is no larger than a PS-X EXE can be, and the compiled game module
// accepts it at `load_address` as the program it was compiled from; the
// accepted executable's entry point becomes the game's entry. A source the
// module refuses gets one line saying why, and the next source is tried.
// Prints one line at the end: armed (and from where) or NOT armed.
void shell_arm_text_guard(const std::string& local_exe, u32 load_address, const std::string& mount_path);

// The file SYSTEM.CNF boots: the text after the first "cdrom:" (any case)
// and its slashes, up to a NUL, tab, line end, space or ';' (at most 65
// characters), without its folders; "" when there is none.
std::string shell_boot_file_name(const std::string& system_cnf);

// Forgets the registered image and the game's entry point (tests, and before
// a new guard).
void shell_text_guard_reset();
