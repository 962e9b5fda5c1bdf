// Reading debug-command replies in tests: run a request line through the
// command table and look for member texts in the reply.
#pragma once

#include "diag/server/dbg_server.h"

#include <string>

namespace dbg_reply_check {

inline std::string run(const std::string& line) {
    dbg_dispatch_line(line.c_str());
    return dbg_reply_text(nullptr);
}

inline int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

}  // namespace dbg_reply_check
