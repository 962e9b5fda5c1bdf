// The two settings files beside the executable as a start-up meets them.
#include "host_input_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Rows are counted from 0 in the order up, down, left, right, cross; the mapping and the key
// bindings share this index.
constexpr int ROW_CROSS = 4;

class InputFiles : public HostInputTest {
protected:
    // One call handles both settings files. The returned stdout carries the [Keybinds] notices
    // that tell a first run from a later one.
    std::string start() {
        CaptureStdout();
        input_load_mapping("kelvane");
        return GetCapturedStdout();
    }
    // Changes the first occurrence. ASSERT_NE needs a void function and leaves just this helper,
    // so the calling test carries on after a failure.
    static void replace(std::string& text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    }
};

// The first start writes the defaults, the test edits one row in each file, and the second start
// must pick up both edits without writing again.
TEST_F(InputFiles, FirstRunCreatesBothFilesAndTheSecondLoadsThem) {
    const std::string first = start();
    ASSERT_TRUE(fs::is_regular_file(dir_ / "input.ini"));
    ASSERT_TRUE(fs::is_regular_file(dir_ / "keybinds.ini"));
    EXPECT_NE(first.find("[Keybinds] Wrote"), std::string::npos);
    EXPECT_EQ(read_file(dir_ / "input.ini"), input_default_mapping_file());

    std::string mapping = read_file(dir_ / "input.ini");
    replace(mapping, "cross = a\n", "cross = b\n");
    write_file(dir_ / "input.ini", mapping);
    std::string binds = read_file(dir_ / "keybinds.ini");
    replace(binds, "cross     = X\n", "cross     = C\n");
    write_file(dir_ / "keybinds.ini", binds);

    // Clears the keys left by the first start, so the C found below must come from the edited
    // file.
    keybinds_reset();
    const std::string second = start();
    EXPECT_NE(second.find("[Keybinds] Loaded " + (dir_ / "keybinds.ini").string()), std::string::npos);
    EXPECT_EQ(second.find("Wrote"), std::string::npos);
    EXPECT_EQ(input_default_mapping().rows[ROW_CROSS].sources, (std::vector<InputSource>{{INPUT_SOURCE_BUTTON, 1}}));
    EXPECT_EQ(keybinds_get_primary(1, ROW_CROSS), 6);  // C
    EXPECT_EQ(read_file(dir_ / "input.ini"), mapping) << "an existing file is never rewritten";
}

TEST_F(InputFiles, EntryThatCannotBeReadIsLeftAloneAndBuiltInsApply) {
    // Tests run as root, so permissions cannot make a file unreadable; a
    // folder standing at the name can't be read as the file either.
    for (const char* name : {"input.ini", "keybinds.ini"}) {
        fs::create_directory(dir_ / name);
        // The file inside would be lost if loading replaced or emptied the folder, so its text is
        // checked afterwards.
        write_file(dir_ / name / "keep", "mine");
    }
    // Moves cross off its default to button 3, so finding button 0 after the start proves that
    // loading restored the built-in rows.
    input_mapping_set_row(&input_default_mapping(), "cross", "y");
    // Stdout and stderr are captured separately, so start() can run its own capture inside this
    // one. The failure notice must appear on stderr and no [Keybinds] line on stdout.
    CaptureStderr();
    const std::string out = start();
    const std::string err = GetCapturedStderr();

    for (const char* name : {"input.ini", "keybinds.ini"}) {
        EXPECT_TRUE(fs::is_directory(dir_ / name)) << name;
        EXPECT_EQ(read_file(dir_ / name / "keep"), "mine") << name;
    }
    EXPECT_EQ(out.find("[Keybinds]"), std::string::npos) << out;
    EXPECT_NE(err.find("[Keybinds] Cannot read " + (dir_ / "keybinds.ini").string()), std::string::npos) << err;
    EXPECT_EQ(input_default_mapping().rows[ROW_CROSS].sources, (std::vector<InputSource>{{INPUT_SOURCE_BUTTON, 0}}));
    // 27 is the key code of X, the default for cross.
    EXPECT_EQ(keybinds_get_primary(1, ROW_CROSS), 27);
}

}  // namespace
