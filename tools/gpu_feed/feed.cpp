// The GP0/GP1 feed: a tiny script interpreter around the GPU ports.
#include "feed.h"

#include "gpu/backend_recording.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// Accepts a token only if all of it is hexadecimal and fits 32 bits. An overlong number saturates
// in strtoull and so fails the range check too; out is written only on success.
bool parse_word(const std::string& text, u32* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 16);
    if (*end != 0 || v > 0xFFFFFFFFull) return false;
    *out = static_cast<u32>(v);
    return true;
}

void log_value(const char* what, u32 value) {
    char line[32];
    std::snprintf(line, sizeof line, "%s 0x%08x", what, value);
    // Reads join the backend's log so the order of events is kept.
    recording_backend_log_append(line);
}

}  // namespace

// Selects the backend and resets the GPU before clearing the log, so the returned log starts with
// the script's own effects. Lines run as they are read, and the first error ends the run.
GpuFeedResult gpu_feed_run(const std::string& script, bool optional_slots) {
    render_use_backend(recording_backend_ops(optional_slots));
    gpu_module_reset();
    recording_backend_clear();

    std::istringstream in(script);
    std::string raw;
    int line_no = 0;
    bool have_src = false;
    u32 src = 0;
    // A failed run still returns the log gathered up to that point.
    auto fail = [&](const std::string& why) {
        return GpuFeedResult{false, recording_backend_text(),
                             "line " + std::to_string(line_no) + ": " + why};
    };
    while (std::getline(in, raw)) {
        ++line_no;
        if (const auto hash = raw.find('#'); hash != std::string::npos) raw.resize(hash);
        std::istringstream line(raw);
        std::string cmd;
        // Blank and comment-only lines are skipped after being counted, so error messages match
        // the script's line numbers.
        if (!(line >> cmd)) continue;
        std::string arg;
        if (cmd == "gp0" || cmd == "gp1") {
            int words = 0;
            while (line >> arg) {
                u32 w;
                if (!parse_word(arg, &w)) return fail("not a word: " + arg);
                if (cmd == "gp1") {
                    gpu_write_gp1(w);
                } else {
                    // The address is set before each word is written. After "src 80010000", three
                    // words carry 80010000, 80010004 and 80010008, even across several gp0 lines;
                    // gp1 words do not advance it.
                    gpu_set_gp0_source_addr(have_src ? src : 0xFFFFFFFFu);
                    if (have_src) src += 4;
                    gpu_write_gp0(w);
                }
                ++words;
            }
            // Words are sent as they are parsed, so those before a bad token have already reached
            // the GPU; this check catches a directive with none.
            if (words == 0) return fail(cmd + " without words");
        } else if (cmd == "src") {
            if (!(line >> arg)) return fail("src without an address");
            if (arg == "none") {
                have_src = false;
            } else if (parse_word(arg, &src)) {
                have_src = true;
            } else {
                return fail("not an address: " + arg);
            }
        } else if (cmd == "read") {
            long n = 1;
            if (line >> arg) {
                char* end = nullptr;
                n = std::strtol(arg.c_str(), &end, 10);
                // Rejects trailing characters as in "4x", and limits one directive to 1048576
                // reads.
                if (*end != 0 || n < 1 || n > 1 << 20) return fail("bad read count: " + arg);
            }
            for (long i = 0; i < n; ++i) log_value("gpuread", gpu_read_data());
        } else if (cmd == "stat") {
            log_value("gpustat", gpu_read_status());
        } else if (cmd == "vblank") {
            gpu_vblank();
        } else {
            return fail("unknown directive: " + cmd);
        }
    }
    return GpuFeedResult{true, recording_backend_text(), {}};
}
