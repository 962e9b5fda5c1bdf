// The netplay library's entry points in a build without the library: fixed
// answers that keep every caller on its offline path (see netplay.h). No
// socket is ever opened.
#include "shell/netplay/netplay.h"

#include "shell/netplay/netplay_internal.h"

namespace {
// Tests only: a session that looks active.
int g_session_for_tests = 0;
// The host's offer: all zero, unless a test put one in.
NetplayPeerSettings g_peer_settings{};
}  // namespace

// Stores 0 or 1 whatever non-zero value is passed. With 1, netplay_admit_step gets past its first
// check and runs its loop against the fixed answers below.
void netplay_set_session_active_for_tests(int active) { g_session_for_tests = active != 0; }

// The offer is copied, so the caller's record may go away afterwards. Null puts the all-zero offer
// back.
void netplay_set_peer_settings_for_tests(const NetplayPeerSettings* offer) {
    g_peer_settings = offer ? *offer : NetplayPeerSettings{};
}

// Also resets the state kept by the frame, start-trace and admission code, so cached environment
// values there are read again.
void netplay_reset_for_tests() {
    g_session_for_tests = 0;
    g_peer_settings = NetplayPeerSettings{};
    netplay_frame_reset();
    netplay_start_trace_reset();
    netplay_admit_reset();
}

int netplay_session_active() { return g_session_for_tests; }
int netplay_resimulating() { return 0; }
u32 netplay_sim_frame() { return 0; }
int netplay_is_host() { return 0; }
int netplay_request_synced_save(int) { return 0; }
int netplay_request_synced_load(int) { return 0; }
int netplay_rollback_enabled() { return 0; }
int netplay_rb_trace_enabled() { return 0; }
int netplay_blocks_render_pass() { return 0; }
void netplay_render_pass_hook() {}
void netplay_safe_point_hook(CpuContext*, u32) {}
int netplay_player_count() { return 0; }
int netplay_max_players() { return 0; }
// Never null. The pointer stays the same while the test setters change what it points at.
const NetplayPeerSettings* netplay_peer_settings() { return &g_peer_settings; }
int netplay_start(const NetplayLaunchConfig*) { return -1; }
int netplay_local_split_side() { return -1; }
int netplay_local_seat() { return 0; }
void netplay_shutdown() {}
// Always admitted, so an admission loop entered through the test session ends on its first pass.
int netplay_frame_admitted() { return 1; }
u32 netplay_poll_interval_ms() { return 1500; }
int rb_scheduler_hook() { return 0; }
int rb_catching_up() { return 0; }
u32 rb_resume_pc() { return 0; }
// Zero means no mismatch was seen, so netplay_stop keeps the reason it was given.
u64 rb_boot_mismatch_since() { return 0; }
u32 rb_catchup_target() { return 0; }

int netplay_link_up() { return 0; }
int netplay_state_barrier_pending() { return 0; }
int netplay_load_failed() { return 0; }
int netplay_peer_lost() { return 0; }
int netplay_input_needed() { return 0; }
int netplay_own_view_input_claim() { return 0; }
// The three outputs are left unwritten; the admission loop sets its own to 0 beforehand.
int netplay_input_desync(u32*, u32*, u32*) { return 0; }
u32 netplay_resolved_through() { return 0; }
// An empty text means no stall, and the lead may be null.
const char* netplay_stall_text(s32* lead) {
    if (lead) *lead = 0;
    return "";
}
int netplay_has_frame_to_present() { return 0; }
int netplay_own_view_seat() { return -1; }
void netplay_submit_local_input(const PadFrame&) {}
void netplay_pump() {}
void netplay_step() {}
void netplay_idle_step() {}
void netplay_context_published() {}
void netplay_launch_applied() {}
int netplay_teardown_query() { return -1; }
void netplay_teardown_notify() {}
