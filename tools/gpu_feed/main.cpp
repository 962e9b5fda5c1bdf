// gpu_feed: runs a GP0/GP1 word script (file argument or standard input)
// through the GPU and prints the recording backend's call log. --plain
// leaves the optional backend slots empty (no per-draw state hand-offs).
#include "feed.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
    bool optional_slots = true;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--plain") == 0) {
            optional_slots = false;
        } else if (!path && argv[i][0] != '-') {
            path = argv[i];
        } else {
            std::fprintf(stderr, "usage: gpu_feed [--plain] [script]\n");
            return 2;
        }
    }
    std::stringstream text;
    if (path) {
        std::ifstream f(path);
        if (!f) {
            std::fprintf(stderr, "gpu_feed: cannot open %s\n", path);
            return 2;
        }
        text << f.rdbuf();
    } else {
        text << std::cin.rdbuf();
    }
    const GpuFeedResult r = gpu_feed_run(text.str(), optional_slots);
    std::fputs(r.log.c_str(), stdout);
    if (!r.ok) {
        std::fprintf(stderr, "gpu_feed: %s\n", r.error.c_str());
        return 1;
    }
    return 0;
}
