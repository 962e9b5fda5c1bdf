// Path rules of texture packs that other folders share.
#pragma once

#include <filesystem>

// True when the path's text starts with a drive root (a letter, a colon and a
// separator, as C:/ or C:\) or with a network root (two separators followed by
// a server name, as //server or \\server). Decided on the text alone, with '/'
// and '\' both taken as separators, so a Windows-form path is recognised on
// every platform; a path that starts with a single '/' is not absolute by this
// rule. Never fails.
bool hd_path_is_absolute(const std::filesystem::path& path);
