// An independent Base64 decoder for the capture files' "bytes_b64": each
// character's position in the standard alphabet, padding ends the text.
#pragma once

#include "kelvane/types.h"

#include <string>
#include <vector>

inline std::vector<u8> base64_decode(const std::string& text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<u8> out;
    u32 bits = 0, count = 0;
    for (const char c : text) {
        if (c == '=') break;
        bits = (bits << 6) | static_cast<u32>(alphabet.find(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<u8>(bits >> count));
        }
    }
    return out;
}
