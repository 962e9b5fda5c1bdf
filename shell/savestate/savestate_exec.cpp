// Save-state requests and their executor. Menus, hot keys, the diagnostics
// command and the start-up only record a request; the CPU's safe point runs
// it where the guest can be resumed: a save is written from a copy of the
// context with a safe resume pc (deferred up to 2000 ms until one turns up),
// a load is applied whole or not at all, with a backup that undoes a
// snapshot whose resume pc cannot be dispatched.
#include "shell/savestate/savestate_slots.h"

#include "core/clock/clock.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq_query.h"
#include "core/cpu/run_loop.h"
#include "core/cpu/threads.h"
#include "diag/json_writer.h"
#include "media/cdrom.h"
#include "mods/mod_view.h"
#include "shell/netplay/netplay.h"
#include "shell/netplay/netplay_profile.h"
#include "shell/savestate/savestate.h"
#include "shell/savestate/savestate_disc_token.h"
#include "shell/savestate/savestate_pending.h"
#include "shell/savestate/savestate_setup.h"
#include "shell/savestate/selfcheck.h"
#include "shell/shell_service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

// Queue functions and load_blob put a slot number into the shared record r, and
// savestate_execute_pending later acts on it with the CPU context in hand. It runs the save first
// and the load second. An executed request ends in finish(), which stores the outcome for the
// status text, while the savestate_take_ functions hand out one-shot values that reading clears. A
// load ends by escaping into the restored program, so whatever it owns or reports must be dealt
// with before that.
constexpr double kDeferLimitMs = 2000.0;
// Upper size of a snapshot handed over in memory: 0x4000000 bytes is 64 MiB.
constexpr size_t kBlobMax = 0x4000000;
constexpr const char* kDash = "\xE2\x80\x94";

// Slot fields use -1 for "none". A save and a load have separate fields, so one of each can wait
// at the same time, but a second save replaces the first.
struct RequestState {
    int save_slot = -1;
    int load_slot = -1;
    // The slot whose waiting time is running; it keeps the deferral message and the start time to
    // one per wait.
    int defer_slot = -1;
    double defer_start = 0;
    bool pending = false;
    int last_ok = 0;
    // Counts finished requests, failed ones too, so a poller can tell a new result from an old one
    // with the same last_ok.
    u32 generation = 0;
    bool last_op_load = false;
    int last_slot = -1;
    std::string last_error;  // the cause of the last failed request; empty after a success
    u32 last_saved_pc = 0;
    bool save_failed = false;
    bool load_failed = false;
    bool load_completed = false;
    // A malloc'd copy owned by this record. While it is set, run_load reads it instead of a slot
    // file.
    u8* blob = nullptr;
    size_t blob_size = 0;
    bool game_mode_blocked = false;
};
RequestState r;

// Both hooks live outside RequestState, so savestate_reset_for_tests leaves them as they are; null
// selects the real clock and the real escape.
double (*g_clock)() = nullptr;
void (*g_escape)(CpuContext*, u32) = nullptr;

double now_ms() { return g_clock ? g_clock() : savestate_clock_ms(); }

void drop_blob() {
    std::free(r.blob);
    r.blob = nullptr;
    r.blob_size = 0;
}

// A cause passed along with ok = true is dropped, so last_error is empty after each success.
void finish(bool ok, std::string cause = {}) {
    r.pending = false;
    r.last_ok = ok ? 1 : 0;
    r.last_error = ok ? std::string() : std::move(cause);
    ++r.generation;
}

// The line after a failure's own line that names its cause.
void print_cause(int slot, const std::string& cause) {
    if (!cause.empty()) std::printf("savestate: slot %d cause: %s\n", slot, cause.c_str());
}

// The game-mode block and the netplay profile's rule: printed and noticed.
bool unavailable(int op, int slot) {
    const char* text = nullptr;
    if (r.game_mode_blocked)
        text = "Save states are unavailable in this game mode";
    else if (!netplay_profile_allows_savestates())
        text = "Save states are unavailable in this netplay mode";
    // No text means neither rule applies. The game-mode block is tested first, so its message wins
    // when both do.
    if (!text) return false;
    std::fprintf(stderr, "savestate: %s\n", text);
    shell_savestate_refusal_notice(op, slot, text);
    return true;
}

// The refusals common to both kinds of request; 0 = save, 1 = load.
bool refused(int op, int slot) {
    if (unavailable(op, slot)) return true;
    if (!savestate_configured()) {
        std::fprintf(stderr, "savestate: not configured\n");
        shell_savestate_refusal_notice(op, slot, "Save states are not available yet");
        return true;
    }
    // A slot outside 0 to SAVESTATE_SLOT_COUNT - 1 is refused without a message or a notice.
    return slot < 0 || slot >= SAVESTATE_SLOT_COUNT;
}

// Used by the savestate_request_ functions alone; the queue functions and load_blob do not ask
// whether a session is running.
bool netplay_refuses() {
    if (!netplay_session_active()) return false;
    std::fprintf(stderr, netplay_is_host() ? "savestate: during netplay use host Shift+F / F (synced path)\n"
                                           : "savestate: netplay guest cannot save/load (host-only)\n");
    return true;
}

// Zero, unaligned addresses and the MIPS exception vectors are ruled out before the dispatcher is
// asked. 0x80010002 fails, for example, because its low two bits are 2.
bool pc_usable(u32 pc) {
    return pc != 0 && (pc & 3) == 0 && pc != 0xBFC00180u && pc != 0x80000000u && pc != 0x80000080u &&
           cpu_pc_resumable(pc);
}

u32 choose_resume_pc(CpuContext* ctx, u32 hint) {
    // The order is the preference: the first usable entry wins. The latch counts only while a
    // resume kind is set, otherwise its place holds 0, which pc_usable rejects. The return address
    // register is the last resort.
    const u32 candidates[] = {cpu_resume_kind() ? cpu_resume_latch() : 0u, hint, ctx->pc, cpu_hint_pc(),
                              cpu_last_hint_pc(), rb_resume_pc(), ctx->gpr[31]};
    for (u32 pc : candidates)
        if (pc_usable(pc)) return pc;
    return 0;
}

// The chosen pc is not printed itself; it shows only through the safe= figure. It may be 0 when no
// candidate was usable.
void print_no_safe_pc(const char* head, int slot, CpuContext* ctx, u32 hint, u32 pc) {
    std::printf("savestate: %s slot %d %s no safe resume PC (hint=0x%08X cpu=0x%08X compiled=0x%08X last=0x%08X "
                "sticky=0x%08X ra=0x%08X safe=%d site=%d)\n",
                head, slot, kDash, hint, ctx->pc, cpu_hint_pc(), cpu_last_hint_pc(), rb_resume_pc(), ctx->gpr[31],
                cpu_safe_resume_pc(pc), static_cast<int>(cpu_resume_kind()));
}

// False while the save is deferred (the caller returns and retries later).
bool run_save(CpuContext* ctx, u32 hint) {
    const int slot = r.save_slot;
    const u32 pc = choose_resume_pc(ctx, hint);
    // Without a hint the chosen pc must be the context's own pc. The mask drops the top three
    // address bits, so 0x80012340 and 0xA0012340 both compare as 0x00012340 and count as the same
    // place.
    const bool go = pc != 0 && (hint != 0 || (pc & 0x1FFFFFFFu) == (ctx->pc & 0x1FFFFFFFu)) && cpu_safe_resume_pc(pc);
    if (!go) {
        // Entered on the first failed attempt for this slot; later attempts keep the start time,
        // so the wait cannot extend itself.
        if (r.defer_slot != slot) {
            print_no_safe_pc("deferring", slot, ctx, hint, pc);
            r.defer_slot = slot;
            r.defer_start = now_ms();
        }
        // save_slot stays set here, which makes the next executor call try again. A wait begun at
        // 5000 ms still defers at 6999 ms and fails at 7000 ms.
        if (now_ms() - r.defer_start < kDeferLimitMs) return false;
        r.save_slot = -1;
        r.defer_slot = -1;
        r.last_saved_pc = 0;
        r.save_failed = true;
        finish(false, "no safe resume pc");
        print_no_safe_pc("SAVE FAILED", slot, ctx, hint, pc);
        shell_savestate_result_notice(false, slot, false);
        return true;
    }
    // The request is used up before the write, so a write that fails is reported once and not
    // retried.
    r.save_slot = -1;
    r.defer_slot = -1;
    if (hint == 0) std::printf("savestate: slot %d resume_pc was 0 %s using fallback pc=0x%08X\n", slot, kDash, pc);
    // The chosen pc goes into a copy, because the running guest must carry on from its own
    // unchanged context.
    CpuContext copy = *ctx;
    copy.pc = pc;
    char path[600];
    u32 bios_id = 0, entry = 0;
    savestate_identity(&bios_id, &entry);
    const bool have_path = savestate_slot_path(slot, path, sizeof path);
    const bool ok = have_path && savestate_write_file(&copy, bios_id, entry, path) != 0;
    // The writer's error text is asked for only if the writer ran; without a path it could still
    // hold an older cause.
    const std::string cause = ok ? std::string() : have_path ? savestate_last_error() : "no slot path";
    if (ok) {
        r.last_saved_pc = pc;
        r.save_failed = false;
        // The slot's companion data is written only once the snapshot itself has succeeded.
        savestate_write_thumbnail(slot);
        savestate_write_hd_residency(slot);
    } else {
        r.last_saved_pc = 0;
        r.save_failed = true;
    }
    finish(ok, cause);
    std::printf("savestate: %s slot %d @ pc=0x%08X -> %s\n", ok ? "SAVED" : "SAVE FAILED", slot, pc, path);
    print_cause(slot, cause);
    std::fflush(stdout);
    shell_savestate_result_notice(false, slot, ok);
    return true;
}

// Takes over the backup and frees it; null is fine, as free ignores it. The flag and the stored
// result are set before the notice goes out.
void load_failed(int slot, u8* backup, std::string cause) {
    std::free(backup);
    r.load_failed = true;
    finish(false, std::move(cause));
    std::fflush(stdout);
    shell_savestate_result_notice(true, slot, false);
}

void run_load(CpuContext* ctx) {
    const int slot = r.load_slot;
    // Cleared at the start, so a load that fails on any path below is not tried again at the next
    // safe point.
    r.load_slot = -1;
    const double start = now_ms();
    u32 bios_id = 0, entry = 0;
    const bool configured = savestate_identity(&bios_id, &entry);
    const bool is_blob = r.blob != nullptr;

    // The backup comes first: without it a resume pc that cannot be
    // dispatched could not be undone, so nothing is read.
    u8* backup = nullptr;
    size_t backup_size = 0;
    if (!savestate_write_mem_raw(ctx, bios_id, entry, &backup, &backup_size)) {
        std::printf("savestate: LOAD FAILED slot %d (no backup of the running machine)\n", slot);
        // A blob left behind would be picked up by the next load in place of its slot file.
        if (is_blob) drop_blob();
        load_failed(slot, nullptr, "no backup of the running machine");
        return;
    }

    bool read = false;
    std::string cause;
    if (is_blob) {
        // Kept for the failure message, since drop_blob sets the stored size to 0.
        const size_t size = r.blob_size;
        read = savestate_read(r.blob, size, bios_id, entry, ctx) != 0;
        drop_blob();
        if (!read) {
            cause = savestate_last_error();
            std::printf("savestate: LOAD FAILED blob (%zu bytes, entry=%08X)\n", size, entry);
            print_cause(slot, cause);
        }
    } else {
        char path[600];
        if (!configured || !savestate_slot_path(slot, path, sizeof path)) {
            cause = "no slot path";
            std::printf("savestate: LOAD FAILED slot %d (no path)\n", slot);
        } else {
            read = boot_state(path, bios_id, entry, ctx) != 0;
            if (!read) {
                cause = savestate_last_error();
                std::printf("savestate: LOAD FAILED slot %d %s\n", slot, path);
                print_cause(slot, cause);
            }
        }
    }
    // The backup is freed here without being read back, which relies on the reader making its
    // checks before it changes the machine.
    if (!read) {
        load_failed(slot, backup, std::move(cause));
        return;
    }
    // The context now holds the snapshot's pc, so this test can only come after the load, and a
    // failure has to be undone.
    const u32 pc = ctx->pc;
    if (!pc_usable(pc)) {
        std::printf("savestate: LOAD FAILED slot %d %s resume pc=0x%08X (null/undispatchable)%s\n", slot, kDash, pc,
                    is_blob ? " [blob]" : "");
        // Puts the earlier machine back and resets the clock just as a normal load does. A
        // successful read clears the reader's error text, so the cause is worded here instead.
        savestate_read(backup, backup_size, bios_id, entry, ctx);
        clock_reset_after_load(ctx);
        char cause[64];
        // The text is 41 characters long with its eight hex digits, so it fits the 64-byte buffer.
        std::snprintf(cause, sizeof cause, "resume pc 0x%08X cannot be dispatched", pc);
        load_failed(slot, backup, cause);
        return;
    }
    // Freed before the escape below, after which this function does not get control back.
    std::free(backup);
    const double loaded = now_ms();
    clock_reset_after_load(ctx);
    cpu_exception_state_reset();
    cdrom_arm_savestate_boost();
    r.load_completed = true;
    finish(true);
    shell_after_state_load();
    // A blob load carries slot 0 as a mere marker, so slot 0's residency data must not be applied
    // to it.
    if (!is_blob) savestate_restore_hd_residency(slot);
    const double end = now_ms();
    // The boot figure includes making the backup. With start 100, loaded 130 and end 135 the line
    // shows 30.0, 5.0 and 35.0.
    std::printf("savestate: LOADED slot %d -> resuming pc=0x%08X (boot=%.1f frontend=%.1f poll_total=%.1f ms)%s\n",
                slot, pc, loaded - start, end - loaded, end - start, is_blob ? " [blob]" : "");
    std::fflush(stdout);
    shell_savestate_result_notice(true, slot, true);
    // A test's escape returns normally, so the function ends here instead of entering the
    // scheduler.
    if (g_escape) {
        g_escape(ctx, pc);
        return;
    }
    sched_restore_escape(pc);
}

}  // namespace

// --- requests -------------------------------------------------------------------

int savestate_queue_save(int slot) {
    if (refused(0, slot)) return 0;
    // Results of an earlier save are cleared, so a caller that polls the take functions cannot
    // mistake them for this one's.
    r.save_failed = false;
    r.last_saved_pc = 0;
    // Queuing the same slot again starts a fresh deferral period.
    r.defer_slot = -1;
    r.save_slot = slot;
    r.pending = true;
    r.last_op_load = false;
    r.last_slot = slot;
    return 1;
}

int savestate_queue_load(int slot) {
    if (refused(1, slot)) return 0;
    // Tested when the request is made, so a run that cannot load never records a slot.
    if (!sched_use_hle()) {
        std::fprintf(stderr, "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot "
                             "load states.\n");
        shell_savestate_refusal_notice(1, slot, "Cannot load: this run uses the legacy thread scheduler");
        return 0;
    }
    r.load_failed = false;
    r.load_completed = false;
    r.load_slot = slot;
    r.pending = true;
    r.last_op_load = true;
    r.last_slot = slot;
    return 1;
}

int savestate_queue_save_direct(int slot) { return savestate_queue_save(slot); }

int savestate_queue_load_direct(int slot) {
    // run_load prefers a blob to a slot file, so an earlier blob has to go before a slot is
    // queued.
    drop_blob();
    return savestate_queue_load(slot);
}

int savestate_request_save(int slot) { return netplay_refuses() ? 0 : savestate_queue_save(slot); }
int savestate_request_load(int slot) { return netplay_refuses() ? 0 : savestate_queue_load(slot); }

// Copies the bytes, so the caller may release its buffer on return. Null data, size 0 and anything
// above 64 MiB return 0 without a message.
int load_blob(const void* data, size_t size) {
    if (unavailable(1, -1)) return 0;
    if (!savestate_configured()) {
        std::fprintf(stderr, "savestate: load_blob %s not configured\n", kDash);
        return 0;
    }
    if (!data || size == 0 || size > kBlobMax) return 0;
    if (!sched_use_hle()) {
        std::fprintf(stderr, "savestate: load_blob requires the HLE scheduler\n");
        return 0;
    }
    u8* copy = static_cast<u8*>(std::malloc(size));
    if (!copy) {
        std::fprintf(stderr, "savestate: load_blob malloc(%zu) failed\n", size);
        return 0;
    }
    std::memcpy(copy, data, size);
    // The old blob is dropped only after the new copy exists, so a failed allocation leaves an
    // earlier request intact.
    drop_blob();
    r.blob = copy;
    r.blob_size = size;
    r.load_failed = false;
    r.load_completed = false;
    // Slot 0 only marks a load as waiting; with the blob set, slot 0's file is not read.
    r.load_slot = 0;
    return 1;
}

void savestate_set_game_mode_block(int blocked) {
    r.game_mode_blocked = blocked != 0;
    // Lifting the block does not bring cancelled requests back.
    if (!blocked) return;
    // Raises the failure flags for requests about to be cancelled, so a caller waiting on them
    // gets an answer. This must precede the line that sets the slots to -1.
    if (r.save_slot >= 0 || r.defer_slot >= 0) r.save_failed = true;
    if (r.load_slot >= 0) r.load_failed = true;
    r.save_slot = r.load_slot = r.defer_slot = -1;
    r.last_saved_pc = 0;
    r.pending = false;
    drop_blob();
}

bool savestate_game_mode_blocked() { return r.game_mode_blocked; }
bool savestate_any_pending() { return r.save_slot >= 0 || r.load_slot >= 0; }

bool savestate_take_save_failed() { return std::exchange(r.save_failed, false); }
bool savestate_take_load_failed() { return std::exchange(r.load_failed, false); }
bool savestate_take_load_completed() { return std::exchange(r.load_completed, false); }
// 0 means there is nothing to report; it cannot be a real result, because pc_usable rejects 0.
u32 savestate_take_last_saved_pc() { return std::exchange(r.last_saved_pc, 0u); }

void savestate_status_json(char* buf, size_t size) {
    if (!buf || !size) return;
    // The cause is cut (at a whole escape) so the members always fit a
    // buffer of SAVESTATE_STATUS_JSON_MAX bytes.
    const std::string error = json_escape(r.last_error, 512);
    // Writes the members without enclosing braces, so the caller can place them inside its own
    // object. A smaller buffer gets a cut but terminated text.
    std::snprintf(buf, size,
                  "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d,"
                  "\"last_error\":\"%s\"",
                  r.generation, r.pending ? 1 : 0, r.last_ok, r.last_op_load ? "load" : "save", r.last_slot,
                  error.c_str());
}

// --- the executor -------------------------------------------------------------------

void savestate_execute_pending(CpuContext* ctx, u32 hint) {
    // While a mod hook is active the request stays queued and is tried at a later call.
    if ((r.save_slot < 0 && r.load_slot < 0) || !ctx || mod_hook_active()) return;
    selfcheck_user_savestate();
    if (r.save_slot >= 0 && !run_save(ctx, hint)) return;  // deferred: a load waits too
    // Comes last because a successful load does not return here. With both queued, the save has
    // already captured the machine that the load replaces.
    if (r.load_slot >= 0) run_load(ctx);
}

// --- tests -------------------------------------------------------------------------

void savestate_slots_reset();  // savestate_slots.cpp

void savestate_reset_for_tests() {
    // Must precede the assignment below, which would overwrite the only pointer to the blob and
    // leak it.
    drop_blob();
    r = RequestState{};
    savestate_slots_reset();
    savestate_set_disc_token(0);
}

void savestate_set_clock_for_tests(double (*clock)()) { g_clock = clock; }
void savestate_set_escape_for_tests(void (*escape)(CpuContext* ctx, u32 pc)) { g_escape = escape; }
