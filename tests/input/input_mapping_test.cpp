/*
 * Checks how controller sources are parsed and how input.ini turns them into one default mapping
 * plus optional mappings per controller GUID. The parser is tested alone first; the other tests
 * write a file, run the same load as a start-up and inspect the resulting rows and deadzone. Port
 * settings come last, applied by a separate call on top of mappings that are already loaded. The
 * tables are process-wide, and a repeated load in one test starts from the defaults again.
 */
#include "host_input_fixture.h"

namespace input_mapping_test {
namespace {

namespace fs = std::filesystem;
using Sources = std::vector<InputSource>;

constexpr u32 B = INPUT_SOURCE_BUTTON, POS = INPUT_SOURCE_AXIS_POSITIVE, NEG = INPUT_SOURCE_AXIS_NEGATIVE;
// Positions in the mapping's row list, which has the same order as the default file: up is 0,
// cross 4 and l2 10.
constexpr int ROW_CROSS = 4, ROW_CIRCLE = 5, ROW_SQUARE = 6, ROW_L2 = 10;
// Kept in lower case; one test writes the section name in upper case to show that the lookup
// ignores case.
constexpr const char* GUID = "0300abcd00000000000000000000ffff";

// Items are split at commas, trimmed and matched without regard to case; empty or unknown ones add
// nothing. One trailing sign is taken off as the direction, so "lefty-" is axis 1 negative, while
// "lefty" alone gives no source. A name that already has a direction, such as "rsright", keeps it
// whatever sign follows.
TEST(InputSourceSyntax, ParsesNamesSignsAndAliases) {
    const struct {
        const char* text;
        Sources sources;
    } cases[] = {
        {"a", {{B, 0}}},
        {"A+", {{B, 0}}},  // a sign on a button changes nothing
        {"DPUP", {{B, 11}}},
        {"view", {{B, 4}}},
        {"lb", {{B, 9}}},
        {"dpadright", {{B, 14}}},
        {"lefttrigger", {{POS, 4}}},
        {"lefttrigger+", {{POS, 4}}},
        {"lefttrigger-", {{NEG, 4}}},  // never active: a trigger does not go below 0
        {"rt", {{POS, 5}}},
        {"lefty", {}},  // a stick axis needs its direction
        {"lefty-", {{NEG, 1}}},
        {"rightx+", {{POS, 2}}},
        {"lsup", {{NEG, 1}}},
        {"rsright-", {{POS, 2}}},  // the name carries the direction
        {"misc1", {{B, 15}}},      // names the platform knows
        {"paddle4", {{B, 19}}},
        {"+", {}},
        {"x-+", {}},  // a sign counts only after a letter, digit or underscore
        {"none", {}},
        {"bogus", {}},
        {" a , ,B ", {{B, 0}, {B, 1}}},
        {"disabled, dpdown, leftx-", {{B, 12}, {NEG, 0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(input_parse_sources(c.text), c.sources) << '"' << c.text << '"';
}

class InputMappingFile : public HostInputTest {
protected:
    // Goes through the full start-up load, which also handles keybinds.ini and prints its notices,
    // so stdout is swallowed.
    void load(const std::string& text) {
        write_file(dir_ / "input.ini", text);
        testing::internal::CaptureStdout();
        input_load_mapping("kelvane");
        testing::internal::GetCapturedStdout();
    }
    static const Sources& row(const InputMapping* m, int index) { return m->rows[index].sources; }
};

// Order in the file matters: [mapping] sets cross to b before the controller's section begins, so
// the controller's copy starts with b. Text after ; or # is cut from a value, and the unknown row
// and the [other] section have no effect.
TEST_F(InputMappingFile, SectionsRowsAndPerControllerMappings) {
    load("[controller]\n"
         "device = 7\n"
         "[mapping]\n"
         "cross = b   ; the east button\n"
         "Circle = y # upper-case key\n"
         "bogus = a\n"
         "[Mapping.0300ABCD00000000000000000000FFFF]\n"
         "square = a, lefttrigger\n"
         "ls_up = lefty\n"
         "[other]\n"
         "square = guide\n");
    const InputMapping& d = input_default_mapping();
    EXPECT_EQ(row(&d, ROW_CROSS), (Sources{{B, 1}}));
    EXPECT_EQ(row(&d, ROW_CIRCLE), (Sources{{B, 3}}));
    EXPECT_EQ(row(&d, ROW_SQUARE), (Sources{{B, 2}})) << "rows left out keep their default";

    // input_guid_mapping returns null when a controller has no mapping of its own;
    // input_mapping_for_guid falls back to the default instead.
    const InputMapping* own = input_guid_mapping(GUID);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(input_mapping_for_guid(GUID), own);
    EXPECT_EQ(row(own, ROW_CROSS), (Sources{{B, 1}})) << "a copy of the default at that moment";
    EXPECT_EQ(row(own, ROW_SQUARE), (Sources{{B, 0}, {POS, 4}}));
    // Row 16 is ls_up. Its value "lefty" lacks a direction, so the row ends up empty instead of
    // keeping lefty-.
    EXPECT_TRUE(row(own, 16).empty()) << "a value naming no source empties the row";
    EXPECT_EQ(input_mapping_for_guid("ffff0000000000000000000000000000"), &d);
    EXPECT_EQ(input_mapping_for_guid(""), &d);
}

// Switching off wins over rows that follow it: the controller's section sets cross to x afterwards
// and is still empty. An unrecognised word leaves the earlier setting in force, so "off" then
// "maybe" stays off, while "YES" turns it back on.
TEST_F(InputMappingFile, EnabledOffEmptiesEveryMappingAndOtherWordsChangeNothing) {
    load("[controller]\nenabled = off\n[mapping.0300abcd00000000000000000000ffff]\ncross = x\n");
    for (const InputMapping* m : {&input_default_mapping(), input_guid_mapping(GUID)}) {
        ASSERT_NE(m, nullptr);
        for (const InputMappingRow& r : m->rows) EXPECT_TRUE(r.sources.empty()) << r.name;
    }
    load("[controller]\nenabled = off\nenabled = maybe\n");
    EXPECT_TRUE(row(&input_default_mapping(), ROW_CROSS).empty());
    load("[controller]\nenabled = off\nenabled = YES\n");
    EXPECT_EQ(row(&input_default_mapping(), ROW_CROSS), (Sources{{B, 0}}));
}

// Text without leading digits gives 0, not the default 3277. Values end up between 0 and 32767, so
// 99999 becomes 32767 and -5 becomes 0.
TEST_F(InputMappingFile, DeadzoneIsReadAsLeadingDigitsAndClamped) {
    const struct {
        const char* value;
        s32 deadzone;
    } cases[] = {{"99999", 32767}, {"-5", 0}, {"abc", 0}, {"1200abc", 1200}, {" 4000", 4000}};
    for (const auto& c : cases) {
        load(std::string("[controller]\ndeadzone = ") + c.value + "\n");
        EXPECT_EQ(input_global_deadzone(), c.deadzone) << c.value;
    }
}

TEST_F(InputMappingFile, DefaultFileLineByLine) {
    testing::internal::CaptureStdout();
    // The temporary folder has no input.ini yet, so this load writes the default file that is read
    // next.
    input_load_mapping("kelvane");
    testing::internal::GetCapturedStdout();
    const std::string text = read_file(dir_ / "input.ini");
    const std::vector<std::string> expected = {
        "; Kelvane input mapping. PSX buttons are active when any listed source is pressed.",
        "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,",
        "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),",
        "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.",
        "; Axis capture may append +/\u2212; both forms are accepted. PSX slots are digital.",
        "; Optional per-device overrides: [mapping.<sdl-guid>].",
        "",
        "[controller]",
        "enabled = true",
        "device = 0",
        "deadzone = 3277",
        "",
        "[mapping]",
        "up = dpup",
        "down = dpdown",
        "left = dpleft",
        "right = dpright",
        "cross = a",
        "circle = b",
        "square = x",
        "triangle = y",
        "l1 = leftshoulder",
        "r1 = rightshoulder",
        "l2 = lefttrigger",
        "r2 = righttrigger",
        "l3 = leftstick",
        "r3 = rightstick",
        "start = start",
        "select = back",
        "ls_up = lefty-",
        "ls_down = lefty+",
        "ls_left = leftx-",
        "ls_right = leftx+",
        "rs_up = righty-",
        "rs_down = righty+",
        "rs_left = rightx-",
        "rs_right = rightx+",
    };
    EXPECT_EQ(lines_of(text), expected);
    // Splitting into lines hides whether the last line ends in a newline, so the byte count and
    // the final character are checked too.
    EXPECT_EQ(text.size(), 870u);
    EXPECT_EQ(text.back(), '\n');

    // Reading it back changes nothing.
    input_mapping_reset();
    load(text);
    EXPECT_EQ(row(&input_default_mapping(), ROW_L2), (Sources{{POS, 4}}));
    EXPECT_EQ(input_global_deadzone(), 3277);
}

TEST_F(InputMappingFile, PortSettingsOverrideRowsPerController) {
    // An empty file leaves the built-in rows, so any change seen below comes from the port
    // settings.
    load("");
    port_settings.entries = {
        {std::string("map.") + GUID + ".cross", "y"},
        {std::string("map.") + GUID + ".Cross", "x"},  // row names are exact
        {"map.nodot", "a"},
        {"mapx.abc.cross", "a"},
    };
    // Keys have the form map.<guid>.<row>. The first entry gives the controller its own mapping
    // with cross on y; the later "Cross" entry doesn't override it because of its capital. A key
    // without a second dot or with another prefix is skipped, so "abc" gets no mapping.
    input_apply_port_mapping_overrides();
    const InputMapping* own = input_guid_mapping(GUID);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(row(own, ROW_CROSS), (Sources{{B, 3}}));
    // The override changes the controller's copy and leaves the default mapping on button 0.
    EXPECT_EQ(row(&input_default_mapping(), ROW_CROSS), (Sources{{B, 0}}));
    EXPECT_EQ(input_guid_mapping("abc"), nullptr);
}

}  // namespace
}  // namespace input_mapping_test
