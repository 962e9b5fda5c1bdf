// Fatal halt, run report and the fatal freeze dump.
//
// The report is built in one static buffer without heap allocation, so it can
// be written from a failing process. Members whose owners do not exist yet are
// left out; the document is always complete JSON.
#include "diag/crash.h"

#include "compiled/runtime_cells.h"
#include "core/cpu/irq.h"
#include "core/memory/bus.h"
#include "diag/dbg_hooks.h"
#include "platform/memory.h"
#include "shell/frame.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t REPORT_CAPACITY = 8u << 20;
constexpr const char* REPORT_FILE = "psx_last_run_report.json";
constexpr const char* BUILD_LABEL = "kelvane (" __DATE__ " " __TIME__ ")";

struct CrashState {
    const char* exit_origin = "unknown";
    // Like exit_origin, this keeps the caller's pointer without a copy, so the text must stay
    // valid until the process ends; a string literal does.
    const char* fatal_reason = nullptr;
    bool halted = false;
    std::atomic<int> dump_written{0};
    unsigned dump_sequence = 0;
};
CrashState g_crash;

// Mapped apart from the static data: the leak checker would otherwise scan
// these megabytes at every exit.
char* const g_report = static_cast<char*>(psx_map_zeroed(REPORT_CAPACITY, "the crash report"));
// Length of the report so far. It stays below REPORT_CAPACITY, and appendf keeps a terminating
// zero at this position.
size_t g_pos = 0;

// Appends formatted text; a piece that does not fit whole is dropped.
void appendf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void appendf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const size_t room = REPORT_CAPACITY - g_pos;
    const int n = std::vsnprintf(g_report + g_pos, room, fmt, args);
    va_end(args);
    // vsnprintf returns the full length wanted, without the terminator: with room 10 a piece of 9
    // fits, and one of 10 is cut back to the old end. Later, shorter pieces can still be added.
    if (n >= 0 && static_cast<size_t>(n) < room) g_pos += static_cast<size_t>(n);
    else g_report[g_pos] = '\0';
}

// Escapes a reason for a JSON string: backslash and quote get a backslash,
// control bytes are dropped, and the text stays below 384 bytes.
void escape_reason(const char* in, char* out, size_t out_size) {
    size_t n = 0;
    // One pass adds up to 2 bytes: from 381 an escaped quote ends at 383, where the terminator
    // goes. The other limit, n + 3 < out_size, guards smaller buffers in the same way.
    for (; in && *in && n + 3 < out_size && n <= 381; ++in) {
        // Unsigned, as bytes from 0x80 up would be negative in a signed char and be dropped as
        // control bytes.
        const unsigned char c = static_cast<unsigned char>(*in);
        if (c < 0x20) continue;
        if (c == '\\' || c == '"') out[n++] = '\\';
        out[n++] = static_cast<char>(c);
    }
    out[n] = '\0';
}

// A window of guest memory: scratchpad or main RAM; anything else has length 0.
void peek(const char* name, u32 address, u32 length, bool comma) {
    const u32 phys = address & 0x1FFFFFFFu;
    const u8* bytes = nullptr;
    if (phys >= 0x1F800000u && phys < 0x1F800400u) {
        bytes = mem_scratchpad_base() ? mem_scratchpad_base() + (phys - 0x1F800000u) : nullptr;
        // Cuts the window at the end of the 1 KiB scratchpad: 64 bytes from 0x1F8003F0 become 16.
        if (length > 0x1F800400u - phys) length = 0x1F800400u - phys;
    } else if (phys < 0x800000u && mem_ram_base()) {
        // The mask folds the mirrors of main RAM in the 8 MiB window onto the one copy: with mask
        // 0x1FFFFF, 0x00210000 reads offset 0x10000.
        const u32 offset = phys & mem_ram_mask;
        bytes = mem_ram_base() + offset;
        if (length > mem_ram_size() - offset) length = mem_ram_size() - offset;
    }
    if (!bytes) length = 0;
    appendf("%s\n    \"%s\": {\"addr\":\"0x%08X\",\"len\":%u,\"hex\":\"", comma ? "," : "", name, address, length);
    for (u32 i = 0; i < length; ++i) appendf("%02x", bytes[i]);
    appendf("\"}");
}

void append_cpu(const CpuContext* ctx) {
    if (!ctx) {
        appendf("  \"cpu\": null,\n");
        return;
    }
    // cop0 registers 12, 13 and 14 are SR, Cause and EPC. iec is SR bit 0 and im2 is bit 10, so SR
    // 0x401 gives 1 for both.
    const u32 sr = ctx->cop0[12];
    appendf("  \"cpu\": {\"pc\":\"0x%08X\",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"sr\":\"0x%08X\","
            "\"cause\":\"0x%08X\",\"epc\":\"0x%08X\",\"iec\":%u,\"im2\":%u,\"gpr\":[",
            ctx->pc, ctx->hi, ctx->lo, sr, ctx->cop0[13], ctx->cop0[14], sr & 1u, (sr >> 10) & 1u);
    for (int i = 0; i < 32; ++i) appendf("%s\"0x%08X\"", i ? "," : "", ctx->gpr[i]);
    appendf("]},\n");
}

void append_ram_peeks(const CpuContext* ctx) {
    const u32 ra = ctx ? ctx->gpr[31] : 0;
    const u32 s0 = ctx ? ctx->gpr[16] : 0;
    appendf("  \"ram_peeks\": {");
    // Starts 32 bytes before the aligned return address, so the window shows code on both sides:
    // ra 0x80010008 starts at 0x8000FFE8. The test keeps a small ra from wrapping.
    peek("ra", ra >= 32 ? (ra & ~3u) - 32 : ra & ~3u, 64, false);
    peek("s0", s0 >= 16 ? (s0 & ~3u) - 16 : s0 & ~3u, 48, true);
    u32 call_word = 0;
    // A MIPS call returns past its delay slot, so the call sits 8 bytes before ra. Opcodes 2 and 3
    // are j and jal, which hold their target; for a jalr or an unreadable word, the empty window
    // below keeps the member present.
    if (ra >= 8 && mem_peek32((ra & ~3u) - 8, &call_word) && ((call_word >> 26) == 2 || (call_word >> 26) == 3)) {
        // The 26-bit field counts words, and the top 4 address bits come from the call's own
        // address: 0x0C008000 at 0x80010000 gives 0x80020000.
        const u32 target = (((ra & ~3u) - 8) & 0xF0000000u) | ((call_word & 0x03FFFFFFu) << 2);
        peek("jal_target", target, 64, true);
    } else {
        appendf(",\n    \"jal_target\": {\"addr\":\"0x00000000\",\"len\":0,\"hex\":\"\"}");
    }
    peek("overlay_80165000", 0x80165000u, 64, true);
    peek("scratchpad", 0x1F800000u, 1024, true);
    appendf("\n  },\n");
}

bool write_file(const char* name, const char* data, size_t size) {
    FILE* f = std::fopen(name, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose comes first in the test so that the file is closed after a short write too; its
    // result counts because buffered data may fail to be written there.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

void crash_set_exit_origin(const char* name) {
    if (name) g_crash.exit_origin = name;
}

const char* crash_fatal_reason() { return g_crash.fatal_reason; }

void crash_write_report(const char* reason) {
    // Starting over lets the function run more than once; each report replaces the file before it.
    g_pos = 0;
    g_report[0] = '\0';
    char escaped[400];
    escape_reason(reason, escaped, sizeof escaped);
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

    appendf("{\n  \"reason\": \"%s\",\n  \"exit_origin\": \"%s\",\n  \"autocompile_degraded\": 0,\n"
            "  \"autocompile_degraded_reason\": \"\",\n  \"build\": \"%s\",\n  \"timestamp\": \"%s\",\n"
            "  \"frame\": %llu,\n  \"last_func_addr\": \"0x%08X\",\n  \"last_store_pc\": \"0x%08X\",\n",
            escaped[0] ? escaped : "(unknown)", g_crash.exit_origin, BUILD_LABEL, stamp,
            static_cast<unsigned long long>(frame_counter), current_func, last_store_pc);
    const CpuContext* ctx = dbg_cpu_context();
    append_cpu(ctx);
    append_ram_peeks(ctx);
    appendf("  \"native_stack\": null\n}\n");
    write_file(REPORT_FILE, g_report, g_pos);
}

void crash_freeze_dump_now(const char* reason) {
    (void)reason;
    int expected = 0;
    // Claimed before the file is written, so concurrent or repeated calls leave here, and a failed
    // write is not tried again.
    if (!g_crash.dump_written.compare_exchange_strong(expected, 1)) return;
    char name[128];
    const long long wall = static_cast<long long>(std::time(nullptr));
    if (std::snprintf(name, sizeof name, "psx_freeze_dump_%s_%lld_%u.json", "fatal", wall,
                      g_crash.dump_sequence++) >= static_cast<int>(sizeof name))
        return;
    char text[1024];
    const int n = std::snprintf(
        text, sizeof text,
        "{\n  \"backend\": \"fatal\",\n  \"wall_clock_epoch\": %lld,\n  \"frame_count\": %llu,\n"
        "  \"psx_cycle_count\": %llu,\n  \"current_func\": \"0x%08X\",\n  \"last_store_pc\": \"0x%08X\",\n"
        "  \"i_stat\": \"0x%08X\",\n  \"i_mask\": \"0x%08X\",\n  \"wedge_kind\": 4,\n  \"wedge_kind_name\": \"fatal\"\n}\n",
        wall, static_cast<unsigned long long>(frame_counter), static_cast<unsigned long long>(guest_clock.cycles),
        current_func, last_store_pc, irq_stat(), irq_mask());
    if (n > 0 && static_cast<size_t>(n) < sizeof text) write_file(name, text, static_cast<size_t>(n));
}

void crash_fatal_halt(const char* message) {
    if (!g_crash.halted) {
        // Set before the report is written: a second fatal halt raised while writing skips the
        // block, prints the first reason and exits.
        g_crash.halted = true;
        g_crash.fatal_reason = message ? message : "(fatal)";
        crash_write_report(g_crash.fatal_reason);
        crash_freeze_dump_now(g_crash.fatal_reason);
    }
    // The debug server does not exist yet, so nothing can keep the process alive.
    std::fprintf(stderr, "FATAL: %s\n", g_crash.fatal_reason);
    std::fflush(stderr);
    std::exit(1);
}
