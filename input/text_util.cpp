/*
 * Both functions build a new string from a view, so the result owns its characters and outlives
 * the source.
 */
#include "input/text_util.h"

#include <cctype>

std::string string_trim(std::string_view text) {
    // All-blank or empty text brings begin and end together, giving an empty string.
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}
