// A player's BIOS image built once into a module with tcc and run: the demo
// on it looks and counts exactly as on the built-in BIOS.
#include "bios_module_demo.h"

#include "modules/bios_module.h"

namespace {

TEST(BiosModuleBuild, TccModuleRunsTheDemoLikeTheBuiltInBiosAndIsCached) {
    bios_module_demo::expect_module_runs_like_the_builtin("bios_module_tcc", {"tcc"}, "tcc");
}

// An image whose content differs from ours is seeded by scanning its words,
// as a retail image is. Its functions are divided where the scan found their
// starts, so its safe points (and with them the moments interrupts are taken)
// are not the built-in unit's: the run is the demo's own, not a copy of the
// built-in run's, but it boots the disc and runs every frame.
TEST(BiosModuleBuild, TccModuleOfAnImageSeededByScanningBootsTheDemo) {
    const bios_module_demo::ProgramDir d = bios_module_demo::fresh_program_dir("bios_module_scan", {"tcc"}, true);
    std::vector<std::string> args = bios_module_demo::derived_args(d);
    args.push_back("--tty");
    const bios_module_demo::DemoRun run = bios_module_demo::run_demo(d, args, "scan");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find(" found by scanning the image's words\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("tty: Kelvane ZpenBIOS\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("tty: demo: started\n"), std::string::npos) << run.out;
    EXPECT_FALSE(run.cycles.empty());
    EXPECT_FALSE(run.shot_end.empty());
    std::error_code ec;
    std::filesystem::remove_all(d.root, ec);
}

// A build that fails: kelvane-run prints the reason and ends with status 1,
// and the cache holds no module.
TEST(BiosModuleBuild, ProgramPrintsTheReasonAndEndsWithStatusOneWhenTheBuildFails) {
    namespace fs = std::filesystem;
    bios_module_demo::ProgramDir d = bios_module_demo::fresh_program_dir("bios_module_fail", {"tcc"});
    // The toolchain with a build script that gives up.
    fs::remove(d.root / "overlay_toolchain");
    fs::create_directory(d.root / "overlay_toolchain");
    for (const auto& e : fs::directory_iterator(KELVANE_BINARY_DIR "/overlay_toolchain"))
        if (e.path().filename() != "bios_module_build.py")
            fs::create_symlink(fs::absolute(e.path()), d.root / "overlay_toolchain" / e.path().filename());
    std::ofstream(d.root / "overlay_toolchain" / "bios_module_build.py")
        << "import sys\nprint('dump: no luck')\nsys.exit(3)\n";
    std::vector<std::string> argv = {d.program.string(), "--frames", "2"};
    for (const std::string& a : bios_module_demo::derived_args(d)) argv.push_back(a);
    ProcessOptions options;
    options.merge_stderr = true;
    options.set_env = {"PATH=" + (d.root / "bin").string()};
    const ProcessResult r = process_run(argv, options);
    EXPECT_EQ(r.exit_status, 1) << r.out;
    EXPECT_NE(r.out.find("kelvane-run: no BIOS module for " + d.derived.string() +
                         ": bios_module_build.py exited 3 (see log above)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("dump: no luck\n"), std::string::npos);
    char cached[1400];
    bios_module_format_cache_path(d.root.c_str(), "DERIVED", d.derived_crc, cached, sizeof cached);
    EXPECT_FALSE(fs::exists(cached));
    std::error_code ec;
    fs::remove_all(d.root, ec);
}

}  // namespace
