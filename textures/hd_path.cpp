#include "textures/hd_path.h"

#include <string>

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool hd_is_replacements_name(const std::string& name) {
    static constexpr char kName[] = "replacements";
    if (name.size() != sizeof kName - 1) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != kName[i]) return false;
    }
    return true;
}

bool hd_path_is_absolute(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.size() < 3) return false;
    // A drive root: "X:" followed by a root directory.
    if (is_ascii_letter(text[0]) && text[1] == ':') return is_separator(text[2]);
    // A network root: the root name is two separators and at least one more
    // character; a third separator would make it a plain root directory.
    return is_separator(text[0]) && is_separator(text[1]) && !is_separator(text[2]);
}
