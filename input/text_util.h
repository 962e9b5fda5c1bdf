// Small text helpers of the input settings readers.
#pragma once

#include <string>
#include <string_view>

// The text without the leading and trailing characters that the C library's
// space test (C locale) accepts.
std::string string_trim(std::string_view text);
// ASCII letters lowered; other bytes unchanged.
std::string ascii_lower(std::string_view text);
