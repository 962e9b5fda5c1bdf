// Least form of the [runtime] disc settings: the defaults. The configuration
// readers replace this file.
#include "config/runtime_disc.h"

const RuntimeDiscConfig& runtime_disc_config() {
    static const RuntimeDiscConfig defaults;
    return defaults;
}
