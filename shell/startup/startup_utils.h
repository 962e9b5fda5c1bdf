// Start-up utilities of the shell: the executable's folder and paths around
// it, titled messages to the player, the window icon, the OpenGL context
// attributes and the reset of the shell's per-run state.
#pragma once

#include "kelvane/types.h"

#include <filesystem>
#include <string>
#include <vector>

struct HostWindow;

// The executable's folder, in which every file "beside the executable" is
// found; never empty (at worst "."). The first rule that gives a folder wins:
// the running program's own file (/proc/self/exe); $APPIMAGE, made absolute;
// argv0 (the first program argument, may be null), made absolute; ".".
std::filesystem::path shell_exe_dir(const char* argv0);

// Tests: makes shell_exe_dir (and the icon's folder) answer `dir`; an empty
// path restores the real answer.
void shell_exe_dir_set_for_tests(const std::filesystem::path& dir);
// Tests: pretends the system cannot name the running program, so the later
// rules answer.
void shell_exe_dir_ignore_program_for_tests(bool ignore);
// Tests: drops both seams and forgets the icon path.
void shell_startup_utils_reset_for_tests();

// The nearest folder, from `start` (a file's own folder when it is a file)
// upwards, in which `rel` exists; empty when none does.
std::filesystem::path shell_find_in_ancestors(const std::filesystem::path& start, const std::filesystem::path& rel);

// A configured path (game.toml, a disc): as given when it exists, else beside
// the executable, else in the nearest ancestor of the executable's folder
// that holds it; always absolute; empty when nothing was found (or the text
// is empty, or an absolute path does not exist).
std::filesystem::path shell_resolve_config_path(const std::string& text, const char* argv0);

// A stored path made absolute against the executable's folder; an empty one
// stays empty.
std::filesystem::path shell_join_to_exe_dir(const char* argv0, const std::filesystem::path& stored);

enum class ShellMessageKind { Warning, Information };

// Every titled message to the player: "<title>: <body>" on standard error,
// and, unless headless or the window is hidden, a modal message box.
void shell_message_box(ShellMessageKind kind, const std::string& title, const std::string& body);
// The message's line alone, for a message that must not wait for the player.
void shell_message_print(const std::string& title, const std::string& body);

// The window icon kelvane.png (assets/ beside the executable, beside it, or
// ../assets/), found once per process; "" when there is none.
std::string shell_window_icon_path(const char* argv0);
// The whole file, of 1 to `limit` bytes: false with the reason in *error
// otherwise.
bool shell_read_file(const std::string& path, size_t limit, std::vector<u8>* out, std::string* error);
// Sets the window's icon from that file; an unreadable or undecodable file
// leaves the default icon.
void shell_set_window_icon(HostWindow* window, const char* argv0);

// The OpenGL context attributes, set before a GL window is created: core
// profile 3.3, double buffered, 8 stencil bits.
void shell_gl_attributes();

// Clears the shell's per-run state before a BIOS is activated.
void shell_reset_run_state();
