// The loader's diagnostics: read-only accessors over its counters and tables,
// and the JSON texts the debug server, the frame statistics and the crash
// report read. Emulation thread only, like the tables they read.
#include "modules/overlay/overlay_host.h"
#include "modules/overlay/overlay_state.h"
#include "modules/overlay_runtime.h"

#include "core/hash/hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

using namespace overlay_detail;

namespace {

// Reports the overlay loader's state to tools, as plain values through out pointers and as JSON
// text. The accessors copy counters and skip null pointers. The JSON producers walk the loader's
// tables and append records to a fixed buffer through a small text builder, and several hash RAM
// again during the call to show whether a recorded CRC still holds. The function log goes to a
// stream instead of a buffer. Nothing here takes a lock, so the tables must not change during a
// call.
const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// Formatted pieces appended to a caller's buffer, each cut at its end.
struct Text {
    char* buffer;
    size_t capacity;
    // Characters written so far, without the terminator. It stays at or below capacity - 1 as long
    // as there is a buffer to write to.
    size_t length = 0;
    // A zero or negative capacity becomes 0, and then the buffer is not touched, so it may be
    // null.
    Text(char* b, s32 cap) : buffer(b), capacity(cap > 0 ? static_cast<size_t>(cap) : 0) {
        if (capacity) buffer[0] = '\0';
    }
    // Appends what fits and ends the text with a terminator.
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (length + 1 >= capacity) return;
        va_list ap;
        va_start(ap, format);
        const int n = std::vsnprintf(buffer + length, capacity - length, format, ap);
        va_end(ap);
        // vsnprintf returns the length the full text would have had, so the sum is cut back. With
        // capacity 10 and length 6, an 8-character piece leaves 3 characters and the terminator; 6
        // + 8 = 14 is cut to 9, and later calls return at the first test.
        if (n > 0) length = std::min(length + static_cast<size_t>(n), capacity - 1);
    }
    // Counts the terminator's byte too. Producers test it before they begin a record, because add
    // cuts a piece in the middle instead of refusing it.
    size_t room() const { return capacity - length; }
    s32 done() const { return static_cast<s32>(length); }
};

// Gives the comma before each item but the first, so callers pass a count of the items already
// written.
const char* sep(int i) { return i ? "," : ""; }

// The CRC of ranges in RAM now, 0 when one lies outside RAM.
u32 live_crc(const u32* starts, const u32* lengths, int count, bool* in_ram) {
    // Zero can also be a real CRC, so callers need in_ram to tell a match from a range that could
    // not be read.
    u32 crc = 0;
    *in_ram = ranges_crc(starts, lengths, count, &crc);
    return *in_ram ? crc : 0;
}

// Writes the fields without braces, so that each caller can put its own fields before or after
// them. The val_gen value is the write sum stored with the candidate and gen is the sum over its
// ranges now, so the two can be compared. Likewise crc is the stored value and live comes from RAM
// during this call.
void candidate_fields(Text& t, const OverlayCandidate& k) {
    bool in_ram = false;
    const u32 live = live_crc(k.range_starts, k.range_lengths, k.range_count, &in_ram);
    t.add("\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,\"val_gen\":%u,\"gen\":%u,"
          "\"dll\":%d,\"diff_passes\":%u",
          k.state, k.range_count, k.crc, live, in_ram && live == k.crc ? 1 : 0, k.write_sum,
          ranges_write_sum(k.range_starts, k.range_lengths, k.range_count), static_cast<int>(k.owner),
          k.diff_passes);
}

// Expects b without segment bits, as the record's own addresses are stripped here before
// comparing. The entry address counts even if no range holds it.
bool record_contains(const OverlayManifestEntry& e, u32 b) {
    if ((e.entry & 0x1FFFFFFFu) == b) return true;
    for (int r = 0; r < e.range_count; ++r) {
        const u32 s = e.range_starts[r] & 0x1FFFFFFFu;
        // The upper end is exclusive, and subtracting avoids a sum that could wrap. A range at
        // 0x10000 of length 0x40 holds 0x1003C but not 0x10040.
        if (b >= s && b - s < e.range_lengths[r]) return true;
    }
    return false;
}

// Values must point to 34 words. The caller writes the brackets around them.
void value_pieces(std::FILE* f, const u32* values) {
    for (int i = 0; i < 34; ++i) std::fprintf(f, "%s\"0x%08X\"", sep(i), values[i]);
}

}  // namespace

// --- scalar accessors ---------------------------------------------------------------

u32 overlay_current_native_pc() { return overlay_in_progress_pc(); }

// Tests L itself, so a question asked before there is a loader gets 0. The address is ignored: the
// answer is the last CRC of the whole loader.
u32 overlay_last_crc(u32, u8* out) {
    if (out) *out = 0;
    return L ? L->counters.last_crc : 0;
}

s32 overlay_registered_count() { return L ? static_cast<s32>(L->counters.registered_valid) : 0; }

// Each pointer may be null when its value is not wanted. The two load outputs receive the same
// counter, and the last write's pc, address and length come from the loader itself, not its
// counters.
void overlay_loader_counters(u64* loads, u64* invalidations, u64* unregistered, u64* dispatches, u64* fallbacks,
                             u64* stale_lookups, u32* write_pc, u32* write_address, u32* write_length, u64* loads_again,
                             u64* revalidations) {
    const Loader& l = loader();
    const OverlayLoaderCounters& c = l.counters;
    if (loads) *loads = c.loads;
    if (invalidations) *invalidations = c.invalidations;
    if (unregistered) *unregistered = c.unregistered;
    if (dispatches) *dispatches = c.dispatches;
    if (fallbacks) *fallbacks = c.fallbacks;
    if (stale_lookups) *stale_lookups = c.stale_lookups;
    if (write_pc) *write_pc = l.last_write_pc;
    if (write_address) *write_address = l.last_write_address;
    if (write_length) *write_length = l.last_write_length;
    if (loads_again) *loads_again = c.loads;
    if (revalidations) *revalidations = c.revalidations;
}

// Here registered is the number of candidate slots in use, while registered_valid is a separate
// counter, so the two can differ. Both CRC outputs receive the same value.
void overlay_loader_detail_counters(s32* registered_valid, u64* self_mods, s32* registered, u64* loads, u32* last_crc,
                                    u64* crc_validations, u64* crc_misses, u32* last_crc_again) {
    const Loader& l = loader();
    const OverlayLoaderCounters& c = l.counters;
    if (registered_valid) *registered_valid = static_cast<s32>(c.registered_valid);
    if (self_mods) *self_mods = c.self_mods;
    if (registered) *registered = l.cand_count;
    if (loads) *loads = c.loads;
    if (last_crc) *last_crc = c.last_crc;
    if (crc_validations) *crc_validations = c.crc_validations;
    if (crc_misses) *crc_misses = c.crc_misses;
    if (last_crc_again) *last_crc_again = c.last_crc;
}

u64 overlay_gen_fastpath_count() { return loader().counters.fast_accepts; }
s32 overlay_range_links() { return loader().cand_link_count; }
bool overlay_range_index_overflow() { return loader().counters.range_index_overflow; }
// The number of indexed manifest entries, the same bound that overlay_recovered_region_json walks,
// and not a number of manifest files.
s32 overlay_lazy_manifests() { return loader().indexed_count; }
bool overlay_lazy_manifest_overflow() { return loader().counters.lazy_overflow; }
u64 overlay_candidate_overflow() { return loader().counters.dropped; }
u64 overlay_pair_aliases() { return loader().counters.pair_aliases; }
u64 overlay_segment_alias_interp() { return loader().counters.segment_interp; }
u64 overlay_segment_native() { return loader().counters.segment_native; }

void overlay_irq_pump_counters(u64* nested, u64* suppressed, u64* none, u64* sr_masked, u64* deferred,
                               u64* delivered) {
    const OverlayLoaderCounters& c = loader().counters;
    if (nested) *nested = c.pump_nested;
    if (suppressed) *suppressed = c.pump_suppressed;
    if (none) *none = c.pump_none;
    if (sr_masked) *sr_masked = c.pump_sr_masked;
    if (deferred) *deferred = c.pump_deferred;
    if (delivered) *delivered = c.pump_delivered;
}

void overlay_perf_totals(u64* total_us, u64* max_us, u64* last_us) {
    const OverlayLoaderCounters& c = loader().counters;
    if (total_us) *total_us = c.load_us_total;
    if (max_us) *max_us = c.load_us_max;
    if (last_us) *last_us = c.load_us_last;
}

// Reading has a side effect: the call counts start again from 0, so each result covers the time
// since the previous call, and two readers would split the counts between them. With perf_diag off
// the slots are left alone and both results are 0.
void overlay_perf_take_hottest(u32* address, u64* count) {
    Loader& l = loader();
    u32 best_address = 0;
    u64 best = 0;
    if (l.set.perf_diag) {
        for (TimingSlot& s : l.timing) {
            // Strictly greater, so the first slot wins a tie and a slot without calls is not
            // reported.
            if (s.calls > best) {
                best = s.calls;
                best_address = s.address;
            }
            // Cleared inside the loop for each slot, not just for the winner, so that the next
            // interval compares counts of equal age.
            s.calls = 0;
        }
    }
    if (address) *address = best_address;
    if (count) *count = best;
}

void overlay_escape_stats(s32* value, s32* detail, u64* count) {
    const OverlayEscape& e = overlay_escape_state();
    if (value) *value = e.value;
    if (detail) *detail = e.detail;
    if (count) *count = e.count;
}

// Fills just the outputs that are given. Texts are cut to their capacity and still terminated, and
// a capacity of 0 or less leaves the text untouched.
void overlay_loader_status_fill(bool* initialised, s32* registered_valid, s32* regions_checked, char* root,
                                s32 root_capacity, char* game, s32 game_capacity, u32* checked, s32 checked_capacity,
                                s32* checked_length, u32* last_crc, bool* file_found) {
    const Loader& l = loader();
    auto copy = [](char* out, s32 capacity, const char* text) {
        if (!out || capacity <= 0) return;
        std::snprintf(out, static_cast<size_t>(capacity), "%s", text);
    };
    if (initialised) *initialised = l.initialised.load(std::memory_order_acquire);
    if (registered_valid) *registered_valid = static_cast<s32>(l.counters.registered_valid);
    if (regions_checked) *regions_checked = l.checked_count;
    copy(root, root_capacity, l.set.root);
    copy(game, game_capacity, l.set.game);
    // A negative capacity counts as 0. With 12 regions checked and room for 8, the list and
    // checked_length stop at 8 while regions_checked still says 12, so the caller can tell that
    // the list was cut.
    const int n = std::min(l.checked_count, std::max(checked_capacity, 0));
    if (checked)
        for (int i = 0; i < n; ++i) checked[i] = l.checked[i];
    if (checked_length) *checked_length = n;
    if (last_crc) *last_crc = l.counters.last_crc;
    if (file_found) *file_found = l.counters.file_found;
}

bool overlay_unit_defer_enabled() { return overlay_unit_defer(); }

// Tells whether the module with this base and name word is in RAM now, by checking the indexed
// functions of its cache entry. Several entries may share base and name, and one that matches in
// full is enough.
bool overlay_module_matches_ram(u32 region_base, u32 name_word) {
    const Loader& l = loader();
    for (int ci = 0; ci < l.cache_count; ++ci) {
        const OverlayCacheEntry& e = l.cache[ci];
        // An entry whose manifest was indexed in part is passed over, since a match of some
        // functions would not vouch for the rest.
        if (e.region_base != region_base || e.name_word != name_word || !e.manifest_read || e.load_failed ||
            e.indexed_functions != e.manifest_functions)
            continue;
        int passed = 0;
        bool ok = true;
        // Follows the entry's own chain through the index and leaves at the first function that
        // fails.
        for (s32 i = l.module_head[ci]; i >= 0 && ok; i = l.indexed[i].module_next) {
            const OverlayManifestEntry& m = l.indexed[i].entry;
            u32 crc = 0;
            for (int r = 0; r < m.range_count && ok; ++r)
                ok = (m.range_starts[r] & 0x1FFFFFFFu) + m.range_lengths[r] <= kPhysRam;
            // The order matters: the bounds found above come first, then the CRC, and the
            // structure test runs only on bytes whose CRC already agrees.
            ok = ok && ranges_crc(m.range_starts, m.range_lengths, m.range_count, &crc) && crc == m.crc &&
                 overlay_code_structure_ok(m.range_starts, m.range_lengths, m.range_count);
            passed += ok;
        }
        // The count must agree too, so a chain shorter than the entry's number of indexed
        // functions is not taken for a full match.
        if (ok && passed == e.indexed_functions) return true;
    }
    return false;
}

// Hashes 33 words: registers 1 to 31 in slots 0 to 30, then hi and lo. Register 0 is left out
// because it is always zero on MIPS.
u32 overlay_regs_crc(const CpuContext* ctx) {
    u32 v[33];
    std::memcpy(v, ctx->gpr + 1, 31 * 4);
    v[31] = ctx->hi;
    v[32] = ctx->lo;
    return crc32(v, sizeof v);
}

// --- JSON producers --------------------------------------------------------------------

s32 overlay_candidates_json(char* buffer, s32 capacity) {
    // Text also sets the buffer to an empty string at once, so a small buffer still holds a
    // terminated text.
    Text t(buffer, capacity);
    const Loader& l = loader();
    t.add("[");
    // Stops before a record when fewer than 160 bytes are left, so a full table may be listed in
    // part. The list carries no mark that it was cut.
    for (int i = 0, n = 0; i < l.cand_count && t.room() >= 160; ++i) {
        const OverlayCandidate& k = l.cand[i];
        t.add("%s{\"addr\":\"0x%08X\",", sep(n++), k.address);
        candidate_fields(t, k);
        t.add("}");
    }
    t.add("]");
    return t.done();
}

// Lists the candidates chained under one physical address. Segment bits are dropped first, so
// 0x80012340 and 0x00012340 give the same list, and the seg field then tells the candidates'
// segments apart.
s32 overlay_candidates_by_index_json(u32 physical, char* buffer, s32 capacity) {
    Text t(buffer, capacity);
    const Loader& l = loader();
    t.add("[");
    int n = 0;
    // The chain links slots by number and ends at a negative one. That slot number is printed as
    // index, so a record can be found again in the candidate table.
    for (s32 c = overlay_candidate_chain(physical & 0x1FFFFFFFu); c >= 0 && t.room() >= 180; c = l.cand[c].next) {
        const OverlayCandidate& k = l.cand[c];
        t.add("%s{\"index\":%d,\"addr\":\"0x%08X\",\"seg\":\"0x%08X\",", sep(n++), c, k.address, k.segment);
        candidate_fields(t, k);
        t.add(",\"device_touch\":%d}", static_cast<int>(k.device_touch));
    }
    t.add("]");
    return t.done();
}

// Lists the indexed functions of all cache files that belong to the region around an address,
// whether loaded or not. For each it shows whether RAM holds its code now (match) and whether it
// covers the address (contains), which helps explain why an address has no native code.
s32 overlay_recovered_region_json(u32 address, char* buffer, s32 capacity) {
    Text t(buffer, capacity);
    const Loader& l = loader();
    const u32 b = address & 0x1FFFFFFFu;
    // Taken from the stripped address, then compared with each cache entry's base. Entries of
    // other regions are skipped before the costly CRC.
    const u32 region = overlay_region_base(b);
    t.add("{\"recovered_region\":\"0x%08X\",\"entries\":[", region);
    int n = 0;
    for (int i = 0; i < l.indexed_count && t.room() >= 320; ++i) {
        const IndexedEntry& x = l.indexed[i];
        const OverlayCacheEntry& e = l.cache[x.cache_index];
        if (e.region_base != region) continue;
        // Prints the file name without its directories, or the whole path if it has no slash.
        const char* slash = std::strrchr(e.path, '/');
        bool in_ram = false;
        const u32 live = live_crc(x.entry.range_starts, x.entry.range_lengths, x.entry.range_count, &in_ram);
        t.add("%s{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"entry\":\"0x%08X\",\"file\":\"%s\",\"funcs\":%d,"
              "\"indexed\":%d,\"loaded\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,\"contains\":%d}",
              sep(n++), i, x.cache_index, e.region_base, x.entry.entry, slash ? slash + 1 : e.path,
              e.manifest_functions, e.indexed_functions, path_loaded(e.path) ? 1 : 0, x.entry.crc, live,
              in_ram && live == x.entry.crc ? 1 : 0, record_contains(x.entry, b) ? 1 : 0);
    }
    t.add("]}");
    return t.done();
}

// Lists recent native calls from the newest to the oldest, after the totals.
s32 overlay_native_ring_json(char* buffer, s32 capacity) {
    Text t(buffer, capacity);
    const Loader& l = loader();
    t.add("{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\",\"recent\":[",
          l.set.native_exec ? 1 : 0, static_cast<unsigned long long>(l.counters.calls),
          static_cast<unsigned long long>(l.counters.would_run), l.in_progress_pc);
    // Until the ring has filled once, just the slots already written are read.
    const u64 kept = std::min<u64>(l.ring_sequence, kRing);
    for (u64 i = 0; i < kept && t.room() >= 140; ++i) {
        // The sequence is the number of the next record, so the newest is one before it. If kRing
        // were 64 and the sequence 70, the walk would start at slot 5 (69 % 64) and end after 64
        // records at slot 6, the oldest kept.
        const RingRecord& r = l.ring[(l.ring_sequence - 1 - i) % kRing];
        t.add("%s{\"addr\":\"0x%08X\",\"crc\":\"0x%08X\",\"frame\":%u,\"seq\":%llu,\"returned\":%d}", sep(i != 0),
              r.address, r.crc, r.frame, static_cast<unsigned long long>(r.sequence), r.returned);
    }
    t.add("]}");
    return t.done();
}

// Writes the shadow comparison's totals first and then its divergence records, in the order
// overlay_shadow_records supplies them. The totals come first so that a small buffer loses records
// and not the summary.
s32 overlay_shadow_dump_json(char* buffer, s32 capacity) {
    Text t(buffer, capacity);
    const Loader& l = loader();
    u64 calls = 0, divergences = 0, skipped = 0, gated = 0;
    u32 escapes = 0, escapes_native = 0;
    // The third output is not wanted here, hence the null.
    overlay_shadow_stats(&calls, &divergences, nullptr);
    overlay_shadow_counters(&skipped, &gated, &escapes, &escapes_native);
    t.add("{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,\"interior_gated\":%llu,"
          "\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%u,\"escapes_native\":%u,\"records\":[",
          l.set.diff_mode ? 1 : 0, static_cast<unsigned long long>(calls), static_cast<unsigned long long>(divergences),
          static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(gated), overlay_in_shadow() ? 1 : 0,
          l.set.native_exec ? 1 : 0, escapes, escapes_native);
    const OverlayDivergenceRecord* records = nullptr;
    const int n = overlay_shadow_records(&records);
    for (int i = 0; i < n && t.room() >= 200; ++i) {
        const OverlayDivergenceRecord& r = records[i];
        t.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"kind\":%d,\"index\":%d,\"reg\":%d,\"reg_native\":\"0x%08X\","
              "\"reg_interp\":\"0x%08X\",\"hi\":%d,\"lo\":%d,\"ram_off\":%lld,\"ram_native\":\"0x%08X\","
              "\"ram_interp\":\"0x%08X\",\"cycle_native\":%llu,\"cycle_interp\":%llu,\"trace_ops\":%u,\"replay_ops\":%u,"
              "\"trace_kind\":%d,\"trace_pc\":\"0x%08X\",\"trace_addr\":\"0x%08X\",\"trace_expected\":\"0x%08X\","
              "\"trace_actual\":\"0x%08X\"}",
              sep(i), static_cast<unsigned long long>(r.seq), r.addr, r.kind, r.index, r.reg, r.reg_native,
              r.reg_interp, r.hi, r.lo, static_cast<long long>(r.ram_off), r.ram_native, r.ram_interp,
              static_cast<unsigned long long>(r.cycle_native), static_cast<unsigned long long>(r.cycle_interp),
              r.trace_ops, r.replay_ops, r.trace_kind, r.trace_pc, r.trace_addr, r.trace_expected, r.trace_actual);
    }
    t.add("]}");
    return t.done();
}

// Shows one captured divergence register by register. Slots 0 to 31 are the general registers, 32
// is hi and 33 is lo.
s32 overlay_shadow_detail_json(char* buffer, s32 capacity) {
    Text t(buffer, capacity);
    u32 address = 0, native[34] = {}, interp[34] = {};
    const bool captured = overlay_shadow_detail(&address, native, interp);
    // Without a capture both sides are zeroed, so no register differs: regs comes out empty and hi
    // and lo read as zero. The captured field tells this apart from a real result.
    if (!captured) {
        std::memset(native, 0, sizeof native);
        std::memset(interp, 0, sizeof interp);
    }
    t.add("{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", captured ? 1 : 0, address);
    // Only differing registers are listed, so commas follow n, the number printed, and not r. The
    // hi and lo pairs are written below even when they agree.
    for (int r = 0, n = 0; r < 32; ++r)
        if (native[r] != interp[r])
            t.add("%s{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}", sep(n++), r, kRegNames[r],
                  native[r], interp[r]);
    t.add("],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}}",
          native[32], interp[32], native[33], interp[33]);
    return t.done();
}

// Returns the number of records written, or -1 if the path is missing, the file exists or cannot
// be opened, or writing fails.
s32 overlay_fp_log_json(const char* path) {
    if (!path || !*path) return -1;
    // A new file only: an existing file is never replaced.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    std::FILE* f = ::fdopen(fd, "w");
    if (!f) {
        ::close(fd);
        // Without a stream nothing else owns the descriptor, so it is closed by hand; on the
        // normal path fclose closes it.
        return -1;
    }
    const s32 written = overlay_fp_log_write(f);
    // Buffered data may reach the file only at fclose, so a failure there also makes the result
    // -1.
    return std::fclose(f) == 0 ? written : -1;
}

// Writes the log from oldest to newest and leaves the stream open for the caller to close. Without
// a log the output is an empty array and the result 0.
s32 overlay_fp_log_write(std::FILE* f) {
    const Loader& l = loader();
    const u64 total = l.fn_log ? l.fn_log_sequence : 0;
    // Older records have been overwritten, so the walk begins at the oldest one still held. If
    // kFnLog were 8 and 10 records had been logged, it would write 2 to 9 from slots 2 to 7, then
    // 0 and 1.
    const u64 first = total > kFnLog ? total - kFnLog : 0;
    std::fputs("[", f);
    s32 written = 0;
    for (u64 s = first; s < total; ++s, ++written) {
        const FnLogRecord& r = l.fn_log[s % kFnLog];
        std::fprintf(f,
                     "%s{\"seq\":%llu,\"cycle\":%llu,\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\","
                     "\"native\":%d,\"in_regs\":[",
                     written ? ",\n" : "", static_cast<unsigned long long>(r.sequence),
                     static_cast<unsigned long long>(r.cycle), r.address, r.crc_in, r.crc_out,
                     static_cast<int>(r.native));
        value_pieces(f, r.in);
        std::fputs("],\"out_regs\":[", f);
        value_pieces(f, r.out);
        std::fputs("]}", f);
    }
    std::fputs("]\n", f);
    // The stream remembers an earlier error, so one test at the end covers all the writes above.
    return std::ferror(f) ? -1 : written;
}
