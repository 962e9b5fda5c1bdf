// kelvane-mods: mod packages from the command line, for players and tests.
//
//   kelvane-mods check MANIFEST   reads one manifest.toml: "ok: ID VERSION",
//                                 or the reader's message and status 1
//   kelvane-mods audit ROOT...    the plug-in audit of the program's
//                                 --audit-mod-plugins: status 0 PASS, 1 FAIL
//
// The player's selection in a mods folder (--root DIR; default "mods" beside
// the program). Each command reads the catalog and state.toml, applies its
// change and writes state.toml back; a refused change prints its reason,
// exits 1 and leaves state.toml as it was.
//
//   kelvane-mods [--root DIR] list
//   kelvane-mods [--root DIR] version ID VERSION
//   kelvane-mods [--root DIR] enable ID [FEATURE] on|off
//   kelvane-mods [--root DIR] set ID [FEATURE] OPTION VALUE
//   kelvane-mods [--root DIR] resource ID FEATURE RESOURCE PATH
//
// Resolving the selection into a plan (nothing is written):
//
//   kelvane-mods [--root DIR] resolve --game ID [--exe TEXT]
//                [--disc SHA256 | --disc-image FILE] [--text]
//       a valid plan: its id and lists (--text adds the canonical text),
//       status 0; otherwise its issues and conflicts, status 1.
//       --disc-image hashes the file to give the disc's SHA-256.
//   kelvane-mods [--root DIR] prepare --game ID --disc FILE
//       runs the media preparers for the disc and saves the outputs they
//       recorded in state.toml.
//
// Installing and removing package versions (state.toml is not written):
//
//   kelvane-mods [--root DIR] install ARCHIVE
//       unpacks a ZIP package archive into the installed folder: prints
//       "installed ID VERSION", status 0; or the reason, status 1.
//   kelvane-mods [--root DIR] remove ID VERSION
//       deletes an installed version nothing needs: prints nothing, status
//       0; or the refusal, status 1, and for a version in use a second line
//       with the commands that switch it off.
//
// A resident disc pack of files of a disc, with the mods selected for it:
//
//   kelvane-mods [--root DIR] resident --game ID --disc DISC --title T
//                --format F [--require-digest] [--max-bytes N] PATH[=SHA256]...
//       starts the mod session, prepares it for the disc, prepares the pack
//       (from its cache file when one is valid) and prints the status report
//       as JSON; status 0 when the pack was prepared, 1 when it failed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/hash/hash.h"
#include "mods/media_preparation.h"
#include "mods/plan.h"
#include "mods/resident/prepare.h"
#include "mods/resident/report.h"
#include "mods/session.h"
#include "platform/fs.h"
#include "shell/launcher/cli.h"

namespace {

using KelvaneV4::ModPackageManager;
using Args = std::vector<std::string>;

int usage() {
    std::fprintf(stderr,
                 "usage: kelvane-mods check MANIFEST\n"
                 "       kelvane-mods audit [ROOT...]\n"
                 "       kelvane-mods [--root DIR] list\n"
                 "       kelvane-mods [--root DIR] version ID VERSION\n"
                 "       kelvane-mods [--root DIR] enable ID [FEATURE] on|off\n"
                 "       kelvane-mods [--root DIR] set ID [FEATURE] OPTION VALUE\n"
                 "       kelvane-mods [--root DIR] resource ID FEATURE RESOURCE PATH\n"
                 "       kelvane-mods [--root DIR] resolve --game ID [--exe TEXT] [--disc SHA256 | --disc-image FILE] "
                 "[--text]\n"
                 "       kelvane-mods [--root DIR] prepare --game ID --disc FILE\n"
                 "       kelvane-mods [--root DIR] install ARCHIVE\n"
                 "       kelvane-mods [--root DIR] remove ID VERSION\n"
                 "       kelvane-mods [--root DIR] resident --game ID --disc DISC --title T --format F "
                 "[--require-digest] [--max-bytes N] PATH[=SHA256]...\n");
    return 2;
}

int check(const char* manifest) {
    KelvaneV4::ModPackage package;
    std::string error;
    if (!ModPackageManager::read_manifest(manifest, package, &error)) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    std::printf("ok: %s %s\n", package.id.c_str(), package.version.c_str());
    return 0;
}

const char* origin_name(u32 origin) {
    return origin == KelvaneV4::MOD_ORIGIN_BUNDLED ? "bundled" : "installed";
}

void list(const ModPackageManager& manager) {
    std::vector<KelvaneV4::ModRequirementActivation> activations;
    std::vector<std::string> issues;
    const KelvaneV4::ModSelectionMap effective = manager.effective_selection(&activations, nullptr, &issues);
    const KelvaneV4::ModSelection none;
    for (const auto& [id, versions] : manager.catalog) {
        const KelvaneV4::ModPackage* in_use = manager.find_package(id);
        std::printf("%s\n", id.c_str());
        for (const auto& [version, package] : versions)
            std::printf("  version %s (%s)%s\n", version.c_str(), origin_name(package->origin),
                        package.get() == in_use ? " in use" : "");
        if (!in_use) continue;
        const auto chosen = effective.find(id);
        const KelvaneV4::ModSelection& selection = chosen == effective.end() ? none : chosen->second;
        for (const KelvaneV4::ModFeature& feature : in_use->features) {
            std::string by;
            for (const auto& a : activations)
                if (a.package == id && a.feature == feature.id)
                    by = " (required by " + a.required_by_package + "/" + a.required_by_feature + ")";
            const bool on = KelvaneV4::feature_effectively_enabled(*in_use, selection, feature);
            std::printf("  feature %s: %s%s\n", feature.id.c_str(), on ? "on" : "off", by.c_str());
        }
    }
    for (const std::string& issue : issues) std::printf("issue: %s\n", issue.c_str());
    for (const std::string& warning : manager.warnings) std::printf("warning: %s\n", warning.c_str());
    for (const std::string& id : manager.inactive_selections()) std::printf("inactive: %s\n", id.c_str());
}

bool known_form(const Args& a) {
    const std::string& c = a[0];
    const bool switch_last = a.back() == "on" || a.back() == "off";
    return (c == "list" && a.size() == 1) || (c == "version" && a.size() == 3) ||
           (c == "enable" && (a.size() == 3 || a.size() == 4) && switch_last) ||
           (c == "set" && (a.size() == 4 || a.size() == 5)) || (c == "resource" && a.size() == 5) ||
           (c == "remove" && a.size() == 3);
}

// Applies one edit of a known form; false with the reason when refused.
bool edit(ModPackageManager& m, const Args& a, std::string& error) {
    const std::string& c = a[0];
    const bool on = a.back() == "on";
    if (c == "version") return m.select_version(a[1], a[2], &error);
    if (c == "enable") return a.size() == 3 ? m.set_package_enabled(a[1], on, &error)
                                            : m.set_feature_enabled(a[1], a[2], on, &error);
    if (c == "set") return a.size() == 4 ? m.set_package_option(a[1], a[2], a[3], &error)
                                         : m.set_feature_option(a[1], a[2], a[3], a[4], &error);
    return m.set_feature_resource(a[1], a[2], a[3], a[4], &error);
}

int fail(const std::string& error) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
}

// A word of a command line as a POSIX shell reads it back.
std::string shell_word(const std::string& word) {
    const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "0123456789-_./+:=@%") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The commands, joined by "&&", that switch off what keeps a package's
// version in use: its own features that are on and the features of other
// packages that require one of its features; empty when nothing does.
// `tool` starts each command ("kelvane-mods", with --root as given).
std::string switch_off_commands(const ModPackageManager& m, const std::string& tool, const std::string& id) {
    std::vector<std::string> commands;
    const auto add = [&](const std::string& package_id, const KelvaneV4::ModFeature* feature) {
        std::string command = tool + " enable " + shell_word(package_id);
        if (feature && !feature->legacy) command += " " + shell_word(feature->id);
        command += " off";
        if (std::find(commands.begin(), commands.end(), command) == commands.end()) commands.push_back(command);
    };
    const auto feature_of = [](const KelvaneV4::ModPackage* package, const std::string& feature_id) {
        const KelvaneV4::ModFeature* found = nullptr;
        if (package)
            for (const KelvaneV4::ModFeature& f : package->features)
                if (f.id == feature_id) found = &f;
        return found;
    };
    std::vector<KelvaneV4::ModRequirementActivation> activations;
    m.effective_selection(&activations, nullptr, nullptr);
    for (const auto& a : activations)
        if (a.package == id)
            add(a.required_by_package, feature_of(m.find_package(a.required_by_package), a.required_by_feature));
    static const KelvaneV4::ModSelection none;
    if (const KelvaneV4::ModPackage* package = m.find_package(id)) {
        const auto entry = m.selections.find(id);
        const KelvaneV4::ModSelection& own = entry == m.selections.end() ? none : entry->second;
        for (const KelvaneV4::ModFeature& feature : package->features)
            if (KelvaneV4::feature_effectively_enabled(*package, own, feature)) add(id, &feature);
    }
    std::string joined;
    for (const std::string& c : commands) joined += (joined.empty() ? "" : " && ") + c;
    return joined;
}

// A refused removal, and for the version in use the line that says how to
// switch it off.
int removal_refused(const ModPackageManager& m, const std::string& tool, const Args& a, const std::string& error) {
    fail(error);
    const KelvaneV4::ModPackage* in_use = m.find_package(a[1]);
    if (!in_use || in_use->version != a[2]) return 1;
    if (const std::string commands = switch_off_commands(m, tool, a[1]); !commands.empty())
        std::fprintf(stderr, "switch it off first: %s\n", commands.c_str());
    return 1;
}

// A package switch refused for a package with features of its own: off
// names the features to switch off.
int package_switch_refused(const ModPackageManager& m, const std::string& tool, const Args& a,
                           const std::string& error) {
    fail(error);
    const KelvaneV4::ModPackage* package = m.find_package(a[1]);
    if (a.back() != "off" || !package || (package->features.size() == 1 && package->features[0].legacy)) return 1;
    if (const std::string commands = switch_off_commands(m, tool, a[1]); !commands.empty()) {
        std::fprintf(stderr, "switch its features off one by one: %s\n", commands.c_str());
    } else {
        std::string names;
        for (const KelvaneV4::ModFeature& f : package->features) names += (names.empty() ? "" : ", ") + f.id;
        std::fprintf(stderr, "none of its features (%s) is on\n", names.c_str());
    }
    return 1;
}

// The SHA-256 of a whole file of any size, read in pieces.
bool hash_file(const std::string& path, std::string& hex, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    Sha256Context ctx;
    sha256_init(&ctx);
    std::vector<u8> chunk(1 << 20);
    size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) sha256_update(&ctx, chunk.data(), n);
    const bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (read_error) {
        error = "cannot read " + path;
        return false;
    }
    u8 digest[SHA256_DIGEST_SIZE];
    char text[SHA256_HEX_SIZE];
    sha256_final(&ctx, digest);
    sha256_to_hex(digest, text);
    hex = text;
    return true;
}

struct PlanOptions {
    std::string game, exe, disc, disc_image;
    bool text = false;
};

// The options after the command word; false on anything unknown or repeated
// that the command does not take.
bool parse_plan_options(const Args& a, PlanOptions& o) {
    for (size_t i = 1; i < a.size(); ++i) {
        const bool has_value = i + 1 < a.size();
        if (a[i] == "--text") o.text = true;
        else if (a[i] == "--game" && has_value) o.game = a[++i];
        else if (a[i] == "--exe" && has_value) o.exe = a[++i];
        else if (a[i] == "--disc" && has_value) o.disc = a[++i];
        else if (a[i] == "--disc-image" && has_value) o.disc_image = a[++i];
        else return false;
    }
    return !o.game.empty() && (o.disc.empty() || o.disc_image.empty());
}

void print_plan(const KelvaneV4::ModPlan& plan, const std::string& disc, bool with_text) {
    using namespace KelvaneV4;
    if (!plan.valid) {
        std::printf("invalid plan\n");
        for (const std::string& issue : plan.issues) std::printf("issue: %s\n", issue.c_str());
        for (const ModRequirementIssue& c : plan.conflicts)
            std::printf("conflict: %s: %s/%s with %s/%s\n", c.key.c_str(), c.package.c_str(), c.feature.c_str(),
                        c.required_package.c_str(), c.required_feature.c_str());
        return;
    }
    std::printf("plan %s\n", plan.id.c_str());
    for (const auto& p : plan.packages) std::printf("package %s %s\n", p->id.c_str(), p->version.c_str());
    for (const ModPlanWrite& w : plan.writes)
        std::printf("write %s@%llx %zu byte(s) %s %s/%s\n", plan_target_name(w.target),
                    static_cast<unsigned long long>(w.address), w.expected.size(),
                    w.pieces.empty() ? "whole" : "sparse", w.package_id.c_str(), w.feature_id.c_str());
    for (const ModPlanOverlay& o : plan.overlays)
        std::printf("overlay %s@%llx %zu byte(s) %s/%s\n", plan_target_name(o.target),
                    static_cast<unsigned long long>(o.offset), o.payload.size(), o.package_id.c_str(),
                    o.feature_id.c_str());
    for (const ModPlanDerivedDisc& d : plan.derived_discs)
        std::printf("derived_disc %s %llu byte(s) %s\n", d.kind.c_str(), static_cast<unsigned long long>(d.output_size),
                    d.package_id.c_str());
    for (const ModPlanPlugin& g : plan.plugins)
        std::printf("plugin %s %s/%s\n", g.plugin_id.c_str(), g.package_id.c_str(), g.feature_id.c_str());
    for (const ModPlanResource& r : plan.resources) {
        if (r.donor_data)
            std::printf("resource %s/%s/%s %s %zu byte(s) verified\n", r.package_id.c_str(), r.feature_id.c_str(),
                        r.resource_id.c_str(), r.format.c_str(), r.donor_data->size());
        else
            std::printf("resource %s/%s/%s %s\n", r.package_id.c_str(), r.feature_id.c_str(), r.resource_id.c_str(),
                        r.path.string().c_str());
    }
    if (with_text) std::printf("%s", plan_canonical_text(plan, plan.selections, disc).c_str());
}

int plan_command(ModPackageManager& manager, const Args& args) {
    PlanOptions o;
    if (!parse_plan_options(args, o)) return usage();
    std::string error;
    if (args[0] == "prepare") {
        if (o.disc.empty() || !o.exe.empty() || !o.disc_image.empty() || o.text) return usage();
        const std::filesystem::path imports = KelvaneV4::mod_default_imports_dir(&error);
        if (imports.empty() || !manager.run_media_preparers(o.game, o.disc, imports, &error, false) ||
            !manager.save_state(&error))
            return fail(error);
        std::printf("prepared\n");
        return 0;
    }
    std::string disc = o.disc;
    if (!o.disc_image.empty() && !hash_file(o.disc_image, disc, error)) return fail(error);
    const KelvaneV4::ModPlan plan = manager.resolve(o.game, o.exe, disc, false);
    print_plan(plan, disc, o.text);
    return plan.valid ? 0 : 1;
}

struct ResidentOptions {
    std::string game, disc, title, format;
    u32 require_digest = 0, max_bytes = 0;
    std::vector<std::string> paths, digests;
};

bool parse_resident_options(const Args& a, ResidentOptions& o) {
    for (size_t i = 1; i < a.size(); ++i) {
        const bool has_value = i + 1 < a.size();
        if (a[i] == "--require-digest") {
            o.require_digest = 1;
        } else if (a[i] == "--max-bytes" && has_value) {
            const std::string& n = a[++i];
            char* end = nullptr;
            const unsigned long long v = std::strtoull(n.c_str(), &end, 10);
            if (n.empty() || *end || n[0] == '-' || v > 0xFFFFFFFFull) return false;
            o.max_bytes = static_cast<u32>(v);
        } else if (a[i] == "--game" && has_value) {
            o.game = a[++i];
        } else if (a[i] == "--disc" && has_value) {
            o.disc = a[++i];
        } else if (a[i] == "--title" && has_value) {
            o.title = a[++i];
        } else if (a[i] == "--format" && has_value) {
            o.format = a[++i];
        } else if (a[i].rfind("--", 0) == 0) {
            return false;
        } else {
            const size_t eq = a[i].find('=');
            o.paths.push_back(a[i].substr(0, eq));
            o.digests.push_back(eq == std::string::npos ? "" : a[i].substr(eq + 1));
        }
    }
    return !o.game.empty() && !o.disc.empty() && !o.title.empty() && !o.format.empty() && !o.paths.empty();
}

// The status report, in a buffer grown until it fits.
std::string resident_report() {
    for (u32 size = 4096;; size *= 4) {
        std::vector<char> text(size);
        if (resident_status_json(text.data(), size)) return text.data();
    }
}

int resident(const std::string& root, const Args& args) {
    ResidentOptions o;
    if (!parse_resident_options(args, o)) return usage();
    std::string error;
    if (!mod_session_start(root.c_str(), o.game.c_str(), 0, "", &error)) return fail(error);
    if (!mod_session_prepare_disc(o.disc.c_str(), &error, 1)) return fail(error);
    std::vector<ResidentFileSpec> files;
    for (size_t i = 0; i < o.paths.size(); ++i)
        files.push_back(ResidentFileSpec{o.paths[i].c_str(), 0, o.digests[i].empty() ? nullptr : o.digests[i].c_str()});
    ResidentPackSpec spec{};
    spec.struct_size = sizeof spec;
    spec.title = o.title.c_str();
    spec.format = o.format.c_str();
    spec.files = files.data();
    spec.file_count = static_cast<u32>(files.size());
    spec.require_digest_match = o.require_digest;
    spec.max_file_bytes = o.max_bytes;
    const ResidentPack* pack = resident_pack_prepare(&spec);
    if (resident_status_list().empty()) return fail("invalid resident pack request");
    std::printf("%s\n", resident_report().c_str());
    return pack ? 0 : 1;
}

// Installing needs neither the catalog nor the selection.
int install(const std::string& root, const std::string& archive) {
    ModPackageManager manager(root);
    std::string id, version, error;
    if (!manager.install_archive(archive, &id, &version, &error)) return fail(error);
    std::printf("installed %s %s\n", id.c_str(), version.c_str());
    return 0;
}

// `tool` is the command line's start ("kelvane-mods" and --root as given),
// for the commands the refusals suggest.
int selection_command(const std::string& root, const std::string& tool, const Args& args) {
    const bool planning = args[0] == "resolve" || args[0] == "prepare";
    if (!planning && !known_form(args)) return usage();
    ModPackageManager manager(root);
    std::string error;
    if (!manager.refresh(&error) || !manager.load_state(&error)) return fail(error);
    if (planning) return plan_command(manager, args);
    if (args[0] == "list") {
        list(manager);
        return 0;
    }
    if (args[0] == "remove")
        return manager.remove_package_version(args[1], args[2], &error) ? 0
                                                                         : removal_refused(manager, tool, args, error);
    if (!edit(manager, args, error)) {
        if (args[0] == "enable" && args.size() == 3) return package_switch_refused(manager, tool, args, error);
        return fail(error);
    }
    if (!manager.save_state(&error)) return fail(error);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (!std::strcmp(argv[1], "check") && argc == 3) return check(argv[2]);
    if (!std::strcmp(argv[1], "audit")) {
        const std::vector<std::filesystem::path> roots(argv + 2, argv + argc);
        return shell_mod_plugin_audit_report(roots, stdout);
    }
    Args args(argv + 1, argv + argc);
    std::string root = (fs_executable_dir() / "mods").string();
    std::string tool = "kelvane-mods";
    if (args.size() >= 2 && args[0] == "--root") {
        root = args[1];
        tool += " --root " + shell_word(root);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage();
    if (args[0] == "install") return args.size() == 2 ? install(root, args[1]) : usage();
    if (args[0] == "resident") return resident(root, args);
    return selection_command(root, tool, args);
}
