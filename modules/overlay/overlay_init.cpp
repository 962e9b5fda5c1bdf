// Loader start-up: its tables (allocated once), the cache location, the host
// table, the cache scan with the resident preload, and the environment
// switches; the load freeze and the rescan.
#include "modules/overlay/overlay_host.h"
#include "modules/datashard/datashard.h"
#include "modules/overlay/overlay_state.h"
#include "modules/overlay_runtime.h"

#include "config/env_switch.h"
#include "shell/netplay/netplay.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

using namespace overlay_detail;

namespace overlay_detail {

// Creates the single Loader, returns it to its starting state and brings it into service.
// overlay_runtime_init sets the cache location, fills the host table, scans and preloads, applies
// the environment switches, and only then sets the initialised flag on which dispatch and pumps
// depend. overlay_rescan_cache repeats the scan and preload later, unless loading is frozen or
// netplay is resimulating. Code that goes through loader() gets a Loader made on demand; code that
// reads L directly has to allow for null.
Loader* L = nullptr;

Loader& loader() {
    if (!L) overlay_loader_reset();
    return *L;
}

}  // namespace overlay_detail

namespace {

// The rule shared by most switches: set, and its first character neither the
// end of the text nor '0'.
bool switch_on(const char* name) {
    const auto v = env_raw(name);
    return v && !v->empty() && (*v)[0] != '0';
}

// Base 0 reads a 0x prefix as hexadecimal and a leading 0 as octal, so "010" is 8. Text without a
// number gives 0, and larger values are cut to 32 bits.
u32 number(const std::string& text) { return static_cast<u32>(std::strtoull(text.c_str(), nullptr, 0)); }

void seed_blocklist() {
    const auto v = env_raw("PSX_NATIVE_BLOCK");
    if (!v || v->empty()) return;
    const std::string& text = *v;
    size_t pos = 0;
    while (pos < text.size()) {
        // For "0x100, 0x200" the comma ends the first item, the blank after it yields an empty one
        // that is skipped, and the last item runs to the end of the text.
        const size_t end = text.find_first_of(" \t,", pos);
        const std::string item = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!item.empty()) {
            const u32 a = number(item);
            // Drops zero, and with it any item that is not a number.
            if (a) overlay_native_block_add(a);
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    // The length of the list after seeding, so repeated addresses count once.
    const int n = loader().set.block_count;
    overlay_log("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", n, n == 1 ? "y" : "ies",
                        text.c_str());
}

void apply_switches() {
    Settings& s = loader().set;
    seed_blocklist();
    if (switch_on("PSX_OVERLAY_NATIVE_OFF")) {
        s.native_exec = false;
        overlay_log("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
    }
    if (switch_on("PSX_OVERLAY_IRQ_SUPPRESS")) {
        // Period 0 makes pump drop every call. As the first branch, this switch wins over a rate
        // limit set at the same time.
        overlay_set_irq_ratelimit(true, 0);
        overlay_log("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
    } else if (const auto v = env_raw("PSX_OVERLAY_IRQ_RATELIMIT"); v && !v->empty()) {
        const u32 period = number(*v);
        // Zero or unreadable text becomes 1, which lets each call through, because a period of 0
        // would mean the opposite.
        overlay_set_irq_ratelimit(true, period ? period : 1);
        overlay_log("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)",
                            s.ratelimit_period);
    }
    if (const auto v = env_raw("PSX_OVERLAY_IRQ_BUDGET"); v && !v->empty()) {
        s.budget = number(*v);
        // Lets the first pump pass whatever the clock says. A budget of 0 means no limit.
        s.budget_checked = false;
        overlay_log("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)", s.budget);
    }
    if (switch_on("PSX_OVERLAY_IRQ_NO_CDROM")) {
        s.no_cdrom = true;
        overlay_log("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
    }
    if (switch_on("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
        s.defer_cdrom = true;
        overlay_log("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
    }
    if (switch_on("PSX_OVERLAY_IRQ_POST_PUMP")) {
        s.post_pump = true;
        s.budget_checked = false;
        overlay_log("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
    }
    if (switch_on("PSX_OVERLAY_DIFF")) {
        overlay_set_diff_mode(true);
        overlay_log("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
    }
    if (const auto v = env_raw("PSX_OVERLAY_DIFF_ADDR"); v && !v->empty()) {
        // Sets only the filter; it does not turn the comparison on.
        s.diff_addr = number(*v);
        overlay_log("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", s.diff_addr);
    }
}

}  // namespace

// Clears state in place, so a Loader pointer or reference held elsewhere stays valid across a
// reset.
void overlay_loader_reset() {
    if (!L) L = new Loader;  // allocated once, kept for the whole run
    Loader& l = *L;
    // Taken down first, so that loader_ready turns callers away while the tables are being
    // cleared.
    l.initialised.store(false, std::memory_order_release);
    // The loader owns these arrays; they must be freed while pair_count still tells how many there
    // are.
    for (int i = 0; i < l.pair_count; ++i) delete[] l.pairs[i].entries;
    // Modules are never unloaded while the run lasts; a reset (tests) forgets them.
    l.set = Settings{};
    l.set.native_exec = true;
    l.set.warm = true;
    // -1 makes the next query read the environment again; the same holds for fp_log.
    l.set.unit_defer = -1;
    l.set.fp_log = -1;
    l.message[0] = '\0';
    l.counters = OverlayLoaderCounters{};
    l.cache_count = 0;
    l.loaded_count = 0;
    std::memset(l.handles, 0, sizeof l.handles);
    std::memset(l.owners, 0, sizeof l.owners);
    l.cand_count = 0;
    l.cand_count_offset = 0;
    for (AddrSlot& a : l.addr_hash) a = AddrSlot{0, -1};
    clear_candidate_page_index(l);
    l.warm_withdrawn_globally = false;
    l.pair_count = 0;
    clear_manifest_table(l);
    l.checked_count = 0;
    // Starting at 1 keeps the zeroed negative records below from matching, even for pc 0.
    l.validation_gen = l.load_gen = l.registration_gen = 1;
    std::memset(l.neg, 0, sizeof l.neg);
    l.stack_depth = 0;
    l.in_progress_pc = 0;
    l.current_flush = nullptr;
    l.defer_depth = 0;
    l.ring_sequence = 0;
    std::memset(l.timing, 0, sizeof l.timing);
    // Only the position restarts; a log buffer that has been allocated is kept and reused.
    l.fn_log_sequence = 0;
    l.last_write_pc = l.last_write_address = l.last_write_length = 0;
    overlay_escape_state() = OverlayEscape{};
    shadow_reset();
    warm_reset();
    overlay_call_depth = 0;
}

// Does not reset an existing loader, so settings made before start-up survive unless a switch
// overrides them. Null strings are taken as empty, and long ones are cut to the buffer.
void overlay_runtime_init(const char* cache_root, const char* game_id, u32 config_hash) {
    Loader& l = loader();
    l.set.perf_diag = switch_on("PSX_RUNTIME_PERF_DIAG");
    clear_candidate_page_index(l);
    std::snprintf(l.set.root, sizeof l.set.root, "%s", cache_root ? cache_root : "");
    std::snprintf(l.set.game, sizeof l.set.game, "%s", game_id ? game_id : "");
    l.set.config_hash = config_hash;
    datashard_init_dir(l.set.root, l.set.game);
    // Called for its effect: the table is filled before the scan and preload below.
    overlay_host_table();
    overlay_cache_scan();
    overlay_resident_preload();
    overlay_warm_start();
    apply_switches();
    // Must stay last: the release store publishes everything set up above to threads that test the
    // flag with acquire.
    l.initialised.store(true, std::memory_order_release);
}

void overlay_rescan_cache() {
    if (!L || !L->initialised.load(std::memory_order_acquire) || L->set.load_freeze || netplay_resimulating())
        return;
    overlay_cache_scan();
    overlay_resident_preload();
    L->checked_count = 0;
    // Negative dispatch records carry the load generation, so addresses that missed before get a
    // new lookup against the rescanned cache.
    advance_load_generation();
}

bool overlay_set_load_freeze(bool on) { return loader().set.load_freeze = on; }
bool overlay_get_load_freeze() { return L && L->set.load_freeze; }

// Restarting pump_calls at 0 means that, with a non-zero period, the next counted pump passes. The
// suppressed total restarts too, although pump also adds to it for shadow runs, the cycle budget
// and the CDROM filter.
bool overlay_set_irq_ratelimit(bool on, u32 period) {
    Settings& s = loader().set;
    s.ratelimit_on = on;
    s.ratelimit_period = period;
    s.pump_calls = 0;
    loader().counters.pump_suppressed = 0;
    return on;
}

void overlay_irq_ratelimit_state(bool* on, u32* period, u64* suppressed) {
    const Loader& l = loader();
    if (on) *on = l.set.ratelimit_on;
    if (period) *period = l.set.ratelimit_period;
    if (suppressed) *suppressed = l.counters.pump_suppressed;
}

bool overlay_initialised() { return L && L->initialised.load(std::memory_order_acquire); }
const char* overlay_last_message() { return L ? L->message : ""; }

// Keeps only the latest message, cut to the buffer size; each call overwrites the one before.
void overlay_log(const char* format, ...) {
    // The start-up thread, the emulation thread and the publisher thread all
    // write here; a message is formatted whole under the lock.
    static std::mutex lock;
    Loader& l = loader();
    const std::lock_guard<std::mutex> hold(lock);
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(l.message, sizeof l.message, format, ap);
    va_end(ap);
}

// A reference to the live counters, not a snapshot: the values go on changing while the caller
// holds it.
const OverlayLoaderCounters& overlay_loader_counters() { return loader().counters; }
