// The mod session: the one record the whole process keeps about the mods in
// use (the package manager, the plan applied to the running game, the disc
// indices the read hook serves), and the operations of the session that the
// start-up, the disc layer, the snapshot loader and netplay call.
#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "kelvane/types.h"
#include "media/disc_image.h"
#include "mods/mod_view.h"
#include "mods/plan.h"
#include "mods/plugin_registry.h"
#include "mods/session.h"
#include "shell/netplay/netplay.h"
#include "shell/netplay/netplay_profile.h"

namespace KelvaneV4 {

// Sectors a plug-in appended after the disc.
struct ModDiscAddedSectors {
    u32 first = 0;
    u32 count = 0;
    const u8* sectors = nullptr;  // count raw sectors
};

// One audio track of the mod disc layout; sectors is null for a track that
// plays a stretch of the stock disc.
struct ModDiscAddedTrack {
    u32 first = 0;
    u32 count = 0;
    u32 redirect = 0;
    const u8* sectors = nullptr;
};

inline constexpr size_t MOD_ADDED_TRACKS_MAX = 98;
inline constexpr u32 MOD_DISC_LAST_SECTOR = 449849;  // 99:59:74

// Rows of the session's hook tables, each table sorted by physical address
// (29 bits). The owning plug-in points into the active plan's plug-in list;
// the tables are emptied whenever the active plan changes.
struct ModEntryHookRow {
    u32 address = 0;
    ModHookCallback pre = nullptr;
    ModReplaceHookCallback replace = nullptr;
    const ModPlanPlugin* plugin = nullptr;
};
struct ModAddressHookRow {
    u32 address = 0;
    ModHookCallback callback = nullptr;
    const ModPlanPlugin* plugin = nullptr;
};
struct ModInstructionHookRow {
    u32 address = 0;
    u32 word = 0;
    ModHookCallback callback = nullptr;
    const ModPlanPlugin* plugin = nullptr;
};
// An entry hook without an owning plug-in (game filters).
struct GameFilterHook {
    u32 address = 0;
    ModHookCallback pre = nullptr;
    ModReplaceHookCallback replace = nullptr;
};

// Where the plan stands against guest memory. A rejected plan is never
// written; pending waits for the entry pc (or a restore whose guards hold).
enum class ModPlanRamState : u8 { Pending = 0, Applied = 1, Rejected = 2 };

using ModSectorIndex = std::map<u32, std::vector<u32>>;

struct ModSessionState {
    std::vector<ModDiscAddedSectors> added_sectors;
    std::vector<ModDiscAddedTrack> added_tracks;
    u32 appended_track_start = 0;
    bool activation_in_progress = false;
    ModPackageManager manager;
    ModPlan active_plan;
    ModPlan pending_plan;
    ModSectorIndex raw_write_index, user_write_index;
    ModSectorIndex raw_overlay_index, user_overlay_index;
    std::string game_id;
    std::string error;
    std::string exe_identity;
    std::string disc_identity;
    std::filesystem::path disc_path;
    std::filesystem::path mod_disc_path;
    u32 boot_entry_pc = 0;
    bool started = false;
    ModPlanRamState ram_state = ModPlanRamState::Pending;
    bool disc_hooks_on = false;
    bool disc_overlay_rejected = false;
    bool own_view = false;
    s32 own_view_depth = 0;  // above 0 while a pre callback runs on a shadow context
    ModHookContext hook_context{};
    std::vector<ModEntryHookRow> entry_hooks;
    std::vector<ModAddressHookRow> address_hooks;
    std::vector<ModInstructionHookRow> instruction_hooks;
    std::vector<GameFilterHook> game_filter_hooks;
    u32 entry_hook_count = 0;
    u32 address_hook_count = 0;
    u32 instruction_hook_count = 0;
};

// The record, built on first use and destroyed at process exit.
ModSessionState& mod_session_state();
// The dispatcher's byte for a plan waiting at the boot entry follows the
// session's start and the plan's RAM state: every writer of either calls it.
void mod_boot_cell_refresh(const ModSessionState& s);
// Drops every mod of the session: hook tables, added sectors and tracks,
// both plans, the disc indices, the mod disc, the plan's flags and the error
// text. The catalog, the selection and the disc stay.
void mod_session_clear_mods(ModSessionState& s);

// Named counters (128 slots, the rest counted as overflow).
inline constexpr size_t MOD_COUNTERS_MAX = 128;
void mod_counter_add(const char* name, u32 amount);
size_t mod_counters_read(const char** names, u64* values, u64* last_frames, size_t max, u64* overflow);
// The frame counter the counters stamp (advanced once per frame).
void mod_frame_counter_advance();
// Test support: empties the counters.
void mod_counters_reset();

const std::string& mod_active_plan_id();
ModPackageManager& mod_session_manager();
void mod_session_set_message(const std::string& text);
const std::string& mod_session_message();
void mod_set_title_settings_flag(int flag);
int mod_title_settings_flag();
// The player's selection as it was before netplay replaced it: kept once per
// session (later calls change nothing), put back by mod_session_release.
bool mod_saved_selection_engaged();
void mod_saved_selection_keep(const ModSelectionMap& selection);

// The folder name a game id gives the texture packs: every byte outside
// ASCII letters, digits, '-' and '_' becomes '_'; empty gives "game".
std::string mod_safe_game_id(const std::string& game_id);

// ---- Disc fingerprint and per-disc preparation ----------------------------

// SHA-256 (64 lower-case hex digits) of an image: every raw sector of a CHD,
// the whole data file otherwise. An empty path gives an empty identity.
bool mod_image_fingerprint(const std::filesystem::path& image, std::string& identity, std::string* error);
bool mod_session_reprepare_disc(const char* disc, std::string* error);
bool mod_imports_dir(const std::filesystem::path& disc, std::string* error);
void mod_plan_content_id(std::string& out);

// ---- Plug-in activation and hook tables ------------------------------------

// Empties the plug-in hook tables (the game-filter table stays) and updates
// the counts.
void mod_hook_tables_clear();
// Recomputes the entry-hook count (plug-in rows and game-filter rows), the
// other counts and the callers' mod_hooks_active.
void mod_entry_hook_count_update();
// The plug-in whose callback runs now, or null.
const ModPlanPlugin* mod_current_plugin();
// Sets the hook context to {plugin, ctx, skip clear} for one callback (the
// depth is kept) and puts the previous context back when it ends.
class ModHookContextScope {
public:
    ModHookContextScope(const ModPlanPlugin* plugin, CpuContext* ctx) {
        ModHookContext& c = mod_session_state().hook_context;
        saved_ = c;
        c.plugin = plugin;
        c.ctx = ctx;
        c.skip_requested = 0;
    }
    ~ModHookContextScope() { mod_session_state().hook_context = saved_; }
    ModHookContextScope(const ModHookContextScope&) = delete;
    ModHookContextScope& operator=(const ModHookContextScope&) = delete;

private:
    ModHookContext saved_;
};

// ---- Plan application ------------------------------------------------------

void mod_plan_write_apply(const ModPlanWrite& write);

// ---- Media preparation and derived discs ----------------------------------

bool mod_prepare_media(const ModPlan& plan, bool local, bool netplay_checks, std::string* error);
// Digest text of the stock bytes under one overlay's range; empty with the
// reason in the session's error text when the range cannot be read.
std::string mod_stock_range_digest(const ModPlanOverlay& overlay);
// The decoder a derived disc is built with: KELVANE_XDELTA3 when set and not
// empty, else "xdelta3" beside the mods folder.
std::filesystem::path mod_patch_decoder_path();
// Test support: the decoder's time limit in milliseconds (10 minutes unless
// a test shortens it).
void mod_patch_decoder_set_time_limit(u32 milliseconds);
// ---- Netplay ----------------------------------------------------------------

// Whether this machine's resolved mods carry the content fingerprint the
// host offered (an empty fingerprint passes). Media preparation asks it for
// netplay launches.
bool mod_netplay_check_host_content(std::string* error);
// Applies the options that a host plan's features text carries for one
// feature of one package to `manager` (the session's or a copy).
bool mod_netplay_apply_feature_options(ModPackageManager& manager, const std::string& package_id,
                                       const ModFeature& feature, const char* features, std::string* error);
// Passes the alignment of the last host plan made (test support).
int mod_netplay_alignment_passes();
// The title profile's settings plan and digest for an offer (null: the
// player's own option values).
bool mod_title_settings_offer(const TitleNetplayProfile& profile, const NetplayPeerSettings* offer, ModPlan& plan,
                              std::string& digest, std::string* error);
// The settings digest an offer selects.
bool mod_title_settings_offer_digest(const NetplayPeerSettings* offer, std::string& digest, std::string* error);

// ---- Decoder process, disc source, option texts ----------------------------

std::filesystem::path mod_disc_source_file();
bool mod_run_patch_decoder(const std::filesystem::path& decoder, const std::filesystem::path& source,
                           const std::filesystem::path& patch, const std::filesystem::path& output);
std::wstring mod_quote_command_arg(const std::wstring& text);
bool mod_file_has_size(const std::filesystem::path& path, const ModPlanDerivedDisc& disc);
void mod_option_split(const std::string& item, std::string& key, std::string& value);
bool mod_option_list_has(const char* list, const char* key);
bool mod_disc_alloc_track_range(u32 count, u32 redirect, const u8* sectors, u32* first);

// The disc the game reads: the mod disc, else the session's disc.
inline std::filesystem::path mod_session_access_disc(const ModSessionState& s) {
    return s.mod_disc_path.empty() ? s.disc_path : s.mod_disc_path;
}
struct ModOpenDisc {
    DiscImage image;
    bool open = false;
    explicit ModOpenDisc(const std::filesystem::path& path) {
        disc_image_init(image);
        open = !path.empty() && disc_image_open(image, path);
    }
    ~ModOpenDisc() { disc_image_release(image); }
    ModOpenDisc(const ModOpenDisc&) = delete;
    ModOpenDisc& operator=(const ModOpenDisc&) = delete;
};

// ---- Own view ---------------------------------------------------------------

// Feature keys ("package/feature") of the plan that qualify for own-view mode.
std::vector<std::string> mod_plan_own_view_features(const ModPlan& plan);

// ---- Disc overlays and disc files ------------------------------------------

void mod_disc_apply_overlays(u32 lba, int raw, u8* sector, size_t bytes);
int mod_disc_read_user_sector(DiscImage& disc, u32 lba, u8* user);
bool mod_disc_find_file(DiscImage& disc, const std::string& path, u32* first_sector, u32* size, bool* directory);
int mod_disc_read_file(const char* path, u8* buffer, size_t length, u32* size);
int mod_disc_file_extent(const char* path, u32* first_sector, u32* size);
bool mod_disc_load_file(const std::string& path, u32 max_size, std::vector<u8>& out, u32* first_sector, u32* size,
                        std::string* error);
// Test hook: the bytes of disc files the two readers above have read so far.
u64 mod_disc_file_bytes_read();

}  // namespace KelvaneV4
