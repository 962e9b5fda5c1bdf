// Least forms of the game description's code-site sections: each leaves its
// members at their defaults. Their readers replace this file.
#include "config/game_config_sections.h"

void game_config_read_netplay_viewport(GameConfig&, const toml::value&) {}

void game_config_read_recompiler(GameConfig&, const toml::value&, const std::string&) {}

void game_config_read_recompiler_lists(GameConfig&, const toml::value&) {}

void game_config_read_vsync_query(GameConfig&, const toml::value&) {}

void game_config_read_widescreen(GameConfig&, const toml::value&) {}

void game_config_read_draw_distance(GameConfig&, const toml::value&) {}
