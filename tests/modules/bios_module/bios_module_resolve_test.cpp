// Resolving a BIOS file to a module with a scripted builder in a fixture
// toolchain folder: the profile and file checks that start nothing, the
// cache, the build command's compiler choice, the builder's exit codes, its
// output split into progress lines, and one build per run.
#include "core/hash/hash.h"
#include "modules/bios_backend.h"
#include "modules/bios_module.h"
#include "modules/bios_module_build.h"
#include "modules/bios_module_load.h"
#include "modules/overlay/overlay_cache_start.h"
#include "shell/scoped_env.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bios_module_resolve_test {

namespace fs = std::filesystem;

// Runs the resolver against a throwaway root folder that holds a generated BIOS image and a
// toolchain whose builder is a script. A test writes the script's behaviour into mode.txt, calls
// resolve, and then looks at the returned module, the reason, the captured output, the progress
// reports and the files the script leaves behind. A test profile registered for the generated
// image's CRC-32 lets it pass the profile check. The profile, the progress callback and the
// registry are process-wide, so SetUp sets them and TearDown clears them. The plain tests at the
// end check the profile table, the cache path and the command buffer on their own.
std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

struct Progress {
    float fraction;
    std::string text;
};
std::vector<Progress> g_progress;
void record_progress(void* user, float fraction, const char* text) {
    // The resolver must hand the user pointer back as it was registered; the address of g_progress
    // serves as the token.
    EXPECT_EQ(user, &g_progress);
    g_progress.push_back({fraction, text});
}

psx_bios_image g_builtin_image{};
CompiledModule g_builtin{};

class BiosModuleResolve : public ::testing::Test {
protected:
    void SetUp() override {
        g_builtin_image.image_id = "OPENBIOS";
        g_builtin_image.built_in = 1;
        g_builtin.image = &g_builtin_image;
        builtin_[0] = &g_builtin;
        list_ = {builtin_, 1};
        bios_backend_reset(&list_);
        // The process id and test name keep tests that run at the same time in separate folders,
        // and current_path makes the root absolute.
        root_ = fs::current_path() / ("bios_resolve_" + std::to_string(::getpid()) + "_" +
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left.
        fs::remove_all(root_);
        tc_ = root_ / "overlay_toolchain";
        fs::create_directories(tc_ / "python");
        fs::create_directories(tc_ / "tcc");
        // The script runs under the system's real interpreter, reached through the place where the
        // toolchain keeps its own.
        fs::create_symlink("/usr/bin/python3", tc_ / "python" / "python3");
        fs::copy_file(BIOS_FIXTURE_BUILDER, tc_ / "bios_module_build.py");
        // Left empty, like the tcc file: the tests rely on these files being there, not on what
        // they contain.
        write_text(tc_ / "kelvane-bios", "");
        write_text(tc_ / "tcc" / "tcc", "");
        mode("build");
        image_ = make_image("player.bin", 524288, 7);
        crc_ = file_crc(image_);
        // Must follow make_image, since the profile is tied to the CRC-32 of the bytes just
        // written.
        bios_module_set_test_profile("TESTBIOS", crc_);
        g_progress.clear();
        bios_module_set_progress_callback(record_progress, &g_progress);
        overlay_cache_start_reset_for_tests();
    }
    void TearDown() override {
        bios_module_set_progress_callback(nullptr, nullptr);
        bios_module_set_test_profile(nullptr, 0);
        overlay_cache_start_reset_for_tests();
        bios_backend_reset(nullptr);
        std::error_code ec;
        // The error_code overload does not throw, so a failed clean-up cannot fail a test that has
        // passed.
        fs::remove_all(root_, ec);
    }
    // The two building modes also pass the fixture's source, include folder and compiler,
    // separated by spaces. Other modes are written as given, so "exit 3" becomes the whole line.
    void mode(const std::string& m) {
        write_text(tc_ / "mode.txt", m == "build" || m == "build-no-newline"
                                         ? m + " " + BIOS_FIXTURE_SOURCE + " " + BIOS_FIXTURE_INCLUDE + " " +
                                               BIOS_FIXTURE_TCC + "\n"
                                         : m + "\n");
    }
    fs::path make_image(const char* name, size_t size, u32 seed) {
        std::string bytes(size, '\0');
        // Repeatable filler, where the cast keeps the low eight bits after the shift. With seed 7,
        // byte 0 is 0x00 and byte 1 is 0xBB. The same seed gives the same leading bytes whatever
        // the size, so longer.bin begins with all of player.bin.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
        write_text(root_ / name, bytes);
        return root_ / name;
    }
    static u32 file_crc(const fs::path& p) {
        const std::string b = read_text(p);
        return crc32(b.data(), b.size());
    }
    // Resolves the standard image unless another file is given. Each call replaces out_, so checks
    // on the output see the latest call only.
    const CompiledModule* resolve(int allow_build, std::string* reason, const fs::path& file = {}) {
        // Starts empty, so a reason read afterwards cannot be left over from an earlier call.
        char error[256] = {};
        const fs::path f = file.empty() ? image_ : file;
        testing::internal::CaptureStdout();
        const CompiledModule* m = bios_module_resolve(f.c_str(), root_.c_str(), allow_build, error, sizeof error);
        out_ = testing::internal::GetCapturedStdout();
        *reason = error;
        return m;
    }
    fs::path cache_path() const {
        char p[1400];
        // The path depends on the profile name and CRC-32 set in SetUp, so it names the file the
        // resolver should use for the standard image.
        EXPECT_EQ(bios_module_format_cache_path(root_.c_str(), "TESTBIOS", crc_, p, sizeof p), 1);
        return p;
    }
    // The script adds four bytes to runs.txt at each start, so 8 bytes mean two runs. A missing
    // file reads as empty text and gives 0.
    int runs() const { return static_cast<int>(read_text(tc_ / "runs.txt").size() / 4); }
    // One argument a line, from the script's latest run.
    std::vector<std::string> builder_args() const {
        std::vector<std::string> v;
        std::istringstream in(read_text(tc_ / "args.txt"));
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }

    const CompiledModule* builtin_[1] = {};
    BuiltinBiosModuleList list_{};
    fs::path root_, tc_, image_;
    u32 crc_ = 0;
    std::string out_;
};

TEST_F(BiosModuleResolve, FilesNoProfileMatchesStartNothing) {
    // Without the test profile only the shipped ones remain, and the generated image matches none
    // of them.
    bios_module_set_test_profile(nullptr, 0);
    std::string reason;
    EXPECT_EQ(resolve(1, &reason), nullptr);
    EXPECT_EQ(reason, "no shipped profile matches this image (size/CRC)");
    // A known CRC-32 at another size.
    const fs::path longer = make_image("longer.bin", 524288 + 4, 7);
    // The profile now matches the CRC-32 of the longer file, which leaves its size of 524,292
    // bytes as the only ground for refusal.
    bios_module_set_test_profile("TESTBIOS", file_crc(longer));
    EXPECT_EQ(resolve(1, &reason, longer), nullptr);
    EXPECT_EQ(reason, "no shipped profile matches this image (size/CRC)");
    EXPECT_EQ(bios_known_model_name(file_crc(longer), 524288 + 4), nullptr);
    EXPECT_EQ(runs(), 0);
    EXPECT_FALSE(fs::exists(root_ / "cache"));
}

TEST_F(BiosModuleResolve, UnreadableFilesAndMissingBuiltInHaveTheirReasons) {
    std::string reason;
    // One byte over 8 MiB. Too large, empty and absent files all share one reason.
    EXPECT_EQ(resolve(1, &reason, make_image("huge.bin", 8 * 1024 * 1024 + 1, 1)), nullptr);
    EXPECT_EQ(reason, "cannot read the BIOS file");
    EXPECT_EQ(resolve(1, &reason, make_image("empty.bin", 0, 1)), nullptr);
    EXPECT_EQ(reason, "cannot read the BIOS file");
    EXPECT_EQ(resolve(1, &reason, root_ / "absent.bin"), nullptr);
    EXPECT_EQ(reason, "cannot read the BIOS file");
    BuiltinBiosModuleList none{nullptr, 0};
    bios_backend_reset(&none);
    EXPECT_EQ(resolve(1, &reason), nullptr);
    EXPECT_EQ(reason, "no bundled backend (setup host)");
    // The toolchain files are all in place, so it is the missing built-in module that makes this
    // 0.
    EXPECT_EQ(bios_module_toolchain_ready(root_.c_str()), 0);
    EXPECT_EQ(runs(), 0);
}

TEST_F(BiosModuleResolve, NotBuiltYetWithoutBuildingCreatesNoFolder) {
    std::string reason;
    // With building forbidden and no cached file, the resolver must answer without touching the
    // disk; a cache folder here would mean it prepared a build anyway.
    EXPECT_EQ(resolve(0, &reason), nullptr);
    EXPECT_EQ(reason, "not built yet");
    EXPECT_FALSE(fs::exists(root_ / "cache"));
    EXPECT_EQ(runs(), 0);
}

TEST_F(BiosModuleResolve, BuildsOnceReportsProgressAndLoadsFromTheRegistryAfter) {
    EXPECT_EQ(bios_module_cache_present(image_.c_str(), root_.c_str()), 0);
    std::string reason;
    const CompiledModule* m = resolve(1, &reason);
    ASSERT_NE(m, nullptr) << reason << "\n" << out_;
    EXPECT_EQ(m->image->crc32, crc_);
    // Resolving registers the module but leaves the selection to the caller.
    EXPECT_EQ(bios_backend_selected(), nullptr);
    EXPECT_TRUE(fs::is_regular_file(cache_path()));
    EXPECT_EQ(bios_module_cache_present(image_.c_str(), root_.c_str()), 1);
    // The builder's output is echoed, after the command line.
    EXPECT_NE(out_.find("psx_bios_module: building TESTBIOS backend from " + image_.string() + " with "),
              std::string::npos)
        << out_;
    EXPECT_NE(out_.find("compile: tcc\n"), std::string::npos);
    // Six reports in rising order: index 1 carries the script's "dump: read" line, index 4 the
    // check of the built backend, and index 5 the end.
    const std::vector<float> fractions = {0.02f, 0.05f, 0.15f, 0.3f, 0.9f, 1.0f};
    ASSERT_EQ(g_progress.size(), fractions.size());
    for (size_t i = 0; i < fractions.size(); ++i) EXPECT_FLOAT_EQ(g_progress[i].fraction, fractions[i]) << i;
    EXPECT_EQ(g_progress[1].text, ("dump: read " + image_.string()).substr(0, 199)) << "a line is cut to 199";
    EXPECT_EQ(g_progress[2].text, "Recompiling your BIOS image\u2026");
    EXPECT_EQ(g_progress[5].text, "BIOS backend ready.");

    // The same pointer with the run count still at 1 shows that the registered module is reused.
    // The count of 2 is the built-in plus this one.
    EXPECT_EQ(resolve(1, &reason), m);
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(bios_backend_count(), 2u);

    // A later run: the cache holds the module.
    bios_backend_reset(&list_);
    // The reset dropped the registration and building is forbidden, so only the file in the cache
    // can supply the module.
    const CompiledModule* again = resolve(0, &reason);
    EXPECT_EQ(again, m);
    EXPECT_EQ(runs(), 1);
}

TEST_F(BiosModuleResolve, TruncatedCachedModuleIsRejectedDeletedAndRebuilt) {
    const fs::path cached = cache_path();
    fs::create_directories(cached.parent_path());
    // A hundred letters are no shared library, so the dynamic loader must refuse the file.
    write_text(cached, std::string(100, 'E'));
    // The loader's reason goes through a 256-byte buffer and the log line
    // through the 512-byte last message; both name the path in the build tree.
    dlerror();
    // The test makes the same failing dlopen call itself, because the loader's wording cannot be
    // written down in advance.
    ASSERT_EQ(dlopen(cached.c_str(), RTLD_NOW), nullptr);
    const std::string reason_text = ("dlopen failed (" + std::string(dlerror()) + ")").substr(0, 255);
    const std::string line = "cached module " + cached.string() + " rejected: " + reason_text + " (rebuilding)";
    std::string reason;
    EXPECT_EQ(resolve(0, &reason), nullptr);
    EXPECT_EQ(reason, "not built yet");
    EXPECT_NE(out_.find("psx_bios_module: " + line.substr(0, 511) + "\n"), std::string::npos) << out_;
    // The bad file is deleted even when building is forbidden, so the next attempt is not stopped
    // by it again.
    EXPECT_FALSE(fs::exists(cached));

    write_text(cached, std::string(100, 'E'));
    ASSERT_NE(resolve(1, &reason), nullptr) << reason;
    EXPECT_NE(out_.find("rejected"), std::string::npos);
    // Still 1 after two calls: the first one only rejected and deleted the file.
    EXPECT_EQ(runs(), 1);
    // More than the 100 bytes written above, so the build replaced the bad file.
    EXPECT_GT(fs::file_size(cached), 100u);
}

TEST_F(BiosModuleResolve, CompilerTxtGccGoesBeforeTccAndTccIsTheLastChoice) {
    // compiler.txt names an existing file (relative to the folder), tcc present.
    write_text(tc_ / "mygcc", "");
    // The trailing space and the CR LF must be trimmed; the path expected below ends in plain
    // "mygcc".
    write_text(tc_ / "compiler.txt", "mygcc \r\n");
    // The failing script still records its arguments but caches nothing, so the second resolve
    // below has to start the builder again.
    mode("exit 3");
    std::string reason;
    EXPECT_EQ(resolve(1, &reason), nullptr);
    std::vector<std::string> args = builder_args();
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], "--dump");
    // The compiler choice is the tail of the command, so the last four arguments are enough to
    // check it.
    EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
              (std::vector<std::string>{"--compiler", "gcc", "--gcc", (tc_ / "mygcc").string()}));
    EXPECT_NE(out_.find(" --compiler gcc --gcc \"" + (tc_ / "mygcc").string() + "\"\n"), std::string::npos) << out_;

    // compiler.txt names a missing file and PATH holds no compiler: tcc.
    write_text(tc_ / "compiler.txt", "/nonexistent/gcc\n");
    ScopedEnv env;
    // The folder is never created, so the search through PATH finds no compiler.
    env.set("PATH", (root_ / "empty_bin").string());
    // Repeats the reset from SetUp, so the second resolve does not depend on state kept from the
    // first one, made under the old PATH.
    overlay_cache_start_reset_for_tests();
    EXPECT_EQ(resolve(1, &reason), nullptr);
    args = builder_args();
    EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
              (std::vector<std::string>{"--compiler", "tcc", "--tcc", (tc_ / "tcc" / "tcc").string()}));
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 12),
              (std::vector<std::string>{"--dump", image_.string(), "--toolchain", tc_.string(), "--stem", "TESTBIOS",
                                        "--out", cache_path().string(), "--flavor", "2", "--arch-abi",
                                        "linux-x64"}));
}

TEST_F(BiosModuleResolve, BuilderFailuresGiveTheirReasonsAndLeaveNoModule) {
    std::string reason;
    mode("exit 3");
    EXPECT_EQ(resolve(1, &reason), nullptr);
    EXPECT_EQ(reason, "bios_module_build.py exited 3 (see log above)");
    EXPECT_NE(out_.find("dump: giving up\n"), std::string::npos);
    // This mode reports success but writes no module, so the resolver must look for the file and
    // not trust the exit code alone.
    mode("opcode");
    EXPECT_EQ(resolve(1, &reason), nullptr);
    EXPECT_EQ(reason, "builder reported success but wrote no module");
    // The "opcode 0x2F" line reached standard output but not the progress.
    EXPECT_NE(out_.find("opcode 0x2F"), std::string::npos);
    // g_progress is cleared only in SetUp, so this covers the reports of both runs so far.
    for (const Progress& p : g_progress) EXPECT_EQ(p.text.find("opcode"), std::string::npos) << p.text;
    // An interpreter that cannot be started.
    fs::remove(tc_ / "python" / "python3");
    write_text(tc_ / "python" / "python3", "not a program");
    // Without the execute permission the file cannot be started, which shows up as exit code -1.
    fs::permissions(tc_ / "python" / "python3", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(resolve(1, &reason), nullptr);
    EXPECT_EQ(reason, "bios_module_build.py exited -1 (see log above)");
    EXPECT_FALSE(fs::exists(cache_path()));
    // No toolchain at all.
    fs::remove(tc_ / "kelvane-bios");
    EXPECT_EQ(resolve(1, &reason), nullptr);
    EXPECT_EQ(reason, "no overlay toolchain beside the executable (or no compiler)");
    EXPECT_EQ(bios_module_toolchain_ready(root_.c_str()), 0);
}

TEST_F(BiosModuleResolve, OutputIsSplitIntoLinesOfAtMost1023Characters) {
    std::vector<std::string> texts;
    bios_module_set_progress_callback(
        [](void* user, float fraction, const char* text) {
            // Keeps only the reports with a negative fraction, which are the plain text lines;
            // reports that carry real progress are dropped. The lambda captures nothing, so it
            // converts to a function pointer, and the vector comes in through user.
            if (fraction < 0) static_cast<std::vector<std::string>*>(user)->push_back(text);
        },
        &texts);
    mode("long");
    std::string reason;
    EXPECT_EQ(resolve(1, &reason), nullptr);
    // Pieces from offsets 0, 1,023 and 2,046 (1,023, 1,023 and 954
    // characters), each handed on cut to 199 characters.
    std::string line;
    // The alphabet repeats every 26 characters, so the pieces can be told apart by their first
    // letter: offset 0 gives A, 1,023 gives J and 2,046 gives S.
    for (int i = 0; i < 3000; ++i) line += static_cast<char>('A' + i % 26);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], line.substr(0, 199));
    EXPECT_EQ(texts[1], line.substr(1023, 199));
    EXPECT_EQ(texts[2], line.substr(2046, 199));
    // Standard output gets all 3,000 characters in one piece; the splitting and cutting affect
    // only the progress reports.
    EXPECT_NE(out_.find(line), std::string::npos);
}

TEST_F(BiosModuleResolve, LastLineWithoutLineFeedReachesTheParser) {
    mode("build-no-newline");
    std::string reason;
    ASSERT_NE(resolve(1, &reason), nullptr) << reason;
    ASSERT_FALSE(g_progress.empty());
    // The closing report has to arrive even though no line feed ends the script's output.
    EXPECT_FLOAT_EQ(g_progress.back().fraction, 1.0f);
    EXPECT_EQ(g_progress.back().text, "BIOS backend ready.");
    EXPECT_EQ(g_progress[4].text, "Checking the built backend\u2026");
}

TEST(BiosModuleProfiles, ShippedModelsByCrcAndSize) {
    struct Case {
        u32 crc;
        u64 size;
        const char* model;
    };
    // The last two rows each change one thing in a valid pair, a size one byte larger and a CRC-32
    // one higher, and both must find nothing. CRC-32 and size therefore have to match together.
    const Case cases[] = {{0x37157331u, 524288, "SCPH-1001"}, {0xFF3EEB8Cu, 524288, "SCPH-5500"},
                          {0x8D8CB7E4u, 524288, "SCPH-5501"}, {0xD786F0B9u, 524288, "SCPH-5552"},
                          {0x37157331u, 524289, nullptr},     {0x37157332u, 524288, nullptr}};
    for (const Case& c : cases) {
        const char* got = bios_known_model_name(c.crc, c.size);
        if (c.model)
            EXPECT_STREQ(got, c.model);
        else
            EXPECT_EQ(got, nullptr);
    }
}

TEST(BiosModuleCachePath, FollowsTheLayoutAndItsLimits) {
    char p[1400];
    ASSERT_EQ(bios_module_format_cache_path("/r", "SCPH1001", 0x1234ABCDu, p, sizeof p), 1);
    // The CRC-32 appears as eight uppercase hexadecimal digits after the profile name.
    EXPECT_STREQ(p, "/r/cache/bios/linux-x64/bm2_0bea7895_f2/SCPH1001_1234ABCD.so");
    const size_t len = std::strlen(p);
    // The path has 60 characters, so a buffer of 60 leaves no room for the NUL and is refused,
    // while 61 is just enough.
    EXPECT_EQ(bios_module_format_cache_path("/r", "SCPH1001", 0x1234ABCDu, p, len), 0);
    EXPECT_EQ(bios_module_format_cache_path("/r", "SCPH1001", 0x1234ABCDu, p, len + 1), 1);
    EXPECT_EQ(bios_module_format_cache_path(nullptr, "S", 0, p, sizeof p), 0);
    EXPECT_EQ(bios_module_format_cache_path("/r", nullptr, 0, p, sizeof p), 0);
}

TEST(BiosModuleCommand, AppendsOnlyWhatFits) {
    // 6,144 bytes hold 6,143 characters and the NUL.
    std::string buffer(BIOS_BUILD_COMMAND_CAPACITY, 'x');
    buffer[BIOS_BUILD_COMMAND_CAPACITY - 2] = '\0';  // 6,142 characters
    // Two more characters would make 6,144, one too many. The append is refused as a whole, and
    // the length check below shows that not even the first character was kept.
    EXPECT_EQ(bios_module_append(buffer.data(), "ab"), 0);
    EXPECT_EQ(std::strlen(buffer.c_str()), BIOS_BUILD_COMMAND_CAPACITY - 2);
    // One character brings the text to 6,143, the most the buffer can hold.
    EXPECT_EQ(bios_module_append(buffer.data(), "a"), 1);
    EXPECT_EQ(std::strlen(buffer.c_str()), BIOS_BUILD_COMMAND_CAPACITY - 1);
    buffer[BIOS_BUILD_COMMAND_CAPACITY - 3] = '\0';  // 6,141 characters
    // The quotes count too: "a" needs three characters, which would give 6,144, while the empty
    // text needs two and ends at exactly 6,143.
    EXPECT_EQ(bios_module_append_quoted(buffer.data(), "a"), 0);
    EXPECT_EQ(bios_module_append_quoted(buffer.data(), ""), 1);
    // The last three bytes are the two quotes and the NUL, so the terminator sits in the buffer's
    // final byte.
    EXPECT_EQ(buffer.substr(BIOS_BUILD_COMMAND_CAPACITY - 3, 3), std::string("\"\"\0", 3));
}

}  // namespace bios_module_resolve_test
