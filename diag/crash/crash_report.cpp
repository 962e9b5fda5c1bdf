// The run report, psx_last_run_report.json: why the run ended and what the
// machine and the host were doing then. It is built in one mapped buffer
// without heap allocation and written with open/write/rename only, so the
// fault and abort handlers can write it.
#include "diag/crash/crash_report.h"
#include "diag/crash/crash.h"
#include "diag/crash/crash_internal.h"

#include "compiled/runtime_cells.h"
#include "core/interp/dispatch_diag.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/segment_miss.h"
#include "core/memory/bus.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/rings/dbg_recorders.h"
#include "diag/rings/dispatch_tail.h"
#include "diag/rings/unknown_dispatch.h"
#include "modules/overlay/overlay_autocompile.h"
#include "modules/overlay/overlay_loader.h"
#include "platform/crash.h"
#include "platform/memory.h"
#include "shell/frame/frame.h"
#include "shell/netplay/netplay.h"
#include "shell/shell_service.h"

#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Size of the whole report text, 8 MiB with its terminator. The text and literal appenders below
// add a piece whole or not at all, and the hex writer stops at the last byte that fits, so the
// text never runs past the buffer.
constexpr size_t kReportCapacity = 8u << 20;
// This and the next three sizes bound the texts other modules produce. A text goes into the report
// only when its reported length is below its size here, so a producer that outgrows its buffer
// loses its member, not the report.
constexpr size_t kCounterText = 8u << 10;
constexpr size_t kStackProfileText = 24u << 10;
constexpr size_t kXprobeText = 1u << 20;
constexpr size_t kCeProfileText = 48u << 10;
constexpr const char* kReportFile = "psx_last_run_report.json";
constexpr const char* kBuild = "kelvane (" __DATE__ " " __TIME__ ")";

// The report text and the inserted texts, mapped apart from the static data
// (the leak checker would otherwise scan them at every exit).
struct ReportBuffers {
    char text[kReportCapacity];
    char counters[kCounterText];
    char stack_profile[kStackProfileText];
    char xprobe[kXprobeText];
    char ce_profile[kCeProfileText];
};
// The static is a reference, so no destructor runs for it and the mapping stays usable when the
// exit hook writes its report late in the exit sequence.
ReportBuffers& buffers() {
    static ReportBuffers& b = psx_map_zeroed_object<ReportBuffers>("the run report");
    return b;
}
// Mapped at start-up, not first in a signal handler.
[[maybe_unused]] ReportBuffers& g_buffers_at_start = buffers();

// Length of the text so far, and the offset where the next piece goes; text[g_pos] is the
// terminator. It stays at or below kReportCapacity - 1. It is plain shared state, so only one
// report may be under construction at a time.
size_t g_pos = 0;

// The format attribute lets the compiler check the arguments against the format, which matters
// here because 64-bit values are cast by hand for each %llu and %llX.
void crash_report_appendf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void crash_report_appendf(const char* fmt, ...) {
    char* text = buffers().text;
    va_list args;
    va_start(args, fmt);
    const size_t room = kReportCapacity - g_pos;
    const int n = std::vsnprintf(text + g_pos, room, fmt, args);
    va_end(args);
    // vsnprintf returns the length the whole piece needs. With room 10, a 10-character piece
    // returns 10 and is refused, because the terminator needs the tenth byte; the else branch then
    // cuts off the part already written.
    if (n >= 0 && static_cast<size_t>(n) < room)
        g_pos += static_cast<size_t>(n);
    else
        text[g_pos] = '\0';
}

// Copies the text as it is, so percent signs in an inserted text are harmless and no format
// parsing is spent on texts of up to 1 MiB.
void append_fixed(const char* piece) {
    const size_t n = std::strlen(piece);
    if (g_pos + n > kReportCapacity - 1) return;
    // The extra byte carries the terminator along, which keeps text[g_pos] zero after the step
    // forward.
    std::memcpy(buffers().text + g_pos, piece, n + 1);
    g_pos += n;
}

// Two lower-case digits per byte; the bytes that do not fit are dropped.
void crash_report_hex(const u8* bytes, u32 n) {
    static const char kDigits[] = "0123456789abcdef";
    char* text = buffers().text;
    // Two digits and the terminator must fit, hence the 3. A null pointer is fine as long as n is
    // 0, which is how an unreadable guest window arrives here.
    for (u32 i = 0; i < n && g_pos + 3 <= kReportCapacity; ++i) {
        text[g_pos++] = kDigits[bytes[i] >> 4];
        text[g_pos++] = kDigits[bytes[i] & 15];
    }
    text[g_pos] = '\0';
}

// Escapes a text for a JSON string: backslash and quote get a backslash;
// bytes below `low` are dropped (drop) or become a blank; at most `limit`
// bytes are written.
void escape(const char* in, char* out, size_t out_size, unsigned low, bool drop, size_t limit) {
    // A null input gives an empty text. out_size must be at least 1, since the subtraction below
    // would wrap at 0.
    size_t n = 0;
    const size_t cap = out_size - 1 < limit ? out_size - 1 : limit;
    for (; in && *in; ++in) {
        unsigned char c = static_cast<unsigned char>(*in);
        if (c < low) {
            if (drop) continue;
            c = ' ';
        }
        // An escaped character is written as a pair or not at all. With a cap of 383 and 382 bytes
        // written, a quote would need 384, so the text ends there and no lone backslash is left to
        // swallow the closing quote in the JSON.
        const size_t need = (c == '\\' || c == '"') ? 2 : 1;
        if (n + need > cap) break;
        if (need == 2) out[n++] = '\\';
        out[n++] = static_cast<char>(c);
    }
    out[n] = '\0';
}

// Adds one named window as a member of the open "ram_peeks" object; `comma` is false only for the
// first. "addr" shows the address asked for, not the physical one, and "len" the length after
// cutting.
void crash_report_peek(const char* name, u32 address, u32 length, bool comma) {
    // Changes `length` in place. For an address outside RAM and scratchpad it becomes 0, so the
    // member is still written, with empty hex.
    const u8* bytes = crash_peek_bytes(address, &length);
    crash_report_appendf("%s\n    \"%s\": {\"addr\":\"0x%08X\",\"len\":%u,\"hex\":\"", comma ? "," : "", name, address,
                         length);
    crash_report_hex(bytes, length);
    append_fixed("\"}");
}

// May be null; append_cpu and append_ram_peeks both handle that.
const CpuContext* attached_context() { return dbg_cpu_context(); }

// Opens the report's root object and leaves it open. Every section up to the native stack must end
// with a comma, because append_tails writes the last member and the closing brace. The static
// buffers take no room on a signal handler's stack.
void append_header(const char* reason) {
    static char escaped[400];
    crash_escape_reason(reason, escaped, sizeof escaped);
    static char autocompile[640];
    autocompile[0] = '\0';
    const char* autocompile_error = overlay_autocompile_last_error();
    // With 0x21 as the lower bound and no dropping, line breaks and tabs in the error text become
    // blanks, so its words stay apart.
    if (autocompile_error) escape(autocompile_error, autocompile, sizeof autocompile, 0x21, false, 639);
    const DispatchMissAbort abort = dispatch_miss_last_abort();
    static char abort_reason[160];
    abort_reason[0] = '\0';
    if (abort.message) escape(abort.message, abort_reason, sizeof abort_reason, 0x20, true, 159);
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // The stamp is UTC, as its Z says; it stays empty when the time cannot be converted.
    if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    crash_report_appendf(
        "{\n  \"reason\": \"%s\",\n  \"exit_origin\": \"%s\",\n  "
        "\"autocompile_degraded\": %d,\n"
        "  \"autocompile_degraded_reason\": \"%s\",\n  \"build\": \"%s\",\n  "
        "\"timestamp\": \"%s\",\n"
        "  \"frame\": %llu,\n  \"dispatch_depth\": %d,\n  "
        "\"last_func_addr\": \"0x%08X\",\n"
        "  \"last_store_pc\": \"0x%08X\",\n"
        "  \"interp_unsupported\": {\"midblock_count\": %llu, \"pc\": \"0x%08X\", \"insn\": \"0x%08X\", "
        "\"reason\": \"%s\", \"block_entry\": \"0x%08X\", \"entry_ra\": \"0x%08X\", "
        "\"entry_sp\": \"0x%08X\", \"insns_into_block\": %u},\n",
        escaped[0] ? escaped : "(unknown)", crash_exit_origin(), autocompile_error ? 1 : 0, autocompile, kBuild, stamp,
        static_cast<unsigned long long>(frame_counter), dispatch_depth, current_func, last_store_pc,
        static_cast<unsigned long long>(abort.count), abort.abort_pc, abort.abort_word,
        abort.message ? abort_reason : "(none)", abort.entry_pc, abort.ra, abort.sp, abort.instructions);
}

#if defined(__x86_64__)
// The word list of "stack_scan": stack words upward from rsp that point into
// an executable segment of a loaded module.
__attribute__((no_sanitize("address"))) void append_stack_scan(uintptr_t rsp) {
    // Takes raw stack words, not unwound frames, so values left by finished calls can be listed
    // too. The address sanitizer is off for this function because the walk crosses other
    // functions' frames and their guard zones.
    append_fixed("    \"stack_scan\": [");
    uintptr_t low = 0, high = 0;
    // An rsp outside the thread's known stack, or 0 when no context came with the signal, leaves
    // the list empty instead of reading from a bad address.
    const bool bounded = crash_platform_stack_bounds(&low, &high) && rsp >= low && rsp < high;
    int entries = 0;
    // Looks at no more than 512 words, which is 4096 bytes, and stops early at 24 entries.
    for (int i = 0; bounded && i < 512 && entries < 24; ++i) {
        const uintptr_t at = (rsp & ~uintptr_t{7}) + static_cast<uintptr_t>(i) * 8;
        // The full 8 bytes must lie below the stack's end; reading beyond it could fault inside
        // the fault handler.
        if (at + 8 > high) break;
        const uintptr_t value = *reinterpret_cast<const uintptr_t*>(at);
        // Small integers are rejected first, without a segment lookup.
        if (value < 0x10000 || !crash_platform_in_text(value)) continue;
        CrashModule m{};
        if (!crash_platform_module_of(value, &m)) continue;
        const char* slash = std::strrchr(m.name, '/');
        static char name[520];
        escape(slash ? slash + 1 : m.name, name, sizeof name, 0x20, true, 519);
        // The offset from the module's base does not depend on where the module was loaded, so it
        // can be matched against the binary's symbols later.
        crash_report_appendf("%s\n      {\"module\": \"%s\", \"offset\": \"0x%llX\"}", entries ? "," : "", name,
                             static_cast<unsigned long long>(value - m.base));
        ++entries;
    }
    // Closes the "seh" object that append_seh opened as well as the list, so this must be the last
    // thing written for "seh".
    append_fixed("\n    ]\n  },\n");
}

// Writes the fault's member from the registers saved at the fault, not the handler's own. Without
// a context all registers read as 0 and the member keeps its shape.
void append_seh(const CrashException& e) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(e.context);
    const greg_t* r = uc ? uc->uc_mcontext.gregs : nullptr;
    const uintptr_t rip = r ? static_cast<uintptr_t>(r[REG_RIP]) : 0;
    const uintptr_t rsp = r ? static_cast<uintptr_t>(r[REG_RSP]) : 0;
    const char* access = "?";
    uintptr_t fault = 0;
    if (e.signal_number == SIGSEGV || e.signal_number == SIGBUS) {
        // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
        const unsigned long err = r ? static_cast<unsigned long>(r[REG_ERR]) : 0;
        // The fetch bit is tested before the write bit. An error code of 0x14 gives "execute", 0x6
        // gives "write" and 0x4 gives "read".
        access = (err & 0x10) ? "execute" : (err & 0x2) ? "write" : "read";
        fault = e.info ? reinterpret_cast<uintptr_t>(e.info->si_addr) : 0;
    }
    uintptr_t low = 0, high = 0;
    // The result is not needed: when the bounds are unknown both values stay 0 and are printed so.
    crash_platform_stack_bounds(&low, &high);
    // "code" is the signal number, so SIGSEGV (11) reads 0x0000000B. "stack_base" is the high end
    // of the stack and "stack_limit" the low end, as the stack grows downward.
    crash_report_appendf(
        "  \"seh\": {\n    \"code\": \"0x%08lX\",\n    \"address\": "
        "\"0x%llX\",\n    \"access\": \"%s\",\n"
        "    \"fault_addr\": \"0x%llX\",\n    \"rip\": \"0x%llX\",\n    "
        "\"rsp\": \"0x%llX\",\n"
        "    \"stack_base\": \"0x%llX\",\n    \"stack_limit\": \"0x%llX\",\n "
        "   \"thread_id\": %lu,\n",
        static_cast<unsigned long>(e.signal_number), static_cast<unsigned long long>(rip), access,
        static_cast<unsigned long long>(fault), static_cast<unsigned long long>(rip),
        static_cast<unsigned long long>(rsp), static_cast<unsigned long long>(high),
        static_cast<unsigned long long>(low), static_cast<unsigned long>(syscall(SYS_gettid)));
    crash_report_appendf(
        "    \"registers\": {\"rax\": \"0x%llX\", \"rcx\": \"0x%llX\", "
        "\"rdx\": \"0x%llX\", \"r8\": \"0x%llX\", "
        "\"r9\": \"0x%llX\"},\n",
        r ? static_cast<unsigned long long>(r[REG_RAX]) : 0ull, r ? static_cast<unsigned long long>(r[REG_RCX]) : 0ull,
        r ? static_cast<unsigned long long>(r[REG_RDX]) : 0ull, r ? static_cast<unsigned long long>(r[REG_R8]) : 0ull,
        r ? static_cast<unsigned long long>(r[REG_R9]) : 0ull);
    CrashModule m{};
    static char module[520];
    // A jump through a bad pointer can leave rip outside every module. The name is then "?", the
    // base 0 and the offset the raw rip.
    const bool found = crash_platform_module_of(rip, &m);
    escape(found ? m.name : "?", module, sizeof module, 0x20, true, 519);
    crash_report_appendf(
        "    \"module\": \"%s\",\n    \"module_base\": \"0x%llX\",\n    "
        "\"module_offset\": \"0x%llX\",\n",
        module, static_cast<unsigned long long>(found ? m.base : 0),
        static_cast<unsigned long long>(found ? rip - m.base : rip));
    append_stack_scan(rsp);
}
#else
// On other processors the register layout used above does not apply, so only the signal number is
// reported, with an empty scan list.
void append_seh(const CrashException& e) {
    crash_report_appendf(
        "  \"seh\": {\"code\": \"0x%08lX\", \"access\": \"?\", "
        "\"stack_scan\": [\n    ]\n  },\n",
        static_cast<unsigned long>(e.signal_number));
}
#endif

void append_cpu(const CpuContext* ctx) {
    if (!ctx) {
        append_fixed("  \"cpu\": null,\n");
        return;
    }
    // Register 12 of coprocessor 0 is the status register. "iec" is its bit 0 and "im2" its bit
    // 10: a value of 0x00000401 gives 1 for both.
    const u32 sr = ctx->cop0[12];
    crash_report_appendf(
        "  \"cpu\": "
        "{\"pc\":\"0x%08X\",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"sr\":\"0x%"
        "08X\","
        "\"cause\":\"0x%08X\",\"epc\":\"0x%08X\",\"iec\":%u,\"im2\":%u,\"gpr\":[",
        ctx->pc, ctx->hi, ctx->lo, sr, ctx->cop0[13], ctx->cop0[14], sr & 1u, (sr >> 10) & 1u);
    for (int i = 0; i < 32; ++i) crash_report_appendf("%s\"0x%08X\"", i ? "," : "", ctx->gpr[i]);
    append_fixed("]},\n");
}

// Dumps the guest memory around the registers that best show where the guest was. Without a
// context both registers count as 0 and the windows start at address 0.
void append_ram_peeks(const CpuContext* ctx) {
    const u32 ra = ctx ? ctx->gpr[31] : 0;
    const u32 s0 = ctx ? ctx->gpr[16] : 0;
    append_fixed("  \"ram_peeks\": {");
    // The window starts 32 bytes before the word-aligned ra, so it shows code on both sides of the
    // return point: ra 0x80012344 gives 0x80012324. Below 32 nothing is subtracted, since the
    // address would wrap to the top of the address space.
    crash_report_peek("ra", ra >= 32 ? (ra & ~3u) - 32 : ra & ~3u, 64, false);
    crash_report_peek("s0", s0 >= 16 ? (s0 & ~3u) - 16 : s0 & ~3u, 48, true);
    u32 target = 0;
    if (crash_jal_target(ra, &target))
        crash_report_peek("jal_target", target, 64, true);
    else
        append_fixed(
            ",\n    \"jal_target\": "
            "{\"addr\":\"0x00000000\",\"len\":0,\"hex\":\"\"}");
    crash_report_peek("overlay_80165000", 0x80165000u, 64, true);
    u32 pad_length = 1024;
    const u8* pad = crash_peek_bytes(0x1F800000u, &pad_length);
    // The scratchpad is written out here and not through crash_report_peek, but follows the same
    // rule: no memory gives length 0 and empty hex.
    crash_report_appendf(",\n    \"scratchpad\": {\"addr\":\"0x1F800000\",\"len\":%u,\"hex\":\"", pad ? pad_length : 0);
    if (pad) crash_report_hex(pad, pad_length);
    append_fixed("\"}\n  },\n");
}

void append_overlay_loader() {
    const bool freeze = overlay_get_load_freeze();
    const int resim = netplay_resimulating();
    bool active = false, file_found = false;
    s32 valid = 0, regions = 0, checked_length = 0;
    u32 last_crc = 0;
    // The null buffers with size 0 stand for outputs the report does not print; checked_length is
    // received but not printed either.
    overlay_loader_status_fill(&active, &valid, &regions, nullptr, 0, nullptr, 0, nullptr, 0, &checked_length,
                               &last_crc, &file_found);
    const OverlayLoaderCounters& c = overlay_loader_counters();
    // "loads_allowed" is derived here: it is 1 only when loading is not frozen and netplay is not
    // resimulating.
    crash_report_appendf(
        "  \"overlay_loader\": {\"inprogress\": \"0x%08X\", \"load_freeze\": "
        "%u, \"resimulating\": %u, "
        "\"loads_allowed\": %u, \"active\": %u, \"valid_count\": %d, "
        "\"registered\": %d, \"regions_checked\": %d, "
        "\"last_crc\": \"0x%08X\", \"last_file_found\": %u, \"loads\": %u, "
        "\"invalidations\": %u, "
        "\"revalidations\": %u, \"stale_blocked\": %llu, \"disp_native\": "
        "%llu, \"disp_interp\": %llu},\n",
        overlay_in_progress_pc(), freeze ? 1u : 0u, resim ? 1u : 0u, (!freeze && !resim) ? 1u : 0u, active ? 1u : 0u,
        valid, overlay_registered_count(), regions, last_crc, file_found ? 1u : 0u, static_cast<unsigned>(c.loads),
        static_cast<unsigned>(c.invalidations), static_cast<unsigned>(c.revalidations),
        static_cast<unsigned long long>(c.stale_lookups), static_cast<unsigned long long>(c.native_runs),
        static_cast<unsigned long long>(c.fallbacks));
}

// Each producer fills its own buffer and returns a length. The key is written only after that
// length proves positive and below the buffer size, so a missing or cut text leaves out the whole
// member and the JSON around it stays intact.
void append_inserted_texts() {
    // No writer records recently entered functions: the ring stays empty.
    append_fixed(
        "  \"recursion_func\": \"0x00000000\",\n  \"recent_fn\": "
        "{\"total\": 0, \"count\": 0, \"addrs\": [");
    append_fixed("]\n  },\n");
    ReportBuffers& b = buffers();
    const size_t counters = dispatch_counter_report(b.counters, kCounterText);
    // More than 2 characters also rules out "{}", which would leave a comma with no member before
    // it.
    if (counters > 2 && counters < kCounterText) {
        // The counters' text is one object: its members go in as the report's.
        if (b.counters[0] == '{' && b.counters[counters - 1] == '}') {
            // Strips the outer braces: {"a":1} has length 7, so index 6 becomes the terminator and
            // copying from index 1 yields "a":1, to which the comma is added.
            b.counters[counters - 1] = '\0';
            append_fixed("  ");
            append_fixed(b.counters + 1);
            append_fixed(",\n");
        } else {
            append_fixed(b.counters);
        }
    }
    const s32 profile = shell_stack_profile_json(b.stack_profile, static_cast<s32>(kStackProfileText));
    // The sign is tested first, because a negative length cast to size_t would become huge.
    if (profile > 0 && static_cast<size_t>(profile) < kStackProfileText) {
        append_fixed("  \"stack_profile\": ");
        append_fixed(b.stack_profile);
        append_fixed(",\n");
    }
    const size_t xprobe = xprobe_report_json(b.xprobe, kXprobeText);
    if (xprobe > 0 && xprobe < kXprobeText) {
        append_fixed("  \"xprobe\": ");
        append_fixed(b.xprobe);
        append_fixed(",\n");
    }
    const int ce = dbg_stack_profile_json(b.ce_profile, static_cast<int>(kCeProfileText));
    if (ce > 0 && static_cast<size_t>(ce) < kCeProfileText) {
        append_fixed("  \"ce_profile\": ");
        append_fixed(b.ce_profile);
        append_fixed(",\n");
    }
}

// Writes the last members and closes the root object, so nothing may be appended after it.
void append_tails() {
    const u64 tail_total = dbg_dispatch_tail_total();
    // At most the last 256 entries are listed. With a total of 1000 the loop runs from 744 to 999;
    // with a total of 10 it runs from 0 to 9.
    const u64 tail_count = tail_total < 256 ? tail_total : 256;
    crash_report_appendf("  \"dispatch_tail\": {\"total\": %llu, \"count\": %llu, \"addrs\": [",
                         static_cast<unsigned long long>(tail_total), static_cast<unsigned long long>(tail_count));
    for (u64 i = tail_total - tail_count; i < tail_total; ++i)
        crash_report_appendf("%s\"0x%08X\"", i == tail_total - tail_count ? "" : ",",
                             dbg_dispatch_tail_at(static_cast<u16>(i)));
    append_fixed("]\n  },\n");

    const u64 unknown_total = dbg_unknown_dispatch_total();
    // Same scheme with 50 entries: a total of 53 lists indexes 3 to 52.
    const u64 unknown_count = unknown_total < 50 ? unknown_total : 50;
    crash_report_appendf(
        "  \"unknown_dispatch_tail\": {\"total\": %llu, \"count\": %llu, "
        "\"entries\": [",
        static_cast<unsigned long long>(unknown_total), static_cast<unsigned long long>(unknown_count));
    for (u64 i = unknown_total - unknown_count; i < unknown_total; ++i) {
        const UnknownDispatchRecord& u = dbg_unknown_dispatch_at(i);
        crash_report_appendf(
            "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":"
            "\"0x%08X\",\"a0\":\"0x%08X\","
            "\"a1\":\"0x%08X\",\"frame\":%u}",
            i == unknown_total - unknown_count ? "" : ",", static_cast<unsigned long long>(u.seq), u.target, u.key,
            u.ra, u.a0, u.a1, u.frame);
    }
    append_fixed("]\n  },\n");

    static u32 pcs[50], homes[50], kinds[50];
    static u64 counts[50];
    // Returns how many rows of the four parallel arrays were filled; only those are read below, so
    // what an earlier report left in the static arrays does not show.
    const u32 top = dispatch_top_segment_misses(pcs, homes, counts, kinds, 50);
    crash_report_appendf("  \"segment_misses\": {\"total\": %llu, \"unique\": %u, \"top\": [",
                         static_cast<unsigned long long>(dispatch_miss_total()), dispatch_segment_miss_total());
    for (u32 i = 0; i < top; ++i)
        crash_report_appendf(
            "%s{\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"count\":%llu,\"kind\":"
            "\"%s\"}",
            i ? "," : "", pcs[i], homes[i], static_cast<unsigned long long>(counts[i]),
            dispatch_segment_name(kinds[i]));
    append_fixed("]\n  },\n");
    // No dirty-block log is kept in this build.
    append_fixed("  \"dirty_block_tail\": {\"total\": 0, \"count\": 0, \"entries\": [");
    // No comma here, as this is the last member; the next line closes the root object.
    append_fixed("]\n  }\n");
    append_fixed("}\n");
}

// The report file replaced whole: a temporary file renamed over it.
void write_report(const char* data, size_t size) {
    char temp[96];
    // Everything goes to the temporary file first, so a failure to open or write leaves the
    // previous report file as it was.
    const int fd = crash_platform_open_temp(kReportFile, temp, sizeof temp);
    if (fd < 0) return;
    if (!crash_platform_write_all(fd, data, size)) {
        crash_platform_discard(fd, temp);
        return;
    }
    crash_platform_commit(fd, temp, kReportFile, true);
}

#if defined(__x86_64__)
// Must not be inlined: it needs a frame of its own, which lies below its caller's, so a scan
// upward from here covers crash_write_report and everything that called it.
__attribute__((noinline)) uintptr_t current_stack_position() {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}
#endif

}  // namespace

void crash_escape_reason(const char* in, char* out, size_t out_size) { escape(in, out, out_size, 0x20, true, 383); }

// `length` is both input and output: the caller sets the wanted size and gets back what is
// readable. The result points into live guest memory, not at a copy.
const u8* crash_peek_bytes(u32 address, u32* length) {
    // Dropping the top three bits folds the guest's address segments together, so 0x80010000,
    // 0xA0010000 and 0x00010000 all name the same byte.
    const u32 phys = address & 0x1FFFFFFFu;
    if (phys >= 0x1F800000u && phys < 0x1F800400u) {
        const u8* pad = mem_scratchpad_base();
        if (!pad) return *length = 0, nullptr;
        // A 64-byte window at 0x1F8003F0 is cut to 16 bytes, the distance to the scratchpad's end.
        if (*length > 0x1F800400u - phys) *length = 0x1F800400u - phys;
        return pad + (phys - 0x1F800000u);
    }
    if (phys < 0x800000u && mem_ram_base()) {
        // The mask folds RAM mirrors onto the real memory. The offset must come out below
        // mem_ram_size(), or the subtraction in the next line would wrap. A window at the end is
        // cut short, not continued at the start.
        const u32 offset = phys & mem_ram_mask;
        if (*length > mem_ram_size() - offset) *length = mem_ram_size() - offset;
        return mem_ram_base() + offset;
    }
    *length = 0;
    return nullptr;
}

bool crash_jal_target(u32 ra, u32* target) {
    // Keeps the subtraction below from wrapping for a ra that was never set.
    if (ra < 8) return false;
    // A JAL stores its own address plus 8 in ra, past the delay slot, so the instruction that made
    // the call sits 8 bytes back.
    const u32 at = (ra & ~3u) - 8;
    u32 length = 4;
    const u8* bytes = crash_peek_bytes(at, &length);
    if (!bytes || length < 4) return false;
    u32 word = 0;
    std::memcpy(&word, bytes, 4);
    // The top six bits are the opcode, 2 for J and 3 for JAL. With ra 0x80012348 and the word
    // 0x0C004000 at 0x80012340, the opcode is 3 and the target is 0x80000000 | (0x4000 << 2) =
    // 0x80010000. On a false return `target` is left untouched.
    if ((word >> 26) != 2 && (word >> 26) != 3) return false;
    *target = (at & 0xF0000000u) | ((word & 0x03FFFFFFu) << 2);
    return true;
}

// Lists the program's own return addresses found on the host stack, as runs in stack order and as
// a histogram. It needs no frame pointers or unwind tables, but leftovers of finished calls can
// appear among the frames. Appends to the open report and ends with a comma.
__attribute__((no_sanitize("address"))) void crash_native_stack_scan(const NativeStackScan& scan) {
    crash_report_appendf(
        "  \"native_stack\": {\"module_base\": \"0x%llX\", \"text_lo_rva\": "
        "\"0x%llX\", \"text_hi_rva\": \"0x%llX\", "
        "\"frames\": [",
        static_cast<unsigned long long>(scan.base), static_cast<unsigned long long>(scan.text_lo - scan.base),
        static_cast<unsigned long long>(scan.text_hi - scan.base));
    // Not cleared between reports: `distinct` starts at 0 and each slot is set before it is read.
    static u32 histogram_rva[24];
    static u32 histogram_n[24];
    int distinct = 0;
    u64 total = 0;
    int runs = 0;
    u32 run_rva = 0;
    int run_n = 0;
    const uintptr_t start = scan.start & ~uintptr_t{7};
    // A zeroed scan skips the loop and gives empty lists. The limit of 300000 hits bounds the time
    // spent on a stack overflowed by recursion.
    for (uintptr_t at = start; scan.start && scan.text_hi && at + 8 <= scan.end && total < 300000; at += 8) {
        const uintptr_t v = *reinterpret_cast<const uintptr_t*>(at);
        // The test below reads up to 6 bytes before v, so v must lie far enough above the start of
        // the text for those bytes to be mapped.
        if (v < scan.text_lo + 7 || v >= scan.text_hi) continue;
        const u8* p = reinterpret_cast<const u8*>(v);
        // A return address follows a call instruction, so the bytes before v are checked. A direct
        // call, E8 with a 4-byte displacement, is 5 bytes long and starts at p[-5]; FF 15 with its
        // displacement is 6 bytes long and starts at p[-6].
        const bool call = p[-5] == 0xE8 || (p[-3] == 0xFF && ((p[-2] & 0xF8) == 0x10 || (p[-2] & 0xF8) == 0xD0)) ||
                          (p[-5] == 0x15 && p[-6] == 0xFF) || ((p[-3] & 0xF8) == 0x50 && p[-4] == 0xFF);
        if (!call) continue;
        const u32 rva = static_cast<u32>(v - scan.base);
        ++total;
        // Equal neighbours collapse into one run, which keeps deep recursion short: hits A A B A
        // become the runs A 2, B 1, A 1, while the histogram holds A 3, B 1.
        if (run_n > 0 && rva != run_rva) {
            // After 256 runs no more are printed, but their hits still count in the total and the
            // histogram.
            if (runs < 256)
                crash_report_appendf("%s{\"rva\":\"0x%X\",\"n\":%d}", runs ? "," : "", run_rva, run_n), ++runs;
            run_n = 0;
        }
        run_rva = rva;
        ++run_n;
        int h = 0;
        while (h < distinct && histogram_rva[h] != rva) ++h;
        // Only the first 24 distinct addresses get a slot. A later address is missing from the
        // histogram but counts in "total_frames", so the two sums can differ.
        if (h < distinct)
            ++histogram_n[h];
        else if (distinct < 24)
            histogram_rva[distinct] = rva, histogram_n[distinct++] = 1;
    }
    // The loop prints a run only when the next one begins, so the last run is printed here.
    if (run_n > 0 && runs < 256)
        crash_report_appendf("%s{\"rva\":\"0x%X\",\"n\":%d}", runs ? "," : "", run_rva, run_n), ++runs;
    crash_report_appendf("],\n    \"total_frames\": %llu, \"runs_emitted\": %d, \"histogram\": [",
                         static_cast<unsigned long long>(total), runs);
    for (int h = 0; h < distinct; ++h)
        crash_report_appendf("%s{\"rva\":\"0x%X\",\"n\":%u}", h ? "," : "", histogram_rva[h], histogram_n[h]);
    append_fixed("]\n  },\n");
}

// Makes the same four producer calls as append_inserted_texts and throws the texts away. A
// producer added there belongs here too.
void crash_report_prepare() {
    ReportBuffers& b = buffers();
    dispatch_counter_report(b.counters, kCounterText);
    shell_stack_profile_json(b.stack_profile, static_cast<s32>(kStackProfileText));
    xprobe_report_json(b.xprobe, kXprobeText);
    dbg_stack_profile_json(b.ce_profile, static_cast<int>(kCeProfileText));
}

// Builds the report in order and writes the file twice. Sections share g_pos, so the header must
// come first and append_tails last.
void crash_write_report(const char* reason, const CrashException* exception) {
    ReportBuffers& b = buffers();
    g_pos = 0;
    b.text[0] = '\0';
    append_header(reason);
    if (exception) append_seh(*exception);
    const CpuContext* ctx = attached_context();
    append_cpu(ctx);
    append_ram_peeks(ctx);
    append_overlay_loader();
    append_inserted_texts();

    // First write: a complete document with "native_stack": null.
    const size_t saved = g_pos;
    static const char kNull[] = "  \"native_stack\": null\n}\n";
    // sizeof counts the terminator, so the check covers the full copy, while the length given to
    // write_report leaves the terminator out of the file.
    if (saved + sizeof kNull <= kReportCapacity) {
        // g_pos is deliberately not advanced: the stack scan below overwrites this ending, and the
        // text continues as if it had never been there. Should the scan itself fault, the file
        // from this first write is already in place.
        std::memcpy(b.text + saved, kNull, sizeof kNull);
        write_report(b.text, saved + sizeof kNull - 1);
    }

    NativeStackScan scan{};
#if defined(__x86_64__)
    CrashModule exe{};
    uintptr_t low = 0, high = 0;
    if (crash_platform_executable(&exe) && exe.text_hi && crash_platform_stack_bounds(&low, &high)) {
        scan.base = exe.base;
        scan.text_lo = exe.text_lo;
        scan.text_hi = exe.text_hi;
        const ucontext_t* uc = exception ? static_cast<const ucontext_t*>(exception->context) : nullptr;
        // For a fault the scan starts at the interrupted code's rsp, because the handler may run
        // on a separate stack. Otherwise it starts at this function's own position.
        scan.start = uc ? static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]) : current_stack_position();
        scan.end = high;
        // A start outside the thread's stack is turned into 0, which makes the scan produce empty
        // lists.
        if (scan.start < low || scan.start >= high) scan.start = 0;
    }
#endif
    crash_native_stack_scan(scan);
    append_tails();
    // Replaces the first file with the full report; if this write fails, the first one remains.
    write_report(b.text, g_pos);
}

// Returns a fragment, the "native_stack" member alone without the root braces. It lives in the
// shared report buffer, so it holds only until the next report or scan.
const char* crash_native_stack_scan_for_tests(const NativeStackScan& scan) {
    g_pos = 0;
    buffers().text[0] = '\0';
    crash_native_stack_scan(scan);
    return buffers().text;
}
