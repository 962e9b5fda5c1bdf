// config_dump <game.toml>: loads the game description as the program does and
// prints every member of the record, then its configuration fingerprint. A
// description that fails to load prints the program's error line and exits
// with status 1.
#include <cstdio>
#include <exception>

#include "config/game_config.h"
#include "dump.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: config_dump <game.toml>\n");
        return 2;
    }
    try {
        const std::string text = config_dump_text(game_config_load(argv[1]));
        std::fwrite(text.data(), 1, text.size(), stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvane: failed to load --game %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
