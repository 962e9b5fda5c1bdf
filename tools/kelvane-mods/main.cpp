// kelvane-mods: mod packages from the command line, for players and tests.
//
//   kelvane-mods check MANIFEST   reads one manifest.toml: "ok: ID VERSION",
//                                 or the reader's message and status 1
//   kelvane-mods audit ROOT...    the plug-in audit of the program's
//                                 --audit-mod-plugins: status 0 PASS, 1 FAIL
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mods/package_manager.h"
#include "shell/cli.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: kelvane-mods check MANIFEST\n"
                 "       kelvane-mods audit [ROOT...]\n");
    return 2;
}

int check(const char* manifest) {
    KelvaneV4::ModPackage package;
    std::string error;
    if (!KelvaneV4::ModPackageManager::read_manifest(manifest, package, &error)) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    std::printf("ok: %s %s\n", package.id.c_str(), package.version.c_str());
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
    return usage();
}
