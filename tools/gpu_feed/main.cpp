// gpu_feed: runs a GP0/GP1 word script (file argument or standard input)
// through the GPU and prints the recording backend's call log.
#include "feed.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: gpu_feed [script]\n");
        return 2;
    }
    std::stringstream text;
    if (argc == 2) {
        std::ifstream f(argv[1]);
        if (!f) {
            std::fprintf(stderr, "gpu_feed: cannot open %s\n", argv[1]);
            return 2;
        }
        text << f.rdbuf();
    } else {
        text << std::cin.rdbuf();
    }
    const GpuFeedResult r = gpu_feed_run(text.str());
    std::fputs(r.log.c_str(), stdout);
    if (!r.ok) {
        std::fprintf(stderr, "gpu_feed: %s\n", r.error.c_str());
        return 1;
    }
    return 0;
}
