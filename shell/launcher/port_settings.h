// The port file braskel-port.ini beside the executable: the player's
// presentation and quality choices and controller assignments as key=value
// lines. It is read into port_settings at start and turned into environment
// variables; the menus change entries, write the file back and apply it again.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

inline constexpr const char* PORT_FILE_NAME = "braskel-port.ini";
inline constexpr const char* PORT_FILE_HEADER = "# Tollhaven native port settings";

struct KeyValueFile {
    std::filesystem::path path;  // empty until loaded
    // One value per key, in ascending byte-wise order of the keys.
    std::map<std::string, std::string> entries;
};

// The single instance, alive for the whole run; main thread only.
extern KeyValueFile port_settings;

// Sets the path, empties the entries and reads the file: lines end at LF (one
// CR before it is dropped); a line without '=', or beginning with '=' or '#',
// is skipped; the key is everything before the first '=', the value the rest,
// both untrimmed; the last line of a key wins. A file that cannot be opened
// leaves the map empty, silently.
void shell_load_kv_file(KeyValueFile& file, const std::filesystem::path& path);

// The value under the key, or `fallback` when the key is absent (a present
// key with an empty value gives the empty text).
std::string kv_get(const KeyValueFile& file, const std::string& key, const std::string& fallback);
// The value as a signed decimal number (leading white space and a sign
// allowed) that uses the whole text and lies in -1..32767; else `fallback`,
// also for an absent or empty value.
int kv_get_int(const KeyValueFile& file, const std::string& key, int fallback);
void kv_set(KeyValueFile& file, const std::string& key, const std::string& value);

// Writes the header line and the entries in key order to a temporary file of
// this process's own beside the file (fs_temp_name), flushed to stable
// storage, then keeps the old file as "<path>.bak" and
// renames the new one into place. False when any step fails; the previous
// file is then in place (or restored from the backup).
bool shell_save_kv_file(KeyValueFile& file);

// Applies port_settings to this process's environment: each key of the
// table sets its variable when its value is not empty (the port file wins
// over the inherited environment); with PS1_BRASKEL_TEST_ORIGINAL beginning
// with '1' only the window keys apply. "vibrant" or "neutral" as style sets
// PSX_POST_SHADER to the preset beside the port file. PS1_BRASKEL_FILL_SCREEN
// defaults to "1" when unset.
//
// This sets variables in our own process, so it runs only on the main thread
// at start and from the menus. The two variables read at every present are
// also published in the snapshot below, so no other thread calls getenv
// while this one calls setenv.
void shell_port_ini_to_env();

// A window of another shape than the picture's (one shrunk to fit the
// display) shows the picture at its aspect, with borders, rather than
// stretched across the window: when PS1_BRASKEL_FILL_SCREEN holds only the
// default "1" (neither the port file nor the environment chose it), it is set
// to "0" and the snapshot taken again; true when it was. A later choice of
// the player (the display menu's image fit) still decides. Main thread.
bool shell_fit_picture_unless_fill_chosen();

// PS1_BRASKEL_FILL_SCREEN and PS1_BRASKEL_OUTPUT_ASPECT as the environment
// held them after the last shell_port_ini_to_env (or at the first read);
// nullopt for an unset variable. Any thread.
struct PresentEnvSnapshot {
    std::optional<std::string> fill_screen;
    std::optional<std::string> output_aspect;
};
PresentEnvSnapshot shell_present_env_snapshot();

// Empties port_settings and forgets the snapshot (tests).
void shell_port_settings_reset();
