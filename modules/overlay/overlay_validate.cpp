// Validation of compiled functions against guest RAM (page write sums first,
// the CRC-32 only after a page under the function was written), the
// manifest-entry table that lets a module load the first time one of its
// functions is reached, and the containing-candidate search for interior
// entries.
#include "modules/overlay/overlay_state.h"

#include "core/hash/hash.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "shell/netplay/netplay.h"

#include <algorithm>
#include <cstring>

using namespace overlay_detail;

namespace {

// Dropping the top three bits makes the segment views of one location compare equal: 0x80012340
// and 0xA0012340 both become 0x00012340.
u32 phys(u32 a) { return a & 0x1FFFFFFFu; }

// Each range is half open. Testing p against the start first keeps the unsigned subtraction from
// wrapping, and no end address is computed that could overflow.
bool contains(const u32* starts, const u32* lengths, int count, u32 p) {
    for (int r = 0; r < count; ++r)
        if (p >= phys(starts[r]) && p - phys(starts[r]) < lengths[r]) return true;
    return false;
}

// MIPS control transfers and what may not sit in their delay slots.
u32 opcode(u32 w) { return w >> 26; }
// Function codes 8 and 9 under opcode 0 are JR and JALR.
bool is_jump_register(u32 w) { return opcode(w) == 0 && ((w & 0x3F) == 8 || (w & 0x3F) == 9); }
// Coprocessor opcodes 16 to 19 with 8 in the rs field are the branches on a coprocessor condition.
bool is_cop_branch(u32 w) { return opcode(w) >= 16 && opcode(w) <= 19 && ((w >> 21) & 31) == 8; }
// Opcodes 1 to 7 cover the REGIMM branches, J, JAL, BEQ, BNE, BLEZ and BGTZ.
bool is_transfer(u32 w) { return is_jump_register(w) || (opcode(w) >= 1 && opcode(w) <= 7); }

u32 ram_word(u32 p) {
    u32 w;
    std::memcpy(&w, mem_ram_base() + (p & mem_ram_mask), 4);
    return w;
}

// The validation rule over one function's ranges; updates its sum and state.
// Returns the new state; `was` is the state before.
template <typename Counters>
u8 validate(const u32* starts, const u32* lengths, int count, u32 crc_expected, u32* sum, u8 state, Counters& c) {
    // The write sum is the cheap test and is taken before the CRC. While it equals the saved one,
    // an earlier verdict of 0 or 1 stands. State 255 matches neither shortcut, so a new record
    // gets a CRC whatever its saved sum holds.
    const u32 now = ranges_write_sum(starts, lengths, count);
    if (state == 0 && now == *sum) {
        ++c.fast_accepts;
        return 0;
    }
    // A known mismatch is remembered too, so a function whose bytes differ is not hashed again
    // until one of its pages is written.
    if (state == 1 && now == *sum) return 1;
    u32 crc = 0;
    const bool in_ram = ranges_crc(starts, lengths, count, &crc);
    ++c.crc_validations;
    *sum = now;
    c.last_crc = in_ram ? crc : 0;
    // A matching CRC alone does not accept the function; its code must also pass the structure
    // test, which runs only after the CRC agreed.
    const bool ok = in_ram && crc == crc_expected && overlay_code_structure_ok(starts, lengths, count);
    if (!ok) ++c.crc_misses;
    return ok ? 0 : 1;
}


bool cache_usable(int i) {
    Loader& l = loader();
    if (i < 0 || i >= l.cache_count) return false;
    OverlayCacheEntry& e = l.cache[i];
    if (e.load_failed || e.suppressed) return false;
    // The path lookup is repeated only when the number of loaded modules has changed since this
    // entry last asked; otherwise the stored answer is used.
    if (e.loaded_list_seen != l.loaded_count) {
        e.already_loaded = path_loaded(e.path) ? 1 : 0;
        e.loaded_list_seen = l.loaded_count;
    }
    return !e.already_loaded;
}

// Higher flavor, then the newer write time, then the greater path.
bool better(int a, int b) {
    // A negative b means nothing has been chosen yet, so a wins and b is not used as an index.
    if (b < 0) return true;
    const OverlayCacheEntry& x = loader().cache[a];
    const OverlayCacheEntry& y = loader().cache[b];
    if (x.flavor != y.flavor) return x.flavor > y.flavor;
    if (x.write_time != y.write_time) return x.write_time > y.write_time;
    return std::strcmp(x.path, y.path) > 0;
}

// Walks the module's chain of indexed functions and stops at the first that fails. Each step may
// run a CRC and updates that record's saved sum and state.
bool module_all_valid(int cache_index) {
    Loader& l = loader();
    for (s32 i = l.module_head[cache_index]; i >= 0; i = l.indexed[i].module_next)
        if (!overlay_indexed_entry_valid(i)) return false;
    return true;
}

// Offers one indexed function's module for loading. *single takes the best module whose region
// base equals the wanted region; *whole takes the best one in which every indexed function matches
// RAM. With region_for_whole set, as for interior addresses, *whole needs the matching region as
// well. The costly whole-module check comes after the cheaper tests.
void consider(int rec, u32 segment, u32 region, bool region_for_whole, int* single, int* whole) {
    Loader& l = loader();
    IndexedEntry& x = l.indexed[rec];
    if (!cache_usable(x.cache_index) || (x.entry.entry & 0xE0000000u) != segment ||
        !overlay_indexed_entry_valid(rec))
        return;
    const OverlayCacheEntry& e = l.cache[x.cache_index];
    if (e.region_base == region && better(x.cache_index, *single)) *single = x.cache_index;
    if ((!region_for_whole || e.region_base == region) && module_all_valid(x.cache_index) &&
        better(x.cache_index, *whole))
        *whole = x.cache_index;
}

}  // namespace

namespace overlay_detail {

// Linear probing from a multiplicative hash. The result is the slot holding the address or the
// first empty one (first below 0). If the table is full and lacks the address, the probe wraps
// back to its starting slot, so a caller must compare the address there.
u32 address_hash_slot(u32 physical) {
    const Loader& l = loader();
    u32 slot = (physical * 31153u) & 0xFFFFu;
    for (int probes = 0; probes < kAddrHash; ++probes, slot = (slot + 1) & 0xFFFFu)
        if (l.addr_hash[slot].first < 0 || l.addr_hash[slot].address == physical) return slot;
    return slot;
}

bool range_in_ram(u32 p, u32 length) {
    // The end is computed in 64 bits because a 32-bit sum could wrap and pass: 0x1FFF00 +
    // 0xFFFFFF00 would come out as 0x1FFE00.
    return p < mem_ram_size() && static_cast<u64>(p) + length <= mem_ram_size();
}

// The ranges are hashed as one continuous stream, so their order matters. When a range lies
// outside RAM, *crc is left unwritten.
bool ranges_crc(const u32* starts, const u32* lengths, int count, u32* crc) {
    u32 c = 0xFFFFFFFFu;
    for (int r = 0; r < count; ++r) {
        const u32 p = phys(starts[r]);
        if (!range_in_ram(p, lengths[r])) return false;
        c = crc32_update(c, mem_ram_base() + (p & mem_ram_mask), lengths[r]);
    }
    *crc = c ^ 0xFFFFFFFFu;
    return true;
}

// Ranges outside RAM add nothing here; ranges_crc is what rejects them. The total may wrap, since
// it is only compared for equality.
u32 ranges_write_sum(const u32* starts, const u32* lengths, int count) {
    u32 sum = 0;
    for (int r = 0; r < count; ++r)
        if (range_in_ram(phys(starts[r]), lengths[r])) sum += mem_page_write_sum(phys(starts[r]), lengths[r]);
    return sum;
}

// Filling with 0xFF bytes sets every s32 head and tail to -1, the end-of-chain mark. The bitmap
// also loses the bits of registered candidates, which overlay_manifest_index sets again at its
// end.
void clear_manifest_table(Loader& l) {
    std::memset(l.bitmap, 0, sizeof l.bitmap);
    l.indexed_count = 0;
    std::memset(l.bucket_head, 0xFF, sizeof l.bucket_head);
    std::memset(l.module_head, 0xFF, sizeof l.module_head);
    std::memset(l.index_page_head, 0xFF, sizeof l.index_page_head);
    std::memset(l.index_page_tail, 0xFF, sizeof l.index_page_tail);
    l.index_link_count = 0;
}

void clear_candidate_page_index(Loader& l) {
    std::memset(l.cand_page_head, 0xFF, sizeof l.cand_page_head);
    l.cand_link_count = 0;
    l.counters.range_index_overflow = false;
    for (ContainRecord& c : l.contain) c = ContainRecord{0, 0, -1};
}

void set_candidate_bit(u32 p) {
    // One bit stands for each aligned word, 32 to a bitmap element: 0x10084 goes to element 0x201,
    // bit 1.
    if ((p & 3u) == 0 && p < kPhysRam) loader().bitmap[p >> 7] |= 1u << ((p >> 2) & 31);
}

void advance_load_generation() {
    Loader& l = loader();
    // Generation 0 is kept for cleared negative-cache records. On wrap-around the cache is emptied
    // and counting restarts at 1, so neither an old record nor a cleared one can match the new
    // generation.
    if (++l.load_gen == 0) {
        std::memset(l.neg, 0, sizeof l.neg);
        l.load_gen = 1;
    }
}

}  // namespace overlay_detail

// Not a pure query: it may recompute the CRC, and it stores the new sum and state in the record.
bool overlay_indexed_entry_valid(int record) {
    IndexedEntry& x = loader().indexed[record];
    if (!overlay_manifest_entry_ok(x.entry)) return false;
    x.state = validate(x.entry.range_starts, x.entry.range_lengths, x.entry.range_count, x.entry.crc, &x.write_sum,
                       x.state, loader().counters);
    return x.state == 0;
}

bool overlay_code_structure_ok(const u32* starts, const u32* lengths, int count) {
    if (count < 1 || count > OVERLAY_MAX_RANGES || !mem_ram_base()) return false;
    // All ranges are checked for alignment, size and bounds before any word is read, because the
    // scan below steps by words and looks up delay slots across all the ranges.
    for (int r = 0; r < count; ++r) {
        const u32 p = phys(starts[r]);
        if ((p & 3u) || lengths[r] < 4 || (lengths[r] & 3u) || p >= kPhysRam ||
            static_cast<u64>(p) + lengths[r] > kPhysRam || !range_in_ram(p, lengths[r]))
            return false;
    }
    for (int r = 0; r < count; ++r) {
        const u32 p0 = phys(starts[r]);
        for (u32 p = p0; p < p0 + lengths[r]; p += 4) {
            const u32 w = ram_word(p);
            const u32 op = opcode(w);
            // Opcodes 20 to 23 are the branch-likely forms of later MIPS levels.
            if (op >= 20 && op <= 23) return false;
            if (is_cop_branch(w)) return false;
            if (op == 1) {
                const u32 rt = (w >> 16) & 31;
                // Only BLTZ, BGEZ, BLTZAL and BGEZAL are accepted among the REGIMM encodings.
                if (rt != 0 && rt != 1 && rt != 16 && rt != 17) return false;
            }
            if (!is_transfer(w)) continue;
            // The instruction after a transfer executes with it, so it must belong to the function
            // as well. A range whose last word is a jump fails unless another range holds the next
            // address.
            const u32 slot = p + 4;
            if (slot > 0x7FFFFC || !contains(starts, lengths, count, slot)) return false;
            const u32 d = ram_word(slot);
            const u32 dop = opcode(d);
            if (is_jump_register(d) || (dop >= 1 && dop <= 7) || (dop >= 20 && dop <= 23) || is_cop_branch(d))
                return false;
        }
    }
    return true;
}

// Rebuilds the manifest table from the cache index. Each usable function gets a bitmap bit, a
// record in its module chain and in an entry-address bucket, and one link per 4 KiB page it
// touches. Running out of records or links sets the overflow flags and ends the indexing early.
void overlay_manifest_index() {
    Loader& l = loader();
    clear_manifest_table(l);
    l.counters.lazy_overflow = false;
    l.counters.page_link_overflow = false;
    l.counters.lazy_manifests = 0;
    for (int ci = 0; ci < l.cache_count; ++ci) {
        OverlayCacheEntry& e = l.cache[ci];
        e.manifest_functions = 0;
        e.indexed_functions = 0;
        e.manifest_read = 0;
        OverlayManifest m;
        const std::string mp = overlay_manifest_path(e.path);
        if (mp.empty() || !overlay_manifest_read(mp.c_str(), &m)) continue;
        // The entry keeps manifest_functions at 0 on this path, so overlay_load_for_address does
        // not pick it.
        if (m.segment != e.segment) {
            overlay_log("manifest %s names segment 0x%08X, its directory 0x%08X -- left to the interpreter",
                                mp.c_str(), m.segment, e.segment);
            continue;
        }
        e.manifest_read = 1;
        e.manifest_functions = m.count;
        for (int f = 0; f < m.count; ++f) {
            const OverlayManifestEntry& me = m.entries[f];
            if (!me.valid || me.range_count < 1) continue;
            const u32 pe = phys(me.entry);
            set_candidate_bit(pe);
            if (l.indexed_count >= OVERLAY_INDEXED_CAP) {
                l.counters.lazy_overflow = true;
                goto done;
            }
            const int rec = l.indexed_count++;
            IndexedEntry& x = l.indexed[rec];
            x.cache_index = ci;
            x.entry = me;
            x.write_sum = 0;
            // State 255 forces a CRC at the first validation, which makes the zero write_sum above
            // harmless.
            x.state = 255;
            ++e.indexed_functions;
            ++l.counters.lazy_manifests;
            x.module_next = l.module_head[ci];
            l.module_head[ci] = rec;
            // Only the low 16 bits of the product are kept, and these depend only on the low 16
            // bits of the address. The full entry address therefore lands in the same bucket as
            // the physical one used for lookup.
            const u32 bucket = (me.entry * 31153u) & 0xFFFFu;
            x.bucket_next = l.bucket_head[bucket];
            l.bucket_head[bucket] = rec;
            for (int r = 0; r < me.range_count; ++r) {
                const u32 s = phys(me.range_starts[r]);
                if (range_in_ram(s, me.range_lengths[r])) mem_mark_pages_native(s, me.range_lengths[r]);
                if (s >= kPhysRam) continue;
                // The last byte decides the last page: a range at 0x12FF0 of length 0x20 ends at
                // 0x1300F and is linked under pages 0x12 and 0x13.
                const u32 last = std::min<u32>(kPhysRam - 1, s + me.range_lengths[r] - 1) >> 12;
                for (u32 page = s >> 12; page <= last; ++page) {
                    // Records are linked one after another, so if this function is already on the
                    // page it is the tail. The test keeps two ranges in one page from linking it
                    // twice.
                    if (l.index_page_tail[page] >= 0 && l.index_links[l.index_page_tail[page]].item == rec) continue;
                    if (l.index_link_count >= kIndexPageLinks) {
                        l.counters.lazy_overflow = true;
                        l.counters.page_link_overflow = true;
                        goto done;
                    }
                    const int link = l.index_link_count++;
                    l.index_links[link] = Link{rec, -1};
                    if (l.index_page_tail[page] >= 0) l.index_links[l.index_page_tail[page]].next = link;
                    else l.index_page_head[page] = link;
                    l.index_page_tail[page] = link;
                    ++l.counters.page_links;
                }
            }
        }
    }
done:
    // Needed on the early exits too, since the bitmap was cleared at the start and registered
    // candidates would otherwise stay unmarked.
    for (int c = 0; c < l.cand_count; ++c) set_candidate_bit(l.cand[c].address);
}

// Walks down from the page of b while the page below is marked dirty, and returns the lowest page
// of that run. The floor stops the walk from crossing 0x10000 or the overlay region's start. For b
// = 0x12345, below the overlay floor, with page 0x11 dirty and page 0x10 clean, the result is
// 0x11000.
u32 overlay_region_base(u32 b) {
    u32 page = b & ~0xFFFu;
    const u32 floor_addr = mem_overlay_region_floor();
    const u32 floor = b <= 0xFFFF ? 0 : b < floor_addr ? 0x10000u : floor_addr;
    while (page >= 0x1000 && page - 0x1000 >= floor) {
        const u32 below = (page - 0x1000) >> 12;
        if (!((mem_dirty_word(below >> 5) >> (below & 31)) & 1u)) break;
        page -= 0x1000;
    }
    return page;
}

// Checks that p lies in the candidate's code, then revalidates it. State 2 is the blacklist and is
// refused before validate, which would otherwise replace it with 0 or 1.
bool overlay_candidate_valid_at(int c, u32 segment, u32 p) {
    Loader& l = loader();
    OverlayCandidate& k = l.cand[c];
    if (k.state == 2 || k.segment != segment || !contains(k.range_starts, k.range_lengths, k.range_count, p))
        return false;
    const s32 before = k.state;
    k.state = validate(k.range_starts, k.range_lengths, k.range_count, k.crc, &k.write_sum,
                       static_cast<u8>(k.state), l.counters);
    // registered_valid moves only when the candidate crosses into or out of state 0, so repeated
    // checks do not count it twice.
    if (before == 0 && k.state != 0) {
        ++l.counters.invalidations;
        --l.counters.registered_valid;
    } else if (before != 0 && k.state == 0) {
        ++l.counters.registered_valid;
    }
    return k.state == 0;
}

// Finds the best valid candidate whose code covers b. The bound on b also keeps the page number
// below the 2048 heads of the page index.
int overlay_containing_candidate(u32 segment, u32 b) {
    Loader& l = loader();
    if (!l.initialised.load(std::memory_order_acquire) || b > 0x7FFFFF) return -1;
    const u32 key = segment | b;
    ContainRecord& slot = l.contain[(key * 14769u) & 0x3FFFu];
    // Entered at an interior pc, a function must begin at its lowest range.
    auto usable = [&](int c) {
        const OverlayCandidate& k = l.cand[c];
        u32 lowest = k.range_starts[0];
        for (int r = 1; r < k.range_count; ++r) lowest = std::min(lowest, k.range_starts[r]);
        return k.address == lowest && overlay_candidate_valid_at(c, segment, b);
    };
    // A cached hit is still revalidated, because guest writes do not change registration_gen. A
    // cached -1 is not accepted, so a failed search is repeated each time.
    if (slot.key == key && slot.reg_gen == l.registration_gen && slot.result >= 0 && usable(slot.result))
        return slot.result;
    int best = -1;
    auto offer = [&](int c) {
        if (!usable(c)) return;
        // On equal flavor the higher index wins, which makes the result independent of the order
        // in which candidates are offered.
        if (best < 0 || l.cand[c].flavor > l.cand[best].flavor ||
            (l.cand[c].flavor == l.cand[best].flavor && c > best))
            best = c;
    };
    // After an overflow the page chains may lack candidates, so all of them are tried instead.
    if (l.counters.range_index_overflow) {
        for (int c = 0; c < l.cand_count; ++c) offer(c);
    } else {
        for (s32 i = l.cand_page_head[b >> 12]; i >= 0; i = l.cand_links[i].next) offer(l.cand_links[i].item);
    }
    slot = ContainRecord{key, l.registration_gen, best};
    return best;
}

// Tries to load a module with a function at b, or one covering b. Each round picks the best
// remaining module; a failed load marks its entry so the next round passes over it. Returns true
// after the first load that succeeds.
bool overlay_load_for_address(u32 segment, u32 b) {
    Loader& l = loader();
    if (l.set.load_freeze || netplay_resimulating()) return false;
    const u32 region = overlay_region_base(b);
    bool listed = false;
    for (int i = 0; i < l.checked_count && !listed; ++i) listed = l.checked[i] == region;
    // A full list only stops the region from being recorded; the search goes on either way.
    if (!listed && l.checked_count < OVERLAY_CHECKED_REGIONS) l.checked[l.checked_count++] = region;
    for (int round = 0; round < l.cache_count; ++round) {
        int single = -1, whole = -1;
        for (s32 i = l.bucket_head[(b * 31153u) & 0xFFFFu]; i >= 0; i = l.indexed[i].bucket_next)
            if (phys(l.indexed[i].entry.entry) == b) consider(i, segment, region, false, &single, &whole);
        // Functions that merely cover b are considered only when no module of this region has a
        // valid function starting there.
        if (single < 0 && b < kPhysRam) {
            for (s32 k = l.index_page_head[b >> 12]; k >= 0; k = l.index_links[k].next) {
                const IndexedEntry& x = l.indexed[l.index_links[k].item];
                if (phys(x.entry.entry) != b &&
                    contains(x.entry.range_starts, x.entry.range_lengths, x.entry.range_count, b))
                    consider(l.index_links[k].item, segment, region, true, &single, &whole);
            }
        }
        int chosen = whole;
        // A wholly valid module is preferred unless the single match has a strictly higher flavor;
        // with equal flavors the whole one stays.
        if (whole < 0 || (single >= 0 && l.cache[single].flavor > l.cache[whole].flavor)) chosen = single;
        if (chosen < 0) return false;
        OverlayCacheEntry& e = l.cache[chosen];
        if (!cache_usable(chosen) || e.manifest_functions < 1) continue;
        l.counters.file_found = true;
        const int result = overlay_module_load(e.path, nullptr);
        // After the loader's own load, so an image the warm-load thread holds
        // is not unmapped and mapped again.
        warm_withdraw(chosen);
        if (result < 1) e.load_failed = 1;
        if (result > 0) return true;
    }
    return false;
}

void overlay_invalidate_validations() {
    if (!L) return;
    Loader& l = *L;
    // Wraps like the load generation: 0 belongs to cleared records and is skipped.
    if (++l.validation_gen == 0) {
        std::memset(l.neg, 0, sizeof l.neg);
        l.validation_gen = 1;
    }
}

void overlay_reset_checked() {
    Loader& l = loader();
    advance_load_generation();
    l.checked_count = 0;
}

void overlay_rebase_region_generations() {
    if (!L) return;
    Loader& l = *L;
    // Flipping the top bit makes a saved sum that agreed with the page counters disagree, so the
    // next validation goes through the CRC instead of a shortcut.
    for (int c = 0; c < l.cand_count; ++c) l.cand[c].write_sum ^= 0x80000000u;
}

// Answers from the bitmap alone: a set bit means a function is known to start at p, not that its
// code currently matches RAM. Interior addresses are not marked on their own account.
int overlay_region_has_candidate(u32 p) {
    if (!L) return 0;
    const Loader& l = *L;
    if (!l.initialised.load(std::memory_order_acquire) || (p & 3u) || p >= kPhysRam) return 0;
    return (l.bitmap[p >> 7] >> ((p >> 2) & 31)) & 1u;
}

int overlay_checked_region_count() { return loader().checked_count; }
u32 overlay_load_generation() { return loader().load_gen; }
