// The netplay facade: everything the shell knows about online play. This
// build has no netplay library: the session query answers 0 and the
// library's entry points answer fixed values, so every netplay branch of the
// shell stays on its offline path and a requested start fails with a clear
// message. What works without the library is here in full: the launch record
// with its environment, the start-failure report and the match end, the
// session policy functions, the frame functions (held pads, gamepad hot-key
// bindings, stall re-presentation, catch-up line, movie-start detection, the
// split-view aspect) and the Start-button timing diagnostics. Everything runs
// on the emulation thread.
#pragma once

#include "input/pad_frame.h"
#include "kelvane/abi.h"
#include "kelvane/types.h"

#include <cstddef>

// ---- Launch record ---------------------------------------------------------

inline constexpr int NETPLAY_ADDRESS_SIZE = 64;  // 63 characters and a terminator

inline constexpr s32 NETPLAY_TRANSPORT_DEFAULT = 0;
inline constexpr s32 NETPLAY_TRANSPORT_ICE = 1;
inline constexpr s32 NETPLAY_TRANSPORT_LAN = 2;
inline constexpr s32 NETPLAY_MODE_DELAY_SYNC = 0;
inline constexpr s32 NETPLAY_MODE_ROLLBACK = 1;

struct NetplayLaunchConfig {
    s32 enabled;          // netplay requested
    s32 slot;             // this peer's seat, from 0
    s32 host_spectates;   // the hosting peer watches instead of playing
    s32 slot_count;       // seats in the session
    s32 input_player;     // local pad feeding this peer's seat; -1 automatic
    s32 input_delay;      // frames
    s32 prediction;       // frames of rollback prediction
    s32 force_turn;       // always connect through a TURN relay
    s32 transport;        // NETPLAY_TRANSPORT_*
    s32 mode;             // NETPLAY_MODE_*
    s32 guest_memcard;    // guests use a memory card of their own
    u32 session_id;
    char bind_address[NETPLAY_ADDRESS_SIZE];  // host:port to listen on
    char peer_address[NETPLAY_ADDRESS_SIZE];  // the other peer's host:port
};

// Zeroes the record and sets the defaults: disabled, slot 0, 2 seats, input
// player -1, delay 2, prediction 4, session id 1, bind "0.0.0.0:7777". A null
// record is ignored.
void netplay_launch_defaults(NetplayLaunchConfig* config);
// Applies the PSX_NETPLAY / PSX_NET_* variables (unset or empty ones leave
// their field alone), then forces delay-sync when the title profile forbids
// rollback. The command line comes after it and wins.
void netplay_launch_from_env(NetplayLaunchConfig* config);
// Copies at most 63 characters of `text` into an address field.
void netplay_copy_address(char (&field)[NETPLAY_ADDRESS_SIZE], const char* text);

// Status texts of a build without sessions: "off", out-values zeroed (any
// pointer may be null).
int netplay_mode_name(char* buffer, size_t size, s32* a, s32* b);
void netplay_status_text(char* buffer, size_t size, s32* a, s32* b);
void netplay_link_text(char* buffer, size_t size);

// Both SIO pad ports back to neutral.
void netplay_reset_pads();
// The variable read with strtoul base 0, or `fallback` when unset or empty.
u32 netplay_env_number(const char* name, u32 fallback);

// ---- Reports and the end of a match ----------------------------------------

// "kelvane: netplay start failed (code) — reason (slot=… bind=… peer=…)" on
// standard error.
void netplay_report_start_failure(int code, const NetplayLaunchConfig* config);
// The player-facing text of a match-end reason; null for reasons that need
// none (a closed window, an escape from a barrier, anything unknown).
const char* netplay_match_end_text(const char* reason);
// Ends the program after a match ended: reports the reason, shuts the shell
// down in order and exits with status 0.
[[noreturn]] void netplay_stop(const char* reason);

// ---- Session policy (pure) ---------------------------------------------------

// Why a start failed, for the player. Null or zero-sized buffers do nothing.
void netplay_start_error_text(int code, int library_present, const char* bind_address, const char* peer_address,
                              int stage, int system_error, const char* system_text, char* buffer, size_t size);
// 0 other, 1 address in use, 2 access denied, 3 address not available.
int netplay_socket_error_kind(int system_error);

// One seat's BIOS as the peers report it.
struct NetplayBiosRecord {
    s32 present;
    s32 has_openbios;
    s32 has_dump;
    s32 flag_a;
    u32 identity;  // CRC-32 of the seat's BIOS image
    s32 flag_b;
};
inline constexpr s32 NETPLAY_BIOS_OPENBIOS = 0;  // use OpenBIOS, or nothing to decide
inline constexpr s32 NETPLAY_BIOS_AGREED = 1;    // everyone has the same dump
inline constexpr s32 NETPLAY_BIOS_CONFLICT = 2;
struct NetplayBiosVerdict {
    s32 verdict;
    u32 identity;  // the agreed dump, for NETPLAY_BIOS_AGREED
    s32 first;     // seats of the conflict; -1 when none
    s32 second;
};
void netplay_bios_agreement(NetplayBiosVerdict* verdict, const NetplayBiosRecord* records, int count);
void netplay_bios_disagreement_text(const NetplayBiosVerdict* verdict, const NetplayBiosRecord* records, int count,
                                    char* buffer, size_t size);
// "SCPH-1001" and the other known dumps, else "BIOS %08x".
void netplay_bios_name(u32 identity, char* buffer, size_t size);
const char* netplay_bios_class_name(int kind);  // "openbios", "scph1001", ""
void netplay_bios_id_text(u32 identity, char* buffer, size_t size);  // "%08x"; "" for 0
// Exactly eight hex digits between optional blanks; 0 for anything else.
u32 netplay_parse_bios_id(const char* text);

inline constexpr int NETPLAY_SEATS_OK = 0;
inline constexpr int NETPLAY_SEATS_BAD_ARGUMENTS = 1;
inline constexpr int NETPLAY_SEATS_NO_SLOT = 2;
inline constexpr int NETPLAY_SEATS_DUPLICATE = 3;
inline constexpr int NETPLAY_SEATS_SLOT_EMPTY = 4;
// Gives each of `seat_count` connected seats (1..8) a session slot of
// 1..slot_count-1 (slot_count 2..32): by id, each seat's value is looked up
// in `ids` (entries 1 to slot_count-1); otherwise the value plus `offset`
// (0 or 1) is the slot. Every slot must end up taken. The slots go to
// `out_slots` in seat order; `out_extra` (may be null) receives the seat the
// result is about, -1 on success or bad arguments.
int netplay_assign_seats(const s32* ids, int by_id, int slot_count, int offset, const s32* seats, int seat_count,
                         s32* out_slots, s32* out_extra);
const char* netplay_seat_result_name(int code);

// Whether something that began at start_ms (0 = never) has lasted limit_ms.
bool netplay_held_for(u64 start_ms, u64 now_ms, u64 limit_ms);
// Where a seat's input comes from: -1, 0, 1 or 2 (a decision table over the
// pad type and seven flags).
int netplay_input_source(int pad_type, int a, int b, int c, int d, int e, int f);
// "openbios" into a buffer of at least 9 bytes (0), else -1.
int netplay_report_openbios(char* buffer, size_t size, s32* a, s32* b);

// ---- Lobby -----------------------------------------------------------------

// PSX_NET_LOBBY_URL when set and not empty, else the built-in endpoint.
const char* netplay_lobby_url();
// This build has no lobby client: -1 and a text that says so.
int netplay_lobby_list(const char* url, char* buffer, size_t size);
int netplay_lobby_join(const char* url, const char* lobby, char* buffer, size_t size);
const char* netplay_version_text();
const char* netplay_transport_name();

// ---- Frame functions -------------------------------------------------------

// Holds the frame until every peer's input is in; returns at once while no
// session is active.
void netplay_admit_step(s32 pad_word);

// The game description's netplay split view (start-up sets it).
struct NetplaySplitView {
    bool vertical_split;  // local view "vertical_split"
    int aspect_type;      // 0 none, 1 16:9, 2 21:9, 3 16:9 then adaptive, 4 keep 21:9
};
void netplay_set_split_view(const NetplaySplitView& view);
// Applies (or, disabled, withdraws) the split view's display policy.
void netplay_split_view_aspect(int enable);

// PSX_HOLD_PADS: forces one or two pad button words every frame.
void frame_hold_pads();
// Whether gamepad binding `code` of hot-key slot 0..3 is held on player 1's
// gamepad.
bool hotkey_binding_held(int slot, int code);
// Shows the last finished frame again while the emulation is held.
void netplay_stall_present();
// The rate-limited catch-up line; true when it is due.
bool netplay_catchup_report(u32 frontier_remainder);

// Movie-start detection, once per frame; `enabled` = the display is 24-bit.
// When an MDEC movie starts, the first two frames are blanked.
void movie_start_detect(int enabled);
// Counts one blanked frame; false when no blanking is pending.
bool movie_blank_take();
// Drops pending blanking; with `disarm` the detector also waits for 30 quiet
// frames again.
void movie_blank_clear(bool disarm);

// ---- Start-button timing diagnostics ---------------------------------------

bool netplay_start_bisect_enabled();
bool start_bisect_no_gc_update();
bool start_bisect_no_tiphold_capture();
bool start_bisect_no_catchup();
bool start_bisect_no_replay_produce();
bool start_bisect_spin();
bool start_consumer_enabled();
// One sample line with PSX_START_BISECT on; readings below 0 print "na".
void netplay_start_trace(const char* path, u32 value, int sdl, int cap, int deb, int sio, int latch, int tip_hold,
                         int resim);
// The offline "sim" number with PSX_START_CONSUMER on, else 0.
u32 start_consumer_tick();
// Traces the Start bit of seat 0..2 as the SIO applies it.
void start_consumer_sample(int slot, u32 sim, u16 buttons);

// ---- Library entry points (fixed answers in this build) --------------------

// One package of the host's mod plan. Every text is zero-terminated when
// the host wrote it well; readers take no byte past its field either way.
struct NetplayPeerPackage {
    char package_id[96];
    char version[96];
    char features[392];  // option list: feature ids, each optionally "=opt~value+opt~value"
};
static_assert(sizeof(NetplayPeerPackage) == 584);

inline constexpr int NETPLAY_PEER_PACKAGES_MAX = 16;

// The host's offer: its mod plan and the content fingerprint that proves it.
// All zero (not valid) in this build.
struct NetplayPeerSettings {
    u32 valid;                     // non-zero when an offer was received
    char content_fingerprint[72];  // 64 hex digits, zero-terminated
    s32 package_count;             // entries of packages in use (the host's word; clamp before use)
    NetplayPeerPackage packages[NETPLAY_PEER_PACKAGES_MAX];
};

int netplay_session_active();
int netplay_resimulating();
u32 netplay_sim_frame();
// The last tick whose inputs every player has confirmed.
u32 netplay_resolved_through();
int netplay_is_host();
int netplay_request_synced_save(int slot);
int netplay_request_synced_load(int slot);
int netplay_rollback_enabled();
inline int netplay_uses_rollback() { return netplay_rollback_enabled(); }
int netplay_rb_trace_enabled();
int netplay_blocks_render_pass();
void netplay_render_pass_hook();
// The safe point's hook (the CPU's safe point calls it with the context and pc).
void netplay_safe_point_hook(CpuContext* ctx, u32 pc);
int netplay_player_count();
int netplay_max_players();
const NetplayPeerSettings* netplay_peer_settings();
int netplay_start(const NetplayLaunchConfig* config);
int netplay_local_split_side();
int netplay_local_seat();
void netplay_shutdown();
int netplay_frame_admitted();
u32 netplay_poll_interval_ms();
int rb_scheduler_hook();
int rb_catching_up();
u32 rb_resume_pc();
u64 rb_boot_mismatch_since();
u32 rb_catchup_target();

// Queries and notifications of the admission step, the frame hook, the frame
// step and the start-up.
int netplay_link_up();
int netplay_state_barrier_pending();
int netplay_load_failed();
int netplay_peer_lost();
int netplay_input_needed();
int netplay_own_view_input_claim();
int netplay_input_desync(u32* tick, u32* local, u32* remote);
// The stall text ("" when none) and the lead in frames.
const char* netplay_stall_text(s32* lead);
int netplay_has_frame_to_present();
int netplay_own_view_seat();
void netplay_submit_local_input(const PadFrame& frame);
void netplay_pump();
void netplay_step();
void netplay_idle_step();
void netplay_context_published();
void netplay_launch_applied();
int netplay_teardown_query();
void netplay_teardown_notify();

// Tests: makes a session look active (or not), so the session paths of the
// callers can be driven with the library's fixed answers.
void netplay_set_session_active_for_tests(int active);
// Tests: forgets the cached switches, the held pads and every counter.
void netplay_reset_for_tests();
// Tests: the record netplay_peer_settings hands out (copied); null puts the
// all-zero record back.
void netplay_set_peer_settings_for_tests(const NetplayPeerSettings* offer);
