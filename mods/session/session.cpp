// The session record, start-up and release, the content fingerprint, the
// title settings flag and the named counters.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include "mods/session/session_state.h"
#include "shell/netplay/netplay_profile.h"

namespace fs = std::filesystem;

namespace KelvaneV4 {

namespace {

// The name is kept as the caller's pointer, not copied, so it must stay alive and unchanged for as
// long as the counter exists. String literals meet this.
struct ModCounter {
    const char* name = nullptr;
    u64 value = 0;
    u64 last_frame = 0;
};

struct SessionExtras {
    std::string message;                  // the content fingerprint peers compare
    std::optional<ModSelectionMap> saved;  // the player's selection while netplay replaced it
    int title_settings = 0;
    u64 frame = 0;
    ModCounter counters[MOD_COUNTERS_MAX];
    size_t counters_used = 0;
    u64 overflow = 0;
};

// Built on first use, so a counter can be added before the session has started.
SessionExtras& extras() {
    static SessionExtras e;
    return e;
}

// Equal pointers settle the usual case of one literal used repeatedly; equal text at different
// addresses still counts as the same name.
bool same_text(const char* a, const char* b) { return a == b || std::strcmp(a, b) == 0; }

// Gives each HD texture feature aimed at this game a default pack folder when it has none. It
// reads the catalog and the stored resource paths, so it must run after the manager's refresh and
// load_state. A failure is printed and that feature skipped, without failing the start.
void create_pack_folders(ModSessionState& s, const fs::path& root) {
    const std::string safe = mod_safe_game_id(s.game_id);
    for (const auto& [id, versions] : s.manager.catalog) {
        const ModPackage* package = s.manager.find_package(id);
        if (!package) continue;
        bool targeted = false;
        for (const ModTarget& t : package->targets) targeted |= t.game_id == s.game_id || t.game_id == "*";
        if (!targeted) continue;
        for (const ModFeature& feature : package->features) {
            if (feature.id != "psx.hd-textures") continue;
            // A path that is already set is left alone, so a folder the player chose is not
            // replaced by the default one.
            if (!s.manager.feature_resource_path(id, feature.id, "pack").empty()) continue;
            const ModResource* pack = find_resource(*package, feature.id, "pack");
            if (!pack || !(pack->format == "folder" || pack->format == "directory")) continue;
            // The path depends on the game and not on the package, so the packages that reach this
            // point for one game share a folder.
            const fs::path folder = root / "texture-packs" / safe;
            std::error_code ec;
            // Folders that already exist raise no error, so repeated starts are fine. Each later
            // step runs only while `ec` is clear, which keeps the first error for the message.
            fs::create_directories(folder, ec);
            if (!ec) fs::create_directories(folder / "replacements", ec);
            if (!ec) fs::create_directories(folder / "dumps", ec);
            if (ec) {
                std::fprintf(stderr, "kelvane: texture pack folder: %s\n", ec.message().c_str());
                continue;
            }
            std::string why;
            if (!s.manager.set_feature_resource(id, feature.id, "pack", folder, &why))
                std::fprintf(stderr, "kelvane: texture pack folder: %s\n", why.c_str());
        }
    }
}

}  // namespace

ModSessionState& mod_session_state() {
    // Destroyed with the other statics at exit, plans and manager included.
    static ModSessionState state;
    return state;
}

// Different ids can give the same name: "a.b" and "a b" both become "a_b".
std::string mod_safe_game_id(const std::string& game_id) {
    std::string safe = game_id;
    for (char& c : safe) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        if (!keep) c = '_';
    }
    return safe.empty() ? "game" : safe;
}

void mod_counter_add(const char* name, u32 amount) {
    if (!name || !*name) return;
    SessionExtras& e = extras();
    for (size_t i = 0; i < e.counters_used; ++i) {
        ModCounter& c = e.counters[i];
        if (same_text(c.name, name)) {
            c.value += amount;
            c.last_frame = e.frame;
            return;
        }
    }
    // A full table still counts the names it holds. A new name adds its amount to the overflow, so
    // adding 5 raises it by 5, not by 1.
    if (e.counters_used == MOD_COUNTERS_MAX) {
        e.overflow += amount;
        return;
    }
    e.counters[e.counters_used++] = ModCounter{name, amount, e.frame};
}

// Copies at most `max` rows but returns the number in use: with 30 counters and a `max` of 10 it
// fills 10 and returns 30. Each output pointer may be null, so a `max` of 0 asks for the count
// alone.
size_t mod_counters_read(const char** names, u64* values, u64* last_frames, size_t max, u64* overflow) {
    const SessionExtras& e = extras();
    const size_t n = std::min(max, e.counters_used);
    for (size_t i = 0; i < n; ++i) {
        if (names) names[i] = e.counters[i].name;
        if (values) values[i] = e.counters[i].value;
        if (last_frames) last_frames[i] = e.counters[i].last_frame;
    }
    if (overflow) *overflow = e.overflow;
    return e.counters_used;
}

void mod_frame_counter_advance() { ++extras().frame; }

// Old rows stay in the array but are out of reach, and each is overwritten whole when its slot is
// taken again.
void mod_counters_reset() {
    SessionExtras& e = extras();
    e.counters_used = 0;
    e.overflow = 0;
    e.frame = 0;
}

void mod_session_clear_mods(ModSessionState& s) {
    // The hook rows point into the active plan's plug-in list, so they must go before that plan is
    // replaced below.
    mod_hook_tables_clear();
    s.added_sectors.clear();
    s.added_tracks.clear();
    s.appended_track_start = 0;
    s.active_plan = ModPlan{};
    s.pending_plan = ModPlan{};
    s.raw_write_index.clear();
    s.user_write_index.clear();
    s.raw_overlay_index.clear();
    s.user_overlay_index.clear();
    // With this path empty, mod_session_access_disc falls back to the session's own disc.
    s.mod_disc_path.clear();
    s.ram_state = ModPlanRamState::Pending;
    mod_boot_cell_refresh(s);
    s.disc_hooks_on = false;
    s.disc_overlay_rejected = false;
    s.own_view = false;
    s.error.clear();
}

const std::string& mod_active_plan_id() { return mod_session_state().active_plan.id; }
ModPackageManager& mod_session_manager() { return mod_session_state().manager; }
void mod_session_set_message(const std::string& text) { extras().message = text; }
const std::string& mod_session_message() { return extras().message; }
void mod_set_title_settings_flag(int flag) { extras().title_settings = flag; }
int mod_title_settings_flag() { return extras().title_settings; }

bool mod_saved_selection_engaged() { return extras().saved.has_value(); }

// The first selection is the one to keep, because a later call could hand in the one netplay put
// in its place.
void mod_saved_selection_keep(const ModSelectionMap& selection) {
    if (!extras().saved) extras().saved = selection;
}

}  // namespace KelvaneV4

using namespace KelvaneV4;

void mod_session_end() {
    ModSessionState& s = mod_session_state();
    SessionExtras& e = extras();
    // Dropped, not restored: a selection saved in the old session must not be put back into the
    // next one.
    e.saved.reset();
    e.message.clear();
    s.manager.set_root("");
    mod_session_clear_mods(s);
    s.game_id.clear();
    s.exe_identity.clear();
    s.disc_identity.clear();
    s.disc_path.clear();
    s.boot_entry_pc = 0;
    s.started = false;
    // The refresh inside mod_session_clear_mods ran while `started` could still be true, so the
    // boot cell has to be worked out again now.
    mod_boot_cell_refresh(s);
    s.own_view_depth = 0;
    s.hook_context = ModHookContext{};
}

// Ends any earlier session before filling the record. When the catalog or the saved state cannot
// be loaded it returns with `started` still false, and the disc preparation calls then treat the
// session as absent.
bool mod_session_start(const char* mods_root, const char* game_id, u32 game_entry_pc, const char* game_image,
                       std::string* message) {
    netplay_profile_set_active(0);
    netplay_profile_set_settings_digest("");
    mod_session_end();
    ModSessionState& s = mod_session_state();

    const std::string root = mods_root ? mods_root : "";
    s.manager.set_root(root);
    s.game_id = game_id ? game_id : "";
    // Keeps the low 29 bits, the physical address: 0x80010000 becomes 0x00010000, the form the
    // hook tables use.
    s.boot_entry_pc = game_entry_pc & 0x1FFFFFFFu;
    if (!s.manager.refresh(&s.error) || !s.manager.load_state(&s.error)) {
        if (message) *message = s.error;
        return false;
    }
    for (const std::string& warning : s.manager.warnings)
        std::fprintf(stderr, "kelvane: mod manifest ignored: %s\n", warning.c_str());
    for (const std::string& id : s.manager.inactive_selections())
        std::printf("kelvane: mod selection kept but inactive: %s is not in this build's mod catalog\n", id.c_str());
    create_pack_folders(s, fs::path(root));
    // An executable that cannot be hashed does not block the start. Its identity stays empty and
    // the error text is cleared, so that it does not show up later as the reason for something
    // else.
    if (!mod_image_fingerprint(game_image ? fs::path(game_image) : fs::path(), s.exe_identity, &s.error)) {
        s.exe_identity.clear();
        s.error.clear();
    }
    // Set once the manager, the game id and the executable identity are in place, since other
    // session calls take it as the sign that they can be used.
    s.started = true;
    mod_boot_cell_refresh(s);
    return true;
}

void mod_session_release() {
    // A netplay launch replaced the player's selection (or the title's own
    // plan ran): clear the netplay mods and put the player's selection back
    // for the next launch. Without netplay nothing was saved.
    if (netplay_profile_active()) mod_session_vanilla(nullptr);
    ModSessionState& s = mod_session_state();
    SessionExtras& e = extras();
    if (!e.saved) return;
    mod_session_vanilla(nullptr);
    // Goes after the call that drops the netplay mods and before the resolve below, so that the
    // pending plan is built from the player's own selection.
    s.manager.selections = std::move(*e.saved);
    e.saved.reset();
    e.message.clear();
    s.pending_plan = s.manager.resolve(s.game_id, s.exe_identity, s.disc_identity, true);
}
