// The text image guard (see text_guard.h).
#include "shell/startup/text_guard.h"

#include "compiled/game_module.h"
#include "core/interp/game_entry.h"
#include "core/memory/code_validity.h"
#include "core/memory/exe_loader.h"
#include "diag/log.h"
#include "media/disc_image.h"
#include "media/iso9660.h"

#include <fstream>
#include <vector>

namespace {

// The largest executable the guard reads: the header and the most payload a
// PS-X EXE may carry. Sizes come from outside (a file, a disc image) and are
// checked before anything is allocated.
constexpr u64 kMaxExeBytes = static_cast<u64>(EXE_HEADER_SIZE) + EXE_MAX_PAYLOAD;
constexpr size_t kMaxSystemCnf = 2047;
constexpr size_t kHeaderPc0 = 0x10;

// The registered text; the memory layer keeps a pointer into it.
std::vector<u8> g_text;

std::string file_name_part(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool size_fits(u64 size) { return size > EXE_HEADER_SIZE && size <= kMaxExeBytes; }

// Registers the executable's text when the compiled game accepts it as its
// own code, and makes its entry point the game's; otherwise says why not.
// `source` names the executable as the lines do ("local EXE", "disc NAME").
bool arm(u32 load_address, const std::vector<u8>& exe, const std::string& source) {
    const u8* text = exe.data() + EXE_HEADER_SIZE;
    const u32 length = static_cast<u32>(exe.size() - EXE_HEADER_SIZE);
    const GameTextVerdict verdict = game_module_check_text(load_address, text, length);
    if (verdict != GAME_TEXT_MATCHES) {
        log_printf(LogStream::Out, LOG_PREFIX_MAIN, "the executable (%s) is refused as the game's text: %s",
                   source.c_str(), game_module_text_verdict_reason(verdict));
        return false;
    }
    const u8* pc = exe.data() + kHeaderPc0;
    const u32 pc0 =
        pc[0] | static_cast<u32>(pc[1]) << 8 | static_cast<u32>(pc[2]) << 16 | static_cast<u32>(pc[3]) << 24;
    mem_clear_text_image();
    g_text.assign(text, text + length);
    mem_set_text_image(load_address & 0x1FFFFFFFu, g_text.data(), length);
    game_entry_set_pc(pc0);
    log_printf(LogStream::Out, LOG_PREFIX_MAIN, "text image guard armed (0x%08X..0x%08X, %s)", load_address,
               load_address + length, source.c_str());
    return true;
}

// The local executable, header included, or empty.
std::vector<u8> read_local(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    if (size < 0 || !size_fits(static_cast<u64>(size))) return {};
    std::vector<u8> exe(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(exe.data()), static_cast<std::streamsize>(exe.size()))) return {};
    return exe;
}

// The disc executable, header included (as much of it as arrived), or empty.
std::vector<u8> read_disc(DiscImage& disc, const std::string& name) {
    const u32 size = disc_image_file_size(disc, name);
    if (!size_fits(size)) return {};
    std::vector<u8> exe(size);
    exe.resize(disc_image_read_file(disc, name, exe.data(), exe.size()));
    if (exe.size() <= EXE_HEADER_SIZE) return {};
    return exe;
}

bool disc_has(DiscImage& disc, const std::string& name) {
    IsoDirEntry entry;
    return !name.empty() && disc_image_find_file(disc, name, &entry) && !entry.is_dir;
}

// The disc's side of the guard: the local executable's name on the disc,
// else the file SYSTEM.CNF boots.
bool arm_from_disc(u32 load_address, const std::string& local_exe, const std::string& mount_path) {
    DiscImage disc;
    disc_image_init(disc);
    if (!disc_image_open(disc, mount_path)) return false;
    std::string name = local_exe.empty() ? "" : file_name_part(local_exe);
    if (!disc_has(disc, name)) {
        std::vector<u8> cnf(kMaxSystemCnf);
        cnf.resize(disc_image_read_file(disc, "SYSTEM.CNF", cnf.data(), cnf.size()));
        const std::string boot = shell_boot_file_name(std::string(cnf.begin(), cnf.end()));
        if (disc_has(disc, boot)) name = boot;
    }
    bool armed = false;
    if (disc_has(disc, name)) {
        const std::vector<u8> exe = read_disc(disc, name);
        armed = !exe.empty() && arm(load_address, exe, "disc " + name);
    }
    disc_image_release(disc);
    return armed;
}

}  // namespace

std::string shell_boot_file_name(const std::string& system_cnf) {
    std::string lower = system_cnf;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    size_t at = lower.find("cdrom:");
    if (at == std::string::npos) return "";
    at += 6;
    while (at < system_cnf.size() && (system_cnf[at] == '\\' || system_cnf[at] == '/')) ++at;
    std::string path;
    for (; at < system_cnf.size() && path.size() <= 64; ++at) {
        const char c = system_cnf[at];
        if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
        path += c;
    }
    return file_name_part(path);
}

void shell_arm_text_guard(const std::string& local_exe, u32 load_address, const std::string& mount_path) {
    if (!local_exe.empty()) {
        const std::vector<u8> exe = read_local(local_exe);
        if (!exe.empty() && arm(load_address, exe, "local EXE")) return;
    }
    if (!mount_path.empty() && arm_from_disc(load_address, local_exe, mount_path)) return;
    log_printf(LogStream::Out, LOG_PREFIX_MAIN,
               "WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) \xE2\x80\x94 native text "
               "dispatch will be conservative");
}

void shell_text_guard_reset() {
    mem_clear_text_image();
    game_entry_set_pc(0);
    g_text.clear();
    g_text.shrink_to_fit();
}
