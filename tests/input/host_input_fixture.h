// Fixture of the host-input tests: both scripted host doubles installed, every
// input table at its start state, the port settings empty, and the
// executable's folder pointed at a fresh temporary folder.
#pragma once

#include "input/gamepad_slots.h"
#include "input/host_keymap.h"
#include "input/input_mapping.h"
#include "input/keybinds.h"
#include "input/mod_input.h"
#include "input/mouse_policy.h"
#include "platform/host_input_double.h"
#include "platform/host_window_double.h"
#include "shell/launcher/port_settings.h"
#include "shell/startup/startup_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Tests derive from this class, and gtest runs SetUp before and TearDown after each one, so
// process-wide input tables don't leak from test to test.
class HostInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // rather than a pointer to a literal.
        char tmpl[] = "/tmp/kelvane_input_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        shell_exe_dir_set_for_tests(dir_);
        host_ = &host_input_double_install();
        clock_ = &host_window_double_install();
        keybinds_reset();
        input_mapping_reset();
        input_slots_reset();
        host_keymap_reset();
        mod_input_reset();
        input_mouse_reset();
        port_settings.entries.clear();
    }
    void TearDown() override {
        mod_input_reset();
        input_mouse_reset();
        // Runs while the host input double is still installed, so the closing goes to the double.
        input_close_controllers();
        input_slots_reset();
        host_input_double_uninstall();
        host_window_double_uninstall();
        shell_exe_dir_set_for_tests({});
        port_settings.entries.clear();
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A missing file reads as an empty string, so tests that care check existence separately.
    static std::string read_file(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Replaces existing content; the temporary stream closes at the end of the statement, so the
    // text can be read back at once.
    static void write_file(const std::filesystem::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    // Blank lines are kept, but a final newline adds no empty last line: "a\n\nb\n" gives "a", "",
    // "b".
    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
        if (start < text.size()) lines.push_back(text.substr(start));
        return lines;
    }

    std::filesystem::path dir_;
    HostInputDouble* host_ = nullptr;
    HostWindowDouble* clock_ = nullptr;  // ticks_ms is the tick clock
};
