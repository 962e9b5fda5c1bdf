/*
 * Matches a word store's offset, value and last_store_pc against fixed store sites. Several sites
 * count only while RAM still holds the ROM's code word there, so other code loaded at the same
 * address is not matched. last_store_pc must already name this store, and the check must run
 * before RAM changes, since the card test reads the old words.
 */
#include "core/memory/store_guards.h"

#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "core/interp/game_entry.h"
#include "core/memory/bus.h"

#include <cstring>

namespace {

const EnvFlag kCardEvcbProtect{"PSX_VARG_CARD_EVCB_PROTECT", EnvRule::OnUnlessEmptyOrLeadingZero};

// The switch is on when its value begins with "1".
bool card_evcb_protect_on() {
    if (!kCardEvcbProtect.on()) return false;
    const auto raw = env_raw("PSX_VARG_CARD_EVCB_PROTECT");
    // A value such as "2", or no value at all, leaves the protection off.
    return raw && !raw->empty() && (*raw)[0] == '1';
}

u32 ram_word(u32 r) {
    const u8* ram = mem_ram_base();
    u32 v = 0;
    for (u32 i = 0; i < 4; ++i) v |= static_cast<u32>(ram[(r + i) & (MEM_RAM_STORAGE - 1)]) << (8 * i);
    return v;
}

u32 rom_word(u32 off) {
    u32 v = 0;
    std::memcpy(&v, mem_rom_base() + (off & (MEM_ROM_SIZE - 4)), 4);
    return v;
}

bool is_scph1001() { return bios_selected_crc32() == BIOS_SCPH1001_CRC32; }

// A kernel code word is unchanged when RAM still holds the ROM word it was
// copied from (ROM offset = RAM address + 0xFB00).
bool kernel_code_unchanged(u32 ram_address) { return ram_word(ram_address) == rom_word(ram_address + 0xFB00u); }

// A shell code word: ROM offset = RAM address - 0x18000.
bool shell_code_unchanged(u32 pc) {
    const u32 p = pc & 0x1FFFFFFFu;
    // For example, PC 0x80056EB4 is RAM 0x56EB4 and ROM offset 0x3EEB4.
    return ram_word(p) == rom_word(p - 0x18000u);
}

bool card_evcb_status_store(u32 r, u32 value) {
    // The bounds keep r - 4 from going below zero and the word at an aligned r + 8 below 0x800000.
    if (last_store_pc != 0x1CE4u || value != 0x2000u || r < 4 || r > 0x7FFFF7u) return false;
    if (!card_evcb_protect_on() || !is_scph1001() || !kernel_code_unchanged(0x1CE4u)) return false;
    // Only a change from 0x4000 to 0x2000 between matching neighbour words is dropped.
    if (ram_word(r) != 0x4000u || ram_word(r - 4) != 0xF0000011u || ram_word(r + 8) != 0x2000u) return false;
    const u32 spec = ram_word(r + 4);
    return spec == 4 || spec == 0x100 || spec == 0x200 || spec == 0x2000 || spec == 0x8000;
}

}  // namespace

bool mem_store_guarded(u32 r, u32 value) {
    if (r > 0x7FFFF7u || !game_entry_reached()) return false;
    const u32 pc = last_store_pc;
    if (r <= 0xF && pc == 0xF00u && is_scph1001() && kernel_code_unchanged(0xF00u)) return true;
    if (r == 0) {
        switch (pc) {
            // These sites match on PC alone, with no BIOS or code check.
            case 0x80012434u: case 0x800125ACu: case 0xBFC04E90u:
            case 0xBFC04EF0u: case 0xBFC05164u: case 0xBFC0D634u:
                return true;
            case 0x80056EB4u: case 0x800585E4u: case 0x80058788u: case 0x80059C50u:
                return is_scph1001() && shell_code_unchanged(pc);
            default:
                break;
        }
    }
    return card_evcb_status_store(r, value);
}
