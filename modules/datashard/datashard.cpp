// Data shards (see datashard.h): captures marked byte by byte over the whole
// offset space, shards kept in 64 buckets (newest first) and in ".dss" files,
// replays through the bus's byte store with the cycles credited in steps.
#include "modules/datashard/datashard.h"

#include "config/title_profile.h"
#include "core/clock/clock.h"
#include "core/clock/timing_calls.h"
#include "core/cpu/safe_point.h"
#include "core/hash/hash.h"
#include "core/interp/lockstep.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "platform/memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

// Nonzero from an arming datashard_enter until the matching exit, an abandon or a reset. A
// poisoned capture leaves it set.
int datashard_recording = 0;

namespace {

constexpr u32 kPage = 4096;
// Rounded up, because the scratchpad bytes after the 8 MiB of RAM offsets fill only part of the
// last page.
constexpr u32 kPages = (DATASHARD_SPACE + kPage - 1) / kPage;  // 2,049
constexpr int kBuckets = 64;
constexpr int kLookedUpCap = 256;
constexpr u32 kChunk = 2048;
// The registers a MIPS callee may change: r1 to r15, r24 and r25. The saved registers, gp, sp, fp
// and ra are left out, since a returning call restores or keeps them.
constexpr int kResultRegs[17] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25};

// One recorded call. Key, args, sp and the read bytes are the conditions for reuse; the written
// bytes, regs (17 general registers, then hi and lo) and cycles are the effect. Each shard owns
// the next one in its bucket.
struct DataShard {
    std::unique_ptr<DataShard> next;
    u32 key;
    u32 args[4];
    u32 sp;
    u32 read_crc;
    std::vector<DatashardRange> reads, writes;
    std::vector<u8> read_bytes, written_bytes;
    u32 regs[19];
    u64 cycles;
    u32 replays;
};

// The three maps over the offset space, allocated on the first capture.
struct Maps {
    u8 read[DATASHARD_SPACE];
    u8 written[DATASHARD_SPACE];
    // Meaningful only where `read` is marked, so it needs no clearing between captures.
    u8 snapshot[DATASHARD_SPACE];
};

struct Capture {
    bool poisoned;
    const CpuContext* ctx;
    u32 key, sp, ra, args[4];
    u64 start_cycle;
    // The flags keep a page from being listed twice; the list lets clearing and collecting visit
    // touched pages instead of the whole offset space.
    u8 page_flag[kPages];
    u32 pages[kPages];
    u32 page_count;
    // Counts new marks, so a byte that is read and later written counts twice towards the budget.
    u32 bytes;
};

enum Reason { kMmio, kDma, kThread, kBudget, kStale };

struct Store {
    int enabled = 0;
    std::string folder;
    std::unique_ptr<DataShard> buckets[kBuckets];
    // Keys whose files have been searched for, whether or not any were found.
    u32 looked_up[kLookedUpCap];
    int looked_up_count = 0;
    Capture cap{};
    DatashardStats stats{};
};

Store* store = nullptr;
Maps* maps = nullptr;

// Creates the store on first use, also after a reset, and then with recording disabled and no
// folder.
Store& st() {
    if (!store) store = new Store;
    return *store;
}

// The flag is stored before the two refresh calls, so they see the new value. Code in this file
// changes it through here for that reason.
void set_recording(int on) {
    datashard_recording = on;
    mem_hooks_refresh();
    clock_direct_refresh();
}

// Key 0x80010008 gives bucket 2, and so does 0x80010108, so a bucket walk must still compare the
// full key.
int bucket_of(u32 key) { return static_cast<int>((key >> 2) & 63u); }

// Insertion at the head is what makes the searches meet the latest shard first.
void push(std::unique_ptr<DataShard> s) {
    Store& d = st();
    auto& head = d.buckets[bucket_of(s->key)];
    s->next = std::move(head);
    head = std::move(s);
    ++d.stats.shards;
}

void poison(Reason why) {
    Store& d = st();
    // Only the first reason of a capture is counted. Recording stays on, so the matching exit
    // still ends the capture and discards it.
    if (!datashard_recording || d.cap.poisoned) return;
    d.cap.poisoned = true;
    ++d.stats.captures_poisoned;
    d.stats.last_poison_key = d.cap.key;
    switch (why) {
        case kMmio: ++d.stats.poison_mmio; break;
        case kDma: ++d.stats.poison_dma; break;
        case kThread: ++d.stats.poison_thread; break;
        case kBudget: ++d.stats.poison_budget; break;
        case kStale: ++d.stats.poison_stale; break;
    }
}

// The offset of a guest address; -1 for the BIOS ROM (ignored), -2 for I/O
// and unmapped space (poisons).
s64 offset_of(u32 address) {
    // Removes the segment bits, so 0x80010000 and 0xA0010000 both give offset 0x10000. RAM mirrors
    // are folded by the mask, and scratchpad address 0x1F800010 becomes 0x800010.
    const u32 p = address & 0x1FFFFFFFu;
    if (p <= 0x7FFFFFu) return p & mem_ram_mask;
    if (p >= 0x1F800000u && p < 0x1F800400u) return p - 0x1F000000u;
    if (p <= 0x1FBFFFFFu) return -2;
    return -1;
}

void flag_page(Capture& c, u32 offset) {
    const u32 page = offset / kPage;
    if (c.page_flag[page]) return;
    c.page_flag[page] = 1;
    c.pages[c.page_count++] = page;
}

// Clears the marks through the page list, so the list must still match them. It also resets the
// poison flag and the byte count, which readies the capture for the next call.
void clear_maps() {
    Capture& c = st().cap;
    for (u32 i = 0; i < c.page_count; ++i) {
        const u32 start = c.pages[i] * kPage, length = std::min(kPage, DATASHARD_SPACE - start);
        std::memset(maps->read + start, 0, length);
        std::memset(maps->written + start, 0, length);
        c.page_flag[c.pages[i]] = 0;
    }
    c.page_count = 0;
    c.bytes = 0;
    c.poisoned = false;
}

// The maximal runs of marked bytes of a map, in ascending order, never across
// the scratchpad boundary; their bytes from source.
void collect_ranges(const u8* map, const u8* source_map, bool from_snapshot, std::vector<DatashardRange>* ranges,
                    std::vector<u8>* bytes) {
    Capture& c = st().cap;
    // Pages are listed in order of first touch; sorting them gives ascending ranges and lets
    // neighbouring pages join. Marks at 0xFFE to 0x1001 lie in two pages but form the single range
    // {0xFFE, 4}.
    std::sort(c.pages, c.pages + c.page_count);
    const u8* ram = mem_ram_base();
    const u8* scratch = mem_scratchpad_base();
    bool open = false;
    u32 prev_page = 0;
    for (u32 i = 0; i < c.page_count; ++i) {
        const u32 page = c.pages[i];
        // A page missing from the list has no marks, so a run cannot continue across it.
        if (open && page != prev_page + 1) open = false;
        prev_page = page;
        const u32 start = page * kPage, end = std::min(start + kPage, DATASHARD_SPACE);
        for (u32 o = start; o < end; ++o) {
            // RAM and scratchpad are separate host buffers, and users of a range choose one by its
            // start offset. A range must therefore lie in one of them.
            if (o == DATASHARD_SCRATCH_OFFSET) open = false;
            if (!map[o]) {
                open = false;
                continue;
            }
            if (open) ++ranges->back().length;
            else ranges->push_back({o, 1});
            open = true;
            // Inputs come from the snapshot, because the call may have overwritten them since.
            // Outputs come from live memory at exit, which gives the final value after repeated
            // writes.
            bytes->push_back(from_snapshot ? source_map[o]
                                           : o < DATASHARD_SCRATCH_OFFSET ? ram[o]
                                                                          : scratch[o - DATASHARD_SCRATCH_OFFSET]);
        }
    }
}

void put32(std::vector<u8>& out, u32 v) {
    // Least significant byte first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

u32 get32(const u8* p) {
    u32 v;
    // A copy instead of a cast, because an odd number of data bytes leaves the following ranges
    // unaligned.
    std::memcpy(&v, p, 4);
    return v;
}

// The header is 32 words: eight of identity, cycles and counts, four args, 19 registers and sp,
// 128 bytes in all. parse reads the same positions by number, so both must change together. The
// read CRC is not stored, and parse computes it again.
std::vector<u8> file_bytes(const DataShard& s) {
    std::vector<u8> out;
    put32(out, DATASHARD_MAGIC);
    put32(out, s.key);
    put32(out, static_cast<u32>(s.cycles));
    put32(out, static_cast<u32>(s.cycles >> 32));
    put32(out, static_cast<u32>(s.reads.size()));
    put32(out, static_cast<u32>(s.writes.size()));
    put32(out, static_cast<u32>(s.read_bytes.size()));
    put32(out, static_cast<u32>(s.written_bytes.size()));
    for (u32 a : s.args) put32(out, a);
    for (u32 r : s.regs) put32(out, r);
    put32(out, s.sp);
    for (const DatashardRange& r : s.reads) put32(out, r.offset), put32(out, r.length);
    out.insert(out.end(), s.read_bytes.begin(), s.read_bytes.end());
    for (const DatashardRange& r : s.writes) put32(out, r.offset), put32(out, r.length);
    out.insert(out.end(), s.written_bytes.begin(), s.written_bytes.end());
    return out;
}

void write_file(const DataShard& s) {
    Store& d = st();
    if (d.folder.empty()) return;
    char name[32];
    // A later capture with the same key and read CRC replaces the earlier file.
    std::snprintf(name, sizeof name, "/%08X_%08X.dss", s.key, s.read_crc);
    const std::vector<u8> bytes = file_bytes(s);
    std::FILE* f = std::fopen((d.folder + name).c_str(), "wb");
    // A file that cannot be opened is skipped quietly; the shard still serves from memory.
    if (!f) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

bool ranges_ok(const u8* p, u32 count, u32 total) {
    u64 sum = 0;
    for (u32 i = 0; i < count; ++i, p += 8) {
        // Held in 64 bits so the sum cannot wrap: offset 0xFFFFFFFF with length 2 gives
        // 0x100000001 and is refused.
        const u64 offset = get32(p), length = get32(p + 4);
        if (length == 0 || offset + length > DATASHARD_SPACE) return false;
        if (offset < DATASHARD_SCRATCH_OFFSET && offset + length > DATASHARD_SCRATCH_OFFSET) return false;
        sum += length;
    }
    // Replay and comparison step through the data bytes by range length, so the lengths must add
    // up to exactly the stored byte count.
    return sum == total;
}

// Does no bounds checks of its own, so datashard_file_ok must have accepted the same bytes first.
std::unique_ptr<DataShard> parse(const u8* data, size_t size) {
    auto s = std::make_unique<DataShard>();
    s->key = get32(data + 4);
    s->cycles = get32(data + 8) | static_cast<u64>(get32(data + 12)) << 32;
    const u32 r = get32(data + 16), w = get32(data + 20), rb = get32(data + 24), wb = get32(data + 28);
    for (int i = 0; i < 4; ++i) s->args[i] = get32(data + 32 + 4 * i);
    for (int i = 0; i < 19; ++i) s->regs[i] = get32(data + 48 + 4 * i);
    s->sp = get32(data + 124);
    const u8* p = data + DATASHARD_HEADER;
    for (u32 i = 0; i < r; ++i, p += 8) s->reads.push_back({get32(p), get32(p + 4)});
    s->read_bytes.assign(p, p + rb);
    p += rb;
    for (u32 i = 0; i < w; ++i, p += 8) s->writes.push_back({get32(p), get32(p + 4)});
    s->written_bytes.assign(p, p + wb);
    (void)size;
    s->read_crc = crc32(s->read_bytes.data(), s->read_bytes.size());
    return s;
}

void load_files(u32 key) {
    Store& d = st();
    if (d.folder.empty()) return;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%08X_", key);
    std::error_code ec;
    // The error_code forms make a missing or unreadable folder end the loop instead of throwing.
    for (fs::directory_iterator it(d.folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // 13 is the nine characters of key and underscore plus the four of the extension, which
        // keeps the suffix position valid.
        if (name.size() < 13 || name.compare(0, 9, prefix) != 0 || name.compare(name.size() - 4, 4, ".dss") != 0)
            continue;
        std::ifstream f(it->path(), std::ios::binary);
        const std::vector<u8> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // Files arrive in directory order, so among loaded shards the bucket order says nothing
        // about their age.
        if (datashard_file_ok(bytes.data(), bytes.size(), key)) push(parse(bytes.data(), bytes.size()));
    }
}

bool looked_up(u32 key) {
    Store& d = st();
    for (int i = 0; i < d.looked_up_count; ++i)
        if (d.looked_up[i] == key) return true;
    return false;
}

// A shard applies only if every byte the recorded call took as input has the same value now. `b`
// advances through the stored bytes in step with the ranges.
bool reads_match(const DataShard& s) {
    const u8* ram = mem_ram_base();
    const u8* scratch = mem_scratchpad_base();
    const u8* b = s.read_bytes.data();
    for (const DatashardRange& r : s.reads) {
        // A shard of a run with more RAM may name bytes this machine lacks.
        if (r.offset < DATASHARD_SCRATCH_OFFSET && r.offset + r.length > mem_ram_size()) return false;
        const u8* live = r.offset < DATASHARD_SCRATCH_OFFSET ? ram + r.offset
                                                              : scratch + (r.offset - DATASHARD_SCRATCH_OFFSET);
        if (std::memcmp(live, b, r.length) != 0) return false;
        b += r.length;
    }
    return true;
}

void replay(CpuContext* ctx, DataShard& s) {
    Store& d = st();
    const u8* b = s.written_bytes.data();
    for (const DatashardRange& r : s.writes) {
        const bool in_ram = r.offset < DATASHARD_SCRATCH_OFFSET;
        // Reverses offset_of: RAM offset 0x10000 becomes 0x80010000, scratchpad offset 0x800010
        // becomes 0x1F800010.
        const u32 base = in_ram ? 0x80000000u + r.offset : 0x1F000000u + r.offset;
        for (u32 i = 0; i < r.length; ++i) mem_write8(base + i, *b++);
        if (in_ram) mem_invalidate_code(r.offset, r.length);
    }
    // Results are in place before the safe points below, which receive the same context.
    for (int i = 0; i < 17; ++i) ctx->gpr[kResultRegs[i]] = s.regs[i];
    ctx->hi = s.regs[17];
    ctx->lo = s.regs[18];
    d.stats.bytes_replayed += s.written_bytes.size();
    // Splits the credit so the clock advances at most 2,048 cycles between safe points: 5,000
    // cycles go in as 2,048, 2,048 and 904.
    for (u64 left = s.cycles; left > 0;) {
        const u32 chunk = static_cast<u32>(std::min<u64>(left, kChunk));
        clock_add_batched(chunk);
        cpu_safe_point_at(ctx, ctx->gpr[31]);
        left -= chunk;
    }
    d.stats.cyc_credited += s.cycles;
}

}  // namespace

bool datashard_file_ok(const u8* data, size_t size, u32 key) {
    if (!data || size < DATASHARD_HEADER || get32(data) != DATASHARD_MAGIC || get32(data + 4) != key) return false;
    const u64 r = get32(data + 16), w = get32(data + 20), rb = get32(data + 24), wb = get32(data + 28);
    // Computed in 64 bits and compared exactly, before any range is read. One read range of 4
    // bytes and one write range of 2 need 128 + 8 + 4 + 8 + 2 = 150 bytes.
    if (DATASHARD_HEADER + 8 * r + rb + 8 * w + wb != size) return false;
    const u8* reads = data + DATASHARD_HEADER;
    const u8* writes = reads + 8 * r + rb;
    return ranges_ok(reads, static_cast<u32>(r), static_cast<u32>(rb)) &&
           ranges_ok(writes, static_cast<u32>(w), static_cast<u32>(wb));
}

// Null or empty names leave the current folder unchanged. Keys already looked up are not searched
// again in a new folder, so set it before the first enabled enter.
void datashard_init_dir(const char* cache_root, const char* game_id) {
    if (!cache_root || !game_id || !*cache_root || !*game_id) return;
    Store& d = st();
    char folder[1024];
    std::snprintf(folder, sizeof folder, "%s/%s/datashards", cache_root, game_id);
    d.folder = folder;
    std::error_code ec;
    fs::create_directories(d.folder, ec);  // errors leave shards in memory only
}

// Returns 1 when a shard stood in for the call: its effects are applied and pc is at the return
// address. Returns 0 when the routine has to run, possibly with a capture now armed.
int datashard_enter(CpuContext* ctx, u32 key) {
    Store& d = st();
    if (!d.enabled) return 0;
    ++d.stats.enters;
    d.stats.last_key = key;
    if (datashard_recording) {
        if (key != d.cap.key && ctx == d.cap.ctx) return 0;  // nested: part of the captured call
        // The same key again, or another context, means the running capture no longer describes
        // one plain call. It is spoiled here, but not ended.
        poison(kStale);
        return 0;
    }
    if (!looked_up(key) && d.looked_up_count < kLookedUpCap) {
        // Once the list is full, later keys are served from memory only, so
        // no key's files are read twice.
        d.looked_up[d.looked_up_count++] = key;
        load_files(key);
    }
    for (DataShard* s = d.buckets[bucket_of(key)].get(); s; s = s->next.get()) {
        // The four argument registers and sp must be equal; sp matters because the recorded stack
        // accesses have fixed addresses.
        if (s->key != key || s->sp != ctx->gpr[29] || std::memcmp(s->args, ctx->gpr + 4, sizeof s->args) != 0)
            continue;
        if (!reads_match(*s)) {
            // Counts shards and not calls: one enter can add several before an older shard
            // matches.
            ++d.stats.verify_fail;
            continue;
        }
        ++d.stats.replays;
        ++s->replays;
        replay(ctx, *s);
        ctx->pc = ctx->gpr[31];
        return 1;
    }
    // Mapped once and kept, even across datashard_reset.
    if (!maps) maps = static_cast<Maps*>(psx_map_zeroed(sizeof(Maps), "data-shard capture maps"));
    clear_maps();
    Capture& c = d.cap;
    c.ctx = ctx;
    c.key = key;
    c.sp = ctx->gpr[29];
    // Together with ctx and sp, the return address lets datashard_exit recognise the end of this
    // call.
    c.ra = ctx->gpr[31];
    std::memcpy(c.args, ctx->gpr + 4, sizeof c.args);
    c.start_cycle = clock_now();
    // Switched on last, when the maps are empty and the capture fields are filled in.
    set_recording(1);
    ++d.stats.captures_armed;
    return 0;
}

void datashard_exit(CpuContext* ctx) {
    Store& d = st();
    Capture& c = d.cap;
    // Returns of nested routines also arrive here; a different context, sp or return address tells
    // them apart from the captured call.
    if (!datashard_recording || ctx != c.ctx || ctx->gpr[29] != c.sp || ctx->gpr[31] != c.ra) return;
    // Done for poisoned captures too, so the next enter can arm again.
    set_recording(0);
    if (!c.poisoned) {
        auto s = std::make_unique<DataShard>();
        s->key = c.key;
        std::memcpy(s->args, c.args, sizeof s->args);
        s->sp = c.sp;
        collect_ranges(maps->read, maps->snapshot, true, &s->reads, &s->read_bytes);
        collect_ranges(maps->written, nullptr, false, &s->writes, &s->written_bytes);
        s->read_crc = crc32(s->read_bytes.data(), s->read_bytes.size());
        for (int i = 0; i < 17; ++i) s->regs[i] = ctx->gpr[kResultRegs[i]];
        s->regs[17] = ctx->hi;
        s->regs[18] = ctx->lo;
        s->cycles = clock_now() - c.start_cycle;
        ++d.stats.captures_ok;
        // Written before the push, which gives up ownership of the shard.
        write_file(*s);
        push(std::move(s));
    }
    clear_maps();
}

namespace {

// Marks the bytes of one access: a read marks bytes neither written nor read
// yet and keeps their value; a write marks bytes not yet written.
void note(u32 address, u32 length, bool write) {
    Capture& c = st().cap;
    if (!datashard_recording || c.poisoned) return;
    const s64 o = offset_of(address);
    // The first byte's address decides for the whole access.
    if (o == -2) return poison(kMmio);
    // ROM contents do not change, so they need no check before a replay.
    if (o < 0) return;
    const u8* ram = mem_ram_base();
    const u8* scratch = mem_scratchpad_base();
    for (u32 i = 0; i < length; ++i) {
        const u32 off = static_cast<u32>(o) + i;
        if (off >= DATASHARD_SPACE) break;
        // A byte the call wrote itself is not an input when read back, and a byte already read
        // keeps its first value. A write after a read is still marked, so the byte can be both
        // input and output.
        if (maps->written[off] || (!write && maps->read[off])) continue;
        if (write) {
            maps->written[off] = 1;
        } else {
            maps->read[off] = 1;
            maps->snapshot[off] =
                off < DATASHARD_SCRATCH_OFFSET ? ram[off] : scratch[off - DATASHARD_SCRATCH_OFFSET];
        }
        flag_page(c, off);
        // Stops in the middle of the access; the marks made so far are cleared when the capture
        // ends.
        if (++c.bytes > DATASHARD_BUDGET) return poison(kBudget);
    }
}

}  // namespace

void datashard_note_read(u32 address, u32 length) { note(address, length, false); }
void datashard_note_write(u32 address, u32 length) { note(address, length, true); }

void datashard_poison_dma() { poison(kDma); }
void datashard_poison_thread() { poison(kThread); }
void datashard_poison_mmio() { poison(kMmio); }

// Ends a capture whose exit will not come. No shard is made, and it counts as stale unless it was
// already poisoned.
void datashard_abandon() {
    if (!datashard_recording) return;
    poison(kStale);
    set_recording(0);
    clear_maps();
}

// Switching off stops new captures and replays, but keeps stored shards and lets a running capture
// finish.
void datashard_set_enabled(int on) { st().enabled = on ? 1 : 0; }
// Answers without creating the store.
int datashard_enabled() { return store ? store->enabled : 0; }

int datashard_stats_json(char* buffer, size_t size) {
    const Store& d = st();
    const DatashardStats& s = d.stats;
    using ull = unsigned long long;
    // The text has no enclosing braces, so the caller supplies them. The result is the full length
    // needed, which can exceed `size` when the text was cut.
    return std::snprintf(
        buffer, size,
        "\"enabled\":%d,\"enters\":%llu,\"replays\":%llu,\"captures_armed\":%llu,\"captures_ok\":%llu,"
        "\"captures_poisoned\":%llu,\"verify_fail\":%llu,\"shards\":%u,\"bytes_replayed\":%llu,\"cyc_credited\":%llu,"
        "\"recording\":%d,\"last_key\":\"0x%08X\",\"last_poison_key\":\"0x%08X\",\"poison_mmio\":%u,\"poison_dma\":%u,"
        "\"poison_thread\":%u,\"poison_budget\":%u,\"poison_stale\":%u",
        d.enabled, ull(s.enters), ull(s.replays), ull(s.captures_armed), ull(s.captures_ok), ull(s.captures_poisoned),
        ull(s.verify_fail), s.shards, ull(s.bytes_replayed), ull(s.cyc_credited), datashard_recording, s.last_key,
        s.last_poison_key, s.poison_mmio, s.poison_dma, s.poison_thread, s.poison_budget, s.poison_stale);
}

// The reference points into the store and becomes invalid at datashard_reset.
const DatashardStats& datashard_stats() { return st().stats; }

bool datashard_routine_listed(u32 key) {
    const TitleProfile& p = title_profile;
    for (u32 i = 0; i < p.datashard_routine_count; ++i)
        if (p.datashard_routines[i] == key) return true;
    return false;
}

// Copies everything, so the view outlives the store. It searches memory without loading files, and
// leaves `out` untouched when it returns false.
bool datashard_newest(u32 key, DatashardView* out) {
    for (const DataShard* s = st().buckets[bucket_of(key)].get(); s; s = s->next.get()) {
        if (s->key != key) continue;
        std::memcpy(out->args, s->args, sizeof out->args);
        out->sp = s->sp;
        std::memcpy(out->regs, s->regs, sizeof out->regs);
        out->cycles = s->cycles;
        out->replays = s->replays;
        out->reads = s->reads;
        out->writes = s->writes;
        out->read_bytes = s->read_bytes;
        out->written_bytes = s->written_bytes;
        return true;
    }
    return false;
}

void datashard_reset() {
    if (datashard_recording) set_recording(0);
    // Must precede the delete: the list of marked pages lives in the store, and without it the
    // kept maps could not be cleared page by page.
    if (maps) clear_maps();
    delete store;
    store = nullptr;
}
