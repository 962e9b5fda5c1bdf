// The field-of-view scale of the game description.
#include "core/gte/gte_fov.h"

#include "diag/log.h"

#include <cmath>
#include <exception>
#include <stdexcept>

// All failures share one handler: a wrong type, a value out of range or a toml lookup error is
// thrown, logged and turned into 1.0.
double gte_load_fov_scale(const toml::value& game) {
    try {
        if (!game.contains("video")) return 1.0;
        const toml::value& video = toml::find(game, "video");
        if (!video.contains("fov_scale")) return 1.0;
        const toml::value& v = toml::find(video, "fov_scale");
        double scale;
        if (v.is_integer()) scale = static_cast<double>(v.as_integer());
        else if (v.is_floating()) scale = v.as_floating();
        else throw std::runtime_error("must be a number");
        // NaN fails the first comparison. An integer 2 arrives as 2.0 and 8 still passes, while 0,
        // 8.5 and infinity are rejected.
        if (!(scale > 0.0 && std::isfinite(scale) && scale <= 8.0)) throw std::runtime_error("must be > 0 and <= 8");
        return scale;
    } catch (const std::exception& e) {
        log_printf(LogStream::Err, LOG_PREFIX_MAIN, "[video] fov_scale ignored (%s); using 1.0 (faithful)\n", e.what());
        return 1.0;
    }
}
