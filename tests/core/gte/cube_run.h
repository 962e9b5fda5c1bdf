// The cube program's results: as the GTE's own functions compute them for
// the same model, and as a run left them in guest RAM. A run of the program
// in any form (interpreted, compiled) compares the second with the first.
#pragma once

#include "kelvane/types.h"

#include <vector>

// Magic, count, then the words of each triangle (cube_model.h).
std::vector<u32> cube_expected_results();
std::vector<u32> cube_results_in_ram();
