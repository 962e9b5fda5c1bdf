// The emulation thread's half of the debug server: the command table, request
// ids and names, the member readers, the reply writer's limits, and a fuzzer
// that feeds mutated request lines for every row of the table.
#include "core/gte/gte_view.h"
#include "diag/rings/capture_mark.h"
#include "diag/commands/device_commands.h"
#include "diag/commands/dbg_commands.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/present_image_ring.h"
#include "framegen/render_pass_diag.h"
#include "gl/gl_options.h"
#include "gpu/ws_backdrop.h"
#include "modules/datashard/datashard.h"
#include "modules/overlay/overlay_loader.h"

#include "fuzz_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>

namespace dbg_dispatch_test {
namespace {

// Hands request lines straight to dbg_dispatch_line on the test's own thread, with no socket or
// pump between, and compares the text that dbg_reply_text gives back. Tests of the reply writer
// run their own handlers through dbg_run_handler instead. The fuzzer builds a request from a table
// row, random members and byte changes, and puts the reply through JsonCheck. Commands change
// settings of the whole process, so the fuzzer works in its own folder and puts settings back
// before it returns.
std::string run(const std::string& line) {
    dbg_dispatch_line(line.c_str());
    return dbg_reply_text(nullptr);
}

// A JSON value's syntax, enough to tell valid lines from broken ones.
struct JsonCheck {
    // The cursor all methods share. It needs NUL-terminated text that outlives the check, and a
    // method that fails leaves it where it stopped, so a failed check can't be resumed.
    const char* p;
    // Returns true even when nothing was skipped, so that value() can chain it with && between the
    // parts of a member.
    bool ws() {
        while (*p == ' ' || *p == '\t') ++p;
        return true;
    }
    // Starts on the opening quote and leaves p just behind the closing one.
    bool string() {
        if (*p != '"') return false;
        for (++p; *p != '"'; ++p) {
            // The terminating NUL is below 0x20 too, so an unclosed string fails here instead of
            // running past the end. Without the cast, bytes from 0x80 up would be negative where
            // char is signed and would be refused.
            if (static_cast<unsigned char>(*p) < 0x20) return false;
            if (*p == '\\') {
                ++p;
                if (!*p || !std::strchr("\"\\/bfnrtu", *p)) return false;
            }
        }
        ++p;
        return true;
    }
    // Accepts a run of number characters without checking their order; an empty run fails, which
    // is how value() refuses unknown words.
    bool number() {
        const char* start = p;
        if (*p == '-') ++p;
        while ((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E' || *p == '+' || *p == '-') ++p;
        return p != start;
    }
    // Recursive descent: a container calls value() for each element and p ends just behind the
    // value. For {"a":[1,2]} the outer call reads the key and colon, the inner one the array, and
    // the outer one then finds the closing brace.
    bool value() {
        ws();
        if (*p == '{' || *p == '[') {
            const char close = *p == '{' ? '}' : ']';
            const bool object = *p == '{';
            ++p;
            ws();
            // An empty container has to be accepted before the loop, which demands at least one
            // element.
            if (*p == close) return ++p, true;
            for (;;) {
                // The order of the && chain is the grammar of a member: space, key, space, colon.
                // Arrays skip it because object is false.
                if (object && !(ws() && string() && ws() && *p++ == ':')) return false;
                if (!value()) return false;
                ws();
                // A comma demands another element, so [1,] fails: number() finds an empty run at
                // the bracket.
                if (*p == ',') {
                    ++p;
                    continue;
                }
                return *p++ == close;
            }
        }
        if (*p == '"') return string();
        for (const char* word : {"true", "false", "null"})
            if (std::strncmp(p, word, std::strlen(word)) == 0) return p += std::strlen(word), true;
        return number();
    }
};

// A reply is a sequence of JSON values; a value may be written in pieces,
// one line each, the line feeds counting as white space.
bool reply_is_json_lines(const std::string& reply) {
    // An empty reply passes, since a request may get no bytes at all; any other must end its last
    // line.
    if (!reply.empty() && reply.back() != '\n') return false;
    std::string joined = reply;
    for (char& c : joined)
        if (c == '\n') c = ' ';
    JsonCheck c{joined.c_str()};
    // A value that passes has moved p by at least one character, so the loop ends at the NUL or at
    // the first broken value.
    for (;;) {
        c.ws();
        if (*c.p == '\0') return true;
        if (!c.value()) return false;
    }
}

TEST(DbgCommandTable, HoldsEveryNameOnceInItsOrder) {
    std::set<std::string> names;
    int rows = 0;
    // The table ends at a row whose name is null. A name held twice would still count as a row but
    // enter the set once, so the two sizes checked below would differ.
    for (const DebugCommand* c = dbg_command_table; c->name; ++c, ++rows) names.insert(c->name);
    EXPECT_EQ(rows, DBG_COMMAND_COUNT);
    EXPECT_EQ(names.size(), static_cast<size_t>(DBG_COMMAND_COUNT));
    // Fixed positions spread over the table: a row inserted or removed shifts the anchors behind
    // it, and the first one to fail shows roughly where.
    const struct {
        int row;
        const char* name;
    } anchors[] = {{0, "phase_profile"}, {10, "ping"},          {12, "parity_dump"}, {24, "frame"},
                   {30, "read_ram"},     {31, "dump_ram"},      {32, "write_ram"},   {33, "gpu_state"},
                   {185, "watch"},       {211, "wtrace_clear"}, {299, "quit"},       {355, "overlay_rescan"}};
    for (const auto& a : anchors) EXPECT_STREQ(dbg_command_table[a.row].name, a.name) << "row " << a.row;
    // Two names share one handler, so the same request under either name must give the same text.
    EXPECT_EQ(dbg_command_find("dump_ram")->handler, dbg_command_find("read_ram")->handler);
    EXPECT_EQ(run("{\"cmd\":\"dump_ram\",\"id\":1,\"addr\":\"0x80000000\",\"len\":4}"),
              run("{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"0x80000000\",\"len\":4}"));
}

// Ids may be quoted, decimal, hexadecimal or negative; one that is no number reads as 0, and one
// too large stops at 2147483647. A line that isn't JSON is taken as a bare command name, its
// trailing spaces ignored.
TEST(DbgDispatch, IdsNamesAndUnknownCommands) {
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"{\"cmd\":\"frame\",\"id\":\"7\"}", "{\"id\":7,\"ok\":true,\"frame\":"},
        {"{\"cmd\":\"frame\",\"id\":0x10}", "{\"id\":16,\"ok\":true,\"frame\":"},
        {"{\"cmd\":\"frame\",\"id\":\"x\"}", "{\"id\":0,\"ok\":true,\"frame\":"},
        {"{\"cmd\":\"frame\",\"id\":-3}", "{\"id\":-3,\"ok\":true,\"frame\":"},
        {"{\"cmd\":\"frame\",\"id\":99999999999999999999}", "{\"id\":2147483647,\"ok\":true,\"frame\":"},
        {"{\"id\":5}", "{\"id\":5,\"ok\":false,\"error\":\"unknown command\"}\n"},
        {"{\"cmd\":42}", "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n"},
        {"frame  ", "{\"id\":0,\"ok\":true,\"frame\":"},
    };
    // rfind from position 0 tests for a prefix, which leaves the frame number free to vary.
    for (const auto& c : cases) EXPECT_EQ(run(c.line).rfind(c.reply, 0), 0u) << c.line;
    // An over-long name must end in the ordinary error reply and not match a row.
    const std::string seventy(70, 'f');
    EXPECT_EQ(run("{\"cmd\":\"" + seventy + "\"}"), "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n");
    EXPECT_EQ(run(""), "");
}

// A bare non-negative integer comes back rewritten in hexadecimal, 12 as 0xC, while quoted,
// negative and fractional values keep their text. The 25-digit number stops at the largest
// unsigned 64-bit value.
TEST(DbgJsonField, QuotedBareAndRewrittenValues) {
    const char* line = "{\"a\":\"x y\",\"b\":12,\"c\":-12,\"d\":12.5,\"e\":1234567890123456789012345,\"f\": \"0x1F\"}";
    const struct {
        const char* key;
        const char* value;
    } cases[] = {{"a", "x y"}, {"b", "0xC"}, {"c", "-12"}, {"d", "12.5"}, {"e", "0xFFFFFFFFFFFFFFFF"}, {"f", "0x1F"}};
    for (const auto& c : cases) {
        // The filler shows up in the comparison if the reader returns success without writing.
        char out[64] = "untouched";
        ASSERT_NE(dbg_json_field(line, c.key, out, sizeof out), nullptr) << c.key;
        EXPECT_STREQ(out, c.value) << c.key;
    }
    // Three characters and the NUL fill these four bytes exactly. With a size of 3 in the second
    // call, 0xC is cut to 0x and still terminated.
    char small[4];
    EXPECT_STREQ(dbg_json_field(line, "a", small, sizeof small), "x y");
    EXPECT_STREQ(dbg_json_field(line, "b", small, 3), "0x");
    char out[8] = "kept";
    EXPECT_EQ(dbg_json_field(line, "zz", out, sizeof out), nullptr);
    EXPECT_STREQ(out, "kept");
    EXPECT_EQ(dbg_json_int(line, "b", 1), 12) << "a numeric member stays decimal";
    EXPECT_EQ(dbg_json_int(line, "f", 1), 31);
    EXPECT_EQ(dbg_json_int(line, "a", 77), 77) << "not a number: the default";
    // The two readers have different ceilings for the same digits: this one stops at the signed
    // maximum, dbg_json_field at the unsigned one.
    EXPECT_EQ(dbg_json_int(line, "e", 0), INT64_MAX) << "saturates";
}

// A window of 100 is held to 62 and one of 0 raised to 1, whereas a required member that is absent
// gives an error naming it.
TEST(DbgCommands, ClampedMembersAndMissingMembers) {
    EXPECT_NE(run("{\"cmd\":\"phase_profile\",\"window\":100}").find("\"window_s\":62,"), std::string::npos);
    EXPECT_NE(run("{\"cmd\":\"phase_profile\",\"window\":0}").find("\"window_s\":1,"), std::string::npos);
    EXPECT_EQ(run("{\"cmd\":\"read_ram\",\"id\":2}"), "{\"id\":2,\"ok\":false,\"error\":\"missing addr\"}\n");
    EXPECT_EQ(run("{\"cmd\":\"write_ram\",\"id\":2,\"addr\":\"0x80000000\"}"),
              "{\"id\":2,\"ok\":false,\"error\":\"missing val\"}\n");
    EXPECT_EQ(run("{\"cmd\":\"record_frame\",\"id\":1,\"frame\":-5}").rfind(
                  "{\"id\":1,\"ok\":true,\"armed_frame\":-1,", 0),
              0u);
    // The comparison is exact and includes the second line feed, so a client reading by lines gets
    // an empty one here.
    EXPECT_EQ(run("{\"cmd\":\"frame_fingerprint\",\"id\":4,\"reset_on_load\":1}"),
              "{\"id\":4,\"ok\":true,\"armed\":1}\n\n");
    // An absolute path and one that climbs through .. get the same error text.
    EXPECT_EQ(run("{\"cmd\":\"gcp_ring\",\"id\":1,\"path\":\"/tmp/x.csv\"}"),
              "{\"id\":1,\"ok\":false,\"error\":\"cannot open path\"}\n");
    EXPECT_EQ(run("{\"cmd\":\"gcp_ring\",\"id\":1,\"path\":\"../x.csv\"}"),
              "{\"id\":1,\"ok\":false,\"error\":\"cannot open path\"}\n");
}

// The steps build on one another: the switch goes on first, so that the value 2 has an enabled
// state to leave alone, and the last request leaves it off for later tests.
TEST(DbgCommands, DataShardsSwitchesTheCaptureOnlyWithZeroOrOne) {
    EXPECT_EQ(run("{\"cmd\":\"data_shards\",\"id\":7,\"enable\":1}").rfind("{\"id\":7,\"ok\":true,\"enabled\":1,", 0), 0u);
    EXPECT_TRUE(datashard_enabled());
    EXPECT_EQ(run("{\"cmd\":\"data_shards\",\"id\":8,\"enable\":2}").rfind("{\"id\":8,\"ok\":true,\"enabled\":1,", 0), 0u)
        << "a value other than 0 or 1 leaves the switch";
    const std::string off = run("{\"cmd\":\"data_shards\",\"id\":9,\"enable\":0}");
    EXPECT_EQ(off.rfind("{\"id\":9,\"ok\":true,\"enabled\":0,", 0), 0u) << off;
    EXPECT_NE(off.find("\"poison_stale\":"), std::string::npos) << off;
    EXPECT_EQ(off.back(), '\n');
    EXPECT_FALSE(datashard_enabled());
}

// Has the signature of a table handler. Its format carries no line feed; the writer adds one per
// call.
void hundred_lines(int id, const char*) {
    for (int i = 0; i < 100; ++i) dbg_reply("{\"id\":%d,\"n\":%d}", id, i);
}

// Offers more than 64 MiB in 1 MiB lines, then a short one that still finds room in what is left.
void oversized(int, const char*) {
    const std::string mib(1 << 20, 'x');
    for (int i = 0; i < 66; ++i) dbg_reply("%s", mib.c_str());
    dbg_reply_raw("short");
}

TEST(DbgReplyWriter, LinesEndWithOneLineFeedAndStopAt64MiB) {
    dbg_run_handler(hundred_lines, 3, "");
    size_t length = 0;
    const std::string reply = dbg_reply_text(&length);
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 100);
    // The last line is 15 characters and its line feed, so this also shows that nothing follows
    // it.
    EXPECT_EQ(reply.substr(reply.size() - 16), "{\"id\":3,\"n\":99}\n");
    EXPECT_EQ(length, reply.size());

    dbg_run_handler(oversized, 0, "");
    // The 6 in the sums below is "short" with its line feed, for 66060357 bytes in all. A line
    // that doesn't fit is dropped whole; a cut one would make the length larger.
    dbg_reply_text(&length);
    // 63 lines of 1 MiB + 1 fit in 64 MiB with the NUL; the 64th does not, and
    // a short line after it still does.
    EXPECT_EQ(length, 63 * ((size_t{1} << 20) + 1) + 6);
    dbg_reply("outside %d", 1);
    dbg_reply_text(&length);
    EXPECT_EQ(length, 63 * ((size_t{1} << 20) + 1) + 6) << "lines outside a request are dropped";
    dbg_run_handler(nullptr, 0, "");
}

TEST(DbgDispatchFuzz, MutatedRequestsForEveryRowAnswerWithJsonLines) {
    // Picture and dump commands write their default files: in a folder of the test's own.
    const std::filesystem::path old_cwd = std::filesystem::current_path();
    // The process id keeps test processes running at the same time out of each other's folder.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kelvane_dispatch_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    FuzzLoop loop(3 * DBG_COMMAND_COUNT, 6969);
    // Saved because the rounds may change it and it has to return to this value, not to a fixed
    // default.
    const bool native_exec = overlay_native_exec();
    // Seeded from the loop, so the same seed builds the same requests again.
    std::mt19937 rng(loop.seed());
    const char* members[] = {"\"id\":", "\"addr\":", "\"len\":", "\"count\":", "\"window\":", "\"top\":",
                             "\"frame\":", "\"key\":", "\"set\":", "\"offset\":", "\"kind\":", "\"val\":",
                             "\"frame_lo\":", "\"frame_hi\":", "\"raw\":", "\"reset_on_load\":",
                             "\"target\":", "\"tail\":", "\"lo\":", "\"hi\":", "\"slot\":", "\"pc\":",
                             "\"end\":", "\"n\":", "\"pcs\":", "\"seq_lo\":", "\"seq_hi\":", "\"byte_seq\":",
                             "\"before\":", "\"src\":", "\"transitions\":", "\"arm\":", "\"reset\":",
                             "\"op\":", "\"buttons\":", "\"frames\":", "\"port\":", "\"layer\":", "\"mode\":",
                             "\"disarm\":", "\"value\":", "\"clear\":", "\"at_frame\":", "\"lba\":", "\"newest\":",
                             "\"start\":", "\"enabled\":", "\"lx\":", "\"nth\":", "\"max_entries\":", "\"lba_lo\":"};
    // Besides plain values, these hold numbers beyond 64 bits, the smallest signed one, one
    // address in both hexadecimal and decimal (2147549184 is 0x80010000), a string whose closing
    // quote is escaped, and a lone brace.
    const char* values[] = {"0", "1", "-1", "99999999999999999999999", "\"0x80010000\"", "\"x\"", "12.5", "\"\"",
                            "2147549184", "-9223372036854775808", "\"r\"", "\"s\"", "4000", "0x7FFFFFFF", "\"\\\"",
                            "{"};
    while (loop.next()) {
        {
            // Consecutive rounds walk the table in order, so coverage of the rows doesn't depend
            // on the random numbers.
            const int row = static_cast<int>(loop.round() % DBG_COMMAND_COUNT);
            std::string line = std::string("{\"cmd\":\"") + dbg_command_table[row].name + "\"";
            const int n = static_cast<int>(rng() % 5);
            for (int m = 0; m < n; ++m)
                line += std::string(",") + members[rng() % std::size(members)] + values[rng() % std::size(values)];
            line += "}";
            // A few byte mutations, never into the command name.
            for (int k = static_cast<int>(rng() % 3); k > 0 && line.size() > 30; --k)
                line[20 + rng() % (line.size() - 20)] = static_cast<char>(rng() % 256 ? rng() % 256 : ' ');
            const std::string reply = run(line);
            // quit is a row like the others, so a quit request is withdrawn before the next round.
            dbg_server_cancel_quit();
            // A failure must not leave the test here, as ASSERT would, because the resets below
            // have to run. The message prints the whole request so it can be sent again.
            EXPECT_TRUE(reply_is_json_lines(reply)) << "row " << row << "\n" << line << "\n" << reply.substr(0, 400);
        }
    }
    // What the rounds armed or wrote stays out of the tests that follow.
    for (const char* reset :
         {"fntrace_arm_clear", "fntrace_clear", "cyc_watch_clear", "pc_probe_clear", "fn_disable",
          "parity_ctl\",\"reset\":1,\"arm\":0", "devtrace_ctl\",\"reset\":1,\"arm\":0", "clear_input",
          "input_route_clear", "turbo\",\"enabled\":0", "dirty_break_clear", "insn_freeze\",\"addr\":\"0\"",
          "callret_watch\",\"disarm\":1", "overlay_native_event_granularity\",\"mode\":\"normal\"",
          "overlay_irq_suppress_off", "overlay_diff_off", "overlay_native_block\",\"clear\":1",
          "cdrom_instant_rate\",\"n\":32", "turbo_loads\",\"n\":0", "turbo_audio_sink\",\"n\":0",
          "event_ring_clear", "set_snapshot\",\"slot\":0,\"addr\":\"0\"", "set_snapshot\",\"slot\":1,\"addr\":\"0\"",
          "set_snapshot\",\"slot\":2,\"addr\":\"0\"", "set_snapshot\",\"slot\":3,\"addr\":\"0\""})
        run(std::string("{\"cmd\":\"") + reset + "\"}");
    // These settings are put back by direct calls, not by request lines.
    gl_options_reset();
    gpu_ws_backdrop_settings_reset();
    render_pass_diag_reset();
    vr_reset();
    gte_view_reset();
    capture_mark_reset();
    present_image_ring_reset();
    dbg_insn_watch_reset();
    overlay_set_native_exec(native_exec);
    // The working directory belongs to the process, so it has to leave the folder before the
    // folder is removed.
    std::filesystem::current_path(old_cwd);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dbg_dispatch_test
