// Path rules of texture packs that other folders share.
#pragma once

#include <filesystem>
#include <string>

// True when the path's text starts with a drive root (a letter, a colon and a
// separator, as C:/ or C:\) or with a network root (two separators followed by
// a server name, as //server or \\server). Decided on the text alone, with '/'
// and '\' both taken as separators, so a Windows-form path is recognised on
// every platform; a path that starts with a single '/' is not absolute by this
// rule. Never fails.
bool hd_path_is_absolute(const std::filesystem::path& path);

// True for a folder name that is "replacements" in any ASCII letter case: a
// pack root given as its own replacement folder.
bool hd_is_replacements_name(const std::string& name);
