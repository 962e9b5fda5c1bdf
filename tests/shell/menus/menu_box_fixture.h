// Fixture of the menu tests: the host doubles (HostInputTest), a game window
// named "Game", the port file loaded from the test's folder, and readers of
// the boxes shown and of the port file on disk.
#pragma once

#include "input/host_input_fixture.h"
#include "shell/host/host_state.h"
#include "shell/launcher/port_settings.h"

#include <string>
#include <vector>

class MenuBoxTest : public HostInputTest {
protected:
    void SetUp() override {
        HostInputTest::SetUp();
        ASSERT_TRUE(host_video_init());
        shell_host().window = host_create_window("Game", 640, 480, HOST_WINDOW_RESIZABLE);
        shell_load_kv_file(port_settings, dir_ / PORT_FILE_NAME);
    }
    void TearDown() override {
        shell_host_reset_for_tests();
        shell_port_settings_reset();
        HostInputTest::TearDown();
    }

    // The boxes shown so far, by title.
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const HostWindowDoubleMessageBox& b : clock_->message_boxes) out.push_back(b.title);
        return out;
    }
    std::string port_file() const { return read_file(dir_ / PORT_FILE_NAME); }
    static bool has_line(const std::string& file, const std::string& line) {
        return ("\n" + file).find("\n" + line + "\n") != std::string::npos;
    }
};
