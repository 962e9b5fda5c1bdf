// Debug commands: the parity trace of guest thread transitions and the
// device-event trace.
#include "diag/commands/core_commands.h"

#include "diag/commands/reply_text.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/parity_trace.h"
#include "diag/shell_diag.h"

#include <memory>
#include <new>
#include <string>

namespace {

// Twelve MiB, reserved in full before a dump starts. Both dump loops stop short of it, so the text
// should not have to grow while it is being filled.
constexpr size_t DUMP_BUFFER = 12u << 20;

// "reset" (non-zero resets) and "arm" (0 or 1; other values ignored).
void control(const char* line, void (*reset)(), void (*arm)(int)) {
    // The reset runs before the arm switch, so one request holding both clears the old records and
    // then starts a fresh trace.
    if (dbg_json_int(line, "reset", 0) != 0) reset();
    // Without the member the value is -1 and the arm state is left alone, which makes a bare
    // request a plain status query.
    const long long on = dbg_json_int(line, "arm", -1);
    if (on == 0 || on == 1) arm(static_cast<int>(on));
}

// Tells whether two records may be folded into one: same kind, epc, state and watched words.
// Sequence, cycle, pc, ra, sp and target are not compared, so they can differ inside a folded run.
bool same_fold(const ParityRecord& a, const ParityRecord& b) {
    if (a.kind != b.kind || a.epc != b.epc || a.state != b.state) return false;
    for (int i = 0; i < DBG_PARITY_WATCH_MAX; ++i)
        if (a.w[i] != b.w[i]) return false;
    return true;
}

// Appends one named member with six hex words, so v must point to at least six. With a four-letter
// name the piece is 87 characters, well within the buffer.
void hex_array(std::string& out, const char* name, const u32* v) {
    char piece[160];
    std::snprintf(piece, sizeof piece, ",\"%s\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"]",
                  name, v[0], v[1], v[2], v[3], v[4], v[5]);
    out += piece;
}

}  // namespace

// The switches are applied first, so the reply shows the state they left behind.
void cmd_parity_ctl(int id, const char* line) {
    control(line, dbg_parity_reset, dbg_parity_arm);
    dbg_reply("{\"id\":%d,\"ok\":true,\"armed\":%d,\"frozen\":%d,\"total\":%llu}\n", id, dbg_parity_armed(),
              dbg_parity_frozen(), ull(dbg_parity_total()));
}

// Copies up to count records and writes them as JSON. With transitions set, a run of matching
// dispatch records shrinks to one entry carrying a repeat count.
void cmd_parity_dump(int id, const char* line) {
    // The clamp bounds the array allocated below: at least one record, at most the whole ring.
    const u32 count = static_cast<u32>(dbg_clamp(dbg_json_int(line, "count", DBG_PARITY_RING), 1, DBG_PARITY_RING));
    const bool fold = dbg_json_int(line, "transitions", 0) != 0;
    // This form of new gives null on failure instead of throwing. The result is tested after the
    // text has been reserved.
    std::unique_ptr<ParityRecord[]> records(new (std::nothrow) ParityRecord[count]);
    std::string text;
    try {
        text.reserve(DUMP_BUFFER);
    } catch (const std::bad_alloc&) {
        return dbg_reply_error(id, "oom");
    }
    if (!records) return dbg_reply_error(id, "oom");
    const u32 n = dbg_parity_copy(records.get(), count);
    char piece[1024];
    std::snprintf(piece, sizeof piece,
                  "{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"frozen\":%d,\"count\":%u,\"entries\":[", id,
                  ull(dbg_parity_total()), dbg_parity_armed(), dbg_parity_frozen(), n);
    text += piece;
    u32 emitted = 0, reps = 1;
    for (u32 i = 0; i < n; ++i) {
        const ParityRecord& r = records[i];
        // A record is held back while its successor matches, so the last of a run is the one
        // written. Three matching records give a single entry with reps 3 and the third one's
        // sequence and cycle. The i + 1 < n test keeps the final record from being held back for
        // good.
        if (fold && r.kind == PARITY_DISPATCH && i + 1 < n && same_fold(r, records[i + 1])) {
            ++reps;
            continue;
        }
        // Stops while there is still room for one more entry and the closing members, so a long
        // dump ends early but stays valid JSON.
        if (text.size() >= DUMP_BUFFER - 2047) break;
        std::snprintf(piece, sizeof piece,
                      "%s{\"seq\":%llu,\"frame\":%u,\"cycle\":%llu,\"reps\":%u,\"kind\":\"%s\",\"cur_tcb\":\"0x%08X\","
                      "\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"epc\":\"0x%08X\",\"state\":\"0x%08X\","
                      "\"target\":\"0x%08X\"",
                      emitted ? "," : "", ull(r.seq), r.frame, ull(r.cycle), reps, dbg_parity_kind_name(r.kind),
                      r.cur_tcb, r.pc, r.ra, r.sp, r.epc, r.state, r.target);
        text += piece;
        hex_array(text, "w", r.w);
        hex_array(text, "wwpc", r.wwpc);
        std::snprintf(piece, sizeof piece, ",\"wwcy\":[%llu,%llu,%llu,%llu,%llu,%llu],\"wwf\":[%u,%u,%u,%u,%u,%u]",
                      ull(r.wwcy[0]), ull(r.wwcy[1]), ull(r.wwcy[2]), ull(r.wwcy[3]), ull(r.wwcy[4]), ull(r.wwcy[5]),
                      r.wwf[0], r.wwf[1], r.wwf[2], r.wwf[3], r.wwf[4], r.wwf[5]);
        text += piece;
        hex_array(text, "wwt", r.wwt);
        text += "}";
        ++emitted;
        // The next run starts counting from one again, the record itself included.
        reps = 1;
    }
    // This number counts entries written, while the count in the header is the number of records
    // copied. They differ after folding or an early stop.
    std::snprintf(piece, sizeof piece, "],\"emitted\":%u}\n", emitted);
    text += piece;
    dbg_reply_raw(text.c_str());
}

void cmd_devtrace_ctl(int id, const char* line) {
    control(line, dbg_devtrace_reset, dbg_devtrace_arm);
    dbg_reply("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%llu}\n", id, dbg_devtrace_armed(),
              ull(dbg_devtrace_total()));
}

// Copies up to count events, then filters them by cycle range and source. The count in the header
// is taken before the filter, and emitted after it.
void cmd_devtrace_dump(int id, const char* line) {
    const u32 count =
        static_cast<u32>(dbg_clamp(dbg_json_int(line, "count", 65536), 1, DBG_DEVTRACE_RING));
    // The cycle range includes its lower end and excludes its upper one: cyc_lo 100 with cyc_hi
    // 200 keeps cycles 100 to 199.
    u64 cyc_lo = 0, cyc_hi = ~u64{0};
    char field[32];
    if (dbg_json_field(line, "cyc_lo", field, sizeof field)) dbg_parse_u64(field, &cyc_lo);
    // The upper test applies only when the member was present and parsed. Without it even an event
    // at the largest cycle value passes, which the exclusive comparison would drop.
    const bool bounded = dbg_json_field(line, "cyc_hi", field, sizeof field) && dbg_parse_u64(field, &cyc_hi);
    // A negative source number switches the source filter off.
    const long long src = dbg_json_int(line, "src", -1);
    std::unique_ptr<DeviceEventRecord[]> events(new (std::nothrow) DeviceEventRecord[count]);
    std::string text;
    try {
        text.reserve(DUMP_BUFFER);
    } catch (const std::bad_alloc&) {
        return dbg_reply_error(id, "oom");
    }
    if (!events) return dbg_reply_error(id, "oom");
    const u32 n = dbg_devtrace_copy(events.get(), count);
    char piece[256];
    std::snprintf(piece, sizeof piece, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"count\":%u,\"events\":[",
                  id, ull(dbg_devtrace_total()), dbg_devtrace_armed(), n);
    text += piece;
    u32 emitted = 0;
    for (u32 i = 0; i < n; ++i) {
        const DeviceEventRecord& e = events[i];
        if (e.cycle < cyc_lo || (bounded && e.cycle >= cyc_hi) || (src >= 0 && e.source != src)) continue;
        // One piece is at most 255 characters, so stopping here keeps each event within the
        // reserved size.
        if (text.size() >= DUMP_BUFFER - 255) break;
        std::snprintf(piece, sizeof piece, "%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"srcn\":%u,\"src\":\"%s\",\"detail\":%u}",
                      emitted ? "," : "", ull(e.seq), ull(e.cycle), e.frame, e.source, dbg_devtrace_source_name(e.source),
                      e.detail);
        text += piece;
        ++emitted;
    }
    std::snprintf(piece, sizeof piece, "],\"emitted\":%u}\n", emitted);
    text += piece;
    dbg_reply_raw(text.c_str());
}
