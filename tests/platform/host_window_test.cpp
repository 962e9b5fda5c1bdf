// The scripted host and the open-file dialog of the SDL2 layer.
#include "platform/host_window.h"
#include "platform/host_window_double.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace stdfs = std::filesystem;

namespace {

// Covers the window layer in two separate ways. While a HostWindowDoubleScope lives, the host_
// calls go to a scripted host, whose clock, answers and recorded boxes the test reaches through
// the scope. The dialog tests go around the installed backend and call host_window_sdl_ops
// directly, with PATH pointing at a folder of small scripts that record their arguments and play
// the dialog program. There the argument list, the returned path and the result drawn from exit
// status and answer are what is checked.
TEST(HostWindowDouble, InstallsOverTheSdl2BackendAndPutsItBack) {
    ASSERT_STREQ(host_window_ops()->name, "sdl2");
    {
        HostWindowDoubleScope scope;
        EXPECT_STREQ(host_window_ops()->name, "double");
        // Moves the double's own clock, so both readings are exact: 16 ms is 16 x 1000 counts.
        host_delay(16);
        EXPECT_EQ(scope->ticks_ms, 16u);
        EXPECT_EQ(host_get_performance_counter(), 16000u);  // 1 MHz counter
    }
    EXPECT_STREQ(host_window_ops()->name, "sdl2");
}

// A 2 x 2 texture drawn over a 4:3 logical area of a 16:9 window lands in the
// centred pillarbox: 1280 x 720 holds a 960 x 720 area from x = 160.
TEST(HostWindowDouble, RendererLetterboxesTheLogicalArea) {
    HostWindowDoubleScope host_double;
    ASSERT_TRUE(host_video_init());
    HostWindow* window = host_create_window("t", 1280, 720, 0);
    HostRenderer* renderer = host_create_renderer(window);
    // The scale is the smaller of 1280 / 640 = 2 and 720 / 480 = 1.5, hence 960 x 720 with (1280 -
    // 960) / 2 = 160 left on each side. Each texel then covers 480 x 360, so the colours meet at x
    // = 640 and y = 360.
    ASSERT_TRUE(host_set_render_logical_presentation(renderer, 640, 480, HostLogicalPresentation::Letterbox));
    HostTexture* texture = host_create_texture(renderer, HOST_PIXELFORMAT_ARGB8888, HOST_TEXTUREACCESS_STREAMING, 2, 2);
    const u32 pixels[4] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu};
    ASSERT_TRUE(host_update_texture(texture, nullptr, pixels, 8));
    host_set_render_draw_color(renderer, 0, 0, 0, 255);
    host_render_clear(renderer);
    host_render_texture(renderer, texture, nullptr, nullptr);
    HostImage image;
    ASSERT_TRUE(host_render_read_pixels(renderer, &image));
    ASSERT_EQ(image.w, 1280);
    // Packs a pixel as 0xRRGGBB, so it compares directly with the texel without its alpha.
    auto at = [&](int x, int y) {
        const u8* p = &image.pixels[static_cast<size_t>(y) * image.pitch + x * 3];
        return (u32(p[0]) << 16) | (u32(p[1]) << 8) | p[2];
    };
    // The samples sit on both sides of an edge, so an area off by a single column fails.
    EXPECT_EQ(at(159, 0), 0x000000u);  // left bar
    EXPECT_EQ(at(160, 0), 0xFF0000u);
    EXPECT_EQ(at(639, 359), 0xFF0000u);
    EXPECT_EQ(at(640, 359), 0x00FF00u);
    EXPECT_EQ(at(160, 360), 0x0000FFu);
    EXPECT_EQ(at(1119, 719), 0xFFFFFFu);
    EXPECT_EQ(at(1120, 719), 0x000000u);  // right bar
}

TEST(HostWindowDouble, MultiButtonBoxesAnswerMinusOneWhenClosedOrNotShown) {
    HostWindowDoubleScope host_double;
    // The ids 7 and 8 differ from the positions 0 and 1, so returning an index instead of an id
    // would be caught.
    const HostMessageBoxButton buttons[2] = {{0, 7, "Yes"}, {0, 8, "No"}};
    const HostMessageBoxData box{HOST_MESSAGEBOX_INFORMATION, nullptr, "T", "M", 2, buttons};
    host_double->message_box_answers = {8};
    int id = 0;
    ASSERT_TRUE(host_show_message_box(&box, &id));
    EXPECT_EQ(id, 8);
    ASSERT_TRUE(host_show_message_box(&box, &id));  // no answer scripted: closed
    EXPECT_EQ(id, -1);
    // A failing box returns false and sets the id to -1 even with an answer waiting. It is still
    // recorded, which makes the count below 3.
    host_double->message_boxes_fail = true;
    host_double->message_box_answers = {7};
    EXPECT_FALSE(host_show_message_box(&box, &id));
    EXPECT_EQ(id, -1);
    ASSERT_EQ(host_double->message_boxes.size(), 3u);
    EXPECT_EQ(host_double->message_boxes[0].buttons, (std::vector<std::string>{"Yes", "No"}));
}

// The SDL2 layer's file dialog: a stand-in zenity on PATH shows what the
// real one would receive (one argument each, no shell) and answers.
class HostFileDialog : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart; remove_all clears what an earlier run with the
        // same id left behind.
        dir_ = stdfs::temp_directory_path() / ("kelvane_dialog_" + std::to_string(::getpid()));
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_ / "bin");
        // Copied, because setenv may invalidate the text getenv returned. The new PATH holds only
        // the test's own folder, so an installed zenity or kdialog is not found.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_ / "bin").c_str(), 1);
        // The space in the name shows that an answer is taken whole. The file must exist, since an
        // answer naming a missing file counts as cancelled.
        game_ = dir_ / "my game.cue";
        std::ofstream(game_) << "FILE";
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        stdfs::remove_all(dir_);
    }
    // A dialog program that records its arguments, prints `answer` and exits
    // with `status`.
    void dialog(const char* name, const std::string& answer, int status) {
        const stdfs::path p = dir_ / "bin" / name;
        // The script relies on an absolute interpreter path and shell built-ins, as PATH has no
        // other programs. The answer sits in single quotes, so it must not contain one. Each run
        // overwrites the recorded arguments.
        std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / "args").string()
                         << "'\nprintf '%s\\n' '" << answer << "'\nexit " << status << "\n";
        ::chmod(p.c_str(), 0755);
    }
    std::string args() const {
        std::ifstream in(dir_ / "args");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    stdfs::path dir_, game_;
    std::string old_path_;
    const HostFileFilter filters_[2] = {{"PS1 Disc Images (*.cue;*.bin)", "*.cue;*.bin"}, {"All Files (*.*)", "*.*"}};
};

TEST_F(HostFileDialog, ZenityGetsAnArgumentVectorAndItsAnswerIsTheFile) {
    dialog("zenity", game_.string(), 0);
    dialog("kdialog", "/nonexistent", 0);  // zenity is preferred
    std::string path = "before";
    ASSERT_EQ(host_window_sdl_ops()->show_open_file_dialog("Select $HOME disc", filters_, 2, &path), HostDialogResult::Chosen);
    EXPECT_EQ(path, game_.string());
    // $HOME arrives literally, which a shell would have expanded, and the semicolons between
    // patterns become the spaces zenity expects.
    EXPECT_EQ(args(), "--file-selection\n--title=Select $HOME disc\n"
                      "--file-filter=PS1 Disc Images (*.cue;*.bin) | *.cue *.bin\n--file-filter=All Files (*.*) | *.*\n");
}

TEST_F(HostFileDialog, KdialogWhenZenityIsMissing) {
    dialog("kdialog", game_.string(), 0);
    std::string path;
    ASSERT_EQ(host_window_sdl_ops()->show_open_file_dialog("Pick", filters_, 2, &path), HostDialogResult::Chosen);
    EXPECT_EQ(path, game_.string());
    // kdialog takes the patterns before the bar and the label after it, the reverse of zenity, and
    // needs a start folder ahead of the filter.
    EXPECT_EQ(args(), "--title\nPick\n--getopenfilename\n.\n*.cue *.bin|PS1 Disc Images (*.cue;*.bin)\n*.*|All Files (*.*)\n");
}

TEST_F(HostFileDialog, CancelMissingFileAndNoProgram) {
    std::string path = "kept";
    // The folder on PATH is still empty here, so neither program can be found.
    EXPECT_EQ(host_window_sdl_ops()->show_open_file_dialog("t", filters_, 2, &path), HostDialogResult::NotAvailable);
    dialog("zenity", "", 1);
    EXPECT_EQ(host_window_sdl_ops()->show_open_file_dialog("t", filters_, 2, &path), HostDialogResult::Cancelled);
    // Status 0 alone is not enough: the named file does not exist, so nothing was chosen.
    dialog("zenity", (dir_ / "gone.cue").string(), 0);
    EXPECT_EQ(host_window_sdl_ops()->show_open_file_dialog("t", filters_, 2, &path), HostDialogResult::Cancelled);
    dialog("zenity", "", 255);  // the program failed (no display)
    EXPECT_EQ(host_window_sdl_ops()->show_open_file_dialog("t", filters_, 2, &path), HostDialogResult::NotAvailable);
    // The caller's path is written only on Chosen; none of the four outcomes above touched it.
    EXPECT_EQ(path, "kept");
}

}  // namespace
