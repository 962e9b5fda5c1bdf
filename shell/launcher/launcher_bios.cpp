// The BIOS selection: identifying an image against the registered backends,
// the prompts, and the lookup of a BIOS path (see launcher.h).
#include "shell/launcher/launcher.h"

#include "core/hash/hash.h"
#include "modules/bios_backend.h"
#include "modules/bios_module.h"
#include "shell/launcher/bios_dir.h"
#include "shell/startup/startup_utils.h"

#include <cstdio>
#include <string>

namespace stdfs = std::filesystem;

namespace {

// The executable's folder as text, set by the selection for the prompts.
std::string g_exe_dir_text;

// Unlike the test of the same name in launcher.cpp, this one follows links, so a link to a missing
// BIOS counts as missing.
bool entry_exists(const stdfs::path& p) {
    std::error_code ec;
    return !p.empty() && stdfs::exists(p, ec);
}

// If the path cannot be made absolute it is returned unchanged, so callers always have something
// to test or print.
stdfs::path absolute_or_same(const stdfs::path& p) {
    std::error_code ec;
    stdfs::path out = stdfs::absolute(p, ec);
    return ec ? p : out;
}

// False until launcher_select_bios has stored the executable's folder. Before that, only images of
// registered backends can be accepted.
bool toolchain_ready() {
    return !g_exe_dir_text.empty() && bios_module_toolchain_ready(g_exe_dir_text.c_str());
}

// Returns false so that each failing path of the selection can end with "return no_bios()" and
// print the line once.
bool no_bios() {
    std::fputs("kelvane: no BIOS selected; exiting.\n", stderr);
    std::fflush(stderr);
    return false;
}

// Step 6 of the selection: the image installed beside the executable, which
// must be the built-in backend's own.
bool select_builtin(const CompiledModule* builtin, const char* argv0, stdfs::path* bios) {
    const stdfs::path d = launcher_resolve_bios_path(LAUNCHER_BUILTIN_BIOS, argv0);
    // The comparison is with this very backend: an image at the bundled path that belongs to
    // another registered backend is refused, even though it could be identified. The caller must
    // pass a non-null builtin.
    if (entry_exists(d) && launcher_identify_bios(d, nullptr, nullptr) == builtin && bios_backend_select(builtin)) {
        *bios = d;
        return true;
    }
    const char* name = builtin->image->image_id ? builtin->image->image_id : "";
    shell_message_box(ShellMessageKind::Warning, "Bundled BIOS Missing",
                      std::string("This build ships its own BIOS (") + name +
                          "), but the bundled image is missing or does not match.\n\nExpected next to the "
                          "executable:\n" +
                          LAUNCHER_BUILTIN_BIOS + "\n\nReinstall or rebuild.");
    return no_bios();
}

// Step 7: first run without a usable built-in BIOS.
bool first_run(const LauncherBiosRequest& request, stdfs::path* bios) {
    const std::string accepted = launcher_accepted_bios_text();
    shell_message_box(ShellMessageKind::Information, request.title + " \u2014 PlayStation BIOS needed",
                      request.title +
                          " requires a PlayStation BIOS.\n\nStep 1 of 2 \u2014 PlayStation BIOS\n\nIn the next window, "
                          "select your PlayStation BIOS dump. This build requires the exact image it was compiled "
                          "from: " +
                          accepted + ". Usually named " + LAUNCHER_BIOS_DUMP_NAME +
                          " and exactly 512 KB. Dump from your own console or otherwise legally obtain it.\n\n(This "
                          "is NOT the game disc \u2014 that is asked for next.)");
    const std::string title = request.title + " \u2014 Step 1 of 2: select PlayStation BIOS (" + accepted + ")";
    const LauncherFilter filter = {{"PlayStation BIOS (*.bin)", "*.bin"}, {"All Files (*.*)", "*.*"}};
    for (;;) {
        std::string picked;
        // Cancelling, or a headless run, is the way out of the loop without a BIOS. A refused
        // image asks again.
        if (!launcher_open_file_dialog(title, filter, &picked, "--bios")) return no_bios();
        if (!launcher_bios_prompt(picked)) continue;
        // Written only once the backend has been selected, so the next start does not pick up a
        // refused image.
        launcher_write_cfg(request.argv0, LAUNCHER_BIOS_CFG, picked);
        *bios = picked;
        return true;
    }
}

}  // namespace

const CompiledModule* launcher_identify_bios(const stdfs::path& path, u32* crc, u64* size) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    u64 length = 0;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const off_t end = ftello(f);
        // A failed seek or tell leaves the length at 0, which is rejected below together with an
        // empty file.
        length = end > 0 ? static_cast<u64>(end) : 0;
    }
    // Stored before the contents are read, so the mismatch message can give the size even when
    // reading fails.
    if (size) *size = length;
    // The CRC is taken piece by piece, so a huge file is never held whole.
    u32 state = 0xFFFFFFFFu;
    u64 got = 0;
    if (length > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
        u8 chunk[64 * 1024];
        size_t n;
        while (got < length && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
            state = crc32_update(state, chunk, n);
            got += n;
        }
    }
    std::fclose(f);
    // The bytes read must equal the length measured at the start. A read error, or a file that
    // shrinks or grows meanwhile, gives no match, and *crc is left alone.
    if (length == 0 || got != length) return nullptr;
    const u32 value = state ^ 0xFFFFFFFFu;
    if (crc) *crc = value;
    // Size and CRC must both agree, and slot order decides between two equal records. Empty slots
    // and backends without an image record are skipped.
    for (u32 i = 0; i < bios_backend_count(); ++i) {
        const CompiledModule* m = bios_backend_slot(i);
        if (m && m->image && m->image->size == length && m->image->crc32 == value) return m;
    }
    return nullptr;
}

std::string launcher_accepted_bios_text() {
    std::string list;
    for (u32 i = 0; i < bios_backend_count(); ++i) {
        const CompiledModule* m = bios_backend_slot(i);
        // Built-in images are left out because the player does not have to supply them. If nothing
        // else is listed, the closing fallback text says so.
        if (!m || !m->image || m->image->built_in) continue;
        if (!list.empty()) list += ", ";
        list += std::string(m->image->image_id ? m->image->image_id : "") + " (" +
                std::to_string(m->image->size / 1024) + " KB)";
    }
    if (toolchain_ready()) {
        for (const BiosShippedProfile& model : bios_shipped_profiles) {
            // A model that already has a compiled-in backend is not listed a second time as one to
            // be built. An entry of 524288 bytes reads "512 KB".
            if (list.find(model.model_name) != std::string::npos) continue;
            if (!list.empty()) list += ", ";
            list += std::string(model.model_name) + " (" + std::to_string(model.size / 1024) +
                    " KB, built on first use)";
        }
    }
    return list.empty() ? "(this build ships its own BIOS)" : list;
}

bool launcher_bios_prompt(const stdfs::path& path) {
    // Both stay 0 when the file cannot be opened, and the mismatch message then reports 0 bytes
    // and CRC32 00000000.
    u32 crc = 0;
    u64 size = 0;
    if (const CompiledModule* m = launcher_identify_bios(path, &crc, &size)) return bios_backend_select(m) == 1;
    // Reached only when no registered backend matches. Without the toolchain a known model is
    // treated like any unknown image, since nothing could be built for it.
    const char* model = toolchain_ready() ? bios_known_model_name(crc, size) : nullptr;
    if (model) {
        const char* folder = g_exe_dir_text.c_str();
        // The notice is shown before the build because the call below does not return until it is
        // done. With a cached module there is no wait to announce.
        if (!bios_module_cache_present(path.c_str(), folder))
            shell_message_box(ShellMessageKind::Information, "Preparing your BIOS",
                              std::string(model) +
                                  " is not part of this build, so it will be compiled from your own image now. This "
                                  "happens once and can take a minute; the game starts when it finishes.");
        // Zeroed so that the message below is well formed even if no error text is written.
        char error[256] = {};
        if (const CompiledModule* m = bios_module_resolve(path.c_str(), folder, 1, error, sizeof error))
            return bios_backend_select(m) == 1;
        shell_message_box(ShellMessageKind::Warning, "BIOS Not Prepared",
                          std::string("Could not build a backend for this BIOS: ") + error +
                              "\n\nSee the log beside the executable. Clear the BIOS field to play on the bundled "
                              "OpenBIOS.");
        return false;
    }
    char body[512];
    // snprintf cuts the text to 511 characters, so a long list of accepted images shortens the
    // message instead of overrunning the buffer. The temporary list text lives until the call
    // ends.
    std::snprintf(body, sizeof body,
                  "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\nThis build "
                  "accepts: %s\n\nThe compiled-in code would execute against mismatched data and crash.",
                  static_cast<unsigned long long>(size), crc, launcher_accepted_bios_text().c_str());
    shell_message_box(ShellMessageKind::Warning, "BIOS Mismatch", body);
    return false;
}

stdfs::path launcher_resolve_bios_path(const std::string& value, const char* argv0) {
    if (value.empty()) return {};
    const stdfs::path p = value;
    if (entry_exists(p)) return absolute_or_same(p);
    // A result that differs from the argument means an entry was found under another spelling; an
    // unchanged one means no better name.
    if (const stdfs::path f = bios_dir_find_nocase(p); f != p) return absolute_or_same(f);
    // An absolute path is not searched for elsewhere. It is returned though missing, so the caller
    // can report it by name.
    if (p.is_absolute()) return p;
    const stdfs::path exe_dir = shell_exe_dir(argv0);
    if (const stdfs::path folder = shell_find_in_ancestors(exe_dir, p); !folder.empty()) return folder / p;
    // Repeats the ancestor search with the tolerant name match. From /opt/game/bin it tries that
    // folder, /opt/game, /opt and /, and stops there because the root is its own parent.
    for (stdfs::path d = absolute_or_same(exe_dir);; d = d.parent_path()) {
        const stdfs::path c = d / p;
        if (const stdfs::path f = bios_dir_find_nocase(c); f != c && entry_exists(f)) return f;
        if (!d.has_parent_path() || d.parent_path() == d) break;
    }
    const stdfs::path rel = stdfs::path("kelvane-v4") / p;
    if (const stdfs::path folder = shell_find_in_ancestors(exe_dir, rel); !folder.empty()) return folder / rel;
    // Nothing was found: the value comes back as given, so callers must test for existence
    // themselves.
    return p;
}

bool launcher_select_bios(const LauncherBiosRequest& request, stdfs::path* bios) {
    const CompiledModule* builtin = bios_backend_first_builtin();
    const bool builtin_usable = request.openbios_allowed && builtin;
    // Must be set before toolchain_ready is called on the next line, which answers false while
    // this text is empty.
    g_exe_dir_text = shell_exe_dir(request.argv0).string();
    const bool player_bios_runs = bios_backend_any_module() || toolchain_ready();
    // A BIOS the player named that does not run is said once, with what runs in its place.
    const auto named_bios_dropped = [&](const char* what, const char* otherwise = "no BIOS runs") {
        // With a usable built-in BIOS the ending is fixed; `otherwise` is printed only when there
        // is none to fall back on.
        std::fprintf(stderr, "kelvane: BIOS file %s %s; %s\n", request.bios_option.c_str(), what,
                     builtin_usable ? "running the built-in BIOS instead" : otherwise);
        std::fflush(stderr);
    };
    // No image of the player's could run here, so the remembered path is not even read. A BIOS
    // named by option gets a line on standard error before the built-in one is used.
    if (builtin_usable && !player_bios_runs) {
        if (!request.bios_option.empty())
            named_bios_dropped(entry_exists(launcher_resolve_bios_path(request.bios_option, request.argv0))
                                   ? "cannot run: a BIOS of your own needs the toolchain in overlay_toolchain/ "
                                     "beside the program"
                                   : "was not found");
        return select_builtin(builtin, request.argv0, bios);
    }

    stdfs::path candidate;
    if (!request.bios_option.empty()) {
        // A named BIOS that is missing does not fall back to the remembered one; that file is read
        // only when no option was given.
        candidate = launcher_resolve_bios_path(request.bios_option, request.argv0);
    } else if (const stdfs::path remembered = launcher_read_cfg(request.argv0, LAUNCHER_BIOS_CFG);
               entry_exists(remembered)) {
        candidate = remembered;
    }
    if (entry_exists(candidate)) {
        if (launcher_bios_prompt(candidate)) {
            *bios = candidate;
            return true;
        }
        if (!request.bios_option.empty()) named_bios_dropped("cannot be used (see the message above)");
        // A BIOS that exists but was refused does not lead to the first-run prompt. Without a
        // built-in BIOS the selection ends here.
        return builtin_usable ? select_builtin(builtin, request.argv0, bios) : no_bios();
    }
    if (!request.bios_option.empty()) named_bios_dropped("was not found", "asking for a BIOS file");
    // Only a missing candidate reaches the first-run dialog, and only when no built-in BIOS may be
    // used.
    return builtin_usable ? select_builtin(builtin, request.argv0, bios) : first_run(request, bios);
}

bool launcher_activate_bios(const stdfs::path& bios, const char* suffix) {
    std::printf("kelvane runtime: loading BIOS from %s%s\n", bios.c_str(), suffix);
    std::fflush(stdout);
    // The reset comes before the backend is selected again, so the selection is made on the fresh
    // run state.
    shell_reset_run_state();
    // The image is read and identified afresh, so a file removed or changed since the selection
    // makes activation fail here.
    if (launcher_bios_prompt(bios)) return true;
    std::fprintf(stderr, "kelvane: BIOS activate failed for %s%s\n", bios.c_str(), suffix);
    std::fflush(stderr);
    return false;
}

void launcher_reset_for_tests() {
    g_exe_dir_text.clear();
    // Two empty lists clear the table, which puts the title's serial back in force for each disc.
    shell_set_disc_serials({}, {});
}
