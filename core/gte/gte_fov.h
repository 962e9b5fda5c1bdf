// The field-of-view scale the game description asks for.
#pragma once

#include <toml.hpp>

// [video] fov_scale of the game description: 1.0 when absent; a bad value
// is reported and replaced by 1.0.
double gte_load_fov_scale(const toml::value& game);
