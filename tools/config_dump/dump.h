// The text form of a loaded game description: one line per member, in the
// record's declared order, "member = value". Nested records are named by
// their path ("runtime.debug_port", "patches[0].id"); guest words are printed
// as 0x and eight upper-case hex digits, other numbers in decimal, texts and
// paths in double quotes. The last line is the configuration fingerprint.
#pragma once

#include <string>

#include "config/game_config.h"

std::string config_dump_text(const GameConfig& config);
