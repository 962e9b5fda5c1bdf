// BIOS profiles: a TOML file that describes one BIOS image for the compiled-
// code toolchain and the runtime (where the image is, where it loads and
// starts, its code size, where the compiled output goes, its vector tables,
// address aliases, ROM regions copied to RAM, install slots and runtime
// exports). It describes an image and nothing else: a [runtime] block is
// refused.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelvane/types.h"

struct BiosVector {
    u32 ram_addr = 0;
    s32 index_reg = 0;
    u32 table_rom_addr = 0;
    s32 table_count = 0;
    u32 table_ram_addr = 0;
};

struct BiosAlias {
    u32 ram_addr = 0;
    u32 target_key = 0;
};

// A ROM range (rom_lo..rom_hi) and the RAM address it corresponds to.
struct AddressCopyRegion {
    std::string name;
    u32 rom_lo = 0;
    u32 rom_hi = 0;
    u32 ram_lo = 0;
    u32 runtime_base = 0;
    bool dispatch_by_ram = false;  // dispatch_key "ram" (true) or "rom"
    bool kernel_bless = false;
};

// How execution resumes after an install slot.
enum InstallResume : s32 {
    INSTALL_RESUME_JALR = 0,
    INSTALL_RESUME_FALLTHROUGH = 1,
    INSTALL_RESUME_NONE = 2,
};

struct InstallSlot {
    u32 ram_addr = 0;
    u32 len = 16;
    InstallResume resume = INSTALL_RESUME_JALR;
};

struct BiosProfile {
    std::filesystem::path config_path;   // the profile, absolute
    std::filesystem::path project_root;  // base of every relative path in it
    std::string name;
    std::string id;
    std::filesystem::path image_path;
    u32 load_address = 0;
    u32 entry_pc = 0;
    u32 text_size = 0;
    std::string image_sha256;  // as written, not checked
    bool redistributable = false;
    std::filesystem::path seeds_path;
    std::filesystem::path out_dir;
    bool strict = true;
    std::string out_stem;
    std::vector<BiosVector> bios_vectors;
    std::vector<BiosAlias> bios_aliases;
    std::vector<AddressCopyRegion> copy_regions;
    std::vector<InstallSlot> install_slots;
    u32 shell_entry_phys = 0;   // enables the boot skip; 0 when absent
    u32 deliver_event_ret = 0;  // enables the high-level kernel-call tier; 0 when absent
};

// Reads the profile at path (relative paths are taken against the current
// folder). Raises std::runtime_error with the message on any fault: not found,
// TOML syntax, a [runtime] block, a missing block or key of its own, a bad
// normalize_mask, dispatch_key or resume, a bad hex field. The TOML library's
// own errors (missing key, wrong type) reach the caller unchanged. The image
// file is located case-insensitively but need not exist.
BiosProfile bios_profile_load(const std::filesystem::path& path);
