// The six built-in enhancement features (fast loading, CD speed, PGXP, bezel
// artwork, 8 MB RAM, HD textures) as plug-ins whose activation callbacks read
// their feature's options and resources from the active plan and hand them to
// the emulator's setters; and the plug-in interface's option, resource, HD
// texture and output-resolution operations.
#include <cstdio>
#include <cstring>

#include "core/memory/bus.h"
#include "core/pgxp/pgxp.h"
#include "mods/mod_presentation.h"
#include "mods/plugin_api.h"
#include "mods/session/session_state.h"
#include "shell/shell_service.h"
#include "textures/hd_session.h"

namespace KelvaneV4 {

// Referred to by the registry, which keeps this file linked.
extern const int mod_builtin_plugins_linked;
// The extern declaration above gives this const external linkage. Without it, a const at namespace
// scope would be private to its source file and the registry's reference to it would not link.
const int mod_builtin_plugins_linked = 1;

}  // namespace KelvaneV4

using namespace KelvaneV4;

namespace {

// Room for 15 characters and the zero. A longer flag value does not fit, so flag_option answers
// its fallback for it, not false.
constexpr size_t FLAG_BUFFER = 16;
constexpr size_t NUMBER_BUFFER = 32;
// Shared by fast loading and CD speed, for a multiplier option that is unset or not a usable
// number.
constexpr u32 DEFAULT_MULTIPLIER = 4;
constexpr u32 DEFAULT_INSTANT_BUDGET = 32;

// Zero means that no output height has been asked for.
u32 g_output_lines = 0;

bool plan_live(const ModSessionState& s) { return s.started && s.active_plan.valid; }

// Copies text with its terminating zero when it is not empty and fits.
int copy_out(const std::string& text, char* out, size_t size) {
    // The >= keeps a byte for the zero: a buffer of 4 takes 3 characters. On failure nothing is
    // written, so callers empty the buffer beforehand.
    if (text.empty() || text.size() >= size) return 0;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 1;
}

// Finds a resource of the plug-in that mod_current_plugin names, so without a current plug-in
// there is no answer. The pointer leads into the active plan's own list and is good only while
// that list stays unchanged.
const ModPlanResource* current_resource(const char* key) {
    const ModSessionState& s = mod_session_state();
    const ModPlanPlugin* plugin = mod_current_plugin();
    if (!key || !*key || !plugin || !plan_live(s)) return nullptr;
    for (const ModPlanResource& r : s.active_plan.resources)
        if (r.package_id == plugin->package_id && r.feature_id == plugin->feature_id && r.resource_id == key)
            return &r;
    return nullptr;
}

// Option readers: a flag is on only for exactly "true"; a number must be a
// decimal above 0 with nothing after it, else the default.
using OptionReader = int (*)(const char* key, char* out, size_t size);

// The fallback stands for a value that is missing, empty or too long. Other text counts as a
// decision: "TRUE" or "1" gives false even where the fallback is true.
bool flag_option(OptionReader read, const char* key, bool fallback) {
    char text[FLAG_BUFFER];
    if (!read(key, text, sizeof text)) return fallback;
    return std::strcmp(text, "true") == 0;
}

// For example, "08" gives 8, while "4x", "-4", "0" and "4294967296" give the fallback.
u32 number_option(OptionReader read, const char* key, u32 fallback) {
    char text[NUMBER_BUFFER];
    if (!read(key, text, sizeof text)) return fallback;
    u64 value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<u64>(*p - '0');
        // Tested after each digit, so the 64-bit value stays far from wrapping however long the
        // digit string is.
        if (value > 0xFFFFFFFFu) return fallback;
    }
    // Refusing zero matters to the callers, which pass 0 to the shell setters themselves for the
    // uncapped and instant modes. A configured "0" therefore cannot switch those on by accident.
    if (p == text || *p != '\0' || value == 0) return fallback;
    return static_cast<u32>(value);
}

// Options of one named feature (the first three built-ins read fixed ones).
template <const char* Package, const char* Feature>
int named_option(const char* key, char* out, size_t size) {
    return mod_plan_option_value(Package, Feature, key, out, size);
}

// Named arrays because a string literal cannot be a template argument.
constexpr char FAST_PACKAGE[] = "psx.enhancement.fast-loading";
constexpr char FAST_FEATURE[] = "fast-loading";
constexpr char SPEED_PACKAGE[] = "psx.enhancement.cd-speed";
constexpr char SPEED_FEATURE[] = "cd-speed";
constexpr char PGXP_PACKAGE[] = "psx.enhancement.pgxp";
constexpr char PGXP_FEATURE[] = "pgxp";

// The "uncapped" flag wins: the multiplier is then not read and 0 is passed in its place.
void activate_fast_loading() {
    const OptionReader read = named_option<FAST_PACKAGE, FAST_FEATURE>;
    if (flag_option(read, "uncapped", false)) shell_set_load_acceleration(0, 0);
    else shell_set_load_acceleration(number_option(read, "multiplier", DEFAULT_MULTIPLIER), 0);
}

// Instant mode passes speed 0 with a budget; otherwise the multiplier is passed with budget 0. One
// of the two arguments is thus zero and the other is not.
void activate_cd_speed() {
    const OptionReader read = named_option<SPEED_PACKAGE, SPEED_FEATURE>;
    if (flag_option(read, "instant", false))
        shell_set_disc_speed(0, number_option(read, "instant_budget", DEFAULT_INSTANT_BUDGET));
    else shell_set_disc_speed(number_option(read, "multiplier", DEFAULT_MULTIPLIER), 0);
}

void activate_pgxp() {
    const OptionReader read = named_option<PGXP_PACKAGE, PGXP_FEATURE>;
    pgxp_set_mod_policy(true, flag_option(read, "cpu_mode", false), flag_option(read, "culling", false));
}

// A missing image is not an error: the feature stays enabled, the log says so, and the shell's
// bezel is left as it was. A path of 1024 characters or more counts as missing too.
void activate_bezel() {
    char path[1024];
    if (mod_plugin_resource_path("artwork", path, sizeof path)) {
        shell_set_bezel(path);
        return;
    }
    std::printf("kelvane: bezel artwork enabled with no image selected\n");
    std::fflush(stdout);
}

void activate_8mb_ram() { mem_set_8mb_mode(1); }

// Reads through mod_plugin_option_value, so the ids come from the current plug-in and not from
// fixed names. Replacing is on and dumping off unless the options say otherwise.
void activate_hd_textures() {
    mod_hd_textures_open("pack", flag_option(mod_plugin_option_value, "replacements", true) ? 1 : 0,
                         flag_option(mod_plugin_option_value, "dump", false) ? 1 : 0);
}

struct BuiltinFeatures {
    // Runs during static initialization through the object below, so the callbacks are registered
    // before the start-up code activates plug-ins. The names must match the ones under which the
    // registry looks the plug-ins up.
    BuiltinFeatures() {
        mod_plugin_on_activate("psx.fast-loading", activate_fast_loading);
        mod_plugin_on_activate("psx.cd-speed", activate_cd_speed);
        mod_plugin_on_activate("psx.pgxp", activate_pgxp);
        mod_plugin_on_activate("psx.bezel", activate_bezel);
        mod_plugin_on_activate("psx.8mb-ram", activate_8mb_ram);
        mod_plugin_on_activate("psx.hd-textures", activate_hd_textures);
    }
};
const BuiltinFeatures builtin_features;

}  // namespace

// Returns 1 only for a non-empty value that fits. An option that is unset, empty or too long gives
// 0 and an empty string, and the caller cannot tell these apart.
int mod_plan_option_value(const char* package_id, const char* feature_id, const char* key, char* out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    if (!package_id || !feature_id || !key) return 0;
    const ModSessionState& s = mod_session_state();
    if (!plan_live(s)) return 0;
    return copy_out(s.manager.feature_option_value(s.active_plan, package_id, feature_id, key), out, size);
}

// Fills in the ids of the current plug-in and leaves the rest to mod_plan_option_value.
int mod_plugin_option_value(const char* key, char* out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    const ModPlanPlugin* plugin = mod_current_plugin();
    if (!plugin) return 0;
    return mod_plan_option_value(plugin->package_id.c_str(), plugin->feature_id.c_str(), key, out, size);
}

int mod_plugin_resource_path(const char* key, char* out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    const ModPlanResource* r = current_resource(key);
    return r ? copy_out(r->path.string(), out, size) : 0;
}

// Lends the bytes held by the plan's donor data without copying them, so the caller must not free
// them or keep them beyond the plan. Both outputs are cleared first and stay null and 0 on
// failure.
int mod_plugin_resource_bytes(const char* key, const u8** data, size_t* size) {
    if (data) *data = nullptr;
    if (size) *size = 0;
    if (!data || !size) return 0;
    const ModPlanResource* r = current_resource(key);
    // A resource that has just a path is refused here: its file is not read on demand.
    if (!r || !r->donor_data) return 0;
    *data = r->donor_data->data();
    *size = r->donor_data->size();
    return 1;
}

// Opens the HD texture session on the folder that the current plug-in's resource names. Failures
// go to stderr and return 0; nothing is thrown or retried.
int mod_hd_textures_open(const char* key, int replacements, int dumping) {
    char path[4096];
    if (!mod_plugin_resource_path(key, path, sizeof path)) {
        std::fprintf(stderr, "kelvane: HD textures require a selected pack folder\n");
        return 0;
    }
    char error[512] = {};
    if (!hd_session_open(path, replacements, dumping, error, sizeof error)) {
        std::fprintf(stderr, "kelvane: HD textures: %s\n", error);
        return 0;
    }
    std::printf("kelvane: HD textures: %s (replacements %s, dumping %s)\n", path, replacements ? "on" : "off",
                dumping ? "on" : "off");
    std::fflush(stdout);
    return 1;
}

int mod_hd_set_dump(int on) {
    HdDiag diag{};
    hd_diag(&diag);
    // An empty root is taken to mean that no HD session is open, and the dump switch is then left
    // alone.
    if (!diag.root || !*diag.root) return 0;
    hd_set_dump(on);
    return 1;
}

int mod_hd_reload_pack() {
    char error[512] = {};
    if (hd_reload_pack(error, sizeof error)) return 1;
    std::fprintf(stderr, "kelvane: HD textures: %s\n", error);
    return 0;
}

// Accepts 0, which withdraws the request, or 120 to 8192 inclusive. A refused value leaves the
// earlier setting in place.
int mod_set_output_lines(u32 lines) {
    if (lines != 0 && (lines < 120 || lines > 8192)) return 0;
    g_output_lines = lines;
    return 1;
}

int mod_output_lines() { return static_cast<int>(g_output_lines); }
void mod_output_lines_reset() { g_output_lines = 0; }
