/*
 * Checks how host keys are bound to actions: the built-in bindings, the [KeyMap] section that
 * replaces them, event and held-key matching, the display text, and the search for config.ini.
 * Most tests first fill the process-wide map through host_keymap, with null for the defaults or
 * with a file written to the temporary folder, and then query it by action. The fixture resets
 * that map between tests, and each new read within a test starts again from the defaults. Stderr
 * is captured where a file holds unknown key names.
 */
#include "host_input_fixture.h"

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Key events: key code, scancode.
struct Key {
    s32 key, scancode;
};
// Letter codes are the lower-case character. Function and keypad codes are 0x40000000 plus the
// scancode, so F7 is 0x40000000 + 64 = 0x40000040.
constexpr Key TAB{0x09, 43}, Q{0x71, 20}, W{0x77, 26}, T{0x74, 23}, F{0x66, 9}, F6{0x4000003F, 63}, F7{0x40000040, 64},
    F9{0x40000042, 66}, RETURN{0x0D, 40}, M{0x6D, 16}, KP_PLUS{0x40000057, 87}, KP_MINUS{0x40000056, 86},
    DEL{0x7F, 76};

class HostKeymap : public HostInputTest {
protected:
    // Passes the full path, so the search in host_keymap_find_config plays no part here.
    void load(const std::string& text) {
        write_file(dir_ / "config.ini", text);
        host_keymap((dir_ / "config.ini").c_str());
    }
    static int hits(int action, Key k, u32 mod = 0) { return host_keymap_match_event(action, k.key, k.scancode, mod); }
    // The '#' fill means a stray zero byte in a fresh buffer can't pass for the terminator. The
    // text is copied into the returned string before the buffer goes away.
    static std::string name(int action, size_t size = 32) {
        std::vector<char> buffer(size + 1, '#');
        return host_keymap_binding_name(action, buffer.data(), size);
    }
};

// Either the key code or the scancode is enough for a hit: code 0x2A with Tab's scancode still
// triggers turbo, and F7's code with scancode 0 still opens the menu. Modifiers must agree by
// group, left or right alike, while Num Lock and Caps Lock are ignored. An action number past the
// end gives 0.
TEST_F(HostKeymap, DefaultsWithoutAFile) {
    host_keymap(nullptr);
    const struct {
        const char* name;
        int action;
        Key key;
        u32 mod;
        int hit;
    } cases[] = {
        {"TabIsTurbo", HOST_ACTION_TURBO, TAB, 0, 1},
        {"F7OpensTheSaveMenu", HOST_ACTION_SAVE_STATE_MENU, F7, 0, 1},
        {"F6Scanlines", HOST_ACTION_SCANLINES, F6, 0, 1},
        {"F9TurboToggle", HOST_ACTION_TURBO_TOGGLE, F9, 0, 1},
        {"FShowsTheFrameRate", HOST_ACTION_DISPLAY_PERF, F, 0, 1},
        {"CtrlFIsNotTheFrameRate", HOST_ACTION_DISPLAY_PERF, F, HOST_KMOD_LCTRL, 0},
        {"CtrlFFullscreen", HOST_ACTION_FULLSCREEN, F, HOST_KMOD_RCTRL, 1},
        {"AltReturnFullscreen", HOST_ACTION_FULLSCREEN, RETURN, HOST_KMOD_LALT, 1},
        {"PlainReturnIsNotFullscreen", HOST_ACTION_FULLSCREEN, RETURN, 0, 0},
        {"CtrlMCaptureMark", HOST_ACTION_CAPTURE_MARK, M, HOST_KMOD_LCTRL, 1},
        {"KeypadPlusVolumeUp", HOST_ACTION_VOLUME_UP, KP_PLUS, 0, 1},
        {"KeypadMinusVolumeDown", HOST_ACTION_VOLUME_DOWN, KP_MINUS, 0, 1},
        {"ShiftF7MissesPlainF7", HOST_ACTION_SAVE_STATE_MENU, F7, HOST_KMOD_LSHIFT, 0},
        {"F7WithNumAndCapsLockHits", HOST_ACTION_SAVE_STATE_MENU, F7, HOST_KMOD_NUM | HOST_KMOD_CAPS, 1},
        {"ScancodeZeroMatchesByKeyCode", HOST_ACTION_SAVE_STATE_MENU, {F7.key, 0}, 0, 1},
        {"NegativeScancodeIsNotCompared", HOST_ACTION_SAVE_STATE_MENU, {Q.key, -1}, 0, 0},
        {"SameScancodeOtherLayoutKeyHits", HOST_ACTION_TURBO, {0x2A, TAB.scancode}, 0, 1},
        {"ActionAbove9", HOST_ACTION_COUNT, TAB, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(hits(c.action, c.key, c.mod), c.hit) << c.name;
    EXPECT_EQ(host_keymap_entry(HOST_ACTION_REWIND)->count, 0) << "Rewind has no key";
}

// A line for an action discards its default keys even when it names no usable key, and a second
// line for the same action replaces the first instead of adding to it. In the CRLF case
// "(unbound)" and the empty item add nothing, so q and W remain.
TEST_F(HostKeymap, SectionLinesReplaceTheDefaultsOfTheirAction) {
    const struct {
        const char* name;
        const char* file;
        int tab, q, w;
    } cases[] = {
        {"NoneUnbinds", "[KeyMap]\nTurbo = None\n", 0, 0, 0},
        {"EmptyValueUnbinds", "[KeyMap]\nTurbo =\n", 0, 0, 0},
        {"OnlyUnknownNamesUnbind", "[KeyMap]\nTurbo = Bogus\n", 0, 0, 0},
        {"QReplacesTab", "[KeyMap]\nTurbo = Q\n", 0, 1, 0},
        {"SectionAndKeyIgnoreCase", "[keymap]\nTURBO = Q\n", 0, 1, 0},
        {"LaterLineWins", "[KeyMap]\nTurbo = Q\nTurbo = W\n", 0, 0, 1},
        {"OtherSectionsDoNotCount", "[KeyMap]\nTurbo = Q\n[Video]\nTurbo = W\n", 0, 1, 0},
        {"LinesBeforeASectionDoNotCount", "Turbo = Q\n[General]\nTurbo = W\n", 1, 0, 0},
        {"IndentedWithCrLf", "  [KeyMap]\r\n\tTurbo = (unbound) , q ,, W\r\n", 0, 1, 1},
        {"CommentsAndLinesWithoutEquals", "[KeyMap]\n; Turbo = Q\n# Turbo = Q\nTurbo Q\n", 1, 0, 0},
    };
    for (const auto& c : cases) {
        // The unknown-name case prints a warning; its text is checked in the next test, so it is
        // dropped here. Each capture has to be ended before the next pass starts one, since gtest
        // allows one per stream.
        CaptureStderr();
        load(c.file);
        GetCapturedStderr();
        EXPECT_EQ(hits(HOST_ACTION_TURBO, TAB), c.tab) << c.name;
        EXPECT_EQ(hits(HOST_ACTION_TURBO, Q), c.q) << c.name;
        EXPECT_EQ(hits(HOST_ACTION_TURBO, W), c.w) << c.name;
        EXPECT_EQ(hits(HOST_ACTION_SAVE_STATE_MENU, F7), 1) << c.name << ": other actions keep their defaults";
    }
}

TEST_F(HostKeymap, ItemsModifiersAndUnknownNames) {
    CaptureStderr();
    load("[KeyMap]\n"
         "SaveStateMenu = Q, W, E, R, T\n"
         "Fullscreen = ctrl+Alt+Delete\n"
         "Scanlines = Bogus, Shift+, F6\n");
    // The exact comparison also shows that "Shift+" without a key and the surplus fifth item are
    // dropped silently.
    EXPECT_EQ(GetCapturedStderr(), "host_keymap: unknown key 'Bogus'\n");

    // An action holds at most four bindings; Q, W, E and R fill them and T finds no room.
    EXPECT_EQ(host_keymap_entry(HOST_ACTION_SAVE_STATE_MENU)->count, 4);
    EXPECT_EQ(hits(HOST_ACTION_SAVE_STATE_MENU, T), 0) << "a fifth binding is dropped";
    EXPECT_EQ(hits(HOST_ACTION_SAVE_STATE_MENU, Q), 1);

    // "Ctrl" and "Alt" accept the left key, the right key or both, but a missing group or an extra
    // Shift makes the event miss.
    EXPECT_EQ(hits(HOST_ACTION_FULLSCREEN, DEL, HOST_KMOD_LCTRL | HOST_KMOD_RALT), 1);
    EXPECT_EQ(hits(HOST_ACTION_FULLSCREEN, DEL, HOST_KMOD_CTRL | HOST_KMOD_ALT), 1);
    EXPECT_EQ(hits(HOST_ACTION_FULLSCREEN, DEL, HOST_KMOD_LCTRL), 0);
    EXPECT_EQ(hits(HOST_ACTION_FULLSCREEN, DEL, HOST_KMOD_LCTRL | HOST_KMOD_LALT | HOST_KMOD_LSHIFT), 0);
    EXPECT_EQ(hits(HOST_ACTION_FULLSCREEN, RETURN, HOST_KMOD_LALT), 0) << "the defaults are gone";

    EXPECT_EQ(host_keymap_entry(HOST_ACTION_SCANLINES)->count, 1) << "the rest of the line still counts";
    EXPECT_EQ(hits(HOST_ACTION_SCANLINES, F6), 1);
}

// The key array is indexed by scancode, and key codes play no part. Lock keys are ignored as in
// event matching, an extra Shift defeats the binding, and a null array counts as nothing held.
TEST_F(HostKeymap, HeldLooksAtTheScancodeAndTheModifierGroups) {
    host_keymap(nullptr);
    u8 keys[HOST_NUM_SCANCODES] = {};
    keys[TAB.scancode] = 1;
    EXPECT_EQ(host_keymap_held(HOST_ACTION_TURBO, keys, HOST_KMOD_NUM), 1);
    EXPECT_EQ(host_keymap_held(HOST_ACTION_TURBO, keys, HOST_KMOD_RSHIFT), 0);
    EXPECT_EQ(host_keymap_held(HOST_ACTION_TURBO, nullptr, 0), 0);
    EXPECT_EQ(host_keymap_held(HOST_ACTION_DISPLAY_PERF, keys, 0), 0);
}

TEST_F(HostKeymap, DisplayTextOfTheFirstBinding) {
    // Before any read the save menu already answers with its default key, while turbo has no text
    // yet.
    EXPECT_EQ(name(HOST_ACTION_SAVE_STATE_MENU), "F7") << "before the map is read";
    EXPECT_EQ(name(HOST_ACTION_TURBO), "");
    // Turbo lists Shift before Alt and has a second key, which shows that the text uses a fixed
    // modifier order and the first binding alone.
    load("[KeyMap]\nCaptureMark = Ctrl+'\nTurbo = shift+alt+/, Q\nRewind = (unbound)\n");
    const struct {
        const char* name;
        int action;
        size_t size;
        const char* text;
    } cases[] = {
        {"Apostrophe", HOST_ACTION_CAPTURE_MARK, 32, "Ctrl+APOS"},
        {"KeypadPlus", HOST_ACTION_VOLUME_UP, 32, "KEYPAD +"},
        {"ModifiersInFixedOrder", HOST_ACTION_TURBO, 32, "Alt+Shift+SLASH"},
        {"DefaultAltReturn", HOST_ACTION_FULLSCREEN, 32, "Alt+RETURN"},
        {"NameCutToTheBuffer", HOST_ACTION_VOLUME_UP, 5, "KEYP"},
        {"PrefixFillsTheBuffer", HOST_ACTION_CAPTURE_MARK, 6, "Ctrl+"},
        {"NoBinding", HOST_ACTION_REWIND, 32, ""},
        {"ActionAbove9", HOST_ACTION_COUNT, 32, ""},
    };
    // The size includes the terminator: with 5 bytes "KEYPAD +" is cut to "KEYP", and with 6 bytes
    // "Ctrl+" leaves no room for the key name.
    for (const auto& c : cases) EXPECT_EQ(name(c.action, c.size), c.text) << c.name;
    EXPECT_STREQ(host_keymap_binding_name(HOST_ACTION_TURBO, nullptr, 32), "");

    // Once a map has been read, an unbound save menu gives empty text instead of falling back to
    // F7.
    load("[KeyMap]\nSaveStateMenu = None\n");
    EXPECT_EQ(name(HOST_ACTION_SAVE_STATE_MENU), "") << "explicitly unbound";
}

TEST_F(HostKeymap, ConfigFileBesideTheExecutableThenInTheWorkingFolder) {
    const fs::path work = dir_ / "work";
    fs::create_directory(work);
    // The working folder belongs to the whole process and is about to move inside the temporary
    // folder, which TearDown deletes, so it is put back at the end.
    const fs::path cwd = fs::current_path();
    fs::current_path(work);
    EXPECT_EQ(host_keymap_find_config("kelvane"), "");
    // An empty file is enough, as the search looks for a regular file and not for content. A hit
    // in the working folder comes back as the bare relative name.
    write_file(work / "config.ini", "");
    EXPECT_EQ(host_keymap_find_config("kelvane"), "config.ini");
    fs::create_directory(dir_ / "config.ini");
    EXPECT_EQ(host_keymap_find_config("kelvane"), "config.ini") << "a folder at the name is no file";
    // The folder has to go first, because a file can't be created under the same name. After that
    // the executable's folder wins over the working folder.
    fs::remove(dir_ / "config.ini");
    write_file(dir_ / "config.ini", "");
    EXPECT_EQ(host_keymap_find_config("kelvane"), (dir_ / "config.ini").string());
    fs::current_path(cwd);

    EXPECT_EQ(host_keymap_iequals("KeyMap", "keymap"), 1);
    EXPECT_EQ(host_keymap_iequals("KeyMap", nullptr), 0);
}

}  // namespace
