/*
 * Puts a PS-X EXE into guest RAM and leaves a record there that tells where it starts.
 * sideload_arm keeps the image in the shared state and hooks the dispatcher; the hook acts once,
 * at the shell entry, where it unhooks itself and calls sideload_place. sideload_done then reports
 * that result. sideload_place also works by itself, without arming.
 */
#include "sideload.h"

#include "compiled/runtime_cells.h"
#include "core/cpu/bios_hle.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"

#include <cstring>

namespace {

struct SideloadState {
    PsxExeImage image;
    bool armed = false;
    bool done = false;
};

SideloadState s;

u32 header_word(const PsxExeImage& image, u32 offset) {
    const u8* p = image.header.data() + offset;
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

void put_word(u32 guest, u32 value) {
    u8* p = mem_ram_base() + (guest & 0x1FFFFFu);
    std::memcpy(p, &value, 4);
}

bool inside_ram(u32 address, u64 size) {
    const u32 phys = address & 0x1FFFFFFFu;
    // The first test keeps the subtraction from wrapping. A range that ends exactly at the top of
    // RAM still fits.
    return phys < mem_ram_size() && size <= mem_ram_size() - phys;
}

// The dispatcher's override: takes nothing (the shell still runs), it only
// places the program when the shell entry is first dispatched.
int at_shell_entry(CpuContext*, u32 physical_pc) {
    if (physical_pc != SHELL_ENTRY_PHYS || !s.armed) return 0;
    s.armed = false;
    dispatch_override = nullptr;
    dispatch_rare.by.override = 0;
    // Stays false when the image does not fit; the hook is already gone, so there is no second
    // try.
    s.done = sideload_place(s.image);
    return 0;
}

}  // namespace

bool sideload_fits(const PsxExeImage& image) {
    const PsxExeHeaderFields h = exe_header_fields(image.header);
    return inside_ram(h.t_addr, image.payload.size()) && (!h.b_size || inside_ram(h.b_addr, h.b_size));
}

bool sideload_place(const PsxExeImage& image) {
    if (!sideload_fits(image)) return false;
    const PsxExeHeaderFields h = exe_header_fields(image.header);
    const u64 size = image.payload.size();
    const u32 start = h.t_addr & 0x1FFFFFFFu;
    std::memcpy(mem_ram_base() + start, image.payload.data(), size);
    // A bulk write: the pages now hold code that the interpreter must run.
    mem_invalidate_code(start, static_cast<u32>(size));
    if (h.b_size) std::memset(mem_ram_base() + (h.b_addr & 0x1FFFFFFFu), 0, h.b_size);
    const u32 stack_base = header_word(image, 0x30), stack_size = header_word(image, 0x34);
    put_word(SIDELOAD_RECORD + 4, h.pc0);
    put_word(SIDELOAD_RECORD + 8, h.gp0);
    // A zero stack base selects the default; otherwise the stack pointer is base plus size.
    put_word(SIDELOAD_RECORD + 12, stack_base ? stack_base + stack_size : SIDELOAD_DEFAULT_SP);
    // The magic goes in last, after the fields it announces.
    put_word(SIDELOAD_RECORD, SIDELOAD_MAGIC);
    return true;
}

void sideload_arm(const PsxExeImage& image) {
    s.image = image;
    s.armed = true;
    s.done = false;
    dispatch_override = at_shell_entry;
    dispatch_rare.by.override = 1;
}

void sideload_disarm() {
    // Another override set since arming is left in place.
    if (s.armed && dispatch_override == at_shell_entry) {
        dispatch_override = nullptr;
        dispatch_rare.by.override = 0;
    }
    s = SideloadState{};
}

bool sideload_done() { return s.done; }
