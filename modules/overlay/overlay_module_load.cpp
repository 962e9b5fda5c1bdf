// Loading one overlay module: its manifest, the contract checks of its
// exports, overlay_init with the host table, and the registration of its
// functions as candidates. Every refusal leaves a message and the code to
// the interpreter; no file is ever touched.
#include "modules/overlay/overlay_host.h"
#include "modules/overlay/overlay_state.h"

#include "core/memory/code_validity.h"
#include "platform/dynlib.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace overlay_detail;

namespace {

// The number the capacity checks use: the real count plus the offset that tests set to imitate a
// full table.
int registered() { return loader().cand_count + loader().cand_count_offset; }

// Ranges are compared by physical start and in order, so segment bits in a range start make no
// difference. The entry address is compared as written, segment bits included.
bool same_entry(const OverlayManifestEntry& a, const OverlayManifestEntry& b) {
    if (a.entry != b.entry || a.crc != b.crc || a.valid != b.valid || a.range_count != b.range_count) return false;
    for (int r = 0; r < a.range_count; ++r)
        if ((a.range_starts[r] & 0x1FFFFFFFu) != (b.range_starts[r] & 0x1FFFFFFFu) ||
            a.range_lengths[r] != b.range_lengths[r])
            return false;
    return true;
}

}  // namespace

// The id alone does not make a match: flavor, kind, count and each entry must agree too. The cheap
// fields are compared first, and the count check keeps the entry loop inside both arrays.
int overlay_pair_find(u8 flavor, int kind, u64 pair, const OverlayManifestEntry* entries, int count) {
    if (kind == -1) return -1;
    const Loader& l = loader();
    for (int i = 0; i < l.pair_count; ++i) {
        const PairRecord& p = l.pairs[i];
        if (p.flavor != flavor || p.kind != kind || p.pair_id != pair || p.count != count) continue;
        bool same = true;
        for (int k = 0; k < count && same; ++k) same = same_entry(p.entries[k], entries[k]);
        if (same) return i;
    }
    return -1;
}

// Keeps its own copy of the entries, because the caller's manifest goes away after the load. When
// the registry is full or memory runs out, the pair is simply not remembered, and a later repeat
// is not recognised as one.
void overlay_pair_remember(u8 flavor, int kind, u64 pair, const OverlayManifestEntry* entries, int count) {
    Loader& l = loader();
    if (kind == -1 || count == 0 || l.pair_count >= kPairCap || overlay_pair_find(flavor, kind, pair, entries, count) >= 0)
        return;
    // The non-throwing form makes a failed allocation a skipped record instead of an exception in
    // the middle of a load.
    auto* copy = new (std::nothrow) OverlayManifestEntry[static_cast<size_t>(count)];
    if (!copy) return;
    std::memcpy(copy, entries, sizeof(OverlayManifestEntry) * static_cast<size_t>(count));
    l.pairs[l.pair_count++] = PairRecord{pair, copy, count, flavor, kind};
}

namespace {

// Registered modules stay loaded for the whole run; a loader reset (tests)
// forgets them but they stay listed here.
void keep_module(DynlibHandle* h) {
    static auto* kept = new std::vector<DynlibHandle*>;  // never destroyed, like the modules
    kept->push_back(h);
}

// Links candidate c into the page list of every page its ranges touch.
void link_pages(int c) {
    Loader& l = loader();
    const OverlayCandidate& k = l.cand[c];
    for (int r = 0; r < k.range_count; ++r) {
        const u32 s = k.range_starts[r];
        if (s >= kPhysRam) continue;
        // The last page comes from the last byte and not from the end: start 0x10FF0 with length
        // 0x20 ends at byte 0x1100F and touches pages 0x10 and 0x11. The minimum keeps the page
        // index inside the head table.
        const u32 last = std::min<u32>(kPhysRam - 1, s + k.range_lengths[r] - 1) >> 12;
        for (u32 page = s >> 12; page <= last; ++page) {
            // Two ranges of one candidate can share a page; the search keeps the candidate from
            // being linked there twice.
            bool linked = false;
            for (s32 i = l.cand_page_head[page]; i >= 0 && !linked; i = l.cand_links[i].next)
                linked = l.cand_links[i].item == c;
            if (linked) continue;
            // The links already made stay, the remaining pages get none. The flag records that the
            // page lists are incomplete from here on.
            if (l.cand_link_count >= kCandPageLinks) {
                l.counters.range_index_overflow = true;
                return;
            }
            l.cand_links[l.cand_link_count] = Link{c, l.cand_page_head[page]};
            l.cand_page_head[page] = l.cand_link_count++;
        }
    }
}

}  // namespace

namespace overlay_detail {

// Compares whole path components, ignoring case. "gcc" decides at once, while "tcc" is only noted
// and the search goes on, so a path with both counts as gcc. Without either the flavor is 0, below
// both toolchains.
u8 flavor_of_path(const std::string& path) {
    u8 flavor = 0;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(pos, end - pos);
        for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (part == "gcc") return OVERLAY_FLAVOR_GCC;
        if (part == "tcc") flavor = OVERLAY_FLAVOR_TCC;
        pos = end + 1;
    }
    return flavor;
}

// A plain string comparison: two spellings of one file count as different paths.
bool path_loaded(const char* path) {
    const Loader& l = loader();
    for (int i = 0; i < l.loaded_count; ++i)
        if (std::strcmp(l.loaded[i], path) == 0) return true;
    return false;
}

}  // namespace overlay_detail

// Answers true when the indexed module must not be loaded for lack of candidate slots. The first
// shortfall marks the entry suppressed, so later calls answer true at once, without another
// message or a second count in dropped.
bool overlay_candidate_shortfall(int index, int needed) {
    Loader& l = loader();
    if (needed <= 0 || index < 0 || index >= l.cache_count) return false;
    OverlayCacheEntry& e = l.cache[index];
    if (e.suppressed) return true;
    const int free_slots = OVERLAY_CAND_CAP - registered();
    if (free_slots >= needed) return false;
    // With 32760 of 32768 slots taken and 20 needed, slots remain but too few: the warm loads of
    // all entries are withdrawn, once per run of the loader. With the table full, or after that
    // global withdrawal, only this entry's is withdrawn.
    if (registered() < OVERLAY_CAND_CAP || l.warm_withdrawn_globally) {
        warm_withdraw(index);
    } else {
        for (int i = 0; i < l.cache_count; ++i) warm_withdraw(i);
        l.warm_withdrawn_globally = true;
    }
    e.suppressed = 1;
    l.counters.dropped += static_cast<u64>(needed);
    overlay_log("*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots "
                        "remain); native coverage is falling back to the interpreter",
                        OVERLAY_CAND_CAP, e.path, needed, free_slots);
    return true;
}

// Adds one function to the table, to its address chain and to the page lists. Code that does not
// match guest RAM now is registered all the same, as stale. False means that the table is full,
// which counts as dropped, or that the manifest entry is malformed, which does not.
bool overlay_candidate_register(u32 address, CompiledFn function, const OverlayManifestEntry& e, u32 owner,
                                u8 flavor) {
    Loader& l = loader();
    // The second test uses the real count, because that is the index written below; the first also
    // includes the test offset.
    if (registered() >= OVERLAY_CAND_CAP || l.cand_count >= OVERLAY_CAND_CAP) {
        ++l.counters.dropped;
        return false;
    }
    if (!overlay_manifest_entry_ok(e)) return false;
    // The slot is taken after the last refusal, so no half-filled record ever needs undoing.
    const int c = l.cand_count++;
    OverlayCandidate& k = l.cand[c];
    k = OverlayCandidate{};
    k.address = address;
    k.segment = e.entry & 0xE0000000u;
    k.function = function;
    k.range_count = e.range_count;
    for (int r = 0; r < e.range_count; ++r) {
        // Ranges are stored as physical addresses, which link_pages and the RAM checks work on.
        // The segment is kept apart, taken from the entry.
        k.range_starts[r] = e.range_starts[r] & 0x1FFFFFFFu;
        k.range_lengths[r] = e.range_lengths[r];
    }
    k.crc = e.crc;
    k.owner = owner;
    k.flavor = flavor;
    bool all_in_ram = true;
    for (int r = 0; r < k.range_count; ++r) {
        if (range_in_ram(k.range_starts[r], k.range_lengths[r]))
            mem_mark_pages_native(k.range_starts[r], k.range_lengths[r]);
        else
            all_in_ram = false;
    }
    k.write_sum = ranges_write_sum(k.range_starts, k.range_lengths, k.range_count);
    u32 crc = 0;
    // The order matters: ranges outside RAM are ruled out before the CRC reads them, and the
    // structure check runs only on code whose CRC matched.
    k.state = all_in_ram && ranges_crc(k.range_starts, k.range_lengths, k.range_count, &crc) && crc == k.crc &&
                      overlay_code_structure_ok(k.range_starts, k.range_lengths, k.range_count)
                  ? 0
                  : 1;
    // The chain: highest flavor first, the later registered first among equals.
    const u32 slot = address_hash_slot(address);
    AddrSlot& h = l.addr_hash[slot];
    if (h.first < 0) {
        h.address = address;
        h.first = c;
        k.next = -1;
    } else if (l.cand[h.first].flavor <= flavor) {
        // Because the comparison includes equality, a later module of the same flavor goes ahead
        // of the earlier one.
        k.next = h.first;
        h.first = c;
    } else {
        // Walks past the candidates of higher flavor. With flavors 2, 2, 1 in the chain, a new
        // candidate of flavor 1 goes behind the second 2 and ahead of the older 1.
        s32 prev = h.first;
        while (l.cand[prev].next >= 0 && l.cand[l.cand[prev].next].flavor > flavor) prev = l.cand[prev].next;
        k.next = l.cand[prev].next;
        l.cand[prev].next = c;
    }
    set_candidate_bit(address);
    link_pages(c);
    // On wrap-around the counter skips 0, so a live generation is never 0.
    if (++l.registration_gen == 0) l.registration_gen = 1;
    if (k.state == 0) ++l.counters.registered_valid;
    return true;
}

// Returns the number of functions registered, 0 for a refusal, or -1 when the module repeats a
// pair already registered. It takes over the prepared handle, which is closed on each refusal. The
// manifest and capacity checks come before the library is opened, and overlay_init is called only
// after the export checks, so a refused module has seldom been initialised.
int overlay_module_load(const char* path, DynlibHandle* prepared) {
    Loader& l = loader();
    auto refuse = [&](DynlibHandle* h) {
        dynlib_close(h);
        return 0;
    };
    if (l.loaded_count >= OVERLAY_MAX_LOADED) {
        overlay_log("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise "
                            "MAX_LOADED_DLLS.",
                            OVERLAY_MAX_LOADED, path);
        return refuse(prepared);
    }
    u8 flavor = flavor_of_path(path);
    const int index = cache_find(path);
    // An indexed module keeps the flavor it was indexed with; the path decides only for modules
    // outside the index.
    if (index >= 0) flavor = l.cache[index].flavor;

    const auto started = std::chrono::steady_clock::now();
    const std::string manifest_path = overlay_manifest_path(path);
    OverlayManifest m;
    if (manifest_path.empty() || !overlay_manifest_read(manifest_path.c_str(), &m) || m.count == 0) {
        overlay_log("no/empty manifest %s \xE2\x80\x94 DLL left to interpreter",
                            manifest_path.empty() ? path : manifest_path.c_str());
        return refuse(prepared);
    }
    const u32 dir_segment = overlay_dir_segment(path);
    // The directory and the manifest must name the same segment, since the candidates take theirs
    // from the manifest entries.
    if (m.segment != dir_segment) {
        overlay_log("manifest %s names segment 0x%08X, not its directory's 0x%08X -- DLL left to interpreter",
                            manifest_path.c_str(), m.segment, dir_segment);
        return refuse(prepared);
    }
    // A known pair needs no new candidate slots, so it skips the capacity check and can still be
    // accepted with a full table.
    const bool pair_known = m.has_pair && overlay_pair_find(flavor, m.kind, m.pair_id, m.entries.get(), m.count) >= 0;
    if (!pair_known && index >= 0) {
        OverlayCacheEntry& e = l.cache[index];
        int needed = m.count;
        if (registered() >= OVERLAY_CAND_CAP) {
            if (e.suppressed) return refuse(prepared);
            // With a full table the count for the message comes from the index. It is at least 1,
            // because overlay_candidate_shortfall takes 0 as nothing needed and would let the load
            // go on.
            needed = std::max(1, e.indexed_functions ? e.indexed_functions : e.manifest_functions);
        }
        if (overlay_candidate_shortfall(index, needed)) return refuse(prepared);
    }

    // From here on the load time is counted whatever the outcome.
    struct Timer {
        std::chrono::steady_clock::time_point start;
        OverlayLoaderCounters& c;
        // Runs on each return below, refusals included. The start was taken before the manifest
        // was read, so that time is part of the total.
        ~Timer() {
            const u64 us = static_cast<u64>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count());
            c.load_us_total += us;
            c.load_us_max = std::max(c.load_us_max, us);
            c.load_us_last = us;
        }
    } timer{started, l.counters};

    DynlibHandle* h = prepared;
    if (!h) {
        std::string error;
        h = dynlib_open(path, &error);
        if (!h) {
            overlay_log("dlopen(%s) failed: %s", path, error.c_str());
            return 0;
        }
    }
    auto abi = reinterpret_cast<u32 (*)()>(dynlib_symbol(h, "overlay_abi"));
    // A module without the export reports 0 and goes through the same comparison.
    const u32 abi_value = abi ? abi() : 0;
    if (abi_value != OVERLAY_MODULE_ABI) {
        overlay_log("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X \xE2\x80\x94 rejecting without "
                            "pathname deletion",
                            path, abi_value, OVERLAY_MODULE_ABI);
        return refuse(h);
    }
    auto pair_fn = reinterpret_cast<u64 (*)()>(dynlib_symbol(h, "overlay_pair_id"));
    // Either both sides carry a pair id and the two are equal, or neither has one. This catches a
    // library standing beside the manifest of another build.
    if ((pair_fn != nullptr) != m.has_pair || (pair_fn && pair_fn() != m.pair_id)) {
        overlay_log("DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in "
                            "progress)",
                            path);
        return refuse(h);
    }
    auto init = reinterpret_cast<void (*)(const OverlayHostTable*)>(dynlib_symbol(h, "overlay_init"));
    if (!init) {
        overlay_log("no overlay_init in %s", path);
        return refuse(h);
    }
    // Each manifest function must be exported under its entry address: 0x80012340 needs
    // func_80012340. One missing name refuses the module before anything is registered.
    for (int i = 0; i < m.count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "func_%08X", m.entries[i].entry);
        if (!dynlib_symbol(h, name)) {
            overlay_log("manifest/export mismatch in %s: missing %s -- rejecting whole DLL", path, name);
            return refuse(h);
        }
    }
    auto flush = reinterpret_cast<FlushFn>(dynlib_symbol(h, "overlay_flush_cycles"));
    if (!flush) {
        overlay_log("no ABI-v11 cycle flush export in %s", path);
        return refuse(h);
    }
    // The same functions are already registered from another module, so this library is closed
    // again. Its path still enters the loaded list, so path_loaded finds it, but it takes no owner
    // slot and does not count as a load.
    if (pair_known) {
        ++l.counters.pair_aliases;
        overlay_log("validated duplicate overlay pair in %s -- reusing canonical candidate bundle", path);
        dynlib_close(h);
        advance_load_generation();
        std::snprintf(l.loaded[l.loaded_count++], OVERLAY_PATH_MAX + 1, "%s", path);
        return -1;
    }
    // The owner slot is the number of successful loads so far. Loads rises only at the end of this
    // function, so a refused module leaves its slot to the next one.
    const u64 owner = l.counters.loads;
    if (owner >= OVERLAY_OWNER_SLOTS) {
        overlay_log("overlay DLL owner table full for %s", path);
        return refuse(h);
    }
    // This also covers modules outside the cache index, which the earlier shortfall check passes
    // by. Refusing the whole module keeps it from being registered in part.
    if (OVERLAY_CAND_CAP - registered() < m.count) {
        l.counters.dropped += static_cast<u64>(m.count);
        overlay_log("*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest "
                            "candidates); native coverage is falling back to the interpreter",
                            OVERLAY_CAND_CAP, path, m.count);
        return refuse(h);
    }
    std::vector<DynlibExport> exports;
    if (!dynlib_exports(h, &exports) || exports.empty()) {
        overlay_log("no export dir in %s", path);
        return refuse(h);
    }
    // The module gets the host table, and its flush function its owner slot, before the first
    // candidate that refers to them exists.
    init(overlay_host_table());
    l.owners[owner] = flush;

    const u64 dropped_before = l.counters.dropped;
    int registered_now = 0;
    for (const DynlibExport& x : exports) {
        u32 entry;
        // Thirteen characters are "func_" and eight hex digits. Other exports, such as
        // overlay_abi, are passed over here without being counted.
        if (x.name.size() != 13 || x.name.compare(0, 5, "func_") != 0 || !parse_hex8(x.name.c_str() + 5, &entry) ||
            entry == 0)
            continue;
        const OverlayManifestEntry* e = nullptr;
        for (int i = 0; i < m.count && !e; ++i)
            if (m.entries[i].entry == entry) e = &m.entries[i];
        if (e && e->range_count > 0) {
            if (overlay_candidate_register(entry & 0x1FFFFFFFu, reinterpret_cast<CompiledFn>(x.address), *e,
                                           static_cast<u32>(owner), flavor))
                ++registered_now;
        } else {
            // An exported function that the manifest does not describe has no ranges or CRC to
            // validate against, so it is counted and left to the interpreter.
            ++l.counters.unregistered;
        }
    }
    // A pair is remembered only when complete. Otherwise a later copy would be taken for a repeat
    // although some of its functions were never registered.
    if (m.has_pair && registered_now == m.count) overlay_pair_remember(flavor, m.kind, m.pair_id, m.entries.get(), m.count);
    const u64 dropped_now = l.counters.dropped - dropped_before;
    if (dropped_now == 0)
        overlay_log("loaded %s -> %d candidates (%u no-manifest)", path, registered_now,
                            static_cast<unsigned>(l.counters.unregistered));
    else
        overlay_log("*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native "
                            "coverage is falling back to the interpreter. Raise CAND_CAP.",
                            OVERLAY_CAND_CAP, path, registered_now, static_cast<unsigned long long>(dropped_now));
    // No candidate refers to this owner, so the library can be closed. The flush pointer is
    // cleared first, because it points into that library.
    if (registered_now == 0) {
        l.owners[owner] = nullptr;
        return refuse(h);
    }
    advance_load_generation();
    // The handle and the path share one index, so the handle must be stored before loaded_count
    // moves on.
    l.handles[l.loaded_count] = h;
    keep_module(h);
    std::snprintf(l.loaded[l.loaded_count++], OVERLAY_PATH_MAX + 1, "%s", path);
    ++l.counters.loads;
    return registered_now;
}

// Loads resident modules ahead of their first use, but only those whose manifest functions were
// all indexed. A repeated pair returns -1 and a refusal 0, and neither enters the totals.
void overlay_resident_preload() {
    Loader& l = loader();
    int modules = 0, candidates = 0;
    for (int i = 0; i < l.cache_count; ++i) {
        const OverlayCacheEntry& e = l.cache[i];
        if (!e.resident || e.manifest_functions < 1 || e.indexed_functions != e.manifest_functions || e.suppressed ||
            path_loaded(e.path))
            continue;
        const int n = overlay_module_load(e.path, nullptr);
        if (n > 0) {
            ++modules;
            candidates += n;
        }
    }
    if (modules)
        overlay_log("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", modules, candidates);
}

// The real number of records, without the test offset, so each index below it has a record.
int overlay_candidate_count() { return loader().cand_count; }
// The pointer leads into the table itself, so changes through it affect the live candidate.
OverlayCandidate* overlay_candidate(int i) {
    return i >= 0 && i < loader().cand_count ? &loader().cand[i] : nullptr;
}

int overlay_candidate_chain(u32 physical) {
    const AddrSlot& h = loader().addr_hash[address_hash_slot(physical)];
    // The slot's address is compared as well, so an empty slot or one held by another address
    // gives -1.
    return h.first >= 0 && h.address == physical ? h.first : -1;
}

// Affects the capacity checks through registered() and nothing that walks the table.
void overlay_set_candidate_count_for_tests(int count) { loader().cand_count_offset = count; }

// Never lowers the count. With 3 modules loaded and a count of 5, it adds "/loaded-3.so" and
// "/loaded-4.so"; counts above the table size are cut to it.
void overlay_set_loaded_count_for_tests(int count) {
    Loader& l = loader();
    count = std::min(count, OVERLAY_MAX_LOADED);
    for (int i = l.loaded_count; i < count; ++i) std::snprintf(l.loaded[i], OVERLAY_PATH_MAX + 1, "/loaded-%d.so", i);
    l.loaded_count = std::max(l.loaded_count, count);
}
