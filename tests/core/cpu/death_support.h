// Fatal paths in a child process that runs in a fresh temporary folder:
// expects exit status 1, the message on standard error, and psx_crash.txt
// holding exactly `crash_text` and a newline (or no such file when
// `crash_text` is null: fatal paths that halt directly).
#pragma once

#include <functional>
#include <string>

void expect_crash(const std::function<void()>& body, const char* crash_text, const char* message = nullptr);
// The same for a long report: psx_crash.txt must begin with `crash_prefix`.
void expect_crash_prefix(const std::function<void()>& body, const char* crash_prefix);
// A fatal halt that writes no psx_crash.txt; the message starts with `message`.
void expect_halt_without_crash_file(const std::function<void()>& body, const char* message);
// The text of psx_crash.txt of the last expect_crash ("" when none).
const std::string& last_crash_text();
