// The BIOS-profile reader: strict, the first bad value ends the reading.
#include "config/bios_profile.h"

#include "config/config_read.h"
#include "config/toml_read.h"
#include "shell/launcher/bios_dir.h"

namespace fs = std::filesystem;

namespace {

// Keeps the low 29 bits of an address, so 0xBFC00000 and 0x9FC00000 both become 0x1FC00000. It is
// the one normalize_mask a profile may state.
constexpr u32 PHYSICAL_ADDRESS_MASK = 0x1FFFFFFF;

constexpr const char* RUNTIME_REFUSAL =
    "{}: a BIOS profile has no [runtime] block \u2014 it describes an image, not a preference. Runtime options "
    "belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
    "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables the "
    "kernel-call HLE tier.)";

// The low 32 bits of an integer key, unchecked.
s32 low32(const toml::value& table, const char* key) {
    // The cast through u32 keeps the bit pattern, so 4294967295 is stored as -1.
    return static_cast<s32>(static_cast<u32>(config_get_int(table, key)));
}

// The elements of an array key, each read by read_one; absent gives nothing.
template <typename Entry, typename Read>
void read_entries(const toml::value& table, const char* key, std::vector<Entry>& out, Read&& read_one) {
    if (!table.contains(key)) return;
    // Entries keep the order of the file, and repeated ones stay. An element that read_one refuses
    // raises out of the loop, which ends the whole load.
    for (const toml::value& element : toml::find<toml::array>(table, key)) out.push_back(read_one(element));
}

BiosVector read_vector(const toml::value& t) {
    BiosVector v;
    v.ram_addr = config_get_hex(t, "ram_addr", "bios_vectors.ram_addr");
    v.index_reg = low32(t, "index_reg");
    v.table_rom_addr = config_get_hex(t, "table_rom_addr", "bios_vectors.table_rom_addr");
    v.table_count = low32(t, "table_count");
    // The one optional key of a vector. Without it the field keeps 0, so a reader of the profile
    // cannot tell an absent key from an address of 0.
    if (t.contains("table_ram_addr")) v.table_ram_addr = config_get_hex(t, "table_ram_addr", "bios_vectors.table_ram_addr");
    return v;
}

BiosAlias read_alias(const toml::value& t) {
    BiosAlias a;
    a.ram_addr = config_get_hex(t, "ram_addr", "bios_aliases.ram_addr");
    a.target_key = config_get_hex(t, "target_key", "bios_aliases.target_key");
    return a;
}

AddressCopyRegion read_copy_region(const toml::value& t, const fs::path& path) {
    AddressCopyRegion r;
    r.name = config_get_string(t, "name");
    r.rom_lo = config_get_hex(t, "rom_lo", "address_model.copy.rom_lo");
    r.rom_hi = config_get_hex(t, "rom_hi", "address_model.copy.rom_hi");
    r.ram_lo = config_get_hex(t, "ram_lo", "address_model.copy.ram_lo");
    r.runtime_base = config_get_hex(t, "runtime_base", "address_model.copy.runtime_base");
    const std::string key = config_get_string(t, "dispatch_key");
    // The comparison is exact, so "RAM" is refused. Once this check has passed, a key that is not
    // "ram" can only be "rom", which lets one bool hold the choice.
    if (key != "ram" && key != "rom")
        config_fail("{}: address_model.copy '{}': dispatch_key must be \"ram\" or \"rom\", got '{}'", path.string(),
                    r.name, key);
    r.dispatch_by_ram = key == "ram";
    if (t.contains("kernel_bless")) r.kernel_bless = config_get_bool(t, "kernel_bless");
    return r;
}

InstallSlot read_install_slot(const toml::value& t, const fs::path& path) {
    // Each code is cast back to InstallResume below, so the codes in this table must be
    // enumerators of that type.
    static constexpr ConfigChoice RESUMES[] = {
        {"jalr", INSTALL_RESUME_JALR}, {"fallthrough", INSTALL_RESUME_FALLTHROUGH}, {"none", INSTALL_RESUME_NONE}};
    InstallSlot s;
    s.ram_addr = config_get_hex(t, "ram_addr", "install_slots.ram_addr");
    // Given as a hex string like the addresses, not as a TOML integer. An absent key keeps the
    // struct's 16.
    if (t.contains("len")) s.len = config_get_hex(t, "len", "install_slots.len");
    // Without a resume word the slot keeps INSTALL_RESUME_JALR from its initializer, the same
    // result as writing "jalr".
    if (!t.contains("resume")) return s;
    const std::string resume = config_get_string(t, "resume");
    for (const ConfigChoice& choice : RESUMES) {
        if (resume != choice.word) continue;
        s.resume = static_cast<InstallResume>(choice.code);
        return s;
    }
    // Reached when no word in the table matched. The function returns nothing after this call, so
    // it relies on config_fail raising.
    config_fail("{}: install_slots 0x{:08X}: resume must be \"jalr\", \"fallthrough\" or \"none\", got '{}'",
                path.string(), s.ram_addr, resume);
}

// Fills the fields that describe the image. It needs config_path for its messages and project_root
// for the image path, so both must be set before the call.
void read_program(BiosProfile& p, const toml::value& root) {
    // With both blocks present, [program] is used and [game] is ignored. The messages and hex
    // labels below say "program" in either case.
    const char* block_name = root.contains("program") ? "program" : "game";
    if (!root.contains(block_name)) config_fail("{}: missing [program] (or [game]) block", p.config_path.string());
    const toml::value& block = toml::find(root, block_name);
    p.name = config_get_string(block, "name");
    if (block.contains("id")) p.id = config_get_string(block, "id");
    // "rom" wins when the block has both keys; "exe" is then not looked at.
    const char* image_key = block.contains("rom") ? "rom" : "exe";
    if (!block.contains(image_key)) config_fail("{}: [program] missing 'rom' or 'exe' field", p.config_path.string());
    const std::string image_text = config_get_string(block, image_key);
    // The path is made absolute against the project root first, and only then searched for without
    // regard to case.
    p.image_path = bios_dir_find_nocase(config_resolve_path(p.project_root, image_text));
    p.load_address = config_get_hex(block, "load_address", "program.load_address");
    // The fallback uses the load address, so load_address has to be read before this line. A load
    // address of 0x80010000 with no entry_pc gives an entry of 0x80010000.
    p.entry_pc = block.contains("entry_pc") ? config_get_hex(block, "entry_pc", "program.entry_pc") : p.load_address;
    p.text_size = config_get_hex(block, "text_size", "program.text_size");
    if (block.contains("image")) {
        const toml::value& image = toml::find(block, "image");
        if (image.contains("sha256")) p.image_sha256 = config_get_string(image, "sha256");
        if (image.contains("redistributable")) p.redistributable = config_get_bool(image, "redistributable");
    }
    // The default output stem: the image's file name without .bin or .exe.
    p.out_stem = config_strip_image_ext(fs::path(image_text).filename().string());
}

// Must run after read_program: an out_stem key here replaces the stem that was derived from the
// image name, and without the key that stem stands.
void read_recompiler(BiosProfile& p, const toml::value& root) {
    const std::string file = p.config_path.string();
    if (!root.contains("recompiler")) config_fail("{}: missing [recompiler] block", file);
    const toml::value& rec = toml::find(root, "recompiler");
    if (!rec.contains("seeds")) config_fail("{}: [recompiler] missing 'seeds' field", file);
    p.seeds_path = config_resolve_path(p.project_root, config_get_string(rec, "seeds"));
    // Without out_dir the output goes to the folder "generated" under the project root; a relative
    // value is resolved against that root as well.
    p.out_dir = config_resolve_path(p.project_root,
                                    rec.contains("out_dir") ? config_get_string(rec, "out_dir") : "generated");
    if (rec.contains("strict")) p.strict = config_get_bool(rec, "strict");
    if (rec.contains("out_stem")) p.out_stem = config_get_string(rec, "out_stem");

    read_entries(rec, "bios_vectors", p.bios_vectors, read_vector);
    read_entries(rec, "bios_aliases", p.bios_aliases, read_alias);
    if (rec.contains("address_model")) {
        const toml::value& model = toml::find(rec, "address_model");
        // The key may be left out, but a profile that states it must state this exact value. The
        // mask is checked and then dropped, since the profile has no field for it.
        if (model.contains("normalize_mask") &&
            config_get_hex(model, "normalize_mask", "address_model.normalize_mask") != PHYSICAL_ADDRESS_MASK)
            config_fail("{}: address_model.normalize_mask must be 0x1FFFFFFF", file);
        // The lambda passes on the profile's path, which read_entries does not hand to its reader
        // but the dispatch_key message needs.
        read_entries(model, "copy", p.copy_regions,
                     [&p](const toml::value& t) { return read_copy_region(t, p.config_path); });
    }
    read_entries(rec, "install_slots", p.install_slots,
                 [&p](const toml::value& t) { return read_install_slot(t, p.config_path); });
    if (rec.contains("runtime_exports")) {
        const toml::value& exports = toml::find(rec, "runtime_exports");
        if (exports.contains("shell_entry_phys"))
            p.shell_entry_phys = config_get_hex(exports, "shell_entry_phys", "runtime_exports.shell_entry_phys");
        if (exports.contains("deliver_event_ret"))
            p.deliver_event_ret = config_get_hex(exports, "deliver_event_ret", "runtime_exports.deliver_event_ret");
    }
}

}  // namespace

// The two paths are filled first because both readers depend on them. The profile is a local that
// is returned only after the last read, so a fault gives the caller an exception and no
// half-filled profile.
BiosProfile bios_profile_load(const fs::path& path) {
    const ConfigDescriptionFile file = config_open_description(path, "config file not found: {}");
    BiosProfile profile;
    profile.config_path = file.path;
    profile.project_root = file.project_root;
    // Tested ahead of the other blocks, so a profile that has [runtime] and also lacks [program]
    // gets this message.
    if (file.root.contains("runtime")) config_fail(fmt::runtime(RUNTIME_REFUSAL), profile.config_path.string());
    read_program(profile, file.root);
    read_recompiler(profile, file.root);
    return profile;
}
