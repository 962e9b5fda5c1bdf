/*
 * Checks how startup code finds the program's folder, resolves configuration paths, picks the
 * window icon, reports messages, sets GL attributes and chooses discs. The path and icon tests run
 * in a scratch folder with their own working directory and environment, while window, message box
 * and GL calls are read back from a recording host double. Much of what is tested lives in
 * process-wide state, such as the executable folder override, the headless and hidden flags and
 * the disc requirements. Tests therefore put that state back, or a later one in the same process
 * would inherit it.
 */
#include "shell/startup/startup_utils.h"

#include "gl/png_writer.h"
#include "platform/host_window_double.h"
#include "shell/launcher/cli_flags.h"
#include "shell/startup/startup_discs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace stdfs = std::filesystem;

namespace {

class StartupPaths : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart; the removal below
        // clears a folder left by an earlier process with the same id.
        root_ = stdfs::temp_directory_path() / ("kelvane_startup_" + std::to_string(::getpid()));
        stdfs::remove_all(root_);
        stdfs::create_directories(root_ / "work");
        old_cwd_ = stdfs::current_path();
        stdfs::current_path(root_ / "work");  // a folder that holds none of the test files
        // Copied into a string before the variable is unset, since the pointer from getenv may not
        // outlive that change.
        if (const char* a = std::getenv("APPIMAGE")) old_appimage_ = a;
        ::unsetenv("APPIMAGE");
        shell_startup_utils_reset_for_tests();
    }
    void TearDown() override {
        shell_startup_utils_reset_for_tests();
        if (old_appimage_) ::setenv("APPIMAGE", old_appimage_->c_str(), 1);
        else ::unsetenv("APPIMAGE");
        // Leaves the scratch folder before deleting it, so the process is not left in a working
        // directory that no longer exists.
        stdfs::current_path(old_cwd_);
        stdfs::remove_all(root_);
    }
    void touch(const stdfs::path& p, const std::string& text = "x") {
        stdfs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }

    stdfs::path root_, old_cwd_;
    // Empty optional means the variable was unset, which teardown restores differently from a
    // variable set to an empty string.
    std::optional<std::string> old_appimage_;
};

TEST_F(StartupPaths, ExeDirFollowsTheProgramThenAppImageThenTheFirstArgument) {
    EXPECT_EQ(shell_exe_dir("ignored/arg"), stdfs::read_symlink("/proc/self/exe").parent_path());
    shell_exe_dir_ignore_program_for_tests(true);
    ::setenv("APPIMAGE", "apps/Kelvane.AppImage", 1);
    EXPECT_EQ(shell_exe_dir("bin/kelvane"), root_ / "work" / "apps");  // relative, made absolute
    ::setenv("APPIMAGE", "", 1);
    // An empty APPIMAGE counts as absent, so the first argument decides: "bin/kelvane" gives the
    // folder "bin" under the working directory.
    EXPECT_EQ(shell_exe_dir("bin/kelvane"), root_ / "work" / "bin");
    EXPECT_EQ(shell_exe_dir(nullptr), ".");
}

TEST_F(StartupPaths, ResolverSearchesBesideTheExecutableAndItsAncestors) {
    const stdfs::path exe_dir = root_ / "build" / "bin";
    stdfs::create_directories(exe_dir);
    shell_exe_dir_set_for_tests(exe_dir);
    touch(root_ / "game.toml");
    touch(exe_dir / "discs" / "demo.cue");
    touch(root_ / "work" / "here.cue");
    // Neither build/bin nor build holds game.toml, so the match lies two levels above the
    // executable's folder.
    EXPECT_EQ(shell_resolve_config_path("game.toml", nullptr), root_ / "game.toml");
    EXPECT_EQ(shell_resolve_config_path("discs/demo.cue", nullptr), exe_dir / "discs" / "demo.cue");
    EXPECT_EQ(shell_resolve_config_path("here.cue", nullptr), root_ / "work" / "here.cue");  // as given, made absolute
    EXPECT_EQ(shell_resolve_config_path((root_ / "missing.toml").string(), nullptr), stdfs::path());
    EXPECT_EQ(shell_resolve_config_path("missing.toml", nullptr), stdfs::path());
    // An empty name must not resolve to a folder that happens to exist.
    EXPECT_EQ(shell_resolve_config_path("", nullptr), stdfs::path());
    // Started at a file, the search begins in that file's folder.
    EXPECT_EQ(shell_find_in_ancestors(exe_dir / "discs" / "demo.cue", "game.toml"), root_);
    // Joining does not require the file to exist: no bios folder is created here.
    EXPECT_EQ(shell_join_to_exe_dir(nullptr, "bios/x.bin"), exe_dir / "bios" / "x.bin");
    EXPECT_EQ(shell_join_to_exe_dir(nullptr, ""), stdfs::path());
}

TEST_F(StartupPaths, WindowIconDecodesKelvanePngAndIgnoresAnUndecodableOne) {
    HostWindowDoubleScope host;
    ASSERT_TRUE(host_video_init());
    HostWindow* window = host_create_window("w", 320, 240, 0);
    shell_exe_dir_set_for_tests(root_);
    // The file is found but cannot be decoded, so the window keeps an icon width of 0.
    touch(root_ / "assets" / "kelvane.png", "not a picture");
    shell_set_window_icon(window, nullptr);
    EXPECT_EQ(host_window_double_window(window)->icon_w, 0);

    // assets/ is searched before the folder itself.
    shell_startup_utils_reset_for_tests();
    shell_exe_dir_set_for_tests(root_);
    // Left in place, the undecodable file would be chosen ahead of the good one written below.
    stdfs::remove(root_ / "assets" / "kelvane.png");
    // Two pixels, opaque red and blue with alpha 128. A swapped channel order or colour
    // premultiplied by alpha (blue 255 becoming 128) would fail the comparison at the end.
    const u8 rgba[8] = {255, 0, 0, 255, 0, 0, 255, 128};
    std::FILE* f = std::fopen((root_ / "kelvane.png").c_str(), "wb");
    ASSERT_EQ(png_write_rgba(f, rgba, 2, 1), 1);
    // Closing flushes the buffered image to disk before the icon code opens it.
    std::fclose(f);
    EXPECT_EQ(shell_window_icon_path(nullptr), (root_ / "kelvane.png").string());
    shell_set_window_icon(window, nullptr);
    const HostWindowDoubleWindow* w = host_window_double_window(window);
    EXPECT_EQ(w->icon_w, 2);
    EXPECT_EQ(w->icon_h, 1);
    EXPECT_EQ(w->icon_rgba, std::vector<u8>(rgba, rgba + 8));
}

TEST(ShellMessageBox, WritesStandardErrorAlwaysAndShowsNoBoxHeadlessOrHidden) {
    HostWindowDoubleScope host;
    const struct {
        bool headless, hidden;
        size_t boxes;
    } cases[] = {{false, false, 1}, {true, false, 0}, {false, true, 0}};
    for (const auto& c : cases) {
        host->message_boxes.clear();
        shell_headless = c.headless;
        shell_hidden_window = c.hidden;
        ::testing::internal::CaptureStderr();
        shell_message_box(ShellMessageKind::Warning, "Disc Image Not Found", "gone.cue");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Disc Image Not Found: gone.cue\n");
        // Stops the test on a wrong count, because the next line indexes the first box.
        ASSERT_EQ(host->message_boxes.size(), c.boxes);
        if (c.boxes) EXPECT_EQ(host->message_boxes[0].flags, HOST_MESSAGEBOX_WARNING);
    }
    // The last case leaves the hidden flag set, which would suppress the box expected below.
    shell_headless = shell_hidden_window = false;
    host->message_boxes.clear();
    shell_message_box(ShellMessageKind::Information, "T", "B");
    ASSERT_EQ(host->message_boxes.size(), 1u);
    EXPECT_EQ(host->message_boxes[0].flags, HOST_MESSAGEBOX_INFORMATION);
    EXPECT_EQ(host->message_boxes[0].title, "T");
    EXPECT_EQ(host->message_boxes[0].message, "B");
    EXPECT_FALSE(host->message_boxes[0].has_parent);
}

TEST(ShellGl, AttributesAskForACore33DoubleBufferedContextWithStencil) {
    HostWindowDoubleScope host;
    shell_gl_attributes();
    const std::vector<std::pair<HostGLAttr, int>> want = {
        {HostGLAttr::ContextProfileMask, HOST_GL_CONTEXT_PROFILE_CORE}, {HostGLAttr::ContextMajorVersion, 3},
        {HostGLAttr::ContextMinorVersion, 3}, {HostGLAttr::DoubleBuffer, 1}, {HostGLAttr::StencilSize, 8}};
    // Compares whole lists, so an extra attribute or a different order fails too.
    EXPECT_EQ(host->gl_attributes, want);
}

TEST(StartupDiscs, NumberAndIndexCompareFileNamesWithoutCase) {
    const std::vector<std::string> discs = {"discs/Game (Disc 1).cue", "discs/Game (Disc 2).cue"};
    // When the current disc already has the wanted number, its own path is kept rather than the
    // list's entry; on the next line the current disc is number 1, so the entry for 2 is returned.
    EXPECT_EQ(shell_disc_for_number(discs, 2, "/home/p/GAME (DISC 2).CUE"), "/home/p/GAME (DISC 2).CUE");
    EXPECT_EQ(shell_disc_for_number(discs, 2, "/home/p/game (disc 1).cue"), "discs/Game (Disc 2).cue");
    EXPECT_EQ(shell_disc_for_number(discs, 1, ""), "discs/Game (Disc 1).cue");
    // A number beyond the list leaves the current disc unchanged, as does a list with a single
    // disc.
    EXPECT_EQ(shell_disc_for_number(discs, 3, "cur"), "cur");
    EXPECT_EQ(shell_disc_for_number({"only.cue"}, 1, "cur"), "cur");
    // Numbers count from 1 but indexes from 0, and a backslash also ends a folder name, so disc 2
    // gives 1.
    EXPECT_EQ(shell_disc_index(discs, "C:\\games\\game (disc 2).CUE"), 1);
    EXPECT_EQ(shell_disc_index(discs, "other.cue"), -1);
    EXPECT_EQ(shell_disc_index(discs, ""), -1);
}

TEST(StartupDiscs, RequirementsTakeTheDiscsOwnFingerprint) {
    DiscRequirements defaults;
    defaults.require_cue = 1;
    defaults.required_tracks = 2;
    defaults.required_disc_fp = "default-fp";
    // Three discs but two fingerprints: entries pair up by position, and a disc with an empty or
    // absent one falls back to the default.
    shell_set_disc_requirements(defaults, {"a/One.cue", "a/Two.cue", "a/Three.cue"}, {"fp1", ""});
    EXPECT_EQ(launcher_disc_requirements("/x/ONE.CUE").required_disc_fp, "fp1");
    EXPECT_EQ(launcher_disc_requirements("/x/two.cue").required_disc_fp, "default-fp");   // empty entry
    EXPECT_EQ(launcher_disc_requirements("/x/three.cue").required_disc_fp, "default-fp");  // beyond the list
    EXPECT_EQ(launcher_disc_requirements("/x/one.cue").required_tracks, 2);
    // Clears the requirements, which outlast this test.
    shell_set_disc_requirements({}, {}, {});
}

}  // namespace
