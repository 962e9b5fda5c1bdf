// BIOS profiles: a profile of our own BIOS beside its built image, the
// defaults and variants of the keys, and every refusal with its exact text.
#include "config/bios_profile.h"

#include <gtest/gtest.h>

#include "config_fixture_support.h"

namespace fs = std::filesystem;

namespace bios_profile_test {
namespace {

// The smallest image block the loader takes, once RECOMPILER follows it. It leaves out entry_pc so
// that the defaults test can see what fills it, and ends with a newline so that a table header can
// be appended directly.
constexpr const char* PROGRAM = R"([program]
name = "Scratch BIOS"
rom = "bios/image.bin"
load_address = "BFC00000"
text_size = "80000"
)";
// Only seeds is given, the one key of this table that the loader insists on. The text ends while
// [recompiler] is still open, so keys appended straight after it, such as strict or out_stem,
// belong to that table until another header starts.
constexpr const char* RECOMPILER = "[recompiler]\nseeds = \"seeds.txt\"\n";

// Each call overwrites the same profile.toml, so a test can load many texts in turn from one
// scratch folder.
BiosProfile load(const ConfigScratch& scratch, const std::string& text) {
    return bios_profile_load(scratch.write("profile.toml", text));
}

// Returns the message of the refusal. The word "loaded" stands for success, so a row whose text is
// wrongly accepted fails its comparison with a readable result. It catches std::exception because
// some refusals come from the TOML library and not from the profile reader.
std::string error(const ConfigScratch& scratch, const std::string& text) {
    try {
        load(scratch, text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "loaded";
}

TEST(BiosProfile, OurOwnBiosLoads) {
    ConfigScratch scratch;
    fs::create_directories(scratch.dir() / "bios");
    // The profile names bios/openbios.bin; the image is found under another case.
    fs::copy_file(OPENBIOS_IMAGE, scratch.dir() / "bios" / "OpenBIOS.BIN");
    // The profile is written to the top of the scratch folder, beside the licence marker, which
    // makes that folder the project root. The relative paths in the profile then resolve to the
    // image copied above.
    const fs::path file = scratch.write("openbios.toml", config_read_file(OPENBIOS_PROFILE));

    const BiosProfile p = bios_profile_load(file);
    EXPECT_EQ(p.config_path, file);
    EXPECT_EQ(p.project_root, scratch.dir());
    EXPECT_EQ(p.name, "OpenBIOS");
    EXPECT_EQ(p.image_path, scratch.dir() / "bios" / "OpenBIOS.BIN");
    // The image is copied whole, so the text size in the profile has to match the file to the
    // byte.
    EXPECT_EQ(fs::file_size(p.image_path), static_cast<uintmax_t>(p.text_size));
    EXPECT_EQ(p.load_address, 0xBFC00000u);
    EXPECT_EQ(p.entry_pc, 0xBFC00000u);
    EXPECT_TRUE(p.redistributable);
    EXPECT_EQ(p.seeds_path, scratch.dir() / "bios/seeds.txt");
    EXPECT_EQ(p.out_dir, scratch.dir() / "generated/openbios");
    EXPECT_EQ(p.out_stem, "openbios");
    ASSERT_EQ(p.copy_regions.size(), 2u);
    EXPECT_EQ(p.copy_regions[0].name, "shell");
    EXPECT_EQ(p.copy_regions[0].ram_lo, 0x80030000u);
    EXPECT_TRUE(p.copy_regions[1].dispatch_by_ram);
    EXPECT_TRUE(p.copy_regions[1].kernel_bless);
    EXPECT_FALSE(p.copy_regions[0].kernel_bless);
    // The windows lie inside the ROM, and the kernel's ends where its RAM window does.
    for (const AddressCopyRegion& r : p.copy_regions) {
        EXPECT_GE(r.rom_lo, p.load_address);
        EXPECT_LE(r.rom_hi, p.load_address + p.text_size);
    }
    EXPECT_EQ(p.copy_regions[1].ram_lo + (p.copy_regions[1].rom_hi - p.copy_regions[1].rom_lo), 0x4BA0u);
    // The same place as the shell region's ram_lo, without the segment bits: 0x80030000 &
    // 0x1FFFFFFF = 0x00030000.
    EXPECT_EQ(p.shell_entry_phys, 0x00030000u);
    EXPECT_EQ(p.deliver_event_ret, 0u);
}

TEST(BiosProfile, DefaultsAndVariants) {
    ConfigScratch scratch;
    BiosProfile p = load(scratch, std::string(PROGRAM) + RECOMPILER);
    EXPECT_EQ(p.entry_pc, p.load_address);
    EXPECT_EQ(p.image_path, scratch.dir() / "bios/image.bin");  // need not exist
    EXPECT_EQ(p.out_dir, scratch.dir() / "generated");
    EXPECT_TRUE(p.strict);
    // Taken from the file name in rom: bios/image.bin loses its folder and its .bin.
    EXPECT_EQ(p.out_stem, "image");
    EXPECT_TRUE(p.bios_vectors.empty() && p.copy_regions.empty() && p.install_slots.empty());

    // [program] wins over [game]; only .bin and .exe leave the stem.
    p = load(scratch, "[game]\nname = \"G\"\nrom = \"x.bin\"\nload_address = \"0\"\ntext_size = \"0\"\n" +
                          std::string("[program]\nname = \"P\"\nrom = \"dumps/image.rom\"\nload_address = \"1\"\n"
                                      "entry_pc = \"2\"\ntext_size = \"3\"\n") +
                          RECOMPILER);
    // Both blocks are complete, so the name can only be "P" if [program] was chosen over [game].
    EXPECT_EQ(p.name, "P");
    EXPECT_EQ(p.out_stem, "image.rom");
    // The entry differs from the load address of 1, which shows that the key was read and the
    // default was not used.
    EXPECT_EQ(p.entry_pc, 2u);

    // The image may also be given as exe. The last two keys come after RECOMPILER and so fall into
    // [recompiler]; without out_stem the stem would have come from IMAGE.BIN.
    p = load(scratch, "[game]\nname = \"G\"\nexe = \"bios/IMAGE.BIN\"\nload_address = \"0\"\ntext_size = \"0\"\n" +
                          std::string(RECOMPILER) + "out_stem = \"kept\"\nstrict = false\n");
    EXPECT_EQ(p.name, "G");
    EXPECT_EQ(p.out_stem, "kept");
    EXPECT_FALSE(p.strict);

    // The empty bios_vectors list has to stand before the first sub-table header, or it would
    // become a key of that sub-table. The mask given here is the one value the reader accepts.
    p = load(scratch, std::string(PROGRAM) + RECOMPILER + R"(bios_vectors = []
[recompiler.address_model]
normalize_mask = "1fffffff"
[[recompiler.install_slots]]
ram_addr = "0xCF0"
[[recompiler.install_slots]]
ram_addr = "0xD00"
len = "8"
resume = "none"
[[recompiler.bios_aliases]]
ram_addr = "A0"
target_key = "BFC10000"
)");
    ASSERT_EQ(p.install_slots.size(), 2u);
    // The first slot names only its address, so 16 and the jalr form are the defaults; the second
    // slot sets both keys.
    EXPECT_EQ(p.install_slots[0].len, 16u);
    EXPECT_EQ(p.install_slots[0].resume, INSTALL_RESUME_JALR);
    EXPECT_EQ(p.install_slots[1].len, 8u);
    EXPECT_EQ(p.install_slots[1].resume, INSTALL_RESUME_NONE);
    ASSERT_EQ(p.bios_aliases.size(), 1u);
    EXPECT_EQ(p.bios_aliases[0].target_key, 0xBFC10000u);

    // The index register is written with 33 bits: 0x100000009 keeps its low word, 9. The count of
    // -1 passes through as it is, and the table_ram_addr left out reads as 0.
    p = load(scratch, std::string(PROGRAM) + RECOMPILER + R"([[recompiler.bios_vectors]]
ram_addr = "A0"
index_reg = 0x100000009
table_rom_addr = "BFC10000"
table_count = -1
)");
    ASSERT_EQ(p.bios_vectors.size(), 1u);
    EXPECT_EQ(p.bios_vectors[0].index_reg, 9);  // the low 32 bits, unchecked
    EXPECT_EQ(p.bios_vectors[0].table_count, -1);
    EXPECT_EQ(p.bios_vectors[0].table_ram_addr, 0u);
}

TEST(BiosProfile, RefusalsNameTheFile) {
    ConfigScratch scratch;
    // Has to name the same file that load() writes, since most of the messages below begin with
    // it.
    const std::string path = (scratch.dir() / "profile.toml").string();
    // Shared by two rows: a [runtime] table and a plain runtime key are refused with the same
    // text.
    const std::string runtime_refusal =
        path +
        ": a BIOS profile has no [runtime] block \u2014 it describes an image, not a preference. Runtime options "
        "belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
        "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables the "
        "kernel-call HLE tier.)";
    // Messages are compared whole. Refusals of the structure begin with the path, while a bad hex
    // field is reported by its label alone, and that label says "program" even when the block is
    // [game]. The plain runtime key stands before the first header because it must be a top-level
    // key. An install slot is named by its parsed address, so "cf0" is printed as 0x00000CF0,
    // whereas a wrong word is quoted in the case it was written in. The value 1FFFFFFFF needs 33
    // bits and is out of range for a word.
    const struct {
        const char* name;
        std::string text;
        std::string message;
    } rows[] = {
        {"RuntimeBlock", std::string(PROGRAM) + RECOMPILER + "[runtime]\nfast_boot = true\n", runtime_refusal},
        {"RuntimeKey", "runtime = 1\n" + std::string(PROGRAM) + RECOMPILER, runtime_refusal},
        {"NoProgram", RECOMPILER, path + ": missing [program] (or [game]) block"},
        {"GameWithoutImage", "[game]\nname = \"G\"\n" + std::string(RECOMPILER),
         path + ": [program] missing 'rom' or 'exe' field"},
        {"NoRecompiler", PROGRAM, path + ": missing [recompiler] block"},
        {"NoSeeds", std::string(PROGRAM) + "[recompiler]\nstrict = true\n", path + ": [recompiler] missing 'seeds' field"},
        {"NormalizeMask", std::string(PROGRAM) + RECOMPILER + "[recompiler.address_model]\nnormalize_mask = \"0x1FFFFFFE\"\n",
         path + ": address_model.normalize_mask must be 0x1FFFFFFF"},
        {"DispatchKeyKeepsCase",
         std::string(PROGRAM) + RECOMPILER +
             "[[recompiler.address_model.copy]]\nname = \"k\"\nrom_lo = \"0\"\nrom_hi = \"0\"\nram_lo = \"0\"\n"
             "runtime_base = \"0\"\ndispatch_key = \"RAM\"\n",
         path + ": address_model.copy 'k': dispatch_key must be \"ram\" or \"rom\", got 'RAM'"},
        {"Resume",
         std::string(PROGRAM) + RECOMPILER + "[[recompiler.install_slots]]\nram_addr = \"cf0\"\nresume = \"JALR\"\n",
         path + ": install_slots 0x00000CF0: resume must be \"jalr\", \"fallthrough\" or \"none\", got 'JALR'"},
        {"HexLabelSaysProgramForGame",
         "[game]\nname = \"G\"\nrom = \"b.bin\"\nload_address = \"xyz\"\ntext_size = \"0\"\n" + std::string(RECOMPILER),
         "config field 'program.load_address': expected hex string, got 'xyz' (stoul: no conversion)"},
        {"CopyLabel",
         std::string(PROGRAM) + RECOMPILER +
             "[[recompiler.address_model.copy]]\nname = \"k\"\nrom_lo = \"0\"\nrom_hi = \"1FFFFFFFF\"\n",
         "config field 'address_model.copy.rom_hi': expected hex string, got '1FFFFFFFF' (stoul: out of range)"},
    };
    for (const auto& row : rows) EXPECT_EQ(error(scratch, row.text), row.message) << row.name;

    // Only the start is compared, because the text after the path comes from the TOML library.
    EXPECT_EQ(error(scratch, "[program\n").rfind("TOML syntax error in " + path + ": ", 0), 0u);
    // The library's own errors: an element that is not a table, a missing key.
    for (const char* text : {"bios_vectors = [1]\n", "[[recompiler.bios_vectors]]\nram_addr = \"0\"\n"})
        EXPECT_NE(error(scratch, std::string(PROGRAM) + RECOMPILER + text), "loaded") << text;
}

TEST(BiosProfile, MissingFileGivesItsAbsolutePath) {
    ConfigScratch scratch;
    // A path relative to the current folder, so that the message shows whether the loader made it
    // absolute. The expected text below uses fs::absolute on the same path, which may keep its
    // ".." parts, and so is not built from scratch.dir().
    const fs::path relative = fs::relative(scratch.dir() / "absent.toml");
    try {
        bios_profile_load(relative);
        // Without this line a load that raised nothing would pass the test.
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "config file not found: " + fs::absolute(relative).string());
    }
}

}  // namespace
}  // namespace bios_profile_test
